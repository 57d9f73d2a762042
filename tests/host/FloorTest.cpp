// The benchmark's floor of device time (tests/bench/Floor.h), counted from
// the package and the controller alone, against whole simulated updates with
// a controller that answers at once: the run waits exactly what the floor
// counts and makes exactly its transfers. A run that polled, retried, passed
// a trace point too many or moved a request too many would differ, and so
// would a floor that miscounted a step.

#include "SimulationSupport.h"
#include "ToolSupport.h"

#include <Floor.h>
#include <Simulation.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <functional>
#include <ostream>

using tooltest::ReadText;

namespace {

using tooltest::kReferencePackage;
using tooltest::kReferenceDevice;

/// The reference package under another header line.
std::string
WithHeader (const std::string &Header)
{
  const std::string  Text = ReadText (kReferencePackage);
  return Header + Text.substr (Text.find ("\r\n"));
}

/// A firmware-only package of frames of these data lengths, for a
/// bootloader that takes any frame.
std::string
FramesPackage (std::initializer_list<unsigned> Lengths)
{
  std::string  Fw;
  for (const unsigned Length : Lengths) {
    Fw += fmt::format ("{:04X}", Length);
    for (unsigned Byte = 0; Byte < Length; Byte++) {
      Fw += fmt::format ("{:02X}", (Byte * 7 + Length) & 0xFF);
    }
  }

  return "<THQA=OFF CFG=OFF FW=ON>\r\n20240611\r\n21AB0304\r\n0\r\n0\r\n" + fmt::format ("{:X}\r\n", Fw.size ()) + Fw;
}

struct FloorCase {
  const char                                   *Name;
  std::string                                  Text;
  std::function<void (TouchSim::DEVICE_FILE &)>  Device;
  unsigned                                     Runs;   ///< the last one is compared
};

void
PrintTo (const FloorCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

void
Reference (TouchSim::DEVICE_FILE &)
{
}

void
AnyFrameTaken (TouchSim::DEVICE_FILE &Device)
{
  Device.Config.Device.Check        = TouchSim::FrameCheck::None;
  Device.Config.Device.BootsVersion = 0x21;
  Device.Config.Device.BootsBuild   = 0xAB;
}

void
OnlyHandle (TouchSim::DEVICE_FILE &Device)
{
  Device.Config.Platform.SmbusHandles    = 1;
  Device.Config.Platform.AnsweringHandle = 0;
}

class FloorTest : public ::testing::TestWithParam<FloorCase> {};

TEST_P (FloorTest, ARunWithAControllerThatAnswersAtOnceCostsItsFloor) {
  const FloorCase  &Case   = GetParam ();
  auto             Device  = simtest::Reference ();
  Case.Device (Device);

  touchfw::Simulation  Sim (Device, Case.Text);
  touchfw::RunResult   Run;
  for (unsigned Index = 0; Index < Case.Runs; Index++) {
    Run = Sim.Run ();
  }

  ASSERT_EQ (Run.Status, 0u);
  ASSERT_TRUE (Run.Holds.All ()) << Run.Holds.ConfigDifference;

  touchbench::FloorSettings  Settings;
  Settings.RecordKept         = Case.Runs > 1;
  Settings.BootloaderIdentity = Sim.Machine ().Controller.Knobs.Identity;
  const auto  Floor = touchbench::CountFloor (Device, Case.Text, Settings);

  EXPECT_EQ (Run.WaitUs, Floor.WaitUs ());
  EXPECT_EQ (Run.Transfers, Floor.Transfers ());
  // The simulator lets an unanswered transfer take its whole length, the
  // floor only its address byte; the longest is the descriptor read, 33
  // bytes beyond its address. A microsecond more is the clock's rounding.
  const double  Slack = Floor.BitsUs (Floor.Unanswered * 9 * 33) + 1;
  EXPECT_GE ((double)Run.BusUs + 1, Floor.BusUs ());
  EXPECT_LE ((double)Run.BusUs, Floor.BusUs () + Slack);
}

INSTANTIATE_TEST_SUITE_P (
  Packages,
  FloorTest,
  ::testing::Values (
    FloorCase { "Reference", ReadText (kReferencePackage), Reference, 1 },
    FloorCase { "ReferenceAgainWithTheRecordKept", ReadText (kReferencePackage), Reference, 2 },
    FloorCase { "ReferenceOnTheOnlyBus", ReadText (kReferencePackage), OnlyHandle, 1 },
    FloorCase { "ConfigurationAndBlob", WithHeader ("<THQA=ON CFG=ON FW=OFF>"), Reference, 1 },
    FloorCase { "FirmwareOnly", WithHeader ("<THQA=OFF CFG=OFF FW=ON>"), Reference, 1 },
    FloorCase { "BlobOnly", WithHeader ("<THQA=ON CFG=OFF FW=OFF>"), Reference, 1 },
    // A frame past 274 data bytes passes one more trace point and goes out
    // in two writes; one past 600 bytes in all is skipped.
    FloorCase { "LongAndSkippedFrames", FramesPackage ({ 20, 300, 700, 274, 598 }), AnyFrameTaken, 1 }),
  [](const ::testing::TestParamInfo<FloorCase> &Info) { return std::string (Info.param.Name); });

TEST (FloorBound, AControllerThatTakesItsTimeCostsMoreThanTheFloor) {
  const auto           Device = simtest::Reference ();
  const std::string    Text   = ReadText (kReferencePackage);
  touchfw::Simulation  Sim (Device, Text);
  Sim.Machine ().Controller.Knobs.AnswerLatencyUs = 30 * 1000;   // every answer after one 20 ms poll or two
  Sim.Machine ().Controller.Knobs.FrameCheckUs    = 5 * 1000;    // every frame after a 20 ms poll

  const auto  Run = Sim.Run ();
  ASSERT_EQ (Run.Status, 0u);

  touchbench::FloorSettings  Settings;
  Settings.BootloaderIdentity = Sim.Machine ().Controller.Knobs.Identity;
  const auto  Floor = touchbench::CountFloor (Device, Text, Settings);
  // 834 frames checked after a poll each: at least 834 polls of 20 ms more.
  EXPECT_GE (Run.WaitUs, Floor.WaitUs () + 834 * 20 * 1000);
}

TEST (FloorBound, ARunThatCannotFindTheControllerHasNoFloor) {
  auto  Device = simtest::Reference ();
  Device.Config.Platform.AnsweringHandle = TouchSim::kNoController;
  EXPECT_THROW (touchbench::CountFloor (Device, ReadText (kReferencePackage), {}), std::invalid_argument);
}

}  // namespace

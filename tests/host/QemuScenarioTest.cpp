// What `touchfw device --qemu-config` writes reaches the simulator driver in
// QEMU whole: the scenario file, read by the QEMU loader's own reader
// (sim/dxe/ScenarioFile.cpp) and turned by the driver's own code
// (sim/dxe/SimSettings.cpp) into a controller and a platform, gives the
// controller and platform the host tools build from the same description.

#include <gtest/gtest.h>

#include "ToolSupport.h"

#include <host/DeviceJson.h>
#include <ScenarioFile.h>
#include <SimSettings.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <map>

using namespace tooltest;

namespace {

using ByteMap = std::map<unsigned, UINT8>;

/// What the loader hands the driver's LoadMemory, byte by byte.
ByteMap  *gLoaded;

// Put into Control.LoadMemory by AsTheDriverRunsIt. It writes each byte into *gLoaded at Address
// plus its offset, so a later call covering the same address overwrites the earlier byte. gLoaded
// must be set before the loader calls it.
EFI_STATUS
EFIAPI
CaptureMemory (
  IN UINT16       Address,
  IN CONST UINT8  *Bytes,
  IN UINTN        Length
  )
{
  // For example, Address 515 with bytes 03 01 and Length 2 fills keys 515 and 516.
  for (UINTN Index = 0; Index < Length; Index++) {
    (*gLoaded)[Address + Index] = Bytes[Index];
  }

  return EFI_SUCCESS;
}

/// The controller, platform and memory the driver runs for a scenario text.
struct DriverView {
  EFI_STATUS                    Status;
  TouchSim::DEVICE_DESCRIPTION  Device;
  TouchSim::PLATFORM_CONFIG     Platform;
  ByteMap                       Memory;
};

// Reads a scenario text in the same order as the QEMU loader and the driver. It fills defaults,
// parses the settings, and describes the controller and platform. It then feeds the memory lines
// through a control protocol whose LoadMemory records every byte into View.Memory.
DriverView
AsTheDriverRunsIt (const std::string &Scenario)
{
  static TOUCH_SIM_SETTINGS    Settings;
  // Zero-initialised so each call's Status, Device, Platform and Memory start empty.
  DriverView                   View {};
  TOUCH_SIM_CONTROL_PROTOCOL   Control {};

  TouchLoader::DefaultSettings (&Settings);
  TouchLoader::ParseSettings (Scenario.c_str (), &Settings);
  // Stored rather than asserted, so the out-of-range test can expect EFI_INVALID_PARAMETER here.
  View.Status = TouchSimDxe::DescribeFromSettings (Settings, &View.Device, &View.Platform);
  gLoaded            = &View.Memory;
  Control.LoadMemory = CaptureMemory;
  // EXPECT rather than ASSERT, because gtest's ASSERT can only be used in functions returning
  // void.
  EXPECT_EQ (TouchLoader::LoadMemoryLines (Scenario.c_str (), &Control), EFI_SUCCESS);
  gLoaded = nullptr;
  return View;
}

// Compares every field the scenario can carry. The streamed text names the scenario key behind
// each field, so a failure points at the key to check.
void
ExpectSameDevice (const TouchSim::DEVICE_DESCRIPTION &Want, const TouchSim::DEVICE_DESCRIPTION &Got)
{
  EXPECT_EQ (Got.OutputRegister, Want.OutputRegister);
  // Covers the whole fixed-size InfoBlock array, not just the bytes a description uses.
  for (size_t Index = 0; Index < sizeof (Want.InfoBlock); Index++) {
    EXPECT_EQ (Got.InfoBlock[Index], Want.InfoBlock[Index]) << "info block byte " << Index;
  }

  // A mismatch returns from this helper only, so the loop below never indexes past either Objects
  // array. The calling test continues.
  ASSERT_EQ (Got.ObjectCount, Want.ObjectCount);
  for (size_t Index = 0; Index < Want.ObjectCount; Index++) {
    const auto  &W = Want.Objects[Index];
    const auto  &G = Got.Objects[Index];
    // Comparing tuples prints all five fields of the object when any one differs.
    EXPECT_EQ (std::make_tuple (G.Type, G.Start, G.Size, G.Instances, G.ReportIds),
               std::make_tuple (W.Type, W.Start, W.Size, W.Instances, W.ReportIds)) << "object " << Index;
    // Enums are cast to int so gtest prints their numbers.
    EXPECT_EQ ((int)Got.Behaviour[Index], (int)Want.Behaviour[Index]) << "behaviour of object " << Index << ", type " << (int)W.Type;
  }

  EXPECT_EQ ((int)Got.Mode, (int)Want.Mode);
  EXPECT_EQ (Got.UnlockCommand[0], Want.UnlockCommand[0]);
  EXPECT_EQ (Got.UnlockCommand[1], Want.UnlockCommand[1]);
  EXPECT_EQ ((int)Got.Check, (int)Want.Check);
  EXPECT_EQ (Got.BootsVersion, Want.BootsVersion);
  EXPECT_EQ (Got.BootsBuild, Want.BootsBuild);
  EXPECT_EQ (Got.PartialFrameTimeoutMs, Want.PartialFrameTimeoutMs);
  EXPECT_EQ (Got.TakesOversizeFrames, Want.TakesOversizeFrames);
  EXPECT_EQ ((int)Got.CloseAck, (int)Want.CloseAck) << "blob_close_ack";
  EXPECT_EQ ((int)Got.FlagKeeping, (int)Want.FlagKeeping) << "type43_flag";
  EXPECT_EQ ((int)Got.Rest, (int)Want.Rest) << "frame_rest";
  EXPECT_EQ ((int)Got.Header, (int)Want.Header) << "header_frame";
  EXPECT_EQ ((int)Got.ZeroPair, (int)Want.ZeroPair) << "zero_pair_when_ready";
  EXPECT_EQ ((int)Got.Verdict, (int)Want.Verdict) << "verdict_read";
  EXPECT_EQ (Got.RestartMs, Want.RestartMs) << "restart_ms";
  EXPECT_EQ (Got.FrameCheckMs, Want.FrameCheckMs) << "frame_check_ms";
  EXPECT_EQ ((int)Got.CheckLine, (int)Want.CheckLine) << "line_while_checking";
  EXPECT_EQ ((int)Got.WriteAnswers, (int)Want.WriteAnswers) << "write_answer";
  EXPECT_EQ ((int)Got.CommandObject, (int)Want.CommandObject) << "command_object";
  EXPECT_EQ ((int)Got.TableWriting, (int)Want.TableWriting) << "table_writes";
}

/// The platform's keys; warm_reboot_ms is not among them, since a QEMU boot
/// is one run and the simulator starts afresh at the next.
void
ExpectSamePlatform (const TouchSim::PLATFORM_CONFIG &Want, const TouchSim::PLATFORM_CONFIG &Got)
{
  EXPECT_EQ (Got.SmbusHandles, Want.SmbusHandles);
  EXPECT_EQ (Got.AnsweringHandle, Want.AnsweringHandle);
  EXPECT_EQ (Got.BusRateHz, Want.BusRateHz);
  // Stops this helper before the loop, so OtherDevices is only read up to a count both sides
  // share.
  ASSERT_EQ (Got.OtherDeviceCount, Want.OtherDeviceCount);
  for (size_t Index = 0; Index < Want.OtherDeviceCount; Index++) {
    const auto  &W = Want.OtherDevices[Index];
    const auto  &G = Got.OtherDevices[Index];
    EXPECT_EQ (std::make_tuple (G.Handle, G.Address, G.AnswersSmbus, G.ReplyLength),
               std::make_tuple (W.Handle, W.Address, W.AnswersSmbus, W.ReplyLength)) << "other device " << Index;
    // Compares only the first ReplyLength bytes of each Reply buffer.
    EXPECT_EQ (std::vector<UINT8>(G.Reply, G.Reply + G.ReplyLength), std::vector<UINT8>(W.Reply, W.Reply + W.ReplyLength))
      << "reply of other device " << Index;
  }
}

// Flattens the host's memory patches into the same address-to-byte map that CaptureMemory builds.
// A later patch overwrites an earlier one at an overlapping address.
ByteMap
MemoryOf (const TouchSim::DEVICE_FILE &File)
{
  ByteMap  Memory;
  for (const auto &Patch : File.Memory) {
    for (size_t Index = 0; Index < Patch.Bytes.size (); Index++) {
      Memory[Patch.Address + Index] = Patch.Bytes[Index];
    }
  }

  return Memory;
}

// Builds Count space-separated hex bytes from (Index * 37 + 11) & 0xFF. For example, Count 3 gives
// "0B 30 55".
std::string
HexRun (unsigned Count)
{
  std::string  Text;
  for (unsigned Index = 0; Index < Count; Index++) {
    Text += fmt::format ("{}{:02X}", Index == 0 ? "" : " ", (Index * 37 + 11) & 0xFF);
  }

  return Text;
}

// Name becomes the test's name, and Keys is merged over the reference device JSON.
struct Description {
  const char   *Name;
  std::string  Keys;   ///< JSON object: keys set over the reference controller's
};

// Lets gtest print a parameter by its Name instead of by its bytes.
void
PrintTo (const Description &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class QemuScenarioTest : public ::testing::TestWithParam<Description> {};

// Builds a device description, has touchfw write it as a scenario, reads that scenario as the
// driver does, and compares the result with what the host library loads from the same file.
TEST_P (QemuScenarioTest, TheDriverRunsTheControllerAndPlatformTheHostRuns) {
  const Description  &Case = GetParam ();
  TempDir            Dir;
  nlohmann::json     Json = nlohmann::json::parse (ReadText (tooltest::kReferenceDevice));
  // update replaces top-level keys only, so "{}" keeps the reference controller unchanged.
  Json.update (nlohmann::json::parse (Case.Keys));
  const std::string  DevicePath   = (Dir.Path / "device.json").string ();
  const std::string  ScenarioPath = (Dir.Path / "touchsim.cfg").string ();
  WriteText (DevicePath, Json.dump ());

  const auto  Host   = TouchSim::LoadDeviceFile (DevicePath);
  const auto  Result = RunShell (Touchfw ("device " + DevicePath + " --qemu-config " + ScenarioPath));
  ASSERT_EQ (Result.Exit, 0) << Result.Output;
  const std::string  Scenario = ReadText (ScenarioPath);
  const DriverView   Driver   = AsTheDriverRunsIt (Scenario);

  // Prints the whole scenario text when the driver refuses it.
  ASSERT_EQ (Driver.Status, EFI_SUCCESS) << Scenario;
  ExpectSameDevice (Host.Config.Device, Driver.Device);
  ExpectSamePlatform (Host.Config.Platform, Driver.Platform);
  // The bytes the loader passes to LoadMemory must equal the host's memory patches, address by
  // address.
  EXPECT_EQ (Driver.Memory, MemoryOf (Host));
  // And the model takes it, as the driver's Start does.
  TouchSim::TouchController  Controller;
  EXPECT_TRUE (Controller.Init (Driver.Device));
}

// The name generator returns Name, so each Name must be unique and a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P (
  Keys,
  QemuScenarioTest,
  ::testing::Values (
    Description { "TheReferenceController", "{}" },
    Description { "AnotherUnlockCommand", R"({"unlock_command": "0x1234"})" },
    Description { "AnUnlockCommandOfZero", R"({"unlock_command": 0})" },
    Description { "AnUnlockCommandOfAllOnes", R"({"unlock_command": 65535})" },
    Description { "TheSecondChoiceOfEach", R"({"blob_close_ack": "other", "type43_flag": "cleared", "frame_rest": "next_frame",
                   "header_frame": "start_only", "zero_pair_when_ready": "ignored", "verdict_read": "keeps", "restart_ms": 0,
                   "table_writes": "ignored"})" },
    Description { "TheThirdChoices", R"({"blob_close_ack": "none", "type43_flag": "on_store", "restart_ms": 5000,
                   "table_writes": "restored_on_reset"})" },
    Description { "TheBootloaderCheckAndTheAnswers", R"({"frame_check_ms": 40, "line_while_checking": "asserted",
                   "write_answer": "counts_bytes", "command_object": "first"})" },
    Description { "ChangingObjects", R"({"changing_objects": [{"type": 7, "behaviour": "counter"}, {"type": 100, "behaviour": "status"},
                   {"type": 104, "behaviour": "read_only"}]})" },
    Description { "OtherDevices", R"({"smbus_handles": 4, "answering_handle": 2, "other_devices": [
                   {"handle": 0, "address": 38},
                   {"handle": 1, "address": 74, "smbus": true, "reply": ")" + HexRun (16) + R"("},
                   {"handle": 3, "address": 38, "reply": "C0 01"},
                   {"handle": 3, "address": 127, "smbus": true, "reply": "FF"}]})" },
    Description { "ABootloaderThatTakesAnyStreamOnNoBus", R"({"mode": "bootloader", "frame_check": "none",
                   "boots": {"version": 33, "build": 1}, "bus_rate": 100000, "partial_frame_timeout_ms": 250,
                   "oversize_frame": "take", "answering_handle": null})" },
    Description { "MemoryOverManyLines", R"({"memory": {"515": "03 01", "939": ")" + HexRun (150) + R"("}})" }
  ),
  [](const ::testing::TestParamInfo<Description> &Info) { return std::string (Info.param.Name); }
);

/// A scenario written by hand that names no controller runs the built-in
/// one, with the built-in unlock command and restart time.
TEST (QemuScenarioDefaults, KeysLeftOutKeepTheBuiltInControllers) {
  // Gives no info or object lines, so the controller comes from DriverView defaults.
  const DriverView  Driver = AsTheDriverRunsIt ("smbus_handles=2\nanswering_handle=1\noutput_register=0x0031\nvirtual_time=1\n");

  TouchSim::DEVICE_DESCRIPTION  BuiltIn;
  TouchSim::DefaultDevice (&BuiltIn);
  // Mirrors output_register=0x0031 in the scenario.
  BuiltIn.OutputRegister = 0x31;
  TouchSim::PLATFORM_CONFIG  Platform;
  Platform.SmbusHandles    = 2;
  Platform.AnsweringHandle = 1;

  ASSERT_EQ (Driver.Status, EFI_SUCCESS);
  ExpectSameDevice (BuiltIn, Driver.Device);
  ExpectSamePlatform (Platform, Driver.Platform);
  // Checked against literals as well, since ExpectSameDevice alone would still pass if
  // DefaultDevice itself changed.
  EXPECT_EQ (Driver.Device.UnlockCommand[0], 0xDC);
  EXPECT_EQ (Driver.Device.UnlockCommand[1], 0xAA);
}

/// A value no controller has stops the driver's Start instead of running
/// another controller than the one described.
TEST (QemuScenarioDefaults, ValuesOutOfRangeAreRefused) {
  // A base scenario that must pass. Each case below appends one line to it, so a refusal comes
  // from that line.
  const std::string  Valid = "smbus_handles=2\nanswering_handle=1\ninfo=A4 11 20 AC 18 0E\nobject=5 256 11 1 0 0\n"
                             "object=7 267 4 1 0 1\n";
  // Proves the base passes, so every refusal in the loop belongs to its appended line.
  ASSERT_EQ (AsTheDriverRunsIt (Valid).Status, EFI_SUCCESS);

  // Each value lies just past what the driver takes. For example, 0x10000 is one more than 65535,
  // which the parameterised cases show is accepted.
  for (const char *Line : { "unlock_command=0x10000", "blob_close_ack=3", "type43_flag=3", "frame_rest=2", "header_frame=2",
                            "zero_pair_when_ready=2", "verdict_read=2", "table_writes=3", "object=8 271 2 1 0 4", "smbus_handles=9" })
  {
    EXPECT_EQ (AsTheDriverRunsIt (Valid + Line + "\n").Status, EFI_INVALID_PARAMETER) << Line;
  }
}

/// touchfw does not write a scenario the loader would read only in part.
TEST (QemuScenarioDefaults, AScenarioTooLongForTheLoaderIsNotWritten) {
  TempDir         Dir;
  nlohmann::json  Json = nlohmann::json::parse (ReadText (tooltest::kReferenceDevice));
  // 30000 bytes give 30000 * 2 hex digits plus 29999 spaces, which is 89999 characters for this
  // line alone.
  Json["memory"] = { { "2000", HexRun (30000) } };
  const std::string  DevicePath   = (Dir.Path / "device.json").string ();
  const std::string  ScenarioPath = (Dir.Path / "touchsim.cfg").string ();
  WriteText (DevicePath, Json.dump ());

  const auto  Result = RunShell (Touchfw ("device " + DevicePath + " --qemu-config " + ScenarioPath));
  // Exit status 1 and the loader's limit named in the output.
  EXPECT_EQ (Result.Exit, 1) << Result.Output;
  EXPECT_NE (Result.Output.find ("the QEMU loader reads fewer than 65536"), std::string::npos) << Result.Output;
  // The scenario file must not exist at all, not even partly written.
  EXPECT_FALSE (std::filesystem::exists (ScenarioPath));
}

}  // namespace

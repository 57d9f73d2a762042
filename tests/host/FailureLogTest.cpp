// A failed run says why: for each kind of failing controller, the whole
// reference update fails with the status it must, and the updater's DEBUG
// messages, as simulate records them, name that cause.

#include <host/DeviceJson.h>
#include <Simulation.h>

#include "SimulationSupport.h"
#include "ToolSupport.h"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>

extern "C" {
#include <Library/DebugLib.h>
}

using namespace tooltest;

namespace {

struct FailingController {
  const char                                     *Name;
  std::function<void (TouchSim::DEVICE_FILE &)>  Describe;   ///< the description, before power-up
  std::function<void (TouchSim::HostSystem &)>   Misbehave;  ///< the knobs, once it is up
  std::uint32_t                                  Status;
  const char                                     *Cause;     ///< what an error message must say
};

void
PrintTo (const FailingController &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class FailureLogTest : public ::testing::TestWithParam<FailingController> {};

TEST_P (FailureLogTest, NamesTheCause) {
  const FailingController  &Case  = GetParam ();
  TouchSim::DEVICE_FILE    Device = simtest::Reference ();
  if (Case.Describe) {
    Case.Describe (Device);
  }

  touchfw::Simulation  Sim (Device, ReadText (kReferencePackage));
  if (Case.Misbehave) {
    Case.Misbehave (Sim.Machine ());
  }

  const touchfw::RunResult  Run = Sim.Run ({}, false);
  EXPECT_EQ (Run.Status, Case.Status);

  std::string  Errors;
  for (const auto &Line : Run.Log) {
    if ((Line.Level & DEBUG_ERROR) != 0) {
      Errors += Line.Text + "\n";
    }
  }

  EXPECT_NE (Errors.find (Case.Cause), std::string::npos) << "the error messages were:\n" << Errors;
  // The last word is the run's end, with its status.
  ASSERT_FALSE (Run.Log.empty ());
  EXPECT_NE (Run.Log.back ().Text.find ("run ended"), std::string::npos) << Run.Log.back ().Text;
}

using simtest::WithoutObject;

INSTANTIATE_TEST_SUITE_P (
  Controllers,
  FailureLogTest,
  ::testing::Values (
    FailingController { "WrongUnlockValue",
                        [](TouchSim::DEVICE_FILE &D) { D.Config.Device.UnlockCommand[0] ^= 0xFF; }, nullptr, 0x80000000u,
                        "frame 1, the first after the unlock command: bootloader status 0x100 (no status read)" },
    FailingController { "FrameRejectedAtFrameSeven", nullptr,
                        [](TouchSim::HostSystem &M) { M.Controller.Knobs.RejectFrame = 7; }, 0x80000000u,
                        "frame 7: bootloader status 0x03 (frame rejected) where frame accepted" },
    FailingController { "NoCommandObject", [](TouchSim::DEVICE_FILE &D) { WithoutObject (D, 6); }, nullptr, 0x80000000u,
                        "no command object (type 6)" },
    FailingController { "ChangeLineNeverAsserts",
                        [](TouchSim::DEVICE_FILE &D) { D.Config.Platform.ChangeLineMask = 0x00000001; }, nullptr,
                        0x80000000u, "the change line never asserted" },
    FailingController { "StoreNeverConfirmed", nullptr,
                        [](TouchSim::HostSystem &M) { M.Controller.Knobs.NoStoreConfirmation = TRUE; }, 0x80000000u,
                        "the store was not confirmed in 500 messages" },
    FailingController { "BlobAcknowledgedWithAnotherChecksum", nullptr,
                        [](TouchSim::HostSystem &M) { M.Controller.Knobs.WrongBlobChecksum = TRUE; }, 0x80000000u,
                        "THQA blob: acknowledged with checksum" }
  ),
  [](const ::testing::TestParamInfo<FailingController> &Info) { return std::string (Info.param.Name); }
);

/// The command line: the log under the run with its times, "log" in the
/// JSON, and --quiet with the verdict alone, for a controller without its
/// command object (a description a user could write).
TEST (SimulateLog, TheCommandLineShowsTheMessagesAndQuietLeavesTheVerdict) {
  TempDir         Dir;
  nlohmann::json  Description = nlohmann::json::parse (std::ifstream (kReferenceDevice));
  auto            &Objects    = Description["objects"];
  Objects.erase (std::remove_if (Objects.begin (), Objects.end (), [](const auto &O) { return O["type"] == 6; }),
                 Objects.end ());
  const std::string  Device = (Dir.Path / "no-command-object.json").string ();
  WriteText (Device, Description.dump ());
  const std::string  Cause = "no command object (type 6)";

  const auto  Json = RunShell (Touchfw (fmt::format ("simulate {} --device {} --json 2>/dev/null", kReferencePackage, Device)));
  EXPECT_EQ (Json.Exit, 1);
  const auto  Run = nlohmann::json::parse (Json.Output);   // one run: the run itself
  EXPECT_EQ (Run["status"], 0x80000000u);
  bool           Named = false;
  std::uint64_t  Last  = 0;
  for (const auto &Line : Run["log"]) {
    Named = Named || ((Line["level"] == "error") && (Line["text"].get<std::string>().find (Cause) != std::string::npos));
    EXPECT_GE (Line["t_us"].get<std::uint64_t>(), Last) << Line;
    Last = Line["t_us"].get<std::uint64_t>();
  }

  EXPECT_TRUE (Named) << Run["log"];
  EXPECT_LE (Last, Run["elapsed_us"].get<std::uint64_t>());

  const auto  Plain = RunShell (Touchfw (fmt::format ("simulate {} --device {}", kReferencePackage, Device)));
  EXPECT_EQ (Plain.Exit, 1);
  EXPECT_NE (Plain.Output.find (" s  error  TouchUpdate: firmware: " + Cause), std::string::npos) << Plain.Output;

  const auto  Quiet = RunShell (Touchfw (fmt::format ("simulate {} --device {} --quiet", kReferencePackage, Device)));
  EXPECT_EQ (Quiet.Exit, 1);
  EXPECT_NE (Quiet.Output.find ("the controller does not hold the package"), std::string::npos) << Quiet.Output;
  EXPECT_EQ (Quiet.Output.find ("TouchUpdate:"), std::string::npos) << Quiet.Output;
  EXPECT_EQ (Quiet.Output.find ("phase"), std::string::npos) << Quiet.Output;
}

}  // namespace

namespace {

// Only real failures are errors: a whole update that succeeds logs none, nor a
// warning, though the controller never answers the write that restarts it
// into its bootloader; that message is there, as information.
TEST (QuietSuccessTest, ASuccessfulUpdateLogsNoErrorAndNoWarning) {
  touchfw::Simulation  Sim (simtest::Reference (), ReadText (kReferencePackage));
  const auto           Run = Sim.Run ();

  ASSERT_EQ (Run.Status, 0u);
  bool  RestartSaid = false;
  for (const auto &Line : Run.Log) {
    EXPECT_EQ (Line.Level, (std::uint64_t)DEBUG_INFO) << Line.Text;
    RestartSaid = RestartSaid || (Line.Text.find ("left application mode") != std::string::npos);
  }

  EXPECT_TRUE (RestartSaid);
}

}  // namespace

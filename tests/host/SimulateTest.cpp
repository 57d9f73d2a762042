// touchfw simulate and the machine under it: whole updates booted on the
// host, judged by what the controller and the record end up holding; boots
// that share a controller and a variable store; faults and the recovery
// from them; the command line as scripts meet it.

#include "ToolSupport.h"

#include <Campaign.h>
#include <Commands.h>
#include <Simulation.h>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

using tooltest::ReadText;
using tooltest::RunShell;
using tooltest::TempDir;
using tooltest::Touchfw;
using tooltest::WriteText;

namespace {

const std::string  kPackage = TOUCH_SOURCE_DIR "/packages/reference/reference.pkg";
const std::string  kDevice  = TOUCH_SOURCE_DIR "/packages/reference-controller.json";
const std::string  kBlob    = TOUCH_SOURCE_DIR "/packages/reference/thqa.bin";

std::vector<std::uint8_t>
Bytes (const std::string &Text)
{
  return std::vector<std::uint8_t>(Text.begin (), Text.end ());
}

std::string
Hex (const std::vector<std::uint8_t> &Data)
{
  std::string  Text;
  for (const auto Byte : Data) {
    Text += fmt::format ("{:02x}", Byte);
  }

  return Text;
}

/// Names of the steps (not waits) at one depth, in order.
std::vector<std::string>
Steps (const touchfw::RunResult &Run, int Depth)
{
  std::vector<std::string>  Names;
  for (const auto &P : Run.Phases) {
    if ((P.Depth == Depth) && !P.IsWait) {
      Names.push_back (P.Name);
    }
  }

  return Names;
}

const touchfw::Phase &
FindPhase (const touchfw::RunResult &Run, const std::string &Name)
{
  const auto  Found = std::find_if (Run.Phases.begin (), Run.Phases.end (), [&](const auto &P) { return P.Name == Name; });
  if (Found == Run.Phases.end ()) {
    throw std::runtime_error ("no phase " + Name);
  }

  return *Found;
}

/// The transfer of a clean run that the named step makes first (1-based).
/// Only one simulated machine is active at a time: call this before making
/// the one a test runs on.
std::uint64_t
FirstTransferOf (const std::string &Step)
{
  touchfw::Simulation  Sim (TouchSim::LoadDeviceFile (kDevice), ReadText (kPackage));
  const auto           Run   = Sim.Run ({}, true);
  const auto           Start = FindPhase (Run, Step).StartUs + Run.StartUs;
  return (std::uint64_t)std::count_if (Run.Trace.begin (), Run.Trace.end (), [&](const auto &E) { return E.TimeUs < Start; }) + 1;
}

class SimulationTest : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    FirmwareStart      = FirstTransferOf ("UpdateFirmware");
    ConfigurationStart = FirstTransferOf ("UpdateConfiguration");
  }

  SimulationTest ()
    : Sim (TouchSim::LoadDeviceFile (kDevice), ReadText (kPackage))
  {
  }

  static inline std::uint64_t  FirmwareStart;
  static inline std::uint64_t  ConfigurationStart;
  touchfw::Simulation          Sim;
};

}  // namespace

TEST_F (SimulationTest, TheReferenceUpdateLeavesTheControllerAndTheRecordHoldingThePackage) {
  const auto  Run = Sim.Run ();

  EXPECT_EQ (Run.Status, 0u);
  EXPECT_TRUE (Run.Device.Application);
  EXPECT_EQ (Run.Device.Version, 0x20AD0304u);
  EXPECT_TRUE (Run.Holds.Firmware);
  EXPECT_TRUE (Run.Holds.Config) << Run.Holds.ConfigDifference;
  EXPECT_TRUE (Run.Holds.Blob);
  ASSERT_TRUE (Run.Device.Thqa.has_value ());
  EXPECT_EQ (*Run.Device.Thqa, Bytes (ReadText (kBlob)));
  ASSERT_TRUE (Run.Device.Type43.has_value ());
  EXPECT_EQ (*Run.Device.Type43 & 0x80, 0x80);

  EXPECT_FALSE (Run.RecordBefore.has_value ());
  ASSERT_TRUE (Run.RecordAfter.has_value ());
  EXPECT_EQ (Run.RecordAfter->FwVersion, Run.Device.Version);
  EXPECT_EQ (Run.RecordAfter->LastAttemptVersion, 0x20AD0304u);
  EXPECT_EQ (Run.RecordAfter->LastAttemptStatus, 0u);
  EXPECT_EQ (Run.RecordAfter->LowestSupportedFwVersion, 0x10000000u);
}

TEST_F (SimulationTest, VirtualTimeIsTheWaitsPlusTheBusTimeAndThePhasesComeInTheirOrder) {
  const auto  Run = Sim.Run ();

  // Nothing but Stall and the bytes on the bus moves the clock.
  EXPECT_EQ (Run.ElapsedUs, Run.WaitUs + Run.BusUs);
  EXPECT_GT (Run.BusUs, 0u);

  EXPECT_EQ (Steps (Run, 1), (std::vector<std::string>{ "ProbeController", "ReadDeviceVersion", "RunPackage" }));
  EXPECT_EQ (Steps (Run, 2), (std::vector<std::string>{ "OpenFirmwareRecord", "UpdateFirmware", "UpdateConfiguration",
                                                        "ReadDeviceVersion", "MarkSuccess", "WriteThqaBlob",
                                                        "SendResetCommand" }));

  // The run ends with 1000 ms, the reset, and 3000 ms.
  const auto  &Reset = FindPhase (Run, "SendResetCommand");
  std::vector<std::string>  Around;
  for (const auto &P : Run.Phases) {
    if ((P.Depth == 2) && (P.StartUs + 1000000 >= Reset.StartUs)) {
      Around.push_back (P.Name);
    }
  }

  EXPECT_EQ (Around, (std::vector<std::string>{ "wait 1000 ms", "SendResetCommand", "wait 3000 ms" }));
  // Each step's time is split into waiting and the bus, and fits its parent.
  const auto  &Package = FindPhase (Run, "RunPackage");
  for (const auto &P : Run.Phases) {
    EXPECT_EQ (P.DurationUs, P.WaitUs + P.BusUs) << P.Name;
    if (P.Depth >= 2) {
      EXPECT_GE (P.StartUs, Package.StartUs) << P.Name;
      EXPECT_LE (P.StartUs + P.DurationUs, Package.StartUs + Package.DurationUs) << P.Name;
    }
  }
}

TEST_F (SimulationTest, BootsShareTheControllerAndTheVariableStore) {
  const auto  First  = Sim.Run ();
  const auto  Second = Sim.Run ();

  ASSERT_TRUE (Second.RecordBefore.has_value ());
  EXPECT_EQ (Second.RecordBefore->FwVersion, First.RecordAfter->FwVersion);
  EXPECT_EQ (Second.Status, 0u);
  EXPECT_TRUE (Second.Holds.All ());
  // The second boot replaced and stored the configuration once more.
  EXPECT_EQ (Sim.Machine ().Controller.Stores (), 2u);
  EXPECT_EQ (Sim.Machine ().Controller.BootloaderEntries (), 2u);
}

TEST_F (SimulationTest, TheVariableStoreKeptInAFileIsTheNextSimulationsStart) {
  TempDir     Dir;
  const auto  Path = (Dir.Path / "vars.json").string ();

  Sim.LoadVariables (Path);   // none yet: an empty store
  const auto  First = Sim.Run ();
  EXPECT_FALSE (First.RecordBefore.has_value ());
  Sim.SaveVariables (Path);

  touchfw::Simulation  Later (TouchSim::LoadDeviceFile (kDevice), ReadText (kPackage));
  Later.LoadVariables (Path);
  const auto  Next = Later.Run ();
  ASSERT_TRUE (Next.RecordBefore.has_value ());
  EXPECT_EQ (Next.RecordBefore->FwVersion, 0x20AD0304u);
  EXPECT_EQ (Next.RecordBefore->LastAttemptStatus, 0u);

  WriteText (Path, "{\"variables\": [{\"name\": \"VR_ESRT\"}]}");
  try {
    Later.LoadVariables (Path);
    ADD_FAILURE () << "a broken store was loaded";
  } catch (const touchfw::CommandError &Error) {
    EXPECT_EQ (Error.Code, touchfw::kExitUsage);
    EXPECT_NE (Error.Message.find ("vars.json"), std::string::npos) << Error.Message;
  }
}

TEST_F (SimulationTest, AFailedConfigurationLeavesTheAttemptOnRecordAndTheVerdictNamesTheDifference) {
  const auto  Run = Sim.Run ({ .FailTransfer = ConfigurationStart + 40 });

  EXPECT_NE (Run.Status, 0u);
  EXPECT_TRUE (Run.Holds.Firmware);   // the firmware went in before
  EXPECT_FALSE (Run.Holds.Config);
  EXPECT_NE (Run.Holds.ConfigDifference, "");
  ASSERT_TRUE (Run.RecordAfter.has_value ());
  EXPECT_EQ (Run.RecordAfter->LastAttemptStatus, 1u);
}

TEST_F (SimulationTest, APowerCutInTheFirmwareIsRecoveredByTheNextBootOnTheControllersOwnBus) {
  // The reference controller sits behind the second SMBus handle. Cut in the
  // middle of the frames, it comes back in its bootloader, where the probe
  // cannot see it.
  const auto  Cut = Sim.Run ({ .PowerCut = FirmwareStart + 400 });
  EXPECT_NE (Cut.Status, 0u);
  EXPECT_FALSE (Cut.Device.Application);
  EXPECT_FALSE (Cut.Device.FirmwareValid);
  EXPECT_EQ (Cut.RecordAfter->LastAttemptStatus, 1u);

  const auto  Next = Sim.Run ({}, true);
  EXPECT_EQ (Next.Status, 0u);
  EXPECT_TRUE (Next.Holds.All ());
  EXPECT_EQ (Next.RecordAfter->LastAttemptStatus, 0u);
  EXPECT_EQ (Next.RecordAfter->FwVersion, 0x20AD0304u);
  // The bootloader was looked for on the first bus, in vain, and then
  // every bootloader transfer went to the controller's own bus.
  std::size_t  OnFirstBus = 0;
  for (const auto &E : Next.Trace) {
    if ((E.Address == 0x26) && (E.Bus == 0)) {
      OnFirstBus++;
      EXPECT_NE (E.Status, 0u);
    } else if (E.Address == 0x26) {
      EXPECT_EQ (E.Bus, 1u);
    }
  }

  EXPECT_EQ (OnFirstBus, 1u);
}

TEST_F (SimulationTest, ABootloaderLeftWaitingForFramesIsBroughtBackByAColdBootNotAWarmOne) {
  // The firmware update's transfers: the 1-byte read at the bootloader
  // address, the restart byte and its answer, the readiness check, the
  // unlock command, then the status read before the first frame. That read
  // failing leaves the bootloader unlocked, waiting for frames; the
  // readiness checks of the next run await the unlock state.
  const auto  Failed = Sim.Run ({ .FailTransfer = FirmwareStart + 5 });
  EXPECT_NE (Failed.Status, 0u);
  EXPECT_FALSE (Failed.Device.Application);

  const auto  Warm = Sim.Run ();
  EXPECT_EQ (Warm.Status, 0x80000000u);
  EXPECT_FALSE (Warm.Holds.Firmware);
  EXPECT_EQ (Warm.RecordAfter->LastAttemptStatus, 1u);

  Sim.PowerCycle ();
  const auto  Cold = Sim.Run ();
  EXPECT_EQ (Cold.Status, 0u);
  EXPECT_TRUE (Cold.Holds.All ());
  EXPECT_EQ (Cold.RecordAfter->LastAttemptStatus, 0u);
}

// One fault in each stretch of the update, of both kinds: a failed run, no
// false success, a truthful record, and the package's state after the next boot.
TEST (FaultCampaignTest, OneFaultInEachStepIsReportedAndRecovered) {
  const auto  Device = TouchSim::LoadDeviceFile (kDevice);
  const auto  Text   = ReadText (kPackage);
  for (const char *Step : { "ProbeController", "ReadDeviceVersion", "UpdateFirmware", "UpdateConfiguration", "WriteThqaBlob",
                            "SendResetCommand" })
  {
    const std::uint64_t  At = FirstTransferOf (Step);
    for (const auto Kind : { touchfw::FaultKind::FailTransfer, touchfw::FaultKind::PowerCut }) {
      touchfw::Simulation  Sim (Device, Text);
      const auto           Outcome = touchfw::JudgeFault (Sim, Kind, At);
      const std::string    Where   = fmt::format ("{} at transfer {} ({})", (Kind == touchfw::FaultKind::PowerCut) ? "power cut" : "failure", At, Step);
      EXPECT_FALSE (Outcome.FalseSuccess) << Where;
      EXPECT_FALSE (Outcome.RecordLie) << Where;
      EXPECT_FALSE (Outcome.NotRecovered) << Where;
      EXPECT_EQ (Outcome.SecondStatus, 0u) << Where;
    }
  }
}

TEST (FaultCampaignTest, EveryFaultInAStretchRunsInItsOwnProcessAndIsCounted) {
  touchfw::CampaignOptions  Options;
  Options.First = 1;
  Options.Last  = 30;
  const auto  Report = touchfw::RunCampaign (TouchSim::LoadDeviceFile (kDevice), ReadText (kPackage), Options);

  EXPECT_EQ (Report.CleanStatus, 0u);
  EXPECT_TRUE (Report.CleanHolds);
  EXPECT_EQ (Report.FailTransfer.Faults, 30u);
  EXPECT_EQ (Report.PowerCut.Faults, 30u);
  EXPECT_EQ (Report.Outcomes.size (), 60u);
  EXPECT_TRUE (Report.Sound ()) << touchfw::CampaignTable (Report);
  for (const auto &Outcome : Report.Outcomes) {
    EXPECT_FALSE (Outcome.Crashed) << Outcome.CrashReason;
  }
}

TEST (FaultCampaignTest, ACrashingRunIsCountedAndTheCampaignGoesOn) {
  // A bound on virtual time of nothing stops every run at its first wait:
  // each such run ends its process, and is counted.
  touchfw::CampaignOptions  Options;
  Options.First            = 1;
  Options.Last             = 2;
  Options.Limits.VirtualUs = 0;
  const auto  Report = touchfw::RunCampaign (TouchSim::LoadDeviceFile (kDevice), ReadText (kPackage), Options);

  EXPECT_EQ (Report.FailTransfer.Crashed, 2u);
  EXPECT_EQ (Report.PowerCut.Crashed, 2u);
  EXPECT_FALSE (Report.Sound ());
  EXPECT_NE (touchfw::CampaignTable (Report).find ("ran past its bound"), std::string::npos);
}

// --- The command line ------------------------------------------------------

TEST (SimulateCommandTest, JsonShowsTheOutcomeOfTheReferenceUpdate) {
  const auto  Result = RunShell (Touchfw ("simulate " + kPackage + " --json 2>/dev/null"));
  ASSERT_EQ (Result.Exit, 0) << Result.Output;
  const auto  Json = nlohmann::json::parse (Result.Output);

  EXPECT_EQ (Json["status"], 0);
  EXPECT_EQ (Json["record"], (nlohmann::json { { "FwVersion", 0x20AD0304 }, { "LowestSupportedFwVersion", 0x10000000 },
                                               { "LastAttemptVersion", 0x20AD0304 }, { "LastAttemptStatus", 0 } }));
  const auto  &Device = Json["device"];
  EXPECT_EQ (Device["mode"], "application");
  EXPECT_EQ (Device["version"], 0x20AD0304);
  EXPECT_EQ (Device["thqa"], Hex (Bytes (ReadText (kBlob))));
  EXPECT_EQ (Device["type43"].get<int>() & 0x80, 0x80);
  EXPECT_EQ (Json["elapsed_us"], Json["wait_us"].get<std::uint64_t>() + Json["bus_us"].get<std::uint64_t>());

  // Every instance the controller stores, and the configuration version
  // (type 38) as the package sets it.
  const auto  Description = nlohmann::json::parse (ReadText (kDevice));
  std::size_t Instances   = 0;
  for (const auto &Object : Description["objects"]) {
    const int  Type = Object["type"];
    Instances += (Type == 5 || Type == 6) ? 0 : Object["instances"].get<std::size_t>();
  }

  EXPECT_EQ (Device["stored"].size (), Instances);
  bool  Found38 = false;
  for (const auto &Instance : Device["stored"]) {
    if ((Instance["type"] == 38) && (Instance["instance"] == 0)) {
      Found38 = true;
      EXPECT_EQ (Instance["data"].get<std::string>().substr (0, 4), "0304");
    }
  }

  EXPECT_TRUE (Found38);
}

TEST (SimulateCommandTest, RunsTraceTimelineAndVariableStoreFiles) {
  TempDir     Dir;
  const auto  Trace    = (Dir.Path / "trace.jsonl").string ();
  const auto  Timeline = (Dir.Path / "timeline.svg").string ();
  const auto  Vars     = (Dir.Path / "vars.json").string ();

  const auto  Result = RunShell (Touchfw (fmt::format ("simulate {} --runs 2 --json --trace {} --timeline {} --varstore {} 2>/dev/null",
                                                       kPackage, Trace, Timeline, Vars)));
  ASSERT_EQ (Result.Exit, 0) << Result.Output;
  const auto  Json = nlohmann::json::parse (Result.Output);
  ASSERT_EQ (Json["runs"].size (), 2u);
  EXPECT_EQ (Json["runs"][0]["record_before"], nullptr);
  EXPECT_EQ (Json["runs"][1]["record_before"], Json["runs"][0]["record"]);

  // One line per transfer of both runs, in the trace's own format.
  std::istringstream  Lines (ReadText (Trace));
  std::string         Line;
  std::uint64_t       Count = 0, Last = 0;
  while (std::getline (Lines, Line)) {
    const auto  Entry = nlohmann::json::parse (Line);
    EXPECT_EQ (Entry.size (), 7u);
    EXPECT_EQ (Entry["data"].get<std::string>().size (), 2 * Entry["len"].get<std::size_t>());
    EXPECT_TRUE (Entry["op"] == "i2c_write" || Entry["op"] == "i2c_read" || Entry["op"] == "smbus_read_block") << Line;
    EXPECT_GE (Entry["t_us"].get<std::uint64_t>(), Last);
    Last = Entry["t_us"];
    Count++;
  }

  EXPECT_EQ (Count, Json["runs"][0]["transfers"].get<std::uint64_t>() + Json["runs"][1]["transfers"].get<std::uint64_t>());

  const std::string  Svg = ReadText (Timeline);
  EXPECT_EQ (Svg.rfind ("<svg", 0), 0u);
  EXPECT_NE (Svg.find ("</svg>"), std::string::npos);
  for (const char *Step : { "UpdateFirmware", "UpdateConfiguration", "WriteThqaBlob", "run 2 of 2" }) {
    EXPECT_NE (Svg.find (Step), std::string::npos) << Step;
  }

  // The store carries the record to the next invocation.
  const auto  Again = RunShell (Touchfw (fmt::format ("simulate {} --json --varstore {} 2>/dev/null", kPackage, Vars)));
  ASSERT_EQ (Again.Exit, 0);
  EXPECT_EQ (nlohmann::json::parse (Again.Output)["record_before"], Json["runs"][1]["record"]);
}

TEST (SimulateCommandTest, ExitCodesSayWhetherTheControllerEndsHoldingThePackage) {
  TempDir  Dir;
  WriteText (Dir.Path / "bad.json", "{\"objects\": 3}");
  struct Case {
    std::string  Arguments;
    int          Exit;
  };
  const Case  Cases[] = {
    { kPackage, 0 },
    { kPackage + " --fail-transfer 60", 1 },             // the bootloader is left waiting for frames
    { kPackage + " --fail-transfer 60 --runs 2", 1 },    // and a warm reset does not reach it
    { kPackage + " --fail-transfer 60 --runs 2 --cold", 0 },
    { kPackage + " --power-cut 500 --runs 2", 0 },
    { kPackage + " --device " + (Dir.Path / "bad.json").string (), 2 },
    { kPackage + " --device " + (Dir.Path / "missing.json").string (), 2 },
    { (Dir.Path / "missing.pkg").string (), 2 },
    { kPackage + " --runs 0", 2 },
    { kPackage + " --campaign --runs 2", 2 },
  };
  for (const auto &C : Cases) {
    const auto  Result = RunShell (Touchfw ("simulate " + C.Arguments + " >/dev/null"));
    EXPECT_EQ (Result.Exit, C.Exit) << C.Arguments << "\n" << Result.Output;
  }
}

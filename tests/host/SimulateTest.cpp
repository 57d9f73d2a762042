// touchfw simulate and the machine under it: whole updates booted on the
// host, judged by what the controller and the record end up holding; boots
// that share a controller and a variable store; faults and the recovery
// from them; the command line as scripts meet it.

#include "SimulationSupport.h"
#include "ToolSupport.h"

#include <Campaign.h>
#include <Commands.h>
#include <Simulation.h>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <tuple>

using tooltest::ReadText;
using tooltest::RunShell;
using tooltest::TempDir;
using tooltest::Touchfw;
using tooltest::WriteText;

namespace {

using tooltest::kReferencePackage;
using tooltest::kReferenceDevice;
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

using simtest::FindPhase;

/// The transfer of a clean reference update that the named step makes first.
std::uint64_t
FirstTransferOf (const std::string &Step)
{
  return simtest::FirstTransferOf (simtest::Reference (), ReadText (kReferencePackage), Step);
}

class SimulationTest : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    FirmwareStart      = FirstTransferOf ("UpdateFirmware");
    ConfigurationStart = FirstTransferOf ("UpdateConfiguration");
  }

  SimulationTest ()
    : Sim (simtest::Reference (), ReadText (kReferencePackage))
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

  touchfw::Simulation  Later (simtest::Reference (), ReadText (kReferencePackage));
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
  const auto  Run = Sim.Run ({ .Kind = touchfw::FaultKind::FailTransfer, .Transfer = ConfigurationStart + 40 });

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
  const auto  Cut = Sim.Run ({ .Kind = touchfw::FaultKind::PowerCut, .Transfer = FirmwareStart + 400 });
  EXPECT_NE (Cut.Status, 0u);
  EXPECT_FALSE (Cut.Device.Application);
  EXPECT_FALSE (Cut.Device.FirmwareValid);
  EXPECT_EQ (Cut.RecordAfter->LastAttemptStatus, 1u);

  const auto  Next = Sim.Run ({}, true);
  EXPECT_EQ (Next.Status, 0u);
  EXPECT_TRUE (Next.Holds.All ());
  EXPECT_EQ (Next.RecordAfter->LastAttemptStatus, 0u);
  EXPECT_EQ (Next.RecordAfter->FwVersion, 0x20AD0304u);
  // The bootloader was looked for on the controller's own bus alone, where
  // it answered the probe before the cut, and every bootloader transfer
  // went there.
  std::size_t  OnFirstBus = 0;
  for (const auto &E : Next.Trace) {
    if ((E.Address == 0x26) && (E.Bus == 0)) {
      OnFirstBus++;
      EXPECT_NE (E.Status, 0u);
    } else if (E.Address == 0x26) {
      EXPECT_EQ (E.Bus, 1u);
    }
  }

  EXPECT_EQ (OnFirstBus, 0u);
}

// --- The command line ------------------------------------------------------

TEST (SimulateCommandTest, JsonShowsTheOutcomeOfTheReferenceUpdate) {
  const auto  Result = RunShell (Touchfw ("simulate " + kReferencePackage + " --json 2>/dev/null"));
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
  const auto  Description = nlohmann::json::parse (ReadText (kReferenceDevice));
  std::size_t Instances   = 0;
  for (const auto &Object : Description["objects"]) {
    const int  Type = Object["type"];
    Instances += (Type == 5 || Type == 6) ? 0 : Object["instances"].get<std::size_t>();
  }

  EXPECT_EQ (Device["stored"].size (), Instances);
  bool  Found38 = false;
  for (const auto &Instance : Device["stored"]) {
    if ((Instance["type"] == OBJECT_TYPE_CONFIG_VERSION) && (Instance["instance"] == 0)) {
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
                                                       kReferencePackage, Trace, Timeline, Vars)));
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
  const auto  Again = RunShell (Touchfw (fmt::format ("simulate {} --json --varstore {} 2>/dev/null", kReferencePackage, Vars)));
  ASSERT_EQ (Again.Exit, 0);
  EXPECT_EQ (nlohmann::json::parse (Again.Output)["record_before"], Json["runs"][1]["record"]);
}

// Each kind of fault, armed as its row of the table arms it, hits the
// transfer it is given in the run it is given and nothing else: the
// transfers before it are the clean run's and that one is not. Numbered past
// the run's last transfer, it leaves that run as a clean one, and the next
// boot too, whose 100th transfer it would hit were it left armed.
TEST (FaultKindTest, EachKindHitsItsTransferInItsRunAndNothingElse) {
  const auto  Device = simtest::Reference ();
  const auto  Text   = ReadText (kReferencePackage);
  const auto  CleanBoots = [&] {
    touchfw::Simulation  Sim (Device, Text);
    auto                 First = Sim.Run ({}, true);
    return std::pair (std::move (First), Sim.Run ({}, true));
  };
  const auto  [Clean, CleanAgain] = CleanBoots ();
  const auto  Same = [](const touchfw::TraceEntry &A, const touchfw::TraceEntry &B) {
    return std::tuple (A.TimeUs, std::string (A.Op), A.Bus, A.Address, A.Data, A.Status, A.Corrupted) ==
           std::tuple (B.TimeUs, std::string (B.Op), B.Bus, B.Address, B.Data, B.Status, B.Corrupted);
  };
  const auto  SameTrace = [&](const touchfw::RunResult &Run, const touchfw::RunResult &Then) {
    return (Run.Trace.size () == Then.Trace.size ()) && std::equal (Run.Trace.begin (), Run.Trace.end (), Then.Trace.begin (), Same);
  };

  for (const auto &Kind : touchfw::kFaultKinds) {
    for (const std::uint64_t At : { std::uint64_t (100), std::uint64_t (833), Clean.Transfers }) {
      touchfw::Simulation  Sim (Device, Text);
      const auto           Run = Sim.Run ({ .Kind = Kind.Kind, .Transfer = At }, true);
      const std::string    Where = fmt::format ("{} at transfer {}", Kind.Name, At);
      ASSERT_GE (Run.Trace.size (), At) << Where;
      EXPECT_TRUE (std::equal (Run.Trace.begin (), Run.Trace.begin () + (At - 1), Clean.Trace.begin (), Same)) << Where;
      EXPECT_FALSE (Same (Run.Trace[At - 1], Clean.Trace[At - 1])) << Where;
      EXPECT_EQ (Run.Trace[At - 1].Corrupted.has_value (), Kind.Flips) << Where;
      EXPECT_EQ (Run.Corrupted, Run.Trace[At - 1].Corrupted) << Where;
    }

    touchfw::Simulation  Sim (Device, Text);
    const auto           Past  = Sim.Run ({ .Kind = Kind.Kind, .Transfer = Clean.Transfers + 100 }, true);
    const auto           After = Sim.Run ({}, true);
    EXPECT_TRUE (SameTrace (Past, Clean)) << Kind.Name;
    EXPECT_TRUE (SameTrace (After, CleanAgain)) << Kind.Name << ": the fault outlived its run";
    EXPECT_FALSE (Past.Corrupted.has_value ()) << Kind.Name;
  }
}

TEST (SimulateCommandTest, ExitCodesSayWhetherTheControllerEndsHoldingThePackage) {
  TempDir  Dir;
  WriteText (Dir.Path / "bad.json", "{\"objects\": 3}");
  struct Case {
    std::string  Arguments;
    int          Exit;
  };
  const Case  Cases[] = {
    { kReferencePackage, 0 },
    { kReferencePackage + " --fail-transfer 60", 1 },             // the bootloader is left waiting for frames
    { kReferencePackage + " --fail-transfer 60 --runs 2", 0 },    // the next boot picks the transfer up
    { kReferencePackage + " --fail-transfer 60 --runs 2 --cold", 0 },
    { kReferencePackage + " --power-cut 500 --runs 2", 0 },
    { kReferencePackage + " --corrupt-transfer 500 --runs 2", 0 },
    { kReferencePackage + " --device " + (Dir.Path / "bad.json").string (), 2 },
    { kReferencePackage + " --device " + (Dir.Path / "missing.json").string (), 2 },
    { (Dir.Path / "missing.pkg").string (), 2 },
    { kReferencePackage + " --runs 0", 2 },
    { kReferencePackage + " --campaign --runs 2", 2 },
  };
  for (const auto &C : Cases) {
    const auto  Result = RunShell (Touchfw ("simulate " + C.Arguments + " >/dev/null"));
    EXPECT_EQ (Result.Exit, C.Exit) << C.Arguments << "\n" << Result.Output;
  }
}

TEST (SimulateCommandTest, BadFaultOptionsAreRefusedNamingTheInput) {
  struct Case {
    std::string  Arguments;
    std::string  Named;   ///< what the message must name
  };
  std::vector<Case>  Cases = {
    { "--corrupt-transfer 5 --corrupt-bit 3", "--corrupt-bit '3'" },
    { "--corrupt-transfer 5 --corrupt-bit 1:8", "--corrupt-bit '1:8'" },
    { "--corrupt-transfer 5 --corrupt-bit x:1", "--corrupt-bit 'x:1'" },
    { "--corrupt-bit 1:1", "--corrupt-transfer" },
    { "--corrupt-transfer 0", "--corrupt-transfer" },
    { "--first 5", "--campaign" },
    { "--campaign --first 9 --last 3", "--first 9 is past --last 3" },
    { "--campaign --first 100000", "--first 100000: the clean run makes 3278 bus transfers" },
  };
  // One fault at a time, and none with the campaign.
  for (const auto &Kind : touchfw::kFaultKinds) {
    for (const auto &Other : touchfw::kFaultKinds) {
      if (touchfw::KindIndex (Other.Kind) > touchfw::KindIndex (Kind.Kind)) {
        Cases.push_back ({ fmt::format ("{} 5 {} 6", Kind.Option, Other.Option), Other.Option });
      }
    }

    Cases.push_back ({ fmt::format ("{} 5 --campaign", Kind.Option), "--campaign" });
  }

  for (const auto &C : Cases) {
    const auto  Result = RunShell (Touchfw ("simulate " + kReferencePackage + " " + C.Arguments));
    EXPECT_EQ (Result.Exit, 2) << C.Arguments << "\n" << Result.Output;
    EXPECT_NE (Result.Output.find (C.Named), std::string::npos) << C.Arguments << "\n" << Result.Output;
    EXPECT_EQ (Result.Output.find ("terminate"), std::string::npos) << C.Arguments << "\n" << Result.Output;
  }
}

namespace {

/// Transfers (1-based) of a clean run whose time falls in the named step.
std::pair<std::uint64_t, std::uint64_t>
TransfersOf (const std::string &Step)
{
  touchfw::Simulation  Sim (simtest::Reference (), ReadText (kReferencePackage));
  const auto           Run   = Sim.Run ({}, true);
  const auto           &P    = FindPhase (Run, Step);
  const auto           Start = P.StartUs + Run.StartUs;
  const auto           Before = [&](std::uint64_t Us) {
    return (std::uint64_t)std::count_if (Run.Trace.begin (), Run.Trace.end (), [&](const auto &E) { return E.TimeUs < Us; });
  };

  return { Before (Start) + 1, Before (Start + P.DurationUs) };
}

std::vector<nlohmann::json>
TraceLines (const std::string &Path)
{
  std::vector<nlohmann::json>  Lines;
  std::istringstream           In (ReadText (Path));
  std::string                  Line;
  while (std::getline (In, Line)) {
    Lines.push_back (nlohmann::json::parse (Line));
  }

  return Lines;
}

std::vector<std::uint8_t>
FromHex (const std::string &Text)
{
  std::vector<std::uint8_t>  Bytes;
  for (std::size_t Index = 0; Index + 1 < Text.size (); Index += 2) {
    Bytes.push_back ((std::uint8_t)std::stoul (Text.substr (Index, 2), nullptr, 16));
  }

  return Bytes;
}

}  // namespace

TEST (SimulateCommandTest, ACorruptedTransferFlipsOneBitOfWhatTheControllerReceives) {
  TempDir     Dir;
  const auto  Clean = (Dir.Path / "clean.jsonl").string ();
  ASSERT_EQ (RunShell (Touchfw (fmt::format ("simulate {} --trace {} >/dev/null", kReferencePackage, Clean))).Exit, 0);
  const auto  CleanLines = TraceLines (Clean);

  // The first frame of the firmware, and a write of the configuration.
  const auto  Firmware      = TransfersOf ("UpdateFirmware");
  const auto  Configuration = TransfersOf ("UpdateConfiguration");
  std::vector<std::uint64_t>  Writes;
  for (const auto From : { Firmware.first, Configuration.first + 30 }) {
    std::uint64_t  N = From;
    while ((CleanLines[N - 1]["op"] != "i2c_write") || (CleanLines[N - 1]["len"].get<int>() < 20)) {
      N++;
    }

    Writes.push_back (N);
  }

  struct Case {
    std::uint64_t  N;
    std::string    Bit;   ///< --corrupt-bit, or empty: the one chosen from N
  };
  const Case  Cases[] = { { Writes[0], "" }, { Writes[0], "1:3" }, { Writes[1], "" }, { Writes[1], "9:0" } };
  for (const auto &C : Cases) {
    const auto  Path   = (Dir.Path / "corrupt.jsonl").string ();
    const auto  Result = RunShell (Touchfw (fmt::format ("simulate {} --corrupt-transfer {} {} --runs 2 --json --trace {} 2>/dev/null",
                                                         kReferencePackage, C.N, C.Bit.empty () ? "" : "--corrupt-bit " + C.Bit, Path)));
    const std::string  Where = fmt::format ("transfer {} {}", C.N, C.Bit);
    ASSERT_EQ (Result.Exit, 0) << Where << "\n" << Result.Output;
    const auto  Json  = nlohmann::json::parse (Result.Output);
    const auto  Lines = TraceLines (Path);

    // Up to the corrupted transfer the runs are the same; that transfer
    // carries the flip and names it.
    for (std::uint64_t Index = 0; Index + 1 < C.N; Index++) {
      ASSERT_EQ (Lines[Index], CleanLines[Index]) << Where << ", line " << Index + 1;
    }

    const auto  &Line = Lines[C.N - 1];
    ASSERT_TRUE (Line.contains ("corrupt")) << Where << "\n" << Line.dump ();
    const std::size_t  Byte = Line["corrupt"]["byte"];
    const unsigned     Bit  = Line["corrupt"]["bit"];
    if (!C.Bit.empty ()) {
      EXPECT_EQ (fmt::format ("{}:{}", Byte, Bit), C.Bit);
    }

    auto  Expected = FromHex (CleanLines[C.N - 1]["data"]);
    ASSERT_LT (Byte, Expected.size ());
    ASSERT_LT (Bit, 8u);
    Expected[Byte] ^= (std::uint8_t)(1u << Bit);
    EXPECT_EQ (FromHex (Line["data"]), Expected) << Where;
    EXPECT_EQ (Json["runs"][0]["corrupted"], Line["corrupt"]) << Where;
    EXPECT_EQ (Json["runs"][1]["corrupted"], nullptr);
    for (std::size_t Index = 0; Index < Lines.size (); Index++) {
      EXPECT_EQ (Lines[Index].contains ("corrupt"), Index == C.N - 1) << Where << ", line " << Index + 1;
    }

    // The next boot brings the package's state whatever the flip did.
    EXPECT_EQ (Json["runs"][1]["status"], 0) << Where;
  }
}

TEST (SimulateCommandTest, AFailedTransferInTheFirmwareIsPickedUpByTheNextWarmBoot) {
  // The controller keeps its power: a warm boot meets it as the failure left
  // it, in its bootloader, locked or unlocked, part of a frame taken or not.
  // The transfers: the first ten of the firmware step (the probe at the
  // bootloader address, the restart command and the answer read after it,
  // the readiness check, the unlock, the status read, the first frame, its
  // verdict, the next status read and frame), a status read, a frame and its
  // verdict early on, a frame and its verdict in the middle, and the last
  // frame with the reads around it.
  const auto  [First, Last] = TransfersOf ("UpdateFirmware");
  std::vector<std::uint64_t>  At;
  for (std::uint64_t Offset = 0; Offset < 10; Offset++) {
    At.push_back (First + Offset);
  }

  for (const std::uint64_t N : { First + 100, First + 101, First + 102, (First + Last) / 2, (First + Last) / 2 + 1, Last - 3,
                                 Last - 2, Last - 1, Last })
  {
    At.push_back (N);
  }

  for (const auto N : At) {
    const auto  Result = RunShell (Touchfw (fmt::format ("simulate {} --fail-transfer {} --runs 2 --json 2>/dev/null", kReferencePackage, N)));
    EXPECT_EQ (Result.Exit, 0) << "transfer " << N << " of " << First << ".." << Last;
    if (Result.Exit > 1) {
      continue;
    }

    const auto  Json   = nlohmann::json::parse (Result.Output);
    const auto  &Again = Json["runs"][1];
    EXPECT_EQ (Again["status"], 0) << "transfer " << N;
    EXPECT_EQ (Again["holds"], (nlohmann::json { { "firmware", true }, { "configuration", true }, { "blob", true } })) << "transfer " << N;
    EXPECT_EQ (Again["record"]["LastAttemptStatus"], 0) << "transfer " << N;
    EXPECT_EQ (Again["device"]["version"], 0x20AD0304) << "transfer " << N;
  }
}

// A package the updater's readers refuse holds nothing it asks for, whatever
// the controller keeps: simulate says so in its verdict and its JSON, and
// shows the target version as inspect reads it.
TEST (SimulateCommandTest, ARefusedPackageHoldsNothingAndItsTargetIsShownAsInspectReadsIt) {
  TempDir  Dir;
  auto     Lines = ReadText (kReferencePackage);
  // The CFG length line made to reach past the text.
  const auto  Cfg = Lines.find ("\r\nAD6\r\n");
  ASSERT_NE (Cfg, std::string::npos);
  Lines.replace (Cfg, 7, "\r\nFFFFF\r\n");
  const std::filesystem::path  Past  = Dir.Path / "past.pkg";
  const std::filesystem::path  Empty = Dir.Path / "empty.pkg";
  WriteText (Past, Lines);
  WriteText (Empty, "");

  for (const auto &Path : { Past, Empty }) {
    const auto  Text = RunShell (Touchfw ("simulate " + Path.string () + " --quiet"));
    EXPECT_EQ (Text.Exit, 1) << Text.Output;
    EXPECT_NE (Text.Output.find ("does not hold the package: refused by the updater"), std::string::npos) << Text.Output;

    const auto  Json = nlohmann::ordered_json::parse (RunShell (Touchfw ("simulate " + Path.string () + " --json 2>/dev/null")).Output);
    EXPECT_EQ (Json["holds"], (nlohmann::ordered_json { { "firmware", false }, { "configuration", false }, { "blob", false } }));
    EXPECT_TRUE (Json["refused"].is_string ());
  }

  const auto  Text = RunShell (Touchfw ("simulate " + Past.string () + " --quiet"));
  EXPECT_NE (Text.Output.find ("target version 0x20AD0304"), std::string::npos) << Text.Output;
  const auto  Clean = nlohmann::ordered_json::parse (RunShell (Touchfw ("simulate " + kReferencePackage + " --json")).Output);
  EXPECT_TRUE (Clean["refused"].is_null ());
}

// Interrupted (SIGINT, SIGTERM) while its outputs are being made, simulate
// leaves none of its temporary files behind, as on any failure, and none of
// the outputs half-written.
TEST (SimulateCommandTest, AnInterruptedRunLeavesNoTemporaryOutputs) {
  for (const char *Signal : { "SIGINT", "SIGTERM" }) {
    TempDir  Dir;
    const std::string  Script = fmt::format (
      "import os, signal, subprocess, sys, time\n"
      "d = sys.argv[1]\n"
      // The tool keeps a signal ignored when it was started with it ignored
      // (a shell's background job): the run here starts with the signal's
      // default, whatever this test process was started with.
      "def default():\n"
      "    signal.signal(signal.{0}, signal.SIG_DFL)\n"
      "p = subprocess.Popen([sys.argv[2], 'simulate', sys.argv[3], '--runs', '300', '--trace', d + '/big.jsonl',\n"
      "                      '--timeline', d + '/big.svg', '--varstore', d + '/v.json'],\n"
      "                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=default)\n"
      "end = time.time() + 30\n"
      "while time.time() < end and len([f for f in os.listdir(d) if f.startswith('.')]) < 3 and p.poll() is None:\n"
      "    time.sleep(0.01)\n"
      "p.send_signal(signal.{0})\n"
      "p.wait()\n"
      "print('exit', p.returncode)\n"
      "print('left', sorted(os.listdir(d)))\n", Signal);
    tooltest::WriteText (Dir.Path / "interrupt.py", Script);
    const auto  Result = RunShell ("python3 " + (Dir.Path / "interrupt.py").string () + " " + Dir.Path.string () + " " +
                                   TOUCHFW_PATH + " " + kReferencePackage);
    EXPECT_NE (Result.Output.find ("left ['interrupt.py']"), std::string::npos) << Signal << ": " << Result.Output;
    EXPECT_EQ (Result.Output.find ("exit 0"), std::string::npos) << Signal << ": ended by the signal, not done";
  }
}

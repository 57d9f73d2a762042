// The fault campaign: every single fault of a stretch of the update injected
// in a process of its own, the run after it warm unless asked otherwise, and
// each judged by what the controller and the record end up holding, the
// stored state held to the strict check, and any stored byte the package
// does not define watched for changes.

#include "HostFixture.h"
#include "SimulationSupport.h"
#include "ToolSupport.h"

#include <Campaign.h>
#include <Simulation.h>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

using tooltest::ReadText;
using tooltest::RunShell;
using tooltest::TempDir;
using tooltest::Touchfw;
using tooltest::WriteText;

namespace {

using tooltest::kReferencePackage;
using tooltest::kReferenceFolder;
using tooltest::kReferenceDevice;

using simtest::FirstTransferOf;

std::string
Describe (const touchfw::FaultOutcome &O)
{
  return fmt::format ("{} at transfer {}: {}", touchfw::KindRow (O.Kind).Name, O.Transfer, O.Detail);
}

}  // namespace

// One fault of each kind in each stretch of the update: a truthful record,
// no false success, no corrupted state kept, and the package's state after
// the next (warm) boot.
TEST (FaultCampaignTest, OneFaultInEachStepIsReportedAndRecovered) {
  const auto  Device = simtest::Reference ();
  const auto  Text   = ReadText (kReferencePackage);
  for (const char *Step : { "ProbeController", "ReadDeviceVersion", "UpdateFirmware", "UpdateConfiguration", "WriteThqaBlob",
                            "SendResetCommand" })
  {
    const std::uint64_t  At = FirstTransferOf (Device, Text, Step);
    for (const auto &Kind : touchfw::kFaultKinds) {
      touchfw::Simulation  Sim (Device, Text);
      const auto           Outcome = touchfw::JudgeFault (Sim, Kind.Kind, At);
      const std::string    Where   = fmt::format ("{} at transfer {} ({})", Kind.Name, At, Step);
      EXPECT_FALSE (Outcome.FalseSuccess) << Where;
      EXPECT_FALSE (Outcome.RecordLie) << Where;
      EXPECT_FALSE (Outcome.NotRecovered) << Where;
      EXPECT_FALSE (Outcome.CorruptedStateKept) << Where << ": " << Outcome.Detail;
      EXPECT_FALSE (Outcome.ChangedOutside) << Where << ": " << Outcome.Detail;
      EXPECT_EQ (Outcome.SecondStatus, 0u) << Where;
      // Warm: nothing switched the machine off between the two runs.
      EXPECT_EQ (Sim.PowerCycles (), 0u) << Where;
    }
  }
}

TEST (FaultCampaignTest, AStretchOfEveryKindIsJudgedWarmOrColdInProcessesOfItsOwn) {
  const auto  Device = simtest::Reference ();
  const auto  Text   = ReadText (kReferencePackage);
  std::vector<touchfw::TraceEntry>  Clean;
  {
    touchfw::Simulation  Sim (Device, Text);
    Clean = Sim.Run ({}, true).Trace;
  }

  for (const bool Cold : { false, true }) {
    touchfw::CampaignOptions  Options;
    Options.First = 1;
    Options.Last  = 30;
    Options.Cold  = Cold;
    const auto  Report = touchfw::RunCampaign (Device, Text, Options);

    EXPECT_EQ (Report.CleanStatus, 0u);
    EXPECT_TRUE (Report.CleanHolds);
    EXPECT_EQ (Report.Cold, Cold);
    EXPECT_EQ (Report.Outcomes.size (), 30 * touchfw::kFaultKinds.size ());
    for (const auto &Kind : touchfw::kFaultKinds) {
      EXPECT_EQ (Report.Row (Kind.Kind).Faults, 30u) << Kind.Name;
    }

    EXPECT_TRUE (Report.Sound ()) << touchfw::CampaignTable (Report);
    for (const auto &O : Report.Outcomes) {
      EXPECT_FALSE (O.Crashed) << Describe (O) << O.CrashReason;
      // A fault of a kind that flips a bit had one flipped when the
      // transfer carried data, as in the clean run.
      const auto  &Then = Clean[O.Transfer - 1];
      EXPECT_EQ (O.Flip.has_value (), touchfw::KindRow (O.Kind).Flips && (Then.Status == 0) && !Then.Data.empty ())
        << Describe (O);
      if (O.Flip) {
        EXPECT_LT (O.Flip->Byte, Then.Data.size ()) << Describe (O);
      }
    }

    const std::string  Table = touchfw::CampaignTable (Report);
    EXPECT_NE (Table.find ("corrupted transfer"), std::string::npos) << Table;
    EXPECT_NE (Table.find (Cold ? "cold" : "warm"), std::string::npos) << Table;

    // The same fault judged alone switches the machine off and on only when cold.
    touchfw::Simulation  Sim (Device, Text);
    touchfw::JudgeFault (Sim, touchfw::FaultKind::FailTransfer, 10, Cold);
    EXPECT_EQ (Sim.PowerCycles (), Cold ? 1u : 0u);
  }
}

TEST (FaultCampaignTest, FaultsJudgedOneAfterAnotherInAProcessComeOutAsInProcessesOfTheirOwn) {
  // Nothing of one fault's machine reaches the next judged in the same process.
  const auto  Device = simtest::Reference ();
  const auto  Text   = ReadText (kReferencePackage);
  touchfw::CampaignOptions  Alone, Together;
  Alone.First = Together.First = 40;
  Alone.Last = Together.Last = 80;
  Alone.Batch    = 1;
  Together.Batch = 16;
  const auto  A = touchfw::RunCampaign (Device, Text, Alone);
  const auto  B = touchfw::RunCampaign (Device, Text, Together);

  ASSERT_EQ (A.Outcomes.size (), B.Outcomes.size ());
  for (std::size_t Index = 0; Index < A.Outcomes.size (); Index++) {
    const auto  &X = A.Outcomes[Index];
    const auto  &Y = B.Outcomes[Index];
    const auto  Fields = [](const touchfw::FaultOutcome &O) {
      return std::tuple (O.Kind, O.Transfer, O.Crashed, O.FaultStatus, O.SecondStatus, O.FalseSuccess, O.RecordLie, O.NotRecovered,
                         O.FaultHolds, O.CorruptedStateKept, O.ChangedOutside, O.Detail, O.Flip);
    };
    EXPECT_TRUE (Fields (X) == Fields (Y)) << Describe (X) << " / " << Describe (Y);
  }
}

TEST (FaultCampaignTest, ACrashingRunIsCountedAndTheFaultsAfterItInItsProcessAreStillJudged) {
  // A bound on virtual time of nothing stops every run at its first wait:
  // each such run ends its process, and is counted; the rest of its batch
  // goes to a process of its own.
  touchfw::CampaignOptions  Options;
  Options.First            = 1;
  Options.Last             = 3;
  Options.Batch            = 4;
  Options.Limits.VirtualUs = 0;
  const auto  Report = touchfw::RunCampaign (simtest::Reference (), ReadText (kReferencePackage), Options);

  ASSERT_EQ (Report.Outcomes.size (), 3 * touchfw::kFaultKinds.size ());
  for (const auto &Kind : touchfw::kFaultKinds) {
    EXPECT_EQ (Report.Row (Kind.Kind).Crashed, 3u) << Kind.Name;
  }

  for (std::size_t Index = 0; Index < Report.Outcomes.size (); Index++) {
    EXPECT_EQ (Report.Outcomes[Index].Transfer, Index % 3 + 1);
    EXPECT_EQ (Report.Outcomes[Index].CrashReason, "ran past its bound of virtual time or transfers");
  }

  EXPECT_FALSE (Report.Sound ());
  const std::string  Table = touchfw::CampaignTable (Report);
  EXPECT_NE (Table.find ("corrupted transfer at transfer 3: ran past its bound"), std::string::npos) << Table;

  // Each finding names its fault kind and transfer in the JSON too.
  const auto  Json = touchfw::CampaignJson (Report);
  ASSERT_EQ (Json["findings"].size (), Report.Outcomes.size ());
  for (std::size_t Index = 0; Index < Report.Outcomes.size (); Index++) {
    EXPECT_EQ (Json["findings"][Index]["fault"], touchfw::KindRow (Report.Outcomes[Index].Kind).Key) << Index;
    EXPECT_EQ (Json["findings"][Index]["transfer"], Report.Outcomes[Index].Transfer) << Index;
  }

  const auto  &Last = Json["findings"][3 * touchfw::KindIndex (touchfw::FaultKind::CorruptTransfer) + 2];
  EXPECT_EQ (Last["fault"], "corrupt_transfer");
  EXPECT_EQ (Last["transfer"], 3);
  EXPECT_EQ (Last["crashed"], true);
  for (const char *Key : { "flip", "reason", "fault_status", "second_status", "false_success", "record_lie", "not_recovered",
                           "corrupted_state_kept", "changed_outside_package", "detail" })
  {
    EXPECT_TRUE (Last.contains (Key)) << Key;
  }
}

TEST (FaultCampaignTest, TheCommandLineCampaignPrintsEveryRowAndItsJson) {
  for (const std::string Cold : { "", " --cold" }) {
    const auto  Result = RunShell (Touchfw ("simulate " + kReferencePackage + " --campaign --first 20 --last 24 --json" + Cold + " 2>/dev/null"));
    ASSERT_EQ (Result.Exit, 0) << Result.Output;
    const auto  Json = nlohmann::ordered_json::parse (Result.Output);

    EXPECT_EQ (Json["cold"], !Cold.empty ());
    EXPECT_EQ (Json["every_bit"], false);
    EXPECT_EQ (Json["clean"]["status"], 0);
    EXPECT_EQ (Json["clean"]["holds"], true);
    EXPECT_EQ (Json["sound"], true);
    EXPECT_EQ (Json["findings"], nlohmann::ordered_json::array ());
    // A row for each kind of fault, between the clean run and the verdict.
    std::vector<std::string>  Members, Expected { "clean", "cold", "every_bit" };
    for (const auto &[Key, Value] : Json.items ()) {
      Members.push_back (Key);
    }

    for (const auto &Kind : touchfw::kFaultKinds) {
      Expected.push_back (Kind.Key);
    }

    Expected.insert (Expected.end (), { "sound", "findings" });
    EXPECT_EQ (Members, Expected);
    for (const auto &Kind : touchfw::kFaultKinds) {
      const char                *Row = Kind.Key;
      std::vector<std::string>  Keys;
      for (const auto &[Key, Value] : Json[Row].items ()) {
        Keys.push_back (Key);
      }

      EXPECT_EQ (Keys, (std::vector<std::string>{ "injected", "crashed", "false_successes", "record_lies", "not_recovered",
                                                  "corrupted_state_kept", "faulty_runs_failing", "changed_outside_package",
                                                  "named_cases" }));
      EXPECT_EQ (Json[Row]["injected"], 5) << Row;
    }
  }

  const auto  Table = RunShell (Touchfw ("simulate " + kReferencePackage + " --campaign --first 20 --last 24"));
  ASSERT_EQ (Table.Exit, 0) << Table.Output;
  for (const char *Text : { "corrupted state kept", "changed outside package", "corrupted transfer", "warm" }) {
    EXPECT_NE (Table.Output.find (Text), std::string::npos) << Text << "\n" << Table.Output;
  }
}

// --- Named cases: faults nothing the controller offers can catch ----------

// The blob's closing command changed so that the controller ignores it, and
// the type-43 flag's write sent elsewhere: the run succeeds with the blob not
// stored or not on. They are counted under their names, and only those
// transfers are: the same flips elsewhere are judged as ever.
TEST (NamedCaseTest, TheClosingCommandAndTheFlagWriteAreNamedAndNothingElse) {
  const auto           Device = simtest::Reference ();
  touchfw::Simulation  Sim (Device, ReadText (kReferencePackage));
  const auto           Clean = Sim.Run ({}, true);

  std::uint64_t  Close = 0, Flag = 0;
  for (std::size_t Index = 0; Index < Clean.Trace.size (); Index++) {
    const auto  Request = ObjectRequest::Of (Clean.Trace[Index].Data);
    if ((std::string (Clean.Trace[Index].Op) != "i2c_write") || !Request || Request->IsRead ()) {
      continue;
    }

    const auto      &W      = Request->Wire;
    const unsigned  Address = Request->Address ();
    Close = ((Address == 707 + 72 - 3) && (W.Data[0] == 3)) ? Index + 1 : Close;   // the blob object's command byte
    Flag  = ((Address == 548) && (W.WriteCount == 3) && ((W.Data[0] & 0x80) != 0)) ? Index + 1 : Flag;   // type 43's byte 0
  }

  ASSERT_NE (Close, 0u);
  ASSERT_NE (Flag, 0u);
  EXPECT_EQ (touchfw::NamedCaseAt (Device.Config.Device, Clean.Trace, Close), "the blob's closing frame or command changed on the way");
  EXPECT_EQ (touchfw::NamedCaseAt (Device.Config.Device, Clean.Trace, Close - 2), "the blob's closing frame or command changed on the way")
    << "the closing frame's last write";
  EXPECT_NE (touchfw::NamedCaseAt (Device.Config.Device, Clean.Trace, Flag), "");
  EXPECT_EQ (touchfw::NamedCaseAt (Device.Config.Device, Clean.Trace, Close - 40), "") << "a data frame of the blob";
  EXPECT_EQ (touchfw::NamedCaseAt (Device.Config.Device, Clean.Trace, 2000), "");

  // Judged in a campaign: named, and neither a false success nor corrupted state.
  touchfw::CampaignOptions  Options;
  Options.First = Close;
  Options.Last  = Close;
  Options.Jobs  = 1;
  const auto  Report = touchfw::RunCampaign (Device, ReadText (kReferencePackage), Options);
  EXPECT_EQ (Report.Row (touchfw::FaultKind::CorruptTransfer).Named, 1u);
  EXPECT_EQ (Report.Row (touchfw::FaultKind::CorruptTransfer).FalseSuccesses, 0u);
  EXPECT_TRUE (Report.Sound ());
}

// A frame's length made one more on the way: the frame takes the next frame's
// first byte, a zero, and the bootloader's CRC of the data alone passes it.
// Only that flip of a frame's first write is named; the same frame run
// through a campaign with that flip is counted under the name.
TEST (NamedCaseTest, AFrameLengthMadeOneMoreIsNamedAndNothingElse) {
  const auto           Device = simtest::Reference ();
  std::vector<touchfw::TraceEntry>  Trace;
  {
    touchfw::Simulation  Sim (Device, ReadText (kReferencePackage));
    Trace = Sim.Run ({}, true).Trace;
  }

  // The first frame whose first write carries an even low length byte.
  std::uint64_t  Frame = 0;
  for (std::size_t Index = 0, Want = 0; (Frame == 0) && (Index < Trace.size ()); Index++) {
    const auto  &E = Trace[Index];
    if ((std::string (E.Op) != "i2c_write") || (E.Address != 0x26) || ((Want == 0) && (E.Data.size () <= 2))) {
      continue;
    }

    if ((Want == 0) && ((E.Data[1] & 1) == 0)) {
      Frame = Index + 1;
    } else if (Want == 0) {
      Want = 2 + (std::size_t)((E.Data[0] << 8) | E.Data[1]);
    }

    Want -= std::min (Want, E.Data.size ());
  }

  ASSERT_NE (Frame, 0u);
  ASSERT_EQ (Trace[Frame - 1].Data[1] & 1, 0);
  EXPECT_NE (touchfw::NamedFrameCaseAt (Trace, Frame, touchfw::BitFlip { 1, 0 }), "");
  EXPECT_EQ (touchfw::NamedFrameCaseAt (Trace, Frame, touchfw::BitFlip { 1, 1 }), "") << "two more";
  EXPECT_EQ (touchfw::NamedFrameCaseAt (Trace, Frame, touchfw::BitFlip { 0, 0 }), "") << "the high byte";
  EXPECT_EQ (touchfw::NamedFrameCaseAt (Trace, Frame, touchfw::BitFlip { 5, 0 }), "") << "a data byte";
  EXPECT_EQ (touchfw::NamedFrameCaseAt (Trace, Frame - 1, touchfw::BitFlip { 1, 0 }), "") << "a status read";
  EXPECT_EQ (touchfw::NamedFrameCaseAt (Trace, Frame, std::nullopt), "");
}

// --- What the strict check and the watch outside the package see ----------

class StoredStateTest : public ::testing::Test {
protected:
  static TouchSim::DEVICE_FILE Device () { return simtest::Reference (); }
};

TEST_F (StoredStateTest, TheStrictCheckAndTheWatchOutsideThePackageSplitTheStoredBytesBetweenThem) {
  // After a clean update, one stored byte changed behind the updater's back.
  struct Case {
    const char  *What;
    UINT16      Address;
    bool        StrictHolds;
    std::string Named;   ///< what the difference names
  };
  const Case  Cases[] = {
    { "the blob receiver's first instance, which no line fills", 707 + 5, false, "type 68 instance 0" },
    { "an instance a line fills", 939 + 12 + 3, false, "type 100 instance 1" },
    { "the command object, of which the controller keeps no stored copy", 267 + 2, true, "type 6 instance 0" },
    { "memory no object holds", 2000, true, "address 2000 (no object)" },
  };

  for (const auto &C : Cases) {
    touchfw::Simulation  Sim (Device (), ReadText (kReferencePackage));
    const auto           Before = Sim.StoredMemory ();
    const auto           Run    = Sim.Run ();
    ASSERT_EQ (Run.Status, 0u);
    ASSERT_TRUE (Run.Strict.Holds) << Run.Strict.Difference;
    ASSERT_FALSE (Sim.ChangedOutsidePackage (Before).has_value ());

    const UINT8  Byte = (UINT8)(Sim.Machine ().Controller.StoredMemory ()[C.Address] ^ 0x5A);
    Sim.Machine ().Controller.LoadMemory (C.Address, &Byte, 1);
    const auto  Strict  = Sim.HoldsStrictly ();
    const auto  Outside = Sim.ChangedOutsidePackage (Before);
    EXPECT_EQ (Strict.Holds, C.StrictHolds) << C.What;
    // Each stored byte is watched by one of the two.
    EXPECT_EQ (Outside.has_value (), C.StrictHolds) << C.What;
    const std::string  Said = C.StrictHolds ? Outside.value_or ("") : Strict.Difference;
    EXPECT_NE (Said.find (C.Named), std::string::npos) << C.What << ": " << Said;
  }
}

TEST_F (StoredStateTest, AClearMisdirectedByOneBitIsStoredWhereNoReadBackLooks) {
  // A package without lines for type 70 (eight 10-byte instances at 779)
  // on a controller whose instances 1 and 2 hold settings of their own: the
  // update clears instance 0 and leaves the others alone. Flip bit 4 of the
  // address of the clear and it lands on 795, across instances 1 and 2.
  TempDir     Dir;
  std::string Config;
  std::istringstream  Lines (ReadText (kReferenceFolder + "config.txt"));
  for (std::string Line; std::getline (Lines, Line);) {
    if (Line.rfind ("70 ", 0) != 0) {
      Config += Line + "\n";
    }
  }

  WriteText (Dir.Path / "config.txt", Config);
  const auto  Package = (Dir.Path / "no70.pkg").string ();
  const auto  Packed  = RunShell (Touchfw (fmt::format ("pack --firmware {0}firmware.frames --config {1} --thqa {0}thqa.bin --date 20240611 "
                                                        "--version 20AD0304 --enable thqa,cfg,fw -o {2}",
                                                        kReferenceFolder, (Dir.Path / "config.txt").string (), Package)));
  ASSERT_EQ (Packed.Exit, 0) << Packed.Output;

  auto  Description = nlohmann::json::parse (ReadText (kReferenceDevice));
  Description["memory"]["789"] = "11 12 13 14 15 16 17 18 19 1A 21 22 23 24 25 26 17 28 29 2A";
  WriteText (Dir.Path / "device.json", Description.dump ());
  const auto  Device = TouchSim::LoadDeviceFile ((Dir.Path / "device.json").string ());
  const auto  Text   = ReadText (Package);

  // The clear of type 70's instance 0: 10 zeros written at 779 (0x030B).
  std::uint64_t  Clear = 0;
  {
    touchfw::Simulation  Sim (Device, Text);
    const auto           Run = Sim.Run ({}, true);
    for (std::size_t Index = 0; (Index < Run.Trace.size ()) && (Clear == 0); Index++) {
      const auto  Request = ObjectRequest::Of (Run.Trace[Index].Data);
      if ((std::string (Run.Trace[Index].Op) == "i2c_write") && Request && (Request->Wire.WriteCount == 12) && (Request->Address () == 0x030B) &&
          std::all_of (std::begin (Request->Wire.Data), std::end (Request->Wire.Data), [](std::uint8_t B) { return B == 0; }))
      {
        Clear = Index + 1;
      }
    }
  }

  ASSERT_NE (Clear, 0u);
  touchfw::Simulation  Sim (Device, Text);
  const auto           Before = Sim.StoredMemory ();
  const auto           Run    = Sim.Run ({ .Kind       = touchfw::FaultKind::CorruptTransfer,
                                           .Transfer   = Clear,
                                           .CorruptBit = touchfw::BitFlip { 8, 4 } });

  // The updater reads back what it wrote and finds it all there: success.
  EXPECT_EQ (Run.Status, 0u);
  EXPECT_TRUE (Run.Holds.All ());
  EXPECT_TRUE (Run.Strict.Holds) << Run.Strict.Difference;
  ASSERT_TRUE (Run.Corrupted.has_value ());
  const auto  Changed = Sim.ChangedOutsidePackage (Before);
  ASSERT_TRUE (Changed.has_value ());
  EXPECT_NE (Changed->find ("type 70 instance 1"), std::string::npos) << *Changed;
  const UINT8  *Stored = Sim.Machine ().Controller.StoredMemory ();
  EXPECT_EQ (std::vector<UINT8>(Stored + 795, Stored + 805), std::vector<UINT8>(10, 0));

  // Without the flip the same update leaves those settings as they were.
  touchfw::Simulation  Clean (Device, Text);
  const auto           CleanBefore = Clean.StoredMemory ();
  EXPECT_EQ (Clean.Run ().Status, 0u);
  EXPECT_FALSE (Clean.ChangedOutsidePackage (CleanBefore).has_value ());
}

// --- Every bit that can make another request --------------------------------

namespace {

/// The transfers (1-based) of a clean run that are object-memory writes at
/// Address, their first data byte Data when given.
std::vector<std::uint64_t>
WritesAt (const std::vector<touchfw::TraceEntry> &Trace, unsigned Address, std::optional<UINT8> Data = std::nullopt)
{
  std::vector<std::uint64_t>  Found;
  for (std::size_t Index = 0; Index < Trace.size (); Index++) {
    const auto  Request = ObjectRequest::Of (Trace[Index].Data);
    if ((std::string (Trace[Index].Op) == "i2c_write") && Request && !Request->IsRead () && (Request->Address () == Address) &&
        (!Data || (!Request->WrittenData ().empty () && (Request->WrittenData ()[0] == *Data))))
    {
      Found.push_back (Index + 1);
    }
  }

  return Found;
}

/// The bytes of a transfer a set of flips touches, each with all its eight bits.
std::set<std::size_t>
WholeBytes (const std::vector<touchfw::BitFlip> &Flips)
{
  std::set<std::size_t>                           Bytes;
  std::set<std::pair<std::size_t, unsigned>>      Bits;
  for (const auto &F : Flips) {
    Bytes.insert (F.Byte);
    Bits.insert ({ F.Byte, F.Bit });
  }

  EXPECT_EQ (Bits.size (), Flips.size ()) << "a bit twice";
  EXPECT_EQ (Bits.size (), 8 * Bytes.size ()) << "a byte with some of its bits only";
  return Bytes;
}

/// A request's report identifier, command code, counts and address.
const std::set<std::size_t>  kRequestFields = { 4, 5, 6, 7, 8, 9 };

}  // namespace

// What --every-bit flips, transfer by transfer of the reference update: the
// identifier, counts and address of every object request, and the data byte
// of a command (the command object's, the blob's and the type-43 flag); the
// length bytes of a frame's first write and of the unlock command; nothing
// of a read, nor of a write that carries the rest of a frame.
TEST (EveryBitTest, TheBitsFlippedAreThoseThatCanMakeAnotherRequest) {
  const auto  Device = simtest::Reference ();
  const auto  &D     = Device.Config.Device;
  std::vector<touchfw::TraceEntry>  Trace;
  {
    touchfw::Simulation  Sim (Device, ReadText (kReferencePackage));
    Trace = Sim.Run ({}, true).Trace;
  }

  const auto  Bits = [&](std::uint64_t N) { return WholeBytes (touchfw::BitsThatMatter (D, Trace, N)); };
  const auto  WithData = [](std::set<std::size_t> Bytes) {
    Bytes.insert (10);
    return Bytes;
  };

  // Reads, of either kind, and of object memory or bootloader status.
  for (std::size_t Index = 0; Index < Trace.size (); Index++) {
    if (std::string (Trace[Index].Op) != "i2c_write") {
      EXPECT_TRUE (Bits (Index + 1).empty ()) << "transfer " << Index + 1 << ", " << Trace[Index].Op;
    }
  }

  // Commands, on the reference controller: type 6 at 267, the blob's command
  // byte at 707 + 72 - 3, the type-43 flag at 548.
  struct Command {
    const char  *What;
    unsigned    Address;
    UINT8       Data;
  };
  for (const Command &C : { Command { "restart into the bootloader", 267, 0xA5 }, Command { "prepare", 268, 0x33 },
                            Command { "store", 268, 0x55 }, Command { "reset", 267, 0x01 }, Command { "first blob frame", 776, 1 },
                            Command { "closing blob frame", 776, 3 }, Command { "type-43 flag", 548, 0xE0 } })
  {
    const auto  At = WritesAt (Trace, C.Address, C.Data);
    ASSERT_EQ (At.size (), 1u) << C.What;
    EXPECT_EQ (Bits (At.front ()), WithData (kRequestFields)) << C.What;
  }

  // A configuration line, a clearing write and a blob frame: their data is
  // read back or summed, and stays out.
  for (const unsigned Address : { 939u + 12, 287u, 707u }) {
    const auto  At = WritesAt (Trace, Address);
    ASSERT_FALSE (At.empty ()) << Address;
    for (const auto N : At) {
      EXPECT_EQ (Bits (N), kRequestFields) << "write at " << Address << ", transfer " << N;
    }
  }

  // To the bootloader: the unlock command, each frame's first write (its
  // length bytes), and none of a write that continues a frame.
  std::size_t  Want = 0, Starts = 0, Rests = 0;
  for (std::size_t Index = 0; Index < Trace.size (); Index++) {
    const auto  &E = Trace[Index];
    if ((std::string (E.Op) != "i2c_write") || (E.Address != 0x26)) {
      continue;
    }

    const bool  First = (Want == 0);
    if (First && (E.Data.size () > 2)) {
      Want = 2 + (std::size_t)((E.Data[0] << 8) | E.Data[1]);
    }

    Want -= std::min (Want, E.Data.size ());
    EXPECT_EQ (Bits (Index + 1), First ? std::set<std::size_t>({ 0, 1 }) : std::set<std::size_t>()) << "transfer " << Index + 1;
    Starts += First ? 1 : 0;
    Rests  += First ? 0 : 1;
  }

  EXPECT_EQ (Starts, 834u + 1) << "the frames and the unlock command";
  EXPECT_GT (Rests, 0u) << "frames longer than one write";
}

// The write that clears the message object (at 256, 0x100) with bit 0 of its
// high address byte flipped lands at 0, over the information block and the
// first entries of the table. The every-bit campaign at that transfer flips
// it among the others; the controller keeps the write, so the run after it
// reads the changed table: not recovered warm, and counted under its name.
// A controller that ignores such writes recovers, and nothing is named.
TEST (EveryBitTest, AWriteSentIntoTheTableIsFlippedJudgedAndNamed) {
  const auto  Text = ReadText (kReferencePackage);
  for (const auto Writes : { TouchSim::TableWrites::KeptUntilNewFirmware, TouchSim::TableWrites::RestoredOnReset,
                             TouchSim::TableWrites::Ignored })
  {
    const auto  Device = simtest::Reference ([&](TouchSim::DEVICE_FILE &F) { F.Config.Device.TableWriting = Writes; });
    const bool  Kept   = Writes != TouchSim::TableWrites::Ignored;
    const auto  What   = fmt::format ("table_writes {}", (int)Writes);
    std::vector<touchfw::TraceEntry>  Trace;
    {
      touchfw::Simulation  Sim (Device, Text);
      Trace = Sim.Run ({}, true).Trace;
    }

    const auto  Clears = WritesAt (Trace, 256, 0);
    ASSERT_EQ (Clears.size (), 1u);
    const std::uint64_t     At    = Clears.front ();
    const touchfw::BitFlip  Stray { 9, 0 };
    const auto              &D    = Device.Config.Device;
    EXPECT_EQ (touchfw::NamedTableWriteAt (D, Trace, At, Stray).empty (), !Kept) << What;
    EXPECT_EQ (touchfw::NamedTableWriteAt (D, Trace, At, touchfw::BitFlip { 9, 1 }), "") << "to 0x300, past the table";
    EXPECT_EQ (touchfw::NamedTableWriteAt (D, Trace, At, touchfw::BitFlip { 7, 0 }), "") << "a read now";
    EXPECT_EQ (touchfw::NamedTableWriteAt (D, Trace, At, std::nullopt), "");
    EXPECT_EQ (touchfw::NamedTableWriteAt (D, Trace, At + 1, touchfw::BitFlip { 3, 0 }), "") << "the answer read after it";

    touchfw::CampaignOptions  Options;
    Options.First    = At;
    Options.Last     = At;
    Options.Kinds    = { touchfw::FaultKind::CorruptTransfer };
    Options.EveryBit = true;
    const auto  Report = touchfw::RunCampaign (Device, Text, Options);

    ASSERT_EQ (Report.Outcomes.size (), 6u * 8) << What;
    EXPECT_EQ (Report.Row (touchfw::FaultKind::FailTransfer).Faults, 0u);
    EXPECT_EQ (Report.Row (touchfw::FaultKind::PowerCut).Faults, 0u);
    std::vector<touchfw::BitFlip>  Flips;
    for (const auto &O : Report.Outcomes) {
      ASSERT_TRUE (O.Flip.has_value ());
      Flips.push_back (*O.Flip);
      EXPECT_FALSE (O.Crashed) << O.CrashReason;
      EXPECT_FALSE (O.FalseSuccess) << touchfw::FindingText (O);
      EXPECT_FALSE (O.RecordLie) << touchfw::FindingText (O);
      EXPECT_FALSE (O.NotRecovered) << touchfw::FindingText (O);
    }

    EXPECT_EQ (WholeBytes (Flips), kRequestFields);
    const auto  Found = std::find_if (Report.Outcomes.begin (), Report.Outcomes.end (), [&](const auto &O) { return O.Flip == Stray; });
    ASSERT_NE (Found, Report.Outcomes.end ());
    EXPECT_EQ (Found->FaultStatus != 0, Kept) << What;
    EXPECT_EQ (Found->Named.empty (), !Kept) << What;
    EXPECT_EQ (Report.Row (touchfw::FaultKind::CorruptTransfer).Named, Kept ? 1u : 0u) << What;
    EXPECT_TRUE (Report.Sound ()) << touchfw::CampaignTable (Report);

    // Without --every-bit: one fault at the transfer, the bit chosen from its number.
    Options.EveryBit = false;
    EXPECT_EQ (touchfw::RunCampaign (Device, Text, Options).Outcomes.size (), 1u);
  }
}

// The kinds and --every-bit from the command line: the JSON has a row for
// each kind asked for and no other, and says whether every bit was flipped.
TEST (EveryBitTest, TheCommandLineTakesTheKindsAndEveryBit) {
  const auto  Device = simtest::Reference ();
  std::vector<touchfw::TraceEntry>  Trace;
  {
    touchfw::Simulation  Sim (Device, ReadText (kReferencePackage));
    Trace = Sim.Run ({}, true).Trace;
  }

  // The bits of transfers 21 to 30 (the table's load: requests, each
  // followed by its answer), and of transfer 21 alone, a request.
  std::uint64_t  Flips = 0;
  for (std::uint64_t N = 21; N <= 30; N++) {
    Flips += touchfw::BitsThatMatter (Device.Config.Device, Trace, N).size ();
  }

  const std::uint64_t  FirstFlips = touchfw::BitsThatMatter (Device.Config.Device, Trace, 21).size ();
  ASSERT_GT (FirstFlips, 0u);
  struct Case {
    std::string                Options;
    std::vector<std::string>   Rows;
    bool                       EveryBit;
    std::uint64_t              Injected;          ///< each row's but that of the corrupted transfers with every bit
    std::uint64_t              CorruptedInjected;
  };
  for (const Case &C : { Case { "--campaign=corrupted --every-bit", { "corrupt_transfer" }, true, 0, Flips },
                         Case { "--campaign=power-cut,failing", { "fail_transfer", "power_cut" }, false, 10, 0 },
                         Case { "--campaign=all --sample 3", { "fail_transfer", "power_cut", "corrupt_transfer" }, false, 4, 4 },
                         Case { "--campaign --every-bit --sample 100", { "fail_transfer", "power_cut", "corrupt_transfer" }, true, 1,
                                FirstFlips } })
  {
    const auto  Result = RunShell (Touchfw ("simulate " + kReferencePackage + " " + C.Options + " --first 21 --last 30 --json 2>/dev/null"));
    ASSERT_NE (Result.Exit, 2) << C.Options << "\n" << Result.Output;
    const auto  Json = nlohmann::ordered_json::parse (Result.Output);
    EXPECT_EQ (Json["every_bit"], C.EveryBit) << C.Options;
    for (const auto &Kind : touchfw::kFaultKinds) {
      const bool  Wanted = std::find (C.Rows.begin (), C.Rows.end (), Kind.Key) != C.Rows.end ();
      ASSERT_EQ (Json.contains (Kind.Key), Wanted) << C.Options << ": " << Kind.Key;
      if (Wanted) {
        const bool  Corrupted = Kind.Kind == touchfw::FaultKind::CorruptTransfer;
        EXPECT_EQ (Json[Kind.Key]["injected"], Corrupted ? C.CorruptedInjected : C.Injected) << C.Options << ": " << Kind.Key;
      }
    }
  }
}

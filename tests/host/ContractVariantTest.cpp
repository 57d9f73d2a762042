// Whole updates against controllers that differ where the controller contract
// leaves the choice to the controller: each behaviour of the description
// set otherwise than the reference controller sets it, and the recovery paths
// that depend on what a bootloader does. Judged by what the controller and
// the record end up holding and by what crossed the bus.

#include "SimulationSupport.h"
#include "ToolSupport.h"

#include <Simulation.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <functional>

using tooltest::ReadText;

namespace {

const std::string  kSmall     = TOUCH_SOURCE_DIR "/packages/small/all.pkg";
using tooltest::kReferenceDevice;
using tooltest::kReferencePackage;

constexpr std::uint8_t  kBootloader  = 0x26;
constexpr std::uint8_t  kApplication = 0x4A;

using simtest::DeviceChange;
using simtest::Reference;

bool
IsWrite (const touchfw::TraceEntry &E, std::uint8_t Address)
{
  return (std::string (E.Op) == "i2c_write") && (E.Address == Address);
}

bool
IsRead (const touchfw::TraceEntry &E, std::uint8_t Address)
{
  return (std::string (E.Op) == "i2c_read") && (E.Address == Address);
}

/// Writes to the bootloader longer than a command: frames or their pieces.
std::vector<const touchfw::TraceEntry *>
FrameWrites (const touchfw::RunResult &Run)
{
  std::vector<const touchfw::TraceEntry *>  Writes;
  for (const auto &E : Run.Trace) {
    if (IsWrite (E, kBootloader) && (E.Data.size () > 2)) {
      Writes.push_back (&E);
    }
  }

  return Writes;
}

/// Transfer numbers (1 = the first of the run) of a clean run's frame
/// writes and of the verdict read after each.
struct FrameMap {
  std::vector<std::uint64_t>  Writes;
  std::vector<std::uint64_t>  SecondPieces;   ///< a frame's write after its first, when it is split
  std::vector<std::uint64_t>  Verdicts;
};

FrameMap
MapFrames (const touchfw::RunResult &Run)
{
  FrameMap     Map;
  std::size_t  Want = 0;
  for (std::size_t Index = 0; Index < Run.Trace.size (); Index++) {
    const auto  &E = Run.Trace[Index];
    if (!IsWrite (E, kBootloader) || ((Want == 0) && (E.Data.size () <= 2))) {
      continue;
    }

    if (Want == 0) {
      Map.Writes.push_back (Index + 1);
      Want = 2 + (std::size_t)((E.Data[0] << 8) | E.Data[1]);
    } else {
      Map.SecondPieces.push_back (Index + 1);
    }

    Want -= std::min (Want, E.Data.size ());
    for (std::size_t Next = Index + 1; (Want == 0) && (Next < Run.Trace.size ()); Next++) {
      if (IsRead (Run.Trace[Next], kBootloader)) {
        Map.Verdicts.push_back (Next + 1);
        break;
      }
    }
  }

  return Map;
}

FrameMap
CleanFrames (const std::string &Package, const TouchSim::DEVICE_FILE &Device)
{
  touchfw::Simulation  Sim (Device, ReadText (Package));
  return MapFrames (Sim.Run ({}, true));
}

void
ExpectHeld (const touchfw::RunResult &Run, const char *What)
{
  EXPECT_EQ (Run.Status, 0u) << What << ": " << touchfw::StatusName (Run.Status);
  EXPECT_TRUE (Run.Holds.All ()) << What << ": " << Run.Holds.ConfigDifference;
  ASSERT_TRUE (Run.RecordAfter.has_value ()) << What;
  EXPECT_EQ (Run.RecordAfter->LastAttemptStatus, 0u) << What;
  EXPECT_EQ (Run.RecordAfter->FwVersion & Run.Device.VersionSteady, Run.Device.Version & Run.Device.VersionSteady) << What;
}

// --- The clean update on every controller the contract allows ----------------

struct VariantCase {
  const char    *Name;
  DeviceChange  Change;
};

void
PrintTo (const VariantCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

/// An object the reference package configures nowhere, whose bytes are the
/// controller's own: a counter, a status byte, a diagnostic record.
DeviceChange
ChangingObject (TouchSim::ObjectBehaviour Behaviour)
{
  return [Behaviour](TouchSim::DEVICE_FILE &D) {
    auto  &Device = D.Config.Device;
    Device.Objects[Device.ObjectCount] = { 37, 987, 8, 1, 0 };
    Device.Behaviour[Device.ObjectCount] = Behaviour;
    Device.ObjectCount++;
    D.Memory.push_back ({ 987, std::vector<UINT8>(8, 0x5A) });
  };
}

/// The reference controller's object of Type, its bytes the controller's
/// own as Behaviour says, though the package's configuration fills it.
DeviceChange
ChangingObjectOfType (unsigned Type, TouchSim::ObjectBehaviour Behaviour)
{
  return [=](TouchSim::DEVICE_FILE &D) {
    auto  &Device = D.Config.Device;
    bool  Found   = false;
    for (UINTN Index = 0; Index < Device.ObjectCount; Index++) {
      if (Device.Objects[Index].Type == Type) {
        Device.Behaviour[Index] = Behaviour;
        Found                   = true;
      }
    }

    ASSERT_TRUE (Found) << "the reference controller has a type-" << Type << " object";
  };
}

/// A second command object after the reference controller's last object;
/// of the two, the controller obeys the one its table lists last.
void
SecondCommandObject (TouchSim::DEVICE_FILE &D)
{
  auto      &Device = D.Config.Device;
  unsigned  End     = 0;
  for (UINTN Index = 0; Index < Device.ObjectCount; Index++) {
    End = std::max<unsigned> (End, Device.Objects[Index].Start + Device.Objects[Index].Size * Device.Objects[Index].Instances);
  }

  Device.Objects[Device.ObjectCount++] = { 6, (UINT16)End, 6, 1, 1 };
  Device.CommandObject                 = TouchSim::CommandObjectChoice::Last;
}

class AllowedControllerTest : public ::testing::TestWithParam<VariantCase> {};

TEST_P (AllowedControllerTest, TheReferenceUpdateLeavesThePackageHeldAndOnRecord) {
  for (const auto &Package : { kReferencePackage, kSmall }) {
    touchfw::Simulation  Sim (Reference (GetParam ().Change), ReadText (Package));
    ExpectHeld (Sim.Run (), Package.c_str ());
  }
}

INSTANTIATE_TEST_SUITE_P (
  Contract,
  AllowedControllerTest,
  ::testing::Values (
    VariantCase { "CloseAcknowledgedWithOtherBytes", [](auto &D) { D.Config.Device.CloseAck = TouchSim::BlobCloseAck::Other; } },
    VariantCase { "CloseNotAcknowledged", [](auto &D) { D.Config.Device.CloseAck = TouchSim::BlobCloseAck::None; } },
    VariantCase { "BlobFlagClearedOnceActedOn", [](auto &D) { D.Config.Device.FlagKeeping = TouchSim::BlobFlagKeeping::Cleared; } },
    VariantCase { "ACounterObject", ChangingObject (TouchSim::ObjectBehaviour::Counter) },
    VariantCase { "AStatusObject", ChangingObject (TouchSim::ObjectBehaviour::Status) },
    VariantCase { "AReadOnlyDiagnosticObject", ChangingObject (TouchSim::ObjectBehaviour::ReadOnly) },
    VariantCase { "TheRestOfAFramesWriteKept", [](auto &D) { D.Config.Device.Rest = TouchSim::FrameRest::NextFrame; } },
    VariantCase { "AHeaderFrameOnlyAtTheStart", [](auto &D) { D.Config.Device.Header = TouchSim::HeaderFrame::StartOnly; } },
    VariantCase { "AZeroPairIgnoredWhenReady", [](auto &D) { D.Config.Device.ZeroPair = TouchSim::ZeroPairWhenReady::Ignored; } },
    VariantCase { "ANewFirmwareStartingAfterFiveSeconds", [](auto &D) { D.Config.Device.RestartMs = 5000; } },
    VariantCase { "AFrameCheckOfTwelveMsWithItsLineAsserted", [](auto &D) {
      D.Config.Device.FrameCheckMs = 12;
      D.Config.Device.CheckLine    = TouchSim::LineWhileChecking::Asserted;
    } },
    VariantCase { "AFrameCheckOfOneAndAHalfSecondsWithItsLineReleased", [](auto &D) { D.Config.Device.FrameCheckMs = 1500; } },
    VariantCase { "AStatusByteInAnObjectALineFills", ChangingObjectOfType (100, TouchSim::ObjectBehaviour::Status) },
    VariantCase { "ACounterInAnObjectALineFills", ChangingObjectOfType (100, TouchSim::ObjectBehaviour::Counter) },
    VariantCase { "AReadOnlyObjectALineFills", ChangingObjectOfType (100, TouchSim::ObjectBehaviour::ReadOnly) },
    VariantCase { "ACounterInTheConfigurationVersion", ChangingObjectOfType (38, TouchSim::ObjectBehaviour::Counter) },
    VariantCase { "AStatusByteInTheConfigurationVersion", ChangingObjectOfType (38, TouchSim::ObjectBehaviour::Status) },
    VariantCase { "ACounterInTheBlobFlags", ChangingObjectOfType (43, TouchSim::ObjectBehaviour::Counter) },
    VariantCase { "AStatusByteInTheBlobFlags", ChangingObjectOfType (43, TouchSim::ObjectBehaviour::Status) },
    VariantCase { "WriteAnswersCountingTheBytesTaken", [](auto &D) { D.Config.Device.WriteAnswers = TouchSim::WriteAnswer::CountsBytes; } },
    VariantCase { "TwoCommandObjectsTheLastObeyed", SecondCommandObject },
    VariantCase { "AnotherDeviceAtTheBootloaderAddress", [](auto &D) {
      D.Config.Platform.OtherDeviceCount = 1;
      D.Config.Platform.OtherDevices[0]  = { 0, kBootloader, FALSE, 3, { 0x80, 0x00, 0x00 } };
    } }),
  [](const auto &Info) { return std::string (Info.param.Name); });

// The bootloader's unlock value is the bootloader's: an image built with
// another one is never let in, and says so by failing with the attempt on
// record and nothing written to the flash.
TEST (UnlockValueTest, ABootloaderWithAnotherUnlockValueTakesNoFrame) {
  touchfw::Simulation  Sim (Reference ([](auto &D) { D.Config.Device.UnlockCommand[1] ^= 0x01; }), ReadText (kReferencePackage));
  const auto           Run = Sim.Run ();

  EXPECT_EQ (Run.Status, 0x80000000u);
  EXPECT_EQ (Sim.Machine ().Controller.FramesAccepted (), 0u);
  EXPECT_EQ (Sim.Machine ().Controller.Mode (), TouchSim::ControllerMode::Bootloader);
  ASSERT_TRUE (Run.RecordAfter.has_value ());
  EXPECT_EQ (Run.RecordAfter->LastAttemptStatus, 1u);
}

// --- The controller's bus ------------------------------------------------------

// Another device answers at the bootloader address behind SMBus handle 0,
// while the controller sits behind handle 1. Whatever the device says, and
// whether the controller is in its bootloader, silent while its new
// firmware starts, or absent, nothing is ever written at the bootloader
// address on bus 0: that device is something else on the platform. Where
// the controller can be updated, the runs that follow bring it to the
// package, cold or warm.
struct ForeignBootloaderCase {
  const char                   *Name;
  std::vector<std::uint8_t>    Reply;           ///< the other device's status bytes
  unsigned                     RestartMs;
  unsigned                     WarmRebootMs;
  touchfw::FaultKind           Kind;
  std::uint64_t                Transfer;        ///< of the first run's fault
  bool                         Cold;            ///< power cycles between the runs
  bool                         Absent;          ///< no controller at all
  unsigned                     Runs;
  bool                         HeldAtTheEnd;
};

void
PrintTo (const ForeignBootloaderCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class ForeignBootloaderTest : public ::testing::TestWithParam<ForeignBootloaderCase> {};

TEST_P (ForeignBootloaderTest, NothingGoesToTheOtherBusAndTheControllerRecovers) {
  const auto  &Case  = GetParam ();
  const auto  Device = Reference ([&](auto &D) {
    D.Config.Device.RestartMs        = Case.RestartMs;
    D.Config.Platform.WarmRebootMs   = Case.WarmRebootMs;
    D.Config.Platform.OtherDeviceCount = 1;
    D.Config.Platform.OtherDevices[0]  = { 0, kBootloader, FALSE, (UINT8)Case.Reply.size (), {} };
    std::copy (Case.Reply.begin (), Case.Reply.end (), D.Config.Platform.OtherDevices[0].Reply);
    if (Case.Absent) {
      D.Config.Platform.AnsweringHandle = TouchSim::kNoController;
    }
  });
  ASSERT_EQ (Device.Config.Platform.SmbusHandles, 2u);
  touchfw::Simulation  Sim (Device, ReadText (kReferencePackage));

  touchfw::RunResult  Last;
  for (unsigned Run = 0; Run < Case.Runs; Run++) {
    if ((Run > 0) && Case.Cold) {
      Sim.PowerCycle ();
    }

    touchfw::Fault  Fault;
    if (Run == 0) {
      Fault = { .Kind = Case.Kind, .Transfer = Case.Transfer };
    }

    Last = Sim.Run (Fault, true);
    for (const auto &E : Last.Trace) {
      EXPECT_FALSE ((E.Bus == 0) && IsWrite (E, kBootloader)) << "run " << Run + 1 << ": " << E.Data.size ()
                                                                 << " bytes written to the other device";
    }
  }

  if (Case.HeldAtTheEnd) {
    ExpectHeld (Last, Case.Name);
  } else {
    EXPECT_NE (Last.Status, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P (
  OtherBus,
  ForeignBootloaderTest,
  ::testing::Values (
    ForeignBootloaderCase { "LockedLookalikeAfterAPowerCutMidFirmwareCold", { 0xC0, 0x25, 0x00 }, 100, 2000,
                            touchfw::FaultKind::PowerCut, 500, true, false, 4, true },
    ForeignBootloaderCase { "LockedLookalikeAfterAPowerCutMidFirmwareWarm", { 0xC0, 0x25, 0x00 }, 100, 2000,
                            touchfw::FaultKind::PowerCut, 500, false, false, 3, true },
    ForeignBootloaderCase { "ReadyLookalikeWhileTheNewFirmwareStarts", { 0x80, 0x00, 0x00 }, 5000, 500,
                            touchfw::FaultKind::FailTransfer, 2657, false, false, 3, true },
    ForeignBootloaderCase { "ReadyLookalikeAndNoControllerWithAnAttemptOnRecord", { 0x80, 0x00, 0x00 }, 100, 2000,
                            touchfw::FaultKind::FailTransfer, 0, false, true, 3, false }),
  [](const auto &Info) { return std::string (Info.param.Name); });

// --- Recovery by the next warm boot ---------------------------------------------

// A bootloader whose frame check takes a second and a half, its change line
// asserted all along, and a warm reboot of half a second: a transfer that
// failed right after a frame went out leaves the bootloader checking it when
// the next run starts. The readiness checks give it its check time, within
// the bound a frame's own check has, and the transfer is taken up.
TEST (WarmRecoveryTest, ATransferLeftWhileTheBootloaderChecksAFrameIsTakenUpWarm) {
  const auto  Device = Reference ([](auto &D) {
    D.Config.Device.FrameCheckMs   = 1500;
    D.Config.Device.CheckLine      = TouchSim::LineWhileChecking::Asserted;
    D.Config.Platform.WarmRebootMs = 523;
  });
  const auto  Map = CleanFrames (kSmall, Device);
  ASSERT_GE (Map.Verdicts.size (), 2u);
  touchfw::Simulation  Sim (Device, ReadText (kSmall));

  // The first status read after the second frame fails: the run ends while
  // the bootloader checks that frame.
  EXPECT_NE (Sim.Run ({ .Kind = touchfw::FaultKind::FailTransfer, .Transfer = Map.Writes[1] + 1 }).Status, 0u);
  ExpectHeld (Sim.Run (), "warm, while the bootloader checks");
}


// A failure at the last frame's verdict: the bootloader starts the new
// firmware on its own, within the 5 s the contract gives it. However long the
// platform's warm reboot, the next run brings the controller to the package
// with at most one more transfer of the firmware.
TEST (LastVerdictTest, TheNextBootFlashesTheFirmwareAtMostOnce) {
  struct Case {
    unsigned  RestartMs;
    unsigned  WarmRebootMs;
  };

  for (const Case &C : { Case { 100, 2000 }, Case { 5000, 500 }, Case { 2500, 10000 } }) {
    const auto           Device = Reference ([&](auto &D) {
      D.Config.Device.RestartMs        = C.RestartMs;
      D.Config.Platform.WarmRebootMs   = C.WarmRebootMs;
    });
    const auto           Map = CleanFrames (kReferencePackage, Device);
    touchfw::Simulation  Sim (Device, ReadText (kReferencePackage));
    const auto           What = fmt::format ("restart {} ms, warm reboot {} ms", C.RestartMs, C.WarmRebootMs);

    EXPECT_NE (Sim.Run ({ .Kind = touchfw::FaultKind::FailTransfer, .Transfer = Map.Verdicts.back () }).Status, 0u) << What;
    const auto  Warm = Sim.Run ({}, true);
    ExpectHeld (Warm, What.c_str ());
    EXPECT_LE (MapFrames (Warm).Writes.size (), Map.Writes.size ()) << What;
  }
}

// The small package's last verdict read back wrong (0x04 seen as 0x06): the
// run fails, the firmware starts all the same. The next warm run finds the
// controller in application mode, or, when it comes before the new firmware
// has started, finds nobody at all: with an unfinished transfer on record it
// gives the controller the time a new firmware has, and finds it then.
TEST (LastVerdictTest, ASmallPackagesLastVerdictReadWrongIsRecoveredWarm) {
  for (const unsigned RestartMs : { 100u, 5000u }) {
    const auto           Device = Reference ([&](auto &D) {
      D.Config.Device.RestartMs      = RestartMs;
      D.Config.Platform.WarmRebootMs = 500;
    });
    const auto           Map = CleanFrames (kSmall, Device);
    touchfw::Simulation  Sim (Device, ReadText (kSmall));

    const auto  Faulty = Sim.Run ({ .Kind       = touchfw::FaultKind::CorruptTransfer,
                                    .Transfer   = Map.Verdicts.back (),
                                    .CorruptBit = touchfw::BitFlip { 0, 1 } });
    EXPECT_NE (Faulty.Status, 0u) << RestartMs;
    ExpectHeld (Sim.Run (), fmt::format ("restart {} ms", RestartMs).c_str ());
  }
}

// Nothing answers in application mode or at the bootloader address and
// nothing on record says a transfer was left unfinished: the readiness
// checks fail as ever, with no wait for a firmware and no second probe.
TEST (LastVerdictTest, WithNoUnfinishedTransferOnRecordASilentControllerGetsNoExtraWait) {
  auto  Device = Reference ();
  Device.Config.Platform.AnsweringHandle = TouchSim::kNoController;
  touchfw::Simulation  Sim (Device, ReadText (kReferencePackage));
  const auto           Run = Sim.Run ({}, true);

  EXPECT_EQ (Run.Status, 0x80000000u);
  const auto  Probes = std::count_if (Run.Trace.begin (), Run.Trace.end (), [](const auto &E) {
    return std::string (E.Op) == "smbus_read_block";
  });
  EXPECT_EQ (Probes, 2) << "one probe of each bus, at the start";
  EXPECT_LT (Run.ElapsedUs, 5000000u);
}

// A bootloader that answers every status read, but never with "waiting for
// the unlock command" (stuck checking a frame no run sent): it never fell
// silent, so the run fails after its checks and looks for no new firmware.
TEST (LastVerdictTest, ABootloaderThatAnswersEveryCheckIsNotTakenForOneThatStartedItsFirmware) {
  auto  Device = Reference ();
  Device.Config.Device.Mode = TouchSim::ControllerMode::Bootloader;
  touchfw::Simulation  Sim (Device, ReadText (kReferencePackage));
  // Unlock it and give it a frame it checks for ever.
  auto  &C = Sim.Machine ().Controller;
  C.Knobs.StuckChecking = TRUE;
  const UINT8  Unlock[2] = { 0xDC, 0xAA };
  const UINT8  Frame[4]  = { 0x00, 0x02, 0x12, 0x34 };
  C.I2cWrite (kBootloader, Unlock, sizeof (Unlock), 0);
  C.I2cWrite (kBootloader, Frame, sizeof (Frame), 0);

  const auto  Failed = Sim.Run ({ .Kind = touchfw::FaultKind::FailTransfer, .Transfer = 200 });   // leaves an unfinished attempt on record
  ASSERT_TRUE (Failed.RecordAfter.has_value ());
  ASSERT_EQ (Failed.RecordAfter->LastAttemptStatus, 1u);

  const auto  Run = Sim.Run ({}, true);
  EXPECT_EQ (Run.Status, 0x80000000u);
  const auto  Probes = std::count_if (Run.Trace.begin (), Run.Trace.end (), [](const auto &E) {
    return std::string (E.Op) == "smbus_read_block";
  });
  EXPECT_EQ (Probes, 2) << "no probe for a new firmware after the checks";
}

// --- Taking up a transfer an earlier run left in the bootloader ------------------

class ResumeTest : public ::testing::Test {
protected:
  /// Runs the reference update with its first frame's write failing: the
  /// bootloader is left unlocked, ready for a frame, the attempt on record.
  void LeaveUnlocked (const DeviceChange &Change = {})
  {
    mDevice = Reference (Change);
    {
      // A clean run first: only the machine made last may run.
      touchfw::Simulation  Sim (mDevice, ReadText (kReferencePackage));
      const auto           Run = Sim.Run ({}, true);
      mClean = MapFrames (Run);
      mFirst = Run.Trace[mClean.Writes.front () - 1].Data;
    }

    mSim = std::make_unique<touchfw::Simulation>(mDevice, ReadText (kReferencePackage));
    ASSERT_NE (mSim->Run ({ .Kind = touchfw::FaultKind::FailTransfer, .Transfer = mClean.Writes.front () }).Status, 0u);
    ASSERT_EQ (mSim->Machine ().Controller.Mode (), TouchSim::ControllerMode::Bootloader);
  }

  /// The first frame as the clean run sends it.
  const std::vector<std::uint8_t> &FirstFrame () const { return mFirst; }

  TouchSim::DEVICE_FILE                 mDevice;
  FrameMap                              mClean;
  std::vector<std::uint8_t>             mFirst;
  std::unique_ptr<touchfw::Simulation>  mSim;
};

// The bootloader holds the two length bytes of a frame that claims the most
// it can carry (1023 data bytes): the first frame goes to it again and again
// until that frame is complete and turned down, then once more on its own.
// That takes every resend the first frame is given, and no fewer.
TEST_F (ResumeTest, ALeftoverClaimingTheLongestFrameUsesTheWholeResendBudget) {
  LeaveUnlocked ();
  const UINT8  Leftover[2] = { 0x03, 0xFF };
  mSim->Machine ().Controller.I2cWrite (kBootloader, Leftover, sizeof (Leftover), mSim->Machine ().Platform.NowUs ());

  const auto  Warm  = mSim->Run ({}, true);
  const auto  &First = FirstFrame ();
  ExpectHeld (Warm, "after the leftover");
  const auto  Sends = std::count_if (Warm.Trace.begin (), Warm.Trace.end (), [&](const auto &E) {
    return IsWrite (E, kBootloader) && (E.Data == First);
  });
  // 1023 + 2 bytes to complete at First.size () a send, then the frame alone.
  EXPECT_EQ ((std::size_t)Sends, (1025 - 2 + First.size () - 1) / First.size () + 1);
}

// Only the first frame after a transfer is taken up meets a leftover: a later
// frame the bootloader turns down fails the transfer at once, sent once.
TEST_F (ResumeTest, ALaterFrameTurnedDownIsNotSentAgain) {
  LeaveUnlocked ();
  auto  &C = mSim->Machine ().Controller;
  C.Knobs.RejectFrame = (UINT32)C.FramesReceived () + 5;

  const auto  Warm = mSim->Run ({}, true);
  EXPECT_EQ (Warm.Status, 0x80000000u);
  const auto  Writes = MapFrames (Warm).Writes;
  EXPECT_EQ (Writes.size (), 5u) << "four frames accepted, the fifth sent once";
}

// A ready status is judged by its top two bits: 0x85 is ready for a frame.
TEST_F (ResumeTest, AReadyStatusWithLowBitsSetIsTakenUp) {
  LeaveUnlocked ();
  mSim->Machine ().Controller.Knobs.StatusLowBits = 0x05;

  const auto  Warm = mSim->Run ({}, true);
  ExpectHeld (Warm, "status 0x85");
  const auto  Unlocks = std::count_if (Warm.Trace.begin (), Warm.Trace.end (), [](const auto &E) {
    return IsWrite (E, kBootloader) && (E.Data == std::vector<std::uint8_t>{ 0xDC, 0xAA });
  });
  EXPECT_EQ (Unlocks, 0) << "taken up, not unlocked again";
}

// A verdict read that fails on the bus ends the frame with the bus's status:
// the frame is not sent again in that run.
TEST_F (ResumeTest, AFailedVerdictReadEndsTheFrame) {
  // The warm run as it goes with nothing failing, to find its first verdict read.
  std::uint64_t  Verdict = 0;
  LeaveUnlocked ();
  Verdict = MapFrames (mSim->Run ({}, true)).Verdicts.front ();
  LeaveUnlocked ();

  const auto  Warm  = mSim->Run ({ .Kind = touchfw::FaultKind::FailTransfer, .Transfer = Verdict }, true);
  const auto  &First = FirstFrame ();
  EXPECT_EQ (Warm.Status, 0x80000007u) << "EFI_DEVICE_ERROR, the failed read's";
  const auto  Sends = std::count_if (Warm.Trace.begin (), Warm.Trace.end (), [&](const auto &E) {
    return IsWrite (E, kBootloader) && (E.Data == First);
  });
  EXPECT_EQ (Sends, 1);
}

// After a verdict read by the readiness checks, no zero pair: a bootloader
// that takes one as an empty frame would turn it down and never say it is
// ready for a frame. A bootloader that ignores zero pairs is taken up the
// same way.
TEST (ZeroPairTest, AVerdictReadDuringTheChecksIsRecoveredWhateverAZeroPairWouldDo) {
  for (const auto ZeroPair : { TouchSim::ZeroPairWhenReady::EmptyFrame, TouchSim::ZeroPairWhenReady::Ignored }) {
    const auto           Device = Reference ([&](auto &D) { D.Config.Device.ZeroPair = ZeroPair; });
    const auto           Map    = CleanFrames (kReferencePackage, Device);
    touchfw::Simulation  Sim (Device, ReadText (kReferencePackage));

    // The verdict of frame 300 never read: the next run's checks meet it.
    EXPECT_NE (Sim.Run ({ .Kind = touchfw::FaultKind::FailTransfer, .Transfer = Map.Verdicts[300] }).Status, 0u);
    const auto  Warm = Sim.Run ({}, true);
    ExpectHeld (Warm, (ZeroPair == TouchSim::ZeroPairWhenReady::Ignored) ? "ignored" : "empty frame");
  }
}

// Where the bootloader takes a header frame only first after its unlock, or
// keeps the rest of a frame's write and holds part of a frame, a transfer
// left part-way cannot be taken up warm: the first frame sent again is
// turned down, or its bytes go to the leftover and what follows them. The
// next run fails within its bounds, with the attempt still on record, and the
// next cold boot (a bootloader waiting for its unlock) brings the controller
// to the package.
TEST (ResumeLimitsTest, WhereNoResumeCanWorkTheWarmRunFailsBoundedAndColdRecovers) {
  struct Case {
    const char     *Name;
    DeviceChange   Change;
    std::uint64_t  (*Fault)(const FrameMap &);
  };

  const Case  Cases[] = {
    { "a header frame only after the unlock", [](auto &D) { D.Config.Device.Header = TouchSim::HeaderFrame::StartOnly; },
      [](const FrameMap &M) { return M.Writes[400]; } },
    { "the rest of a write kept, part of a frame held", [](auto &D) { D.Config.Device.Rest = TouchSim::FrameRest::NextFrame; },
      [](const FrameMap &M) { return M.SecondPieces[20]; } },
  };
  for (const auto &C : Cases) {
    const auto           Device = Reference (C.Change);
    const auto           Map    = CleanFrames (kReferencePackage, Device);
    touchfw::Simulation  Sim (Device, ReadText (kReferencePackage));
    SCOPED_TRACE (C.Name);

    EXPECT_NE (Sim.Run ({ .Kind = touchfw::FaultKind::FailTransfer, .Transfer = C.Fault (Map) }).Status, 0u);
    const auto  Warm = Sim.Run ();
    EXPECT_NE (Warm.Status, 0u);
    ASSERT_TRUE (Warm.RecordAfter.has_value ());
    EXPECT_EQ (Warm.RecordAfter->LastAttemptStatus, 1u);
    EXPECT_LT (Warm.ElapsedUs, 10ull * 60 * 1000000);

    Sim.PowerCycle ();
    ExpectHeld (Sim.Run (), "cold");
  }
}

// --- Another device at the bootloader address ------------------------------------

// The controller waits in its bootloader behind the second SMBus handle, a
// transfer part-way, and another device answers at the bootloader address
// behind the first, saying "ready for a frame". The controller answered the
// probe on the second bus in the run that started the transfer: the warm run
// takes up the transfer there, and the other device is never written.
TEST (OtherDeviceTest, TwoBusesAnsweringAtTheBootloaderAddressTheControllersOwnIsTakenUp) {
  const auto           Device = Reference ([](auto &D) {
    D.Config.Platform.OtherDeviceCount = 1;
    D.Config.Platform.OtherDevices[0]  = { 0, kBootloader, FALSE, 3, { 0x80, 0x00, 0x00 } };
  });
  const auto           Map = CleanFrames (kReferencePackage, Device);
  touchfw::Simulation  Sim (Device, ReadText (kReferencePackage));

  EXPECT_NE (Sim.Run ({ .Kind = touchfw::FaultKind::FailTransfer, .Transfer = Map.Writes[100] }).Status, 0u);
  const auto  Warm = Sim.Run ({}, true);
  ExpectHeld (Warm, "warm");
  for (const auto &E : Warm.Trace) {
    EXPECT_FALSE ((E.Bus == 0) && IsWrite (E, kBootloader)) << "written to the other device";
  }

  EXPECT_FALSE (FrameWrites (Warm).empty ());
}

// --- Where the contract speaks, the simulator holds to it -------------------------

// The platform moves at most 255 bytes in one write: a longer one is refused
// before anything reaches the controller.
TEST (ContractLimitsTest, AWriteOfMoreThan255BytesIsRefusedByThePlatform) {
  TouchSim::HostSystem  Machine;
  auto                  *I2c = Machine.Platform.I2cAccess ();
  Machine.Controller.EnterBootloader ();
  std::vector<UINT8>    Bytes (256, 0);

  EXPECT_EQ (I2c->I2cWrite (0, kBootloader, 0, 1, Bytes.data (), 256), EFI_INVALID_PARAMETER);
  EXPECT_EQ (I2c->I2cWrite (0, kBootloader, 0, 1, Bytes.data (), 255), EFI_SUCCESS);
}

// A request for more than an answer carries (15 bytes) or more than a report
// holds (12 data bytes) is ignored: no answer comes, the line stays high.
TEST (ContractLimitsTest, AnOverlongRequestIsIgnored) {
  struct Case {
    UINT8  WriteCount;
    UINT8  ReadCount;
    bool   Carried;
  };

  for (const Case &C : { Case { 2, 15, true }, Case { 2, 16, false }, Case { 14, 0, true }, Case { 15, 0, false } }) {
    TouchSim::HostSystem  Machine;
    auto                  &Controller = Machine.Controller;
    HID_OBJECT_REQUEST    Request {};
    Request.OutputRegisterLow = (UINT8)Controller.OutputRegister ();
    Request.ReportLengthLow   = HID_OBJECT_REPORT_LENGTH;
    Request.ReportId          = HID_OBJECT_REPORT_ID;
    Request.Command           = HID_OBJECT_COMMAND;
    Request.WriteCount        = C.WriteCount;
    Request.ReadCount         = C.ReadCount;
    Request.AddressLow        = 0x40;
    Request.AddressHigh       = 0x01;
    const auto  Before = Controller.Requests ();
    ASSERT_EQ (Controller.I2cWrite (kApplication, (const UINT8 *)&Request, sizeof (Request), 0), EFI_SUCCESS);
    EXPECT_EQ (Controller.Requests () - Before, C.Carried ? 1u : 0u) << int(C.WriteCount) << "/" << int(C.ReadCount);
    EXPECT_EQ ((bool)Controller.ChangeLineAsserted (1000), C.Carried);
  }
}

}  // namespace

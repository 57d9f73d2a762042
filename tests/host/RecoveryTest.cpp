// Recovery from a firmware transfer that stopped part-way, by the next
// ordinary (warm) boot: the controller keeps its power, and with it a
// bootloader that an earlier run unlocked and perhaps part of a frame.
// Whole updates on the reference controller and package, judged by what the
// controller and the record end up holding and by what crossed the bus.

#include "SimulationSupport.h"
#include "ToolSupport.h"

#include <Simulation.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>

using tooltest::ReadText;

namespace {

using tooltest::kReferencePackage;
using tooltest::kReferenceDevice;

constexpr std::uint8_t  kBootloader = 0x26;

bool
IsBootloaderWrite (const touchfw::TraceEntry &E)
{
  return (std::string (E.Op) == "i2c_write") && (E.Address == kBootloader);
}

/// The unlock command as the reference controller's bootloader takes it.
bool
IsUnlock (const touchfw::TraceEntry &E)
{
  return IsBootloaderWrite (E) && (E.Data == std::vector<std::uint8_t>{ 0xDC, 0xAA });
}

/// Where things happen in a clean reference update, by transfer number (the
/// first transfer of a run is 1): each frame's first write, the write of
/// the rest of the frames split into pieces, and each frame's verdict read.
struct CleanRun {
  std::vector<std::uint64_t>              FrameWrites;
  std::vector<std::uint64_t>              SecondPieces;
  std::vector<std::uint64_t>              VerdictReads;
  std::vector<std::vector<std::uint8_t>>  Frames;   ///< as sent, length bytes included
};

CleanRun
MapCleanRun ()
{
  touchfw::Simulation  Sim (simtest::Reference (), ReadText (kReferencePackage));
  const auto           Run = Sim.Run ({}, true);
  CleanRun             Map;
  std::size_t          Want = 0;   // bytes of the frame under way still to come
  for (std::size_t Index = 0; Index < Run.Trace.size (); Index++) {
    const auto  &E = Run.Trace[Index];
    // Outside a frame, two bytes are the unlock command or a zero pair.
    if (!IsBootloaderWrite (E) || ((Want == 0) && (E.Data.size () <= 2))) {
      continue;
    }

    if (Want == 0) {
      Map.FrameWrites.push_back (Index + 1);
      Map.Frames.push_back (E.Data);
      Want = 2 + (std::size_t)((E.Data[0] << 8) | E.Data[1]);
    } else {
      Map.SecondPieces.push_back (Index + 1);
      Map.Frames.back ().insert (Map.Frames.back ().end (), E.Data.begin (), E.Data.end ());
    }

    Want -= std::min (Want, E.Data.size ());
    if (Want == 0) {
      // The verdict: the next read at the bootloader address.
      for (std::size_t Next = Index + 1; Next < Run.Trace.size (); Next++) {
        if ((std::string (Run.Trace[Next].Op) == "i2c_read") && (Run.Trace[Next].Address == kBootloader)) {
          Map.VerdictReads.push_back (Next + 1);
          break;
        }
      }
    }
  }

  return Map;
}

const CleanRun &
Clean ()
{
  static const CleanRun  Map = MapCleanRun ();
  return Map;
}

struct WarmCase {
  const char     *Name;
  std::uint64_t  (*Transfer)();   ///< the transfer that fails
  bool           Resumes;         ///< the warm run finds the bootloader unlocked
};

void
PrintTo (const WarmCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

/// The partial-frame behaviour of the bootloader: wait for the rest (0), or
/// drop the bytes after 100 ms without one.
class WarmRecoveryTest : public ::testing::TestWithParam<std::tuple<WarmCase, unsigned>> {};

TEST_P (WarmRecoveryTest, TheNextBootBringsTheControllerToThePackagesState) {
  const auto           &[Case, TimeoutMs] = GetParam ();
  const std::uint64_t  At                 = Case.Transfer ();   // from a clean run, made first: one machine at a time
  auto                 Device             = simtest::Reference ();
  Device.Config.Device.PartialFrameTimeoutMs = TimeoutMs;
  touchfw::Simulation  Sim (Device, ReadText (kReferencePackage));

  const auto  Failed = Sim.Run ({ .Kind = touchfw::FaultKind::FailTransfer, .Transfer = At });
  EXPECT_NE (Failed.Status, 0u);
  ASSERT_TRUE (Failed.RecordAfter.has_value ());
  EXPECT_EQ (Failed.RecordAfter->LastAttemptStatus, 1u);

  const auto  Warm = Sim.Run ({}, true);
  EXPECT_EQ (Warm.Status, 0u);
  EXPECT_TRUE (Warm.Holds.All ()) << Warm.Holds.ConfigDifference;
  ASSERT_TRUE (Warm.RecordAfter.has_value ());
  EXPECT_EQ (Warm.RecordAfter->LastAttemptStatus, 0u);
  EXPECT_EQ (Warm.RecordAfter->FwVersion, 0x20AD0304u);

  // A bootloader found unlocked is neither unlocked again nor sent zero
  // pairs, which it would take as frame bytes; its frames start over from
  // the first.
  const auto  Unlocks = std::count_if (Warm.Trace.begin (), Warm.Trace.end (), IsUnlock);
  const auto  ZeroPairs = std::count_if (Warm.Trace.begin (), Warm.Trace.end (), [](const auto &E) {
    return IsBootloaderWrite (E) && (E.Data == std::vector<std::uint8_t>{ 0, 0 });
  });
  EXPECT_EQ (Unlocks, Case.Resumes ? 0 : 1);
  if (Case.Resumes) {
    EXPECT_EQ (ZeroPairs, 0);
  }

  const auto  FirstFrame = std::find_if (Warm.Trace.begin (), Warm.Trace.end (), [](const auto &E) {
    return IsBootloaderWrite (E) && (E.Data.size () > 2);
  });
  ASSERT_NE (FirstFrame, Warm.Trace.end ());
  EXPECT_EQ (FirstFrame->Data, Clean ().Frames.front ()) << "the frames start from the first";
}

INSTANTIATE_TEST_SUITE_P (
  FirmwareTransfer,
  WarmRecoveryTest,
  ::testing::Combine (
    ::testing::Values (
      WarmCase { "TheFirstFramesWrite", [] { return Clean ().FrameWrites.front (); }, true },
      WarmCase { "TheFirstFramesVerdict", [] { return Clean ().VerdictReads.front (); }, true },
      WarmCase { "AWriteInTheMiddle", [] { return Clean ().FrameWrites[400]; }, true },
      WarmCase { "AVerdictInTheMiddle", [] { return Clean ().VerdictReads[400]; }, true },
      WarmCase { "TheReadinessReadBeforeAFrame", [] { return Clean ().FrameWrites[200] - 1; }, true },
      // The bootloader is left holding the first piece of a frame.
      WarmCase { "TheSecondPieceOfAFrame", [] { return Clean ().SecondPieces.front (); }, true },
      WarmCase { "TheSecondPieceOfTheLastLongFrame", [] { return Clean ().SecondPieces.back (); }, true },
      WarmCase { "TheLastFramesWrite", [] { return Clean ().FrameWrites.back (); }, true },
      // Accepted and never read: the new firmware starts all the same, and
      // the next boot finds the controller in application mode.
      WarmCase { "TheLastFramesVerdict", [] { return Clean ().VerdictReads.back (); }, false }),
    ::testing::Values (0u, 100u)),
  [](const auto &Info) {
    return fmt::format ("{}_{}", std::get<0> (Info.param).Name,
                        (std::get<1> (Info.param) == 0) ? "PartFrameKept" : "PartFrameDroppedAfter100ms");
  });

// The bootloader keeps the first piece of a frame and joins the next bytes
// to it: the first frame of the next run completes that frame, which fails
// its check, and is sent once more.
TEST (PartFrameTest, TheFrameThatCompletesALeftoverIsSentAgain) {
  const auto           &Map = Clean ();
  ASSERT_FALSE (Map.SecondPieces.empty ());
  touchfw::Simulation  Sim (simtest::Reference (), ReadText (kReferencePackage));
  Sim.Run ({ .Kind = touchfw::FaultKind::FailTransfer, .Transfer = Clean ().SecondPieces.front () });

  const auto  Warm = Sim.Run ({}, true);
  EXPECT_EQ (Warm.Status, 0u);
  EXPECT_TRUE (Warm.Holds.All ());
  const auto  FirstFrameSends = std::count_if (Warm.Trace.begin (), Warm.Trace.end (), [](const auto &E) {
    return IsBootloaderWrite (E) && (E.Data == Clean ().Frames.front ());
  });
  EXPECT_GE (FirstFrameSends, 2) << "the first frame went to the leftover, then again on its own";
}

// A frame's length bytes changed on the way so that they claim more than the
// bootloader holds. A bootloader that turns such a length down at once is
// ready for a frame again, and the next warm boot takes the transfer up. One
// that first takes in the bytes the length claims (up to 64 KiB) waits for
// more than any run sends: only a cold boot brings it back.
TEST (OversizeFrameTest, ARefusedLengthIsRecoveredWarmATakenOneCold) {
  const std::uint64_t  At = Clean ().FrameWrites[300];
  for (const bool Takes : { false, true }) {
    auto  Device = simtest::Reference ();
    Device.Config.Device.TakesOversizeFrames = Takes;
    touchfw::Simulation  Sim (Device, ReadText (kReferencePackage));

    const auto  Corrupted = Sim.Run ({ .Kind = touchfw::FaultKind::CorruptTransfer, .Transfer = At,
                                       .CorruptBit = touchfw::BitFlip { 0, 7 } });
    EXPECT_NE (Corrupted.Status, 0u);
    EXPECT_FALSE (Corrupted.Holds.Firmware);

    const auto  Warm = Sim.Run ();
    EXPECT_EQ (Warm.Status == 0, !Takes) << (Takes ? "taken" : "refused");
    EXPECT_EQ (Warm.Holds.All (), !Takes);
    if (Takes) {
      Sim.PowerCycle ();
      const auto  Cold = Sim.Run ();
      EXPECT_EQ (Cold.Status, 0u);
      EXPECT_TRUE (Cold.Holds.All ());
    }
  }
}

// A verdict never read is no reason for a controller to stay in its
// bootloader: it starts the new firmware after the last frame on its own.
TEST (PartFrameTest, ANewFirmwareStartsWhenItsLastVerdictIsNeverRead) {
  Clean ();
  touchfw::Simulation  Sim (simtest::Reference (), ReadText (kReferencePackage));
  const auto           Failed = Sim.Run ({ .Kind = touchfw::FaultKind::FailTransfer, .Transfer = Clean ().VerdictReads.back () });

  EXPECT_NE (Failed.Status, 0u);
  EXPECT_FALSE (Failed.Holds.Config) << "the run ended before the configuration";

  // The contract gives a new firmware 5 s to start after its last frame.
  auto  &Controller = Sim.Machine ().Controller;
  Sim.Machine ().Platform.AdvanceUs (5000000);
  EXPECT_EQ (Controller.Mode (), TouchSim::ControllerMode::Application);
  EXPECT_TRUE (Controller.FirmwareValid ());
  EXPECT_EQ (Controller.FirmwareVersion (), 0x20);
  EXPECT_EQ (Controller.FirmwareBuild (), 0xAD);
}

}  // namespace

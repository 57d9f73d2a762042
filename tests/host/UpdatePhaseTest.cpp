// The updater's phase marks (UpdatePhaseLib) as the host instance hands them
// on: each step begins and ends a phase of its own, ends it with what it
// returns, and `touchfw simulate` builds its phases from them.

#include <FirmwareRecord.h>
#include <HostLibraries.h>
#include <Simulation.h>
#include <UpdaterState.h>
#include <host/DeviceJson.h>

#include "SimulationSupport.h"
#include "ToolSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tooltest::kReferencePackage;
using tooltest::kReferenceDevice;

/// Every boundary the hooks saw, as "+Name" and "-Name=status", by the
/// phase's name.
struct Seen {
  std::vector<std::string>  Marks;
};

VOID
Begin (
  VOID          *Context,
  UPDATE_PHASE  Phase
  )
{
  static_cast<Seen *>(Context)->Marks.push_back (std::string ("+") + UpdatePhaseName (Phase));
}

VOID
End (
  VOID          *Context,
  UPDATE_PHASE  Phase,
  EFI_STATUS    Status
  )
{
  static_cast<Seen *>(Context)->Marks.push_back (std::string ("-") + UpdatePhaseName (Phase) + "=" +
                                                 std::to_string ((UINT32)Status));
}

class PhaseHooks : public ::testing::Test {
protected:
  void SetUp () override
  {
    TouchHostLib::SetPhaseHooks (Begin, End, &Hooks);
    gUpdater = UPDATER_STATE_AT_LOAD;
  }

  void TearDown () override
  {
    TouchHostLib::SetPhaseHooks (nullptr, nullptr, nullptr);
  }

  Seen  Hooks;
};

TEST_F (PhaseHooks, MarksWithNoRecordOpenEndTheirPhasesNotStarted) {
  // No record is open: neither mark writes, and each phase says so.
  ASSERT_EQ (gUpdater.FirmwareRecord, nullptr);
  MarkAttempt (0x20AD0304);
  const EFI_STATUS  Status = MarkSuccess (0x20AD0304);

  EXPECT_EQ (Status, EFI_NOT_STARTED);
  const std::string  NotStarted = std::to_string ((UINT32)EFI_NOT_STARTED);
  EXPECT_EQ (Hooks.Marks, (std::vector<std::string>{ "+MarkAttempt", "-MarkAttempt=" + NotStarted, "+MarkSuccess",
                                                     "-MarkSuccess=" + NotStarted }));
}

TEST_F (PhaseHooks, WithoutHooksTheMarksDoNothing) {
  TouchHostLib::SetPhaseHooks (nullptr, nullptr, nullptr);
  EXPECT_EQ (MarkSuccess (0x20AD0304), EFI_NOT_STARTED);
  EXPECT_TRUE (Hooks.Marks.empty ());
}

TEST (SimulatedPhases, AFrameRejectedEndsTheFirmwarePhaseWithTheFailureAndNothingFollowsIt) {
  touchfw::Simulation  Sim (simtest::Reference (), tooltest::ReadText (kReferencePackage));
  Sim.Machine ().Controller.Knobs.RejectFrame = 7;
  const touchfw::RunResult  Run = Sim.Run ({}, false);

  // Every step that began also ended, nested, each with its own status.
  std::vector<std::pair<std::string, std::uint32_t>>  Steps;
  for (const auto &P : Run.Phases) {
    if (!P.IsWait && (P.Depth >= 2)) {
      Steps.emplace_back (std::string (P.Depth, ' ') + P.Name, P.Status);
    }
  }

  EXPECT_EQ (Run.Status, 0x80000000u);
  EXPECT_EQ (Steps, (std::vector<std::pair<std::string, std::uint32_t>>{
                      { "  OpenFirmwareRecord", 0 },
                      { "  UpdateFirmware", 0x80000000u },
                      { "   MarkAttempt", 0 },
                    }));
}

}  // namespace

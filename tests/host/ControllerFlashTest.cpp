// The controller's flash as bytes (what a QEMU machine keeps of the simulated
// controller from one boot to the next): a controller powered up from the
// flash it held when the power went ends every later update as the same
// controller power-cycled in place does, for a power cut anywhere in an
// update. And a flash of a controller laid out otherwise is not taken.

#include "SimulationSupport.h"
#include "ToolSupport.h"

#include <Simulation.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <vector>

using tooltest::ReadText;
using tooltest::kReferencePackage;

namespace {

std::vector<std::uint8_t>
FlashOf (const TouchSim::TouchController &Controller)
{
  std::vector<std::uint8_t>  Bytes (Controller.FlashBytes ());
  EXPECT_EQ (Controller.SaveFlash (Bytes.data (), Bytes.size ()), Bytes.size ());
  return Bytes;
}

/// Transfers of a clean reference update.
std::uint64_t
CleanTransfers ()
{
  static const std::uint64_t  Count = [] {
                                        touchfw::Simulation  Sim (simtest::Reference (), ReadText (kReferencePackage));
                                        return Sim.Run ().Transfers;
                                      }();
  return Count;
}

TEST (ControllerFlashTest, PoweredUpFromItsFlashItEndsAsThePowerCycledControllerDoes) {
  const auto           Device = simtest::Reference ();
  const std::uint64_t  Total  = CleanTransfers ();
  ASSERT_GT (Total, 3000u);

  // Cuts spread over the whole update (the firmware's frames take most of
  // it), and the last transfers, where the configuration and the blob are
  // stored.
  std::vector<std::uint64_t>  Cuts;
  for (std::uint64_t At = 1; At < Total; At += 131) {
    Cuts.push_back (At);
  }

  for (std::uint64_t Back = 40; Back >= 1; Back--) {
    Cuts.push_back (Total - Back);
  }

  for (const std::uint64_t At : Cuts) {
    SCOPED_TRACE (fmt::format ("power cut at transfer {} of {}", At, Total));
    const touchfw::Fault  Cut { .Kind = touchfw::FaultKind::PowerCut, .Transfer = At };

    // One machine at a time: only the simulation made last may run.
    std::vector<std::uint8_t>  AfterCycle, EndedInPlace;
    touchfw::RunResult         A;
    TouchSim::ControllerMode   ModeInPlace;
    {
      touchfw::Simulation  InPlace (Device, ReadText (kReferencePackage));
      InPlace.Run (Cut);
      InPlace.PowerCycle ();
      AfterCycle   = FlashOf (InPlace.Machine ().Controller);
      ModeInPlace  = InPlace.Machine ().Controller.Mode ();
      A            = InPlace.Run ();
      EndedInPlace = FlashOf (InPlace.Machine ().Controller);
    }

    touchfw::Simulation  Restored (Device, ReadText (kReferencePackage));
    Restored.Run (Cut);
    const auto  AtCut = FlashOf (Restored.Machine ().Controller);
    auto        &Controller = Restored.Machine ().Controller;
    ASSERT_TRUE (Controller.Init (Device.Config.Device));
    ASSERT_TRUE (Controller.RestoreFlash (AtCut.data (), AtCut.size ()));
    EXPECT_EQ (FlashOf (Controller), AfterCycle);
    EXPECT_EQ (Controller.Mode (), ModeInPlace);

    const auto  B = Restored.Run ();
    EXPECT_EQ (B.Status, A.Status);
    EXPECT_EQ (B.Holds.All (), A.Holds.All ());
    EXPECT_TRUE (B.Holds.All ()) << B.Holds.ConfigDifference;
    EXPECT_EQ (FlashOf (Restored.Machine ().Controller), EndedInPlace);
    ASSERT_TRUE (A.RecordAfter.has_value () && B.RecordAfter.has_value ());
    EXPECT_EQ (B.RecordAfter->FwVersion, A.RecordAfter->FwVersion);
    EXPECT_EQ (B.RecordAfter->LastAttemptVersion, A.RecordAfter->LastAttemptVersion);
    EXPECT_EQ (B.RecordAfter->LastAttemptStatus, A.RecordAfter->LastAttemptStatus);
  }
}

TEST (ControllerFlashTest, AFlashOfAControllerLaidOutOtherwiseOrCutShortIsNotTaken) {
  auto                 Device = simtest::Reference ();
  touchfw::Simulation  Sim (Device, ReadText (kReferencePackage));
  Sim.Run ();
  const auto  Updated = FlashOf (Sim.Machine ().Controller);

  // Another layout: the last object one byte longer.
  auto  Other = Device.Config.Device;
  Other.Objects[Other.ObjectCount - 1].Size++;
  TouchSim::TouchController  Elsewhere;
  ASSERT_TRUE (Elsewhere.Init (Other));
  const auto  Before = FlashOf (Elsewhere);
  EXPECT_FALSE (Elsewhere.RestoreFlash (Updated.data (), Updated.size ()));
  EXPECT_EQ (FlashOf (Elsewhere), Before);

  TouchSim::TouchController  Same;
  ASSERT_TRUE (Same.Init (Device.Config.Device));
  EXPECT_FALSE (Same.RestoreFlash (Updated.data (), Updated.size () - 1));
  auto  Magic = Updated;
  Magic[0] ^= 1;
  EXPECT_FALSE (Same.RestoreFlash (Magic.data (), Magic.size ()));
  EXPECT_TRUE (Same.RestoreFlash (Updated.data (), Updated.size ()));
  EXPECT_EQ (FlashOf (Same), Updated);
}

/// The flash changes, and its observer hears of it, when the controller
/// stores something; not on each frame or request.
TEST (ControllerFlashTest, TheObserverHearsOfEachChangeOfTheFlashOnly) {
  touchfw::Simulation  Sim (simtest::Reference (), ReadText (kReferencePackage));
  struct Seen {
    unsigned                   Calls = 0;
    unsigned                   Changes = 0;
    std::vector<std::uint8_t>  Last;
    TouchSim::TouchController  *Controller = nullptr;
  } Observed;
  Observed.Controller = &Sim.Machine ().Controller;
  Observed.Last       = FlashOf (*Observed.Controller);
  Sim.Machine ().Controller.ObserveFlash ([](VOID *Context) {
                                            auto        &S   = *(Seen *)Context;
                                            const auto  Now = FlashOf (*S.Controller);
                                            S.Calls++;
                                            S.Changes += (Now != S.Last) ? 1 : 0;
                                            S.Last     = Now;
                                          }, &Observed);
  const auto  Run = Sim.Run ();
  ASSERT_EQ (Run.Status, 0u);
  EXPECT_EQ (Observed.Last, FlashOf (Sim.Machine ().Controller));
  // The firmware erased and then whole, the configuration stored, the blob
  // stored and turned on: a handful, where a run has thousands of transfers.
  EXPECT_GE (Observed.Changes, 4u);
  EXPECT_LT (Observed.Calls * 100, Run.Transfers);
}

}  // namespace

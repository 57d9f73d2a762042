// The performance benchmark of the updater's whole simulated update.
//
//   touch_bench device-time [PACKAGE [DEVICE]]
//       one run on the virtual clock beside its floor (Floor.h): the steps,
//       the ratio of the two and the five phases that cost most
//   touch_bench capsule-time [PACKAGE [DEVICE]]
//       the package as a capsule through the FMP device library (fmp/), as
//       FmpDxe calls it, on the virtual clock beside the application's run
//   touch_bench updates N [PACKAGE [DEVICE]]
//       N whole simulated updates, each on a fresh machine, and nothing
//       else: the driver callgrind counts the instructions of
//   touch_bench [Google Benchmark options]
//       the host cost of one whole simulated update of the reference
//       package, trace off
//
// PACKAGE and DEVICE default to the reference package and controller.
// tests/bench/run.sh (make bench) runs all four and the image's size.

#include "Floor.h"

#include <Commands.h>
#include <HostLibraries.h>
#include <Simulation.h>
#include <TouchFmpDevice.h>
#include <UpdaterState.h>
#include <host/DeviceJson.h>

extern "C" {
#include <Guid/SystemResourceTable.h>
#include <Library/FmpDeviceLib.h>
}

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

const std::string  kReferencePackage = TOUCH_SOURCE_DIR "/packages/reference/reference.pkg";
const std::string  kReferenceDevice  = TOUCH_SOURCE_DIR "/packages/reference-controller.json";

/// Device time may exceed its floor by this much (1%).
constexpr double  kFloorTarget = 1.01;

/// A capsule's device time may exceed the application's by this much (1%).
constexpr double  kCapsuleTarget = 1.01;

struct Input {
  std::string            PackagePath;
  std::string            DevicePath;
  std::string            Text;
  TouchSim::DEVICE_FILE  Device;
};

Input
Load (const std::string &Package, const std::string &Device)
{
  std::ifstream  In (Package, std::ios::binary);
  if (!In) {
    throw std::runtime_error (fmt::format ("{}: cannot read the package", Package));
  }

  std::stringstream  Text;
  Text << In.rdbuf ();
  return { Package, Device, Text.str (), TouchSim::LoadDeviceFile (Device) };
}

const Input &
Reference ()
{
  static const Input  kInput = Load (kReferencePackage, kReferenceDevice);
  return kInput;
}

/// The path as given, less the source tree in front of it.
std::string
Shown (const std::string &Path)
{
  const std::string  Root = TOUCH_SOURCE_DIR "/";
  return Path.starts_with (Root) ? Path.substr (Root.size ()) : Path;
}

/// A step of the run: a phase that the run sequence or the package run
/// driver calls, not a wait and not the driver itself.
struct Step {
  std::string    Name;
  std::uint64_t  Us;
};

std::vector<Step>
RunSteps (const touchfw::RunResult &Run)
{
  std::vector<Step>  Steps;
  std::vector<int>   Parents;   // the open phases' indexes, by depth
  for (std::size_t Index = 0; Index < Run.Phases.size (); Index++) {
    const auto  &P = Run.Phases[Index];
    Parents.resize (P.Depth);
    const bool  UnderDriver = (P.Depth == 2) && (Run.Phases[Parents[1]].Name == "RunPackage");
    if (!P.IsWait && (P.Name != "RunPackage") && ((P.Depth == 1) || UnderDriver)) {
      Steps.push_back ({ P.Name, P.DurationUs });
    }

    Parents.push_back ((int)Index);
  }

  return Steps;
}

struct OwnCost {
  std::string    Name;
  std::uint64_t  Us, WaitUs, BusUs;
};

/// Every phase's own cost, less the phases inside it.
std::vector<OwnCost>
OwnCosts (const touchfw::RunResult &Run)
{
  std::vector<OwnCost>  Costs;
  std::vector<int>      Parents;
  for (std::size_t Index = 0; Index < Run.Phases.size (); Index++) {
    const auto  &P = Run.Phases[Index];
    Parents.resize (P.Depth);
    std::string  Name = P.Name;
    if (P.Depth > 0) {
      auto  &Parent = Costs[Parents.back ()];
      Parent.Us     -= P.DurationUs;
      Parent.WaitUs -= P.WaitUs;
      Parent.BusUs  -= P.BusUs;
      Name = fmt::format ("{} > {}", Run.Phases[Parents.back ()].Name, P.Name);
    }

    Costs.push_back ({ Name, P.DurationUs, P.WaitUs, P.BusUs });
    Parents.push_back ((int)Index);
  }

  return Costs;
}

int
DeviceTime (const Input &In)
{
  touchfw::Simulation      Sim (In.Device, In.Text);
  touchbench::FloorSettings  Settings;
  Settings.RecordKept         = false;
  Settings.BootloaderIdentity = Sim.Machine ().Controller.Knobs.Identity;
  const touchbench::Floor  Floor = touchbench::CountFloor (In.Device, In.Text, Settings);
  const touchfw::RunResult Run   = Sim.Run ();

  fmt::print ("{} on {}, bus at {} kHz, a controller that answers at once\n", Shown (In.PackagePath),
              Shown (In.DevicePath), Floor.BusRateHz / 1000.0);
  fmt::print ("run: {}, the package's firmware {}, configuration {}, blob {}\n\n", touchfw::StatusName (Run.Status),
              Run.Holds.Firmware ? "runs" : "does NOT run", Run.Holds.Config ? "stored" : "NOT stored",
              Run.Holds.Blob ? "stored" : "NOT stored");

  // The steps side by side with their floors, paired in order.
  const auto           Steps = RunSteps (Run);
  std::vector<Step>    FloorSteps;
  for (std::size_t Index = 1; Index < Floor.Steps.size (); Index++) {
    FloorSteps.push_back ({ Floor.Steps[Index].Name, (std::uint64_t)Floor.StepUs (Floor.Steps[Index]) });
  }

  const bool  Paired = (Steps.size () == FloorSteps.size ()) &&
                       std::equal (Steps.begin (), Steps.end (), FloorSteps.begin (),
                                   [](const Step &A, const Step &B) { return A.Name == B.Name; });
  const auto  Row = [](const std::string &Name, double RunUs, double FloorUs) {
    fmt::print ("  {:<52} {:>10.6f} {:>10.6f} {:>10.3f}\n", Name, RunUs / 1e6, FloorUs / 1e6, (RunUs - FloorUs) / 1e3);
  };

  fmt::print ("  {:<52} {:>10} {:>10} {:>10}\n", "step", "device s", "floor s", "over ms");
  std::uint64_t  StepsUs = 0;
  if (Paired) {
    for (std::size_t Index = 0; Index < Steps.size (); Index++) {
      Row (Steps[Index].Name, (double)Steps[Index].Us, (double)FloorSteps[Index].Us);
      StepsUs += Steps[Index].Us;
    }

    Row (touchbench::kOwnStep, (double)(Run.ElapsedUs - StepsUs), Floor.StepUs (Floor.Steps[0]));
  } else {
    fmt::print ("  (the run's steps are not the floor's: it did not go the way of a successful run)\n");
  }

  const double  Ratio = (double)Run.ElapsedUs / Floor.TotalUs ();
  Row ("whole update", (double)Run.ElapsedUs, Floor.TotalUs ());
  Row ("  of it waiting", (double)Run.WaitUs, (double)Floor.WaitUs ());
  Row ("  of it on the bus", (double)Run.BusUs, Floor.BusUs ());
  fmt::print ("  {:<52} {:>10} {:>10}\n", "bus transfers", Run.Transfers, Floor.Transfers ());

  // The five phases that cost most, each less the phases inside it.
  auto  Costs = OwnCosts (Run);
  std::stable_sort (Costs.begin (), Costs.end (), [](const OwnCost &A, const OwnCost &B) { return A.Us > B.Us; });
  fmt::print ("\n  the five phases that cost most (own time, less the phases inside them)\n");
  fmt::print ("  {:<52} {:>10} {:>10} {:>10}\n", "phase", "device s", "waiting s", "bus s");
  for (std::size_t Index = 0; Index < std::min<std::size_t>(5, Costs.size ()); Index++) {
    const auto  &C = Costs[Index];
    fmt::print ("  {:<52} {:>10.3f} {:>10.3f} {:>10.3f}\n", C.Name, C.Us / 1e6, C.WaitUs / 1e6, C.BusUs / 1e6);
  }

  const bool  Met = (Run.Status == 0) && Run.Holds.All () && (Ratio <= kFloorTarget);
  fmt::print ("\nfigure device-time: {:.3f} s against a floor of {:.3f} s, ratio {:.4f} (target at most {:.2f}): {}\n",
              Run.ElapsedUs / 1e6, Floor.TotalUs () / 1e6, Ratio, kFloorTarget, Met ? "met" : "MISSED");
  return Met ? EXIT_SUCCESS : EXIT_FAILURE;
}

// The phase marks, handed to the FMP device library as its UpdatePhaseLib
// instance in TouchFmpDxe (fmp/UpdatePhaseLibFmp.cpp) hands them.
VOID
FmpPhaseBegin (
  VOID          *Context,
  UPDATE_PHASE  Phase
  )
{
  TouchFmpPhaseBegin (Phase);
}

VOID
FmpPhaseEnd (
  VOID          *Context,
  UPDATE_PHASE  Phase,
  EFI_STATUS    Status
  )
{
  TouchFmpPhaseEnd (Phase, Status);
}

VOID
FmpPhaseProgress (
  VOID          *Context,
  UPDATE_PHASE  Phase,
  UINTN         Done,
  UINTN         Total
  )
{
  TouchFmpPhaseProgress (Phase, Done, Total);
}

EFI_STATUS
EFIAPI
IgnoreProgress (
  IN UINTN  Completion
  )
{
  return EFI_SUCCESS;
}

/// The package as a capsule on a fresh machine, beside the application's run
/// on another: FmpDxe checks the payload with the device library
/// (FmpDeviceCheckImageWithStatus), then hands it to
/// FmpDeviceSetImageWithStatus, which reads it whole again and runs the
/// update. The capsule's device time is the virtual time of the two calls.
int
CapsuleTime (const Input &In)
{
  touchfw::RunResult  App;
  {
    touchfw::Simulation  Sim (In.Device, In.Text);
    App = Sim.Run ();
  }

  // A fresh machine, the driver loaded on it; FmpDxe reads the version as it
  // builds its descriptor, before any capsule comes.
  touchfw::Simulation  Capsule (In.Device, In.Text);
  auto                 &Machine = Capsule.Machine ();
  Machine.BindLibraries ();
  gUpdater = UPDATER_STATE_AT_LOAD;
  TouchFmpForgetVersion ();
  TouchHostLib::SetPhaseHooks (FmpPhaseBegin, FmpPhaseEnd, nullptr, FmpPhaseProgress);
  UINT32  Version = 0;
  FmpDeviceGetVersion (&Version);

  UINT32          Updatable = IMAGE_UPDATABLE_INVALID;
  UINT32          CheckStatus = 0, LastAttemptStatus = 0;
  CHAR16          *AbortReason = nullptr;
  const UINT64    CheckStart = Machine.Platform.NowUs ();
  FmpDeviceCheckImageWithStatus (In.Text.data (), In.Text.size (), &Updatable, &CheckStatus);
  const UINT64    SetStart = Machine.Platform.NowUs ();
  EFI_STATUS      Status   = EFI_ABORTED;
  if (Updatable == IMAGE_UPDATABLE_VALID) {
    Status = FmpDeviceSetImageWithStatus (In.Text.data (), In.Text.size (), nullptr, IgnoreProgress,
                                          touchfw::ReadTarget (In.Text).TargetVersion, &AbortReason, &LastAttemptStatus);
  }

  const UINT64  End = Machine.Platform.NowUs ();
  TouchHostLib::SetPhaseHooks (nullptr, nullptr, nullptr);
  const touchfw::StrictVerdict  Holds = Capsule.HoldsStrictly ();

  fmt::print ("{} as a capsule on {}: FmpDxe's check of the payload, then SetImage (the payload read whole again, "
              "then the run)\n", Shown (In.PackagePath), Shown (In.DevicePath));
  fmt::print ("capsule: {}, last attempt status 0x{:X}, the controller {}; application: {}\n\n",
              touchfw::StatusName (touchfw::Status32 (Status)), LastAttemptStatus,
              Holds.Holds ? "holds the package" : "does NOT hold the package (" + Holds.Difference + ")",
              touchfw::StatusName (App.Status));

  const auto  Row = [](const std::string &Name, double CapsuleUs, double AppUs) {
    fmt::print ("  {:<52} {:>10.6f} {:>10.6f} {:>10.3f}\n", Name, CapsuleUs / 1e6, AppUs / 1e6, (CapsuleUs - AppUs) / 1e3);
  };

  fmt::print ("  {:<52} {:>10} {:>10} {:>10}\n", "step", "capsule s", "app s", "over ms");
  fmt::print ("  {:<52} {:>10.6f} {:>10} {:>10}\n", "FmpDeviceCheckImageWithStatus", (SetStart - CheckStart) / 1e6, "", "");
  Row ("FmpDeviceSetImageWithStatus / the application's run", (double)(End - SetStart), (double)App.ElapsedUs);
  Row ("whole update", (double)(End - CheckStart), (double)App.ElapsedUs);
  fmt::print ("  (the package is read whole twice before the run, once by each call: {:.3f} ms a read, its trace points)\n",
              (SetStart - CheckStart) / 1e3);

  const double  Ratio = (double)(End - CheckStart) / (double)App.ElapsedUs;
  const bool    Met   = (App.Status == 0) && App.Holds.All () && (Status == EFI_SUCCESS) &&
                        (LastAttemptStatus == LAST_ATTEMPT_STATUS_SUCCESS) && Holds.Holds && (Ratio <= kCapsuleTarget);
  fmt::print ("\nfigure capsule-time: {:.3f} s against the application's {:.3f} s, ratio {:.4f} (target at most {:.2f}): {}\n",
              (End - CheckStart) / 1e6, App.ElapsedUs / 1e6, Ratio, kCapsuleTarget, Met ? "met" : "MISSED");
  return Met ? EXIT_SUCCESS : EXIT_FAILURE;
}

/// One whole simulated update on a fresh machine, as a fault campaign's job
/// makes it; false when it did not bring the controller to the package.
bool
WholeUpdate (const Input &In)
{
  touchfw::Simulation       Sim (In.Device, In.Text);
  const touchfw::RunResult  Run = Sim.Run ();
  benchmark::DoNotOptimize (Run.ElapsedUs);
  return (Run.Status == 0) && Run.Holds.All ();
}

int
Updates (unsigned long Count, const Input &In)
{
  for (unsigned long Index = 0; Index < Count; Index++) {
    if (!WholeUpdate (In)) {
      fmt::print (stderr, "touch_bench: update {} failed\n", Index + 1);
      return EXIT_FAILURE;
    }
  }

  return EXIT_SUCCESS;
}

void
BM_WholeUpdate (benchmark::State &State)
{
  const Input  &In = Reference ();
  for (auto _ : State) {
    if (!WholeUpdate (In)) {
      State.SkipWithError ("the update failed");
      break;
    }
  }

  State.SetItemsProcessed ((std::int64_t)State.iterations ());
}

/// The part of it that only makes the machine.
void
BM_NewMachine (benchmark::State &State)
{
  const Input  &In = Reference ();
  for (auto _ : State) {
    touchfw::Simulation  Sim (In.Device, In.Text);
    benchmark::DoNotOptimize (&Sim);
  }

  State.SetItemsProcessed ((std::int64_t)State.iterations ());
}

BENCHMARK (BM_WholeUpdate)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_NewMachine)->Unit (benchmark::kMillisecond);

}  // namespace

int
main (int argc, char **argv)
{
  try {
    const auto  Paths = [&](int First) {
      return Load ((argc > First) ? argv[First] : kReferencePackage, (argc > First + 1) ? argv[First + 1] : kReferenceDevice);
    };

    if ((argc >= 2) && (std::strcmp (argv[1], "device-time") == 0)) {
      return DeviceTime (Paths (2));
    }

    if ((argc >= 2) && (std::strcmp (argv[1], "capsule-time") == 0)) {
      return CapsuleTime (Paths (2));
    }

    if ((argc >= 3) && (std::strcmp (argv[1], "updates") == 0)) {
      char                *End   = nullptr;
      const unsigned long  Count = std::strtoul (argv[2], &End, 10);
      if ((End == argv[2]) || (*End != '\0')) {
        fmt::print (stderr, "touch_bench: updates takes a count, not '{}'\n", argv[2]);
        return EXIT_FAILURE;
      }

      return Updates (Count, Paths (3));
    }
  } catch (const touchfw::CommandError &Error) {
    fmt::print (stderr, "touch_bench: {}\n", Error.Message);
    return EXIT_FAILURE;
  } catch (const std::exception &Error) {
    fmt::print (stderr, "touch_bench: {}\n", Error.what ());
    return EXIT_FAILURE;
  }

  benchmark::Initialize (&argc, argv);
  if (benchmark::ReportUnrecognizedArguments (argc, argv)) {
    return EXIT_FAILURE;
  }

  benchmark::RunSpecifiedBenchmarks ();
  benchmark::Shutdown ();
  return EXIT_SUCCESS;
}

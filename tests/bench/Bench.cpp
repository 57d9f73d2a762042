// The performance benchmark of the updater's whole simulated update.
//
//   touch_bench device-time [PACKAGE [DEVICE]]
//       one run on the virtual clock beside its floor (Floor.h): the steps,
//       the ratio of the two and the five phases that cost most
//   touch_bench updates N [PACKAGE [DEVICE]]
//       N whole simulated updates, each on a fresh machine, and nothing
//       else: the driver callgrind counts the instructions of
//   touch_bench [Google Benchmark options]
//       the host cost of one whole simulated update of the reference
//       package, trace off
//
// PACKAGE and DEVICE default to the reference package and controller.
// tests/bench/run.sh (make bench) runs all three and the image's size.

#include "Floor.h"

#include <Commands.h>
#include <Simulation.h>
#include <host/DeviceJson.h>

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

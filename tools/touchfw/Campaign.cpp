// The fault campaign: one forked process per injected fault, at most Jobs at
// a time; each writes its outcome back through a pipe.

#include "Campaign.h"

#include <fmt/core.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>

#include <sys/wait.h>
#include <unistd.h>

namespace touchfw {
namespace {

/// Exit code of a child whose run passed its bounds of virtual time or transfers.
constexpr int  kRunawayExit = 3;

[[noreturn]] void
ChildRunaway (const char *What)
{
  (void)What;
  _exit (kRunawayExit);
}

/// What a child sends back: the outcome without its text.
struct WireOutcome {
  std::uint32_t  FaultStatus;
  std::uint32_t  SecondStatus;
  std::uint8_t   FalseSuccess;
  std::uint8_t   RecordLie;
  std::uint8_t   NotRecovered;
  std::uint8_t   FaultHolds;
};

/// The record claims a success that the controller does not bear out: the
/// firmware and configuration of the package are not what it holds, or the
/// version on record is not the one it runs.
bool
RecordLies (const RunResult &Run)
{
  if (!Run.RecordAfter || (Run.RecordAfter->LastAttemptStatus != 0)) {
    return false;
  }

  const bool  RecordTouched = !Run.RecordBefore || (std::memcmp (&*Run.RecordBefore, &*Run.RecordAfter, sizeof (RecordView)) != 0);
  if (!RecordTouched) {
    return false;   // a success an earlier run recorded, and nothing since
  }

  return !Run.Holds.Firmware || !Run.Holds.Config || (Run.RecordAfter->FwVersion != Run.Device.Version);
}

bool
Reached (const RunResult &Run)
{
  return (Run.Status == 0) && Run.Holds.All ();
}

struct Child {
  pid_t          Pid;
  int            Pipe;
  FaultKind      Kind;
  std::uint64_t  Transfer;
};

}  // namespace

bool
CampaignReport::Sound () const
{
  const auto  Clean = [](const CampaignRow &Row) {
    return (Row.Crashed == 0) && (Row.FalseSuccesses == 0) && (Row.RecordLies == 0) && (Row.NotRecovered == 0);
  };

  return (CleanStatus == 0) && CleanHolds && Clean (FailTransfer) && Clean (PowerCut);
}

FaultOutcome
JudgeFault (Simulation &Sim, FaultKind Kind, std::uint64_t Transfer)
{
  FaultOutcome  Outcome { Kind, Transfer };
  Faults        F;
  if (Kind == FaultKind::FailTransfer) {
    F.FailTransfer = Transfer;
  } else {
    F.PowerCut = Transfer;
  }

  const RunResult  Faulty = Sim.Run (F);
  // A power cut has already taken the controller through a power cycle.
  // After a failed transfer the machine is switched off and on before the
  // next run: a controller that the failure left unlocked in its bootloader
  // waits for frames across a warm reset, where the updater's readiness
  // checks (which await the unlock state) cannot reach it.
  if (Kind == FaultKind::FailTransfer) {
    Sim.PowerCycle ();
  }

  const RunResult  Second = Sim.Run ();

  Outcome.FaultStatus  = Faulty.Status;
  Outcome.SecondStatus = Second.Status;
  Outcome.FaultHolds   = Faulty.Holds.All ();
  Outcome.FalseSuccess = ((Faulty.Status == 0) && !Faulty.Holds.All ()) || ((Second.Status == 0) && !Second.Holds.All ());
  Outcome.RecordLie    = RecordLies (Faulty) || RecordLies (Second);
  Outcome.NotRecovered = !Reached (Second);
  return Outcome;
}

CampaignReport
RunCampaign (const TouchSim::DEVICE_FILE &Device, const std::string &Text, const CampaignOptions &Options)
{
  CampaignReport  Report;

  {
    Simulation       Clean (Device, Text);
    const RunResult  Run = Clean.Run ();
    Report.CleanTransfers = Run.Transfers;
    Report.CleanElapsedUs = Run.ElapsedUs;
    Report.CleanStatus    = Run.Status;
    Report.CleanHolds     = Run.Holds.All ();
  }

  // Every fault, in order: each transfer failing, then each power cut.
  std::vector<std::pair<FaultKind, std::uint64_t>>  Jobs;
  const std::uint64_t  First = (Options.First == 0) ? 1 : Options.First;
  const std::uint64_t  Last  = (Options.Last == 0) ? Report.CleanTransfers : std::min (Options.Last, Report.CleanTransfers);
  for (const FaultKind Kind : { FaultKind::FailTransfer, FaultKind::PowerCut }) {
    for (std::uint64_t N = First; N <= Last; N++) {
      Jobs.push_back ({ Kind, N });
    }
  }

  std::fflush (stdout);
  std::fflush (stderr);

  std::map<pid_t, Child>  Running;
  std::size_t             Next = 0;
  while ((Next < Jobs.size ()) || !Running.empty ()) {
    while ((Next < Jobs.size ()) && (Running.size () < std::max (1u, Options.Jobs))) {
      int  Fds[2];
      if (pipe (Fds) != 0) {
        throw std::runtime_error (fmt::format ("pipe: {}", std::strerror (errno)));
      }

      const auto   [Kind, N] = Jobs[Next++];
      const pid_t  Pid       = fork ();
      if (Pid < 0) {
        throw std::runtime_error (fmt::format ("fork: {}", std::strerror (errno)));
      }

      if (Pid == 0) {
        close (Fds[0]);
        alarm (Options.WallSeconds);
        Simulation  Sim (Device, Text);
        Sim.Limit (Options.Limits, ChildRunaway);
        const FaultOutcome  O = JudgeFault (Sim, Kind, N);
        const WireOutcome   W { O.FaultStatus, O.SecondStatus, O.FalseSuccess, O.RecordLie, O.NotRecovered, O.FaultHolds };
        const bool          Sent = write (Fds[1], &W, sizeof (W)) == (ssize_t)sizeof (W);
        _exit (Sent ? 0 : 1);
      }

      close (Fds[1]);
      Running[Pid] = Child { Pid, Fds[0], Kind, N };
    }

    int          WaitStatus = 0;
    const pid_t  Done       = waitpid (-1, &WaitStatus, 0);
    if (Done < 0) {
      if (errno == EINTR) {
        continue;
      }

      throw std::runtime_error (fmt::format ("waitpid: {}", std::strerror (errno)));
    }

    auto  Found = Running.find (Done);
    if (Found == Running.end ()) {
      continue;
    }

    const Child   C = Found->second;
    Running.erase (Found);
    FaultOutcome  Outcome { C.Kind, C.Transfer };
    WireOutcome   W {};
    const bool    Got = read (C.Pipe, &W, sizeof (W)) == (ssize_t)sizeof (W);
    close (C.Pipe);

    if (WIFEXITED (WaitStatus) && (WEXITSTATUS (WaitStatus) == 0) && Got) {
      Outcome.FaultStatus  = W.FaultStatus;
      Outcome.SecondStatus = W.SecondStatus;
      Outcome.FalseSuccess = W.FalseSuccess != 0;
      Outcome.RecordLie    = W.RecordLie != 0;
      Outcome.NotRecovered = W.NotRecovered != 0;
      Outcome.FaultHolds   = W.FaultHolds != 0;
    } else {
      Outcome.Crashed = true;
      if (WIFSIGNALED (WaitStatus) && (WTERMSIG (WaitStatus) == SIGALRM)) {
        Outcome.CrashReason = fmt::format ("hung: no end within {} s of real time", Options.WallSeconds);
      } else if (WIFSIGNALED (WaitStatus)) {
        Outcome.CrashReason = fmt::format ("killed by signal {} ({})", WTERMSIG (WaitStatus), strsignal (WTERMSIG (WaitStatus)));
      } else if (WIFEXITED (WaitStatus) && (WEXITSTATUS (WaitStatus) == kRunawayExit)) {
        Outcome.CrashReason = "ran past its bound of virtual time or transfers";
      } else {
        Outcome.CrashReason = fmt::format ("exited with code {}", WIFEXITED (WaitStatus) ? WEXITSTATUS (WaitStatus) : -1);
      }
    }

    Report.Outcomes.push_back (Outcome);
  }

  std::sort (Report.Outcomes.begin (), Report.Outcomes.end (), [](const FaultOutcome &A, const FaultOutcome &B) {
    return std::pair (A.Kind, A.Transfer) < std::pair (B.Kind, B.Transfer);
  });
  for (const auto &O : Report.Outcomes) {
    CampaignRow  &Row = (O.Kind == FaultKind::FailTransfer) ? Report.FailTransfer : Report.PowerCut;
    Row.Faults++;
    Row.Crashed         += O.Crashed ? 1 : 0;
    Row.FalseSuccesses  += O.FalseSuccess ? 1 : 0;
    Row.RecordLies      += O.RecordLie ? 1 : 0;
    Row.NotRecovered    += (!O.Crashed && O.NotRecovered) ? 1 : 0;
    Row.FaultRunsFailed += (!O.Crashed && (O.FaultStatus != 0)) ? 1 : 0;
  }

  return Report;
}

std::string
CampaignTable (const CampaignReport &Report)
{
  std::string  Out;
  Out += fmt::format ("clean update: {} (0x{:08X}), {} bus transfers, {:.3f} s of device time, {}\n",
                      StatusName (Report.CleanStatus), Report.CleanStatus, Report.CleanTransfers,
                      Report.CleanElapsedUs / 1e6,
                      Report.CleanHolds ? "the controller holds the package" : "the controller does NOT hold the package");
  Out += fmt::format ("{:<18} {:>8} {:>16} {:>16} {:>12} {:>14} {:>20}\n", "fault", "injected", "crashed or hung",
                      "false successes", "record lies", "not recovered", "faulty runs failing");
  const auto  Row = [&](const char *Name, const CampaignRow &R) {
    Out += fmt::format ("{:<18} {:>8} {:>16} {:>16} {:>12} {:>14} {:>20}\n", Name, R.Faults, R.Crashed, R.FalseSuccesses,
                        R.RecordLies, R.NotRecovered, R.FaultRunsFailed);
  };
  Row ("failing transfer", Report.FailTransfer);
  Row ("power cut", Report.PowerCut);

  // The first few of each kind of finding, for whoever has to look into it.
  std::size_t  Shown = 0;
  for (const auto &O : Report.Outcomes) {
    if (!(O.Crashed || O.FalseSuccess || O.RecordLie || O.NotRecovered) || (Shown == 20)) {
      continue;
    }

    Shown++;
    std::string  What;
    if (O.Crashed) {
      What = O.CrashReason;
    } else {
      What = fmt::format ("faulty run {}, clean run after it {}{}{}{}", StatusName (O.FaultStatus), StatusName (O.SecondStatus),
                          O.FalseSuccess ? "; a false success" : "", O.RecordLie ? "; the record lies" : "",
                          O.NotRecovered ? "; not recovered" : "");
    }

    Out += fmt::format ("  {} at transfer {}: {}\n", (O.Kind == FaultKind::FailTransfer) ? "failing transfer" : "power cut",
                        O.Transfer, What);
  }

  Out += Report.Sound () ? "sound: no crash, no false success, no record lie, every fault recovered\n"
                         : "NOT sound: see the findings above\n";
  return Out;
}

nlohmann::ordered_json
CampaignJson (const CampaignReport &Report)
{
  const auto  Row = [](const CampaignRow &R) {
    return nlohmann::ordered_json { { "injected", R.Faults }, { "crashed", R.Crashed }, { "false_successes", R.FalseSuccesses },
                                    { "record_lies", R.RecordLies }, { "not_recovered", R.NotRecovered },
                                    { "faulty_runs_failing", R.FaultRunsFailed } };
  };

  nlohmann::ordered_json  Findings = nlohmann::ordered_json::array ();
  for (const auto &O : Report.Outcomes) {
    if (O.Crashed || O.FalseSuccess || O.RecordLie || O.NotRecovered) {
      Findings.push_back ({ { "fault", (O.Kind == FaultKind::FailTransfer) ? "fail_transfer" : "power_cut" },
                            { "transfer", O.Transfer }, { "crashed", O.Crashed }, { "reason", O.CrashReason },
                            { "fault_status", O.FaultStatus }, { "second_status", O.SecondStatus },
                            { "false_success", O.FalseSuccess }, { "record_lie", O.RecordLie },
                            { "not_recovered", O.NotRecovered } });
    }
  }

  return { { "clean", { { "status", Report.CleanStatus }, { "transfers", Report.CleanTransfers },
                        { "elapsed_us", Report.CleanElapsedUs }, { "holds", Report.CleanHolds } } },
           { "fail_transfer", Row (Report.FailTransfer) },
           { "power_cut", Row (Report.PowerCut) },
           { "sound", Report.Sound () },
           { "findings", Findings } };
}

}  // namespace touchfw

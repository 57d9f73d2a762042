// The fault campaign: batches of faults, each batch judged in a forked
// process of its own, at most Jobs processes at a time; each writes the
// outcome of every fault back through a pipe as soon as it has it, so that a
// process that dies leaves the faults before it judged and names the one it
// died on.

#include "Campaign.h"

#include <Wire/HidObjectReport.h>
#include <Wire/ThqaFrame.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>

#include <poll.h>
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

/// Findings of each fault kind the table lists; the JSON lists them all.
constexpr std::size_t  kShownFindings = 20;

/// What a child sends back for each fault: the outcome, its text cut short.
struct WireOutcome {
  std::uint32_t  FaultStatus;
  std::uint32_t  SecondStatus;
  std::uint32_t  FlipByte;
  std::uint8_t   FalseSuccess;
  std::uint8_t   RecordLie;
  std::uint8_t   NotRecovered;
  std::uint8_t   FaultHolds;
  std::uint8_t   FaultyRunWrong;
  std::uint8_t   SecondRunWrong;
  std::uint8_t   CorruptedStateKept;
  std::uint8_t   ChangedOutside;
  std::uint8_t   HasFlip;
  std::uint8_t   FlipBit;
  char           Detail[232];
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

  return !Run.Holds.Firmware || !Run.Holds.Config ||
         (((Run.RecordAfter->FwVersion ^ Run.Device.Version) & Run.Device.VersionSteady) != 0);
}

bool
Reached (const RunResult &Run)
{
  return (Run.Status == 0) && Run.Holds.All ();
}

WireOutcome
ToWire (const FaultOutcome &O)
{
  WireOutcome  W {};
  W.FaultStatus        = O.FaultStatus;
  W.SecondStatus       = O.SecondStatus;
  W.FalseSuccess       = O.FalseSuccess;
  W.RecordLie          = O.RecordLie;
  W.NotRecovered       = O.NotRecovered;
  W.FaultHolds         = O.FaultHolds;
  W.FaultyRunWrong     = O.FaultyRunWrong;
  W.SecondRunWrong     = O.SecondRunWrong;
  W.CorruptedStateKept = O.CorruptedStateKept;
  W.ChangedOutside     = O.ChangedOutside;
  W.HasFlip            = O.Flip.has_value ();
  W.FlipByte           = O.Flip ? (std::uint32_t)O.Flip->Byte : 0;
  W.FlipBit            = O.Flip ? (std::uint8_t)O.Flip->Bit : 0;
  std::strncpy (W.Detail, O.Detail.c_str (), sizeof (W.Detail) - 1);
  return W;
}

void
FromWire (const WireOutcome &W, FaultOutcome &O)
{
  O.FaultStatus        = W.FaultStatus;
  O.SecondStatus       = W.SecondStatus;
  O.FalseSuccess       = W.FalseSuccess != 0;
  O.RecordLie          = W.RecordLie != 0;
  O.NotRecovered       = W.NotRecovered != 0;
  O.FaultHolds         = W.FaultHolds != 0;
  O.FaultyRunWrong     = W.FaultyRunWrong != 0;
  O.SecondRunWrong     = W.SecondRunWrong != 0;
  O.CorruptedStateKept = W.CorruptedStateKept != 0;
  O.ChangedOutside     = W.ChangedOutside != 0;
  if (W.HasFlip != 0) {
    O.Flip = BitFlip { W.FlipByte, W.FlipBit };
  }

  O.Detail = std::string (W.Detail, strnlen (W.Detail, sizeof (W.Detail)));
}

std::string
CrashReason (int WaitStatus, const CampaignOptions &Options)
{
  if (WIFSIGNALED (WaitStatus) && (WTERMSIG (WaitStatus) == SIGALRM)) {
    return fmt::format ("hung: no end within {} s of real time", Options.WallSeconds);
  }

  if (WIFSIGNALED (WaitStatus)) {
    return fmt::format ("killed by signal {} ({})", WTERMSIG (WaitStatus), strsignal (WTERMSIG (WaitStatus)));
  }

  if (WIFEXITED (WaitStatus) && (WEXITSTATUS (WaitStatus) == kRunawayExit)) {
    return "ran past its bound of virtual time or transfers";
  }

  return fmt::format ("exited with code {} before it reported", WIFEXITED (WaitStatus) ? WEXITSTATUS (WaitStatus) : -1);
}

/// One fault to judge: a kind at a transfer, and for a kind that flips a
/// bit, the bit (none: the one the platform chooses from the transfer).
struct Job {
  FaultKind               Kind;
  std::uint64_t           Transfer;
  std::optional<BitFlip>  Flip;
};

/// Progress is for a person watching: only when standard error is a terminal.
bool
ShowsProgress ()
{
  static const bool  Terminal = isatty (STDERR_FILENO) != 0;
  return Terminal;
}

/// One line, rewritten in place: faults judged of all, the time so far, and
/// the findings so far.
void
ShowProgress (const std::vector<FaultOutcome> &Outcomes, std::size_t Total,
              std::chrono::steady_clock::time_point Started)
{
  if (!ShowsProgress ()) {
    return;
  }

  std::size_t  Findings = 0;
  for (const auto &O : Outcomes) {
    Findings += (O.Crashed || O.FalseSuccess || O.RecordLie || O.NotRecovered || O.CorruptedStateKept || O.ChangedOutside) ? 1 : 0;
  }

  const auto  Seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now () - Started).count ();
  std::fprintf (stderr, "\rcampaign: %zu of %zu faults judged, %lld s, %zu finding%s so far ", Outcomes.size (), Total,
                (long long)Seconds, Findings, (Findings == 1) ? "" : "s");
  std::fflush (stderr);
}

/// A process judging the faults Jobs[Begin..End).
struct Child {
  pid_t        Pid;
  int          Pipe;
  std::size_t  Begin, End;
  std::string  Received;
};

[[noreturn]] void
JudgeBatch (
  const TouchSim::DEVICE_FILE  &Device,
  const std::string            &Text,
  const CampaignOptions        &Options,
  const std::vector<Job>       &Jobs,
  std::size_t                  Begin,
  std::size_t                  End,
  int                          Pipe
  )
{
  for (std::size_t Index = Begin; Index < End; Index++) {
    alarm (Options.WallSeconds);
    FaultOutcome  O;
    {
      Simulation  Sim (Device, Text);
      Sim.Limit (Options.Limits, ChildRunaway);
      O = JudgeFault (Sim, Jobs[Index].Kind, Jobs[Index].Transfer, Options.Cold, Jobs[Index].Flip);
    }

    const WireOutcome  W = ToWire (O);
    if (write (Pipe, &W, sizeof (W)) != (ssize_t)sizeof (W)) {
      _exit (1);
    }
  }

  _exit (0);
}

std::string
FlipText (const std::optional<BitFlip> &Flip)
{
  return Flip ? fmt::format (" (bit {} of byte {})", Flip->Bit, Flip->Byte) : std::string ();
}

/// The clean run the faults are numbered by: what the report says of it,
/// and its trace.
std::vector<TraceEntry>
JudgeCleanRun (const TouchSim::DEVICE_FILE &Device, const std::string &Text, CampaignReport &Report)
{
  Simulation       Clean (Device, Text);
  const RunResult  Run = Clean.Run ({}, true);
  Report.CleanTransfers = Run.Transfers;
  Report.CleanElapsedUs = Run.ElapsedUs;
  Report.CleanStatus    = Run.Status;
  Report.CleanHolds     = Run.Holds.All () && Run.Strict.Holds;
  return Run.Trace;
}

/// The kinds the options ask for, in the order of kFaultKinds.
std::vector<FaultKind>
ChosenKinds (const CampaignOptions &Options)
{
  std::vector<FaultKind>  Kinds;
  for (const auto &Kind : kFaultKinds) {
    if (Options.Kinds.empty () || (std::find (Options.Kinds.begin (), Options.Kinds.end (), Kind.Kind) != Options.Kinds.end ())) {
      Kinds.push_back (Kind.Kind);
    }
  }

  return Kinds;
}

/// Every fault, in order: each kind asked for at each transfer of the
/// stretch of the clean run the options choose, or at the transfers they
/// list for it; with EveryBit, a kind that flips a bit once for each bit that
/// matters there.
std::vector<Job>
FaultJobs (const CampaignOptions &Options, const TouchSim::DEVICE_DESCRIPTION &Device, const std::vector<TraceEntry> &CleanTrace)
{
  std::vector<Job>     Jobs;
  const std::uint64_t  CleanTransfers = CleanTrace.size ();
  const bool           Listed = std::any_of (Options.At.begin (), Options.At.end (), [](const auto &At) { return !At.empty (); });
  if (Listed) {
    for (const auto &Kind : kFaultKinds) {
      for (const auto N : Options.At[KindIndex (Kind.Kind)]) {
        if ((N >= 1) && (N <= CleanTransfers)) {
          Jobs.push_back ({ Kind.Kind, N, std::nullopt });
        }
      }
    }

    return Jobs;
  }

  const std::uint64_t  First = (Options.First == 0) ? 1 : Options.First;
  const std::uint64_t  Last  = (Options.Last == 0) ? CleanTransfers : std::min (Options.Last, CleanTransfers);
  for (const FaultKind Kind : ChosenKinds (Options)) {
    for (std::uint64_t N = First; N <= Last; N += std::max<std::uint64_t> (1, Options.Step)) {
      if (!Options.EveryBit || !KindRow (Kind).Flips) {
        Jobs.push_back ({ Kind, N, std::nullopt });
        continue;
      }

      for (const BitFlip &Flip : BitsThatMatter (Device, CleanTrace, N)) {
        Jobs.push_back ({ Kind, N, Flip });
      }
    }
  }

  return Jobs;
}

/// The processes that judge the faults: batches of Batch faults wait their
/// turn, each is judged in a process forked for it when fewer than Jobs run,
/// and the outcome of every fault is read as soon as its process sends it.
class JudgingPool {
public:
  JudgingPool (const TouchSim::DEVICE_FILE &Device, const std::string &Text, const CampaignOptions &Options,
               const std::vector<Job> &Jobs)
    : mDevice (Device), mText (Text), mOptions (Options), mJobs (Jobs)
  {
    const std::size_t  Batch = std::max (1u, Options.Batch);
    for (std::size_t Begin = 0; Begin < Jobs.size (); Begin += Batch) {
      mWaiting.push_back ({ Begin, std::min (Begin + Batch, Jobs.size ()) });
    }
  }

  /// Judges every fault; the outcomes in the order they came back.
  std::vector<FaultOutcome>
  Run ()
  {
    std::fflush (stdout);
    std::fflush (stderr);
    mStarted = std::chrono::steady_clock::now ();
    while (!mWaiting.empty () || !mRunning.empty ()) {
      StartWaiting ();
      ReadReports ();
    }

    if (ShowsProgress ()) {
      std::fputs ("\n", stderr);
    }

    return std::move (mOutcomes);
  }

private:
  /// Forks a process for each batch waiting while fewer than Jobs run.
  void
  StartWaiting ()
  {
    while (!mWaiting.empty () && (mRunning.size () < std::max (1u, mOptions.Jobs))) {
      int  Fds[2];
      if (pipe (Fds) != 0) {
        throw std::runtime_error (fmt::format ("pipe: {}", std::strerror (errno)));
      }

      const auto   [Begin, End] = mWaiting.front ();
      mWaiting.pop_front ();
      const pid_t  Pid = fork ();
      if (Pid < 0) {
        throw std::runtime_error (fmt::format ("fork: {}", std::strerror (errno)));
      }

      if (Pid == 0) {
        close (Fds[0]);
        for (const auto &[Other, C] : mRunning) {
          close (C.Pipe);
        }

        JudgeBatch (mDevice, mText, mOptions, mJobs, Begin, End, Fds[1]);
      }

      close (Fds[1]);
      mRunning[Pid] = Child { Pid, Fds[0], Begin, End, {} };
    }
  }

  /// Reads whatever the processes have sent; a pipe at its end is a process
  /// that has ended, and is settled.
  void
  ReadReports ()
  {
    std::vector<pollfd>  Polled;
    for (const auto &[Pid, C] : mRunning) {
      Polled.push_back ({ C.Pipe, POLLIN, 0 });
    }

    if (poll (Polled.data (), Polled.size (), -1) < 0) {
      if (errno == EINTR) {
        return;
      }

      throw std::runtime_error (fmt::format ("poll: {}", std::strerror (errno)));
    }

    for (const auto &P : Polled) {
      if (P.revents == 0) {
        continue;
      }

      auto  Found = std::find_if (mRunning.begin (), mRunning.end (), [&](const auto &Entry) { return Entry.second.Pipe == P.fd; });
      char           Chunk[8192];
      const ssize_t  Got = read (P.fd, Chunk, sizeof (Chunk));
      if (Got > 0) {
        Found->second.Received.append (Chunk, (std::size_t)Got);
        continue;
      }

      if ((Got < 0) && (errno == EINTR)) {
        continue;
      }

      close (P.fd);
      int  WaitStatus = 0;
      while ((waitpid (Found->first, &WaitStatus, 0) < 0) && (errno == EINTR)) {
      }

      Settle (Found->second, WaitStatus);
      mRunning.erase (Found);
      ShowProgress (mOutcomes, mJobs.size (), mStarted);
    }
  }

  /// Takes the outcomes an ended process reported; a process that ended
  /// before its last is counted as crashed on the fault it had reached, and
  /// the faults after that one wait for a process of their own.
  void
  Settle (const Child &C, int WaitStatus)
  {
    const std::size_t  Reported = std::min (C.Received.size () / sizeof (WireOutcome), C.End - C.Begin);
    for (std::size_t Index = 0; Index < Reported; Index++) {
      WireOutcome   W;
      std::memcpy (&W, C.Received.data () + Index * sizeof (W), sizeof (W));
      FaultOutcome  O { mJobs[C.Begin + Index].Kind, mJobs[C.Begin + Index].Transfer };
      FromWire (W, O);
      mOutcomes.push_back (O);
    }

    if (C.Begin + Reported == C.End) {
      return;
    }

    FaultOutcome  O { mJobs[C.Begin + Reported].Kind, mJobs[C.Begin + Reported].Transfer };
    O.Flip        = mJobs[C.Begin + Reported].Flip;
    O.Crashed     = true;
    O.CrashReason = CrashReason (WaitStatus, mOptions);
    mOutcomes.push_back (O);
    if (C.Begin + Reported + 1 < C.End) {
      mWaiting.push_front ({ C.Begin + Reported + 1, C.End });
    }
  }

  const TouchSim::DEVICE_FILE                      &mDevice;
  const std::string                                &mText;
  const CampaignOptions                            &mOptions;
  const std::vector<Job>                           &mJobs;
  std::deque<std::pair<std::size_t, std::size_t>>  mWaiting;   ///< batches of Jobs[Begin..End) not yet started
  std::map<pid_t, Child>                           mRunning;
  std::vector<FaultOutcome>                        mOutcomes;
  std::chrono::steady_clock::time_point            mStarted;
};

/// A false success, corrupted state or unrecovered fault that a flip of a
/// named case leaves is counted under the case's name instead, when the
/// names explain all of it: a frame's length made one more explains the
/// whole outcome; the blob's close or flag changed explains the faulty run's
/// success; a write sent into the object table explains a fault not
/// recovered and the next run's success.
void
NameCase (FaultOutcome &O, const TouchSim::DEVICE_DESCRIPTION &Device, const std::vector<TraceEntry> &CleanTrace)
{
  if (!KindRow (O.Kind).Flips || O.Crashed || O.RecordLie || !(O.NotRecovered || O.FalseSuccess || O.CorruptedStateKept)) {
    return;
  }

  const std::string  Frame = NamedFrameCaseAt (CleanTrace, O.Transfer, O.Flip);
  const std::string  Own   = NamedCaseAt (Device, CleanTrace, O.Transfer);
  const std::string  Table = NamedTableWriteAt (Device, CleanTrace, O.Transfer, O.Flip);
  const bool         Next  = O.NotRecovered || O.SecondRunWrong;
  std::string        Named = Frame;
  if (Named.empty ()) {
    if ((O.FaultyRunWrong && Own.empty ()) || (Next && Table.empty ())) {
      return;
    }

    Named = O.FaultyRunWrong ? Own : "";
    if (Next) {
      Named += (Named.empty () ? "" : "; and ") + Table;
    }
  }

  if (!Named.empty ()) {
    O.Named              = Named;
    O.FalseSuccess       = false;
    O.CorruptedStateKept = false;
    O.NotRecovered       = false;
  }
}

/// The kinds a report has rows for: those injected (every kind when it names none).
std::vector<FaultKind>
KindsOf (const CampaignReport &Report)
{
  std::vector<FaultKind>  Kinds = Report.Kinds;
  if (Kinds.empty ()) {
    for (const auto &Kind : kFaultKinds) {
      Kinds.push_back (Kind.Kind);
    }
  }

  return Kinds;
}

/// Counts one outcome in its kind's row.
void
Tally (CampaignRow &Row, const FaultOutcome &O)
{
  Row.Faults++;
  Row.Named              += O.Named.empty () ? 0 : 1;
  Row.Crashed            += O.Crashed ? 1 : 0;
  Row.FalseSuccesses     += O.FalseSuccess ? 1 : 0;
  Row.RecordLies         += O.RecordLie ? 1 : 0;
  Row.NotRecovered       += (!O.Crashed && O.NotRecovered) ? 1 : 0;
  Row.CorruptedStateKept += O.CorruptedStateKept ? 1 : 0;
  Row.ChangedOutside     += O.ChangedOutside ? 1 : 0;
  Row.FaultRunsFailed    += (!O.Crashed && (O.FaultStatus != 0)) ? 1 : 0;
}

}  // namespace

bool
IsFinding (const FaultOutcome &O)
{
  return O.Crashed || O.FalseSuccess || O.RecordLie || O.NotRecovered || O.CorruptedStateKept || O.ChangedOutside ||
         !O.Named.empty ();
}

std::vector<BitFlip>
BitsThatMatter (const TouchSim::DEVICE_DESCRIPTION &Device, const std::vector<TraceEntry> &Trace, std::uint64_t Transfer)
{
  std::vector<BitFlip>  Bits;
  const auto            EveryBitOf = [&](std::size_t Byte) {
    for (unsigned Bit = 0; Bit < 8; Bit++) {
      Bits.push_back ({ Byte, Bit });
    }
  };
  if ((Transfer == 0) || (Transfer > Trace.size ())) {
    return Bits;
  }

  const auto  &E = Trace[Transfer - 1];
  if (std::string (E.Op) != "i2c_write") {
    // A read changed on the way changes what the updater is told, not what
    // the controller does: the one-bit campaign flips reads, and the
    // controller fuzzer replaces them whole.
    return Bits;
  }

  if (E.Address == TouchSim::kBootloaderAddress) {
    //
    // To the bootloader: the two bytes of a write that starts a frame are its
    // length, which decides where the frame ends and the next begins; a
    // command of two bytes (the unlock, a zero pair) changed is another
    // command, or a frame's length. The frame's data is covered by the
    // bootloader's own check, and a write that continues a frame carries data
    // alone.
    //
    std::size_t  Want = 0;
    for (std::size_t Index = 0; Index < Transfer; Index++) {
      const auto  &W = Trace[Index];
      if ((std::string (W.Op) != "i2c_write") || (W.Address != TouchSim::kBootloaderAddress)) {
        continue;
      }

      const bool  Starts = (Want == 0);
      if (Starts && (W.Data.size () > BOOTLOADER_FRAME_LENGTH_BYTES)) {
        Want = BOOTLOADER_FRAME_LENGTH_BYTES + (std::size_t)((W.Data[0] << 8) | W.Data[1]);
      }

      Want -= std::min (Want, W.Data.size ());
      if ((Index + 1 == Transfer) && Starts && (W.Data.size () >= BOOTLOADER_FRAME_LENGTH_BYTES)) {
        EveryBitOf (0);
        EveryBitOf (1);
      }
    }

    return Bits;
  }

  if ((E.Address != TouchSim::kApplicationAddress) || (E.Data.size () != sizeof (HID_OBJECT_REQUEST))) {
    return Bits;
  }

  //
  // An object-memory request. Its report identifier and command code (4-5)
  // say which request it is, its counts (6-7) whether it reads or writes and
  // how many bytes, its address (8-9) where: a flip in any of them can make
  // it another request, or send a write elsewhere (into another object, the
  // information block or the object table), and no read-back of the
  // update's own bytes need see where it went. Bytes 0-3 (the output
  // register and the report's length) say whether the bytes are an object
  // request at all: changed, the controller takes no request, as when the
  // transfer fails, which the failing-transfer campaign injects at every
  // transfer.
  //
  for (std::size_t Byte = OFFSET_OF (HID_OBJECT_REQUEST, ReportId); Byte <= OFFSET_OF (HID_OBJECT_REQUEST, AddressHigh); Byte++) {
    EveryBitOf (Byte);
  }

  //
  // The data of a write is the request's too where it is a command: the
  // command object's two command bytes (reset or restart into the
  // bootloader; store, or prepare for a configuration), the blob's command
  // byte (first, next or closing frame) and the type-43 flag byte. A flip
  // there makes another command, and commands are taken and cleared, so no
  // read-back sees which. Other data (configuration lines, the clearing
  // zeros, blob frames) is read back or summed by the controller, and the
  // one-bit campaign flips it.
  //
  const auto      &R = *(const HID_OBJECT_REQUEST *)E.Data.data ();
  const unsigned  Address = R.AddressLow | (R.AddressHigh << 8);
  const unsigned  Count   = (R.ReadCount == 0) && (R.WriteCount > HID_OBJECT_ADDRESS_BYTES)
                              ? std::min<unsigned> (R.WriteCount - HID_OBJECT_ADDRESS_BYTES, HID_OBJECT_MAX_WRITE) : 0;
  const auto      IsCommand = [&](unsigned Target) {
    for (std::size_t Index = 0; Index < Device.ObjectCount; Index++) {
      const auto  &O = Device.Objects[Index];
      if (((O.Type == TouchSim::kTypeCommand) && (Target >= O.Start) && (Target < O.Start + std::min<unsigned> (2, O.Size))) ||
          ((O.Type == TouchSim::kTypeBlobFlags) && (Target == O.Start)) ||
          ((O.Type == TouchSim::kTypeBlob) && (O.Size >= THQA_FRAME_OVERHEAD) && (Target == (unsigned)(O.Start + O.Size - THQA_FRAME_COMMAND_FROM_END))))
      {
        return true;
      }
    }

    return false;
  };
  for (unsigned Index = 0; Index < Count; Index++) {
    if (IsCommand ((Address + Index) & 0xFFFF)) {
      EveryBitOf (OFFSET_OF (HID_OBJECT_REQUEST, Data) + Index);
    }
  }

  return Bits;
}

std::string
NamedTableWriteAt (const TouchSim::DEVICE_DESCRIPTION &Device, const std::vector<TraceEntry> &Trace, std::uint64_t Transfer,
                   const std::optional<BitFlip> &Flip)
{
  if (!Flip || (Transfer == 0) || (Transfer > Trace.size ()) || (Device.TableWriting == TouchSim::TableWrites::Ignored)) {
    return {};
  }

  const auto  &E = Trace[Transfer - 1];
  if ((std::string (E.Op) != "i2c_write") || (E.Address != TouchSim::kApplicationAddress) ||
      (E.Data.size () != sizeof (HID_OBJECT_REQUEST)) || (Flip->Byte >= E.Data.size ()))
  {
    return {};
  }

  // The request as the controller received it: still one it carries out,
  // and a write whose bytes reach below the end of the object table.
  std::vector<std::uint8_t>  Bytes = E.Data;
  Bytes[Flip->Byte] ^= (std::uint8_t)(1u << Flip->Bit);
  HID_OBJECT_REQUEST  Sent, Received;
  std::memcpy (&Sent, E.Data.data (), sizeof (Sent));
  std::memcpy (&Received, Bytes.data (), sizeof (Received));
  const bool  Carried = (Received.OutputRegisterLow == Sent.OutputRegisterLow) && (Received.OutputRegisterHigh == Sent.OutputRegisterHigh) &&
                        (Received.ReportLengthLow == HID_OBJECT_REPORT_LENGTH) && (Received.ReportLengthHigh == 0) &&
                        (Received.ReportId == HID_OBJECT_REPORT_ID) && (Received.Command == HID_OBJECT_COMMAND) &&
                        (Received.ReadCount == 0) && (Received.WriteCount > HID_OBJECT_ADDRESS_BYTES) &&
                        (Received.WriteCount - HID_OBJECT_ADDRESS_BYTES <= HID_OBJECT_MAX_WRITE);
  const unsigned  Address  = Received.AddressLow | (Received.AddressHigh << 8);
  const unsigned  TableEnd = OBJECT_TABLE_ADDRESS + sizeof (OBJECT_ENTRY) * (unsigned)Device.ObjectCount;
  if (!Carried || (Address >= TableEnd)) {
    return {};
  }

  return fmt::format ("a write sent into the object table, which the controller keeps until {}: later runs read that table "
                      "alike twice and go by it, without the command object in it nothing can restart or reset the "
                      "controller, and only a power cycle brings its own table back",
                      (Device.TableWriting == TouchSim::TableWrites::RestoredOnReset) ? "a reset" : "its firmware starts again");
}

std::string
NamedFrameCaseAt (const std::vector<TraceEntry> &Trace, std::uint64_t Transfer, const std::optional<BitFlip> &Flip)
{
  if (!Flip || (Flip->Byte != 1) || (Flip->Bit != 0) || (Transfer == 0) || (Transfer > Trace.size ())) {
    return {};
  }

  // The writes to the bootloader, followed frame by frame: is this one a frame's first?
  std::size_t  Want = 0;
  for (std::size_t Index = 0; Index < Transfer; Index++) {
    const auto  &E     = Trace[Index];
    const bool  Writes = (std::string (E.Op) == "i2c_write") && (E.Address == TouchSim::kBootloaderAddress);
    if (!Writes || ((Want == 0) && (E.Data.size () <= 2))) {
      continue;
    }

    if ((Index + 1 == Transfer) && (Want == 0) && ((E.Data[1] & 1) == 0)) {
      return "a frame's length made one more on the way: the frame takes the next frame's first byte, a zero, and a CRC "
             "of the data alone passes it";
    }

    if (Want == 0) {
      Want = 2 + (std::size_t)((E.Data[0] << 8) | E.Data[1]);
    }

    Want -= std::min (Want, E.Data.size ());
  }

  return {};
}

std::string
NamedCaseAt (const TouchSim::DEVICE_DESCRIPTION &Device, const std::vector<TraceEntry> &Trace, std::uint64_t Transfer)
{
  const TouchSim::OBJECT_DESCRIPTION  *Blob  = nullptr;
  const TouchSim::OBJECT_DESCRIPTION  *Flags = nullptr;
  for (std::size_t Index = 0; Index < Device.ObjectCount; Index++) {
    const auto  &Object = Device.Objects[Index];
    Blob  = ((Object.Type == TouchSim::kTypeBlob) && (Blob == nullptr)) ? &Object : Blob;
    Flags = ((Object.Type == TouchSim::kTypeBlobFlags) && (Flags == nullptr)) ? &Object : Flags;
  }

  if ((Blob == nullptr) || (Transfer == 0) || (Transfer > Trace.size ())) {
    return {};
  }

  // An object-memory write request: where it writes, and its first data byte.
  struct Write {
    bool           Is = false;
    unsigned       Address = 0;
    std::uint8_t   First = 0;
  };
  const auto  WriteAt = [&](std::size_t Index) {
    const auto  &E = Trace[Index];
    Write       W;
    W.Is = (std::string (E.Op) == "i2c_write") && (E.Address == TouchSim::kApplicationAddress) &&
           (E.Data.size () == sizeof (HID_OBJECT_REQUEST)) && (E.Data[OFFSET_OF (HID_OBJECT_REQUEST, ReadCount)] == 0) &&
           (E.Data[OFFSET_OF (HID_OBJECT_REQUEST, WriteCount)] > HID_OBJECT_ADDRESS_BYTES);
    if (W.Is) {
      W.Address = E.Data[OFFSET_OF (HID_OBJECT_REQUEST, AddressLow)] | (E.Data[OFFSET_OF (HID_OBJECT_REQUEST, AddressHigh)] << 8);
      W.First   = E.Data[OFFSET_OF (HID_OBJECT_REQUEST, Data)];
    }

    return W;
  };

  // The closing command: the blob's command byte written with 3; the
  // closing frame's writes come right before it, back to the command before.
  const unsigned  Command = Blob->Start + Blob->Size - THQA_FRAME_COMMAND_FROM_END;
  for (std::size_t Index = 0; Index < Trace.size (); Index++) {
    const Write  W = WriteAt (Index);
    if (!W.Is || (W.Address != Command) || (W.First != THQA_COMMAND_CLOSE)) {
      continue;
    }

    for (std::size_t Back = Index + 1; Back-- > 0;) {
      const Write  B = WriteAt (Back);
      if (B.Is && (B.Address == Command) && (Back != Index)) {
        break;
      }

      if ((Back + 1 == Transfer) && B.Is && (B.Address >= Blob->Start) && (B.Address < Blob->Start + Blob->Size)) {
        return "the blob's closing frame or command changed on the way";
      }
    }

    // The flag's write follows the close: one byte at the type-43 object's start.
    for (std::size_t After = Index + 1; (Flags != nullptr) && (After < Trace.size ()); After++) {
      const Write  A = WriteAt (After);
      if (A.Is && (A.Address == Flags->Start) && ((A.First & THQA_FLAGS_DONE_BIT) != 0)) {
        return (After + 1 == Transfer) ? "the type-43 flag's write changed on the way so that bit 7 never reached the byte" : "";
      }
    }
  }

  return {};
}

std::string
FindingText (const FaultOutcome &O)
{
  std::string  What;
  if (O.Crashed) {
    What = O.CrashReason;
  } else {
    What = fmt::format ("faulty run {}, clean run after it {}{}{}{}{}{}", StatusName (O.FaultStatus),
                        StatusName (O.SecondStatus), O.FalseSuccess ? "; a false success" : "",
                        O.RecordLie ? "; the record lies" : "", O.NotRecovered ? "; not recovered" : "",
                        O.CorruptedStateKept ? "; corrupted state kept" : "",
                        O.ChangedOutside ? "; changed outside the package" : "");
    if (!O.Named.empty ()) {
      What += "; a named case: " + O.Named;
    }

    if (!O.Detail.empty ()) {
      What += " (" + O.Detail + ")";
    }
  }

  return fmt::format ("{} at transfer {}{}: {}", KindRow (O.Kind).Name, O.Transfer, FlipText (O.Flip), What);
}

bool
CampaignReport::Sound () const
{
  const auto  Clean = [](const CampaignRow &Row) {
    return (Row.Crashed == 0) && (Row.FalseSuccesses == 0) && (Row.RecordLies == 0) && (Row.NotRecovered == 0) &&
           (Row.CorruptedStateKept == 0);
  };

  return (CleanStatus == 0) && CleanHolds && std::all_of (Rows.begin (), Rows.end (), Clean);
}

FaultOutcome
JudgeFault (Simulation &Sim, FaultKind Kind, std::uint64_t Transfer, bool Cold, const std::optional<BitFlip> &Flip)
{
  FaultOutcome     Outcome { Kind, Transfer };
  const auto       StoredBefore = Sim.StoredMemory ();
  const RunResult  Faulty       = Sim.Run ({ Kind, Transfer, Flip });
  // Warm, the second run meets the controller as the fault left it: a
  // platform reset does not reach it. Cold, it loses its power first, as
  // when the machine is switched off and on (a power cut has taken it
  // through one such cycle already).
  if (Cold) {
    Sim.PowerCycle ();
  }

  const RunResult  Second = Sim.Run ();

  Outcome.FaultStatus  = Faulty.Status;
  Outcome.SecondStatus = Second.Status;
  Outcome.FaultHolds   = Faulty.Holds.All ();
  Outcome.FaultyRunWrong = (Faulty.Status == 0) && (!Faulty.Holds.All () || !Faulty.Strict.Holds);
  Outcome.SecondRunWrong = (Second.Status == 0) && (!Second.Holds.All () || !Second.Strict.Holds);
  Outcome.FalseSuccess = ((Faulty.Status == 0) && !Faulty.Holds.All ()) || ((Second.Status == 0) && !Second.Holds.All ());
  Outcome.RecordLie    = RecordLies (Faulty) || RecordLies (Second);
  Outcome.NotRecovered = !Reached (Second);
  Outcome.Flip         = Faulty.Corrupted;

  // A run that ends in success says the controller holds the package: what
  // it stores must then pass the strict check. A clean run that fails is
  // counted as not recovered, not here.
  if ((Faulty.Status == 0) && !Faulty.Strict.Holds) {
    Outcome.CorruptedStateKept = true;
    Outcome.Detail             = "after the faulty run: " + Faulty.Strict.Difference;
  } else if ((Second.Status == 0) && !Second.Strict.Holds) {
    Outcome.CorruptedStateKept = true;
    Outcome.Detail             = "after the clean run: " + Second.Strict.Difference;
  }

  if (const auto Changed = Sim.ChangedOutsidePackage (StoredBefore)) {
    Outcome.ChangedOutside = true;
    Outcome.Detail        += (Outcome.Detail.empty () ? "" : "; ") + *Changed;
  }

  return Outcome;
}

CampaignReport
RunCampaign (const TouchSim::DEVICE_FILE &Device, const std::string &Text, const CampaignOptions &Options)
{
  CampaignReport  Report;
  Report.Cold     = Options.Cold;
  Report.EveryBit = Options.EveryBit;
  Report.Kinds    = ChosenKinds (Options);

  const std::vector<TraceEntry>  CleanTrace = JudgeCleanRun (Device, Text, Report);
  const std::vector<Job>         Jobs       = FaultJobs (Options, Device.Config.Device, CleanTrace);
  Report.Outcomes = JudgingPool (Device, Text, Options, Jobs).Run ();

  const auto  Order = [](const FaultOutcome &O) {
    return std::tuple (O.Kind, O.Transfer, O.Flip ? O.Flip->Byte : 0, O.Flip ? O.Flip->Bit : 0);
  };
  std::sort (Report.Outcomes.begin (), Report.Outcomes.end (), [&](const FaultOutcome &A, const FaultOutcome &B) {
    return Order (A) < Order (B);
  });
  for (auto &O : Report.Outcomes) {
    NameCase (O, Device.Config.Device, CleanTrace);
    Tally (Report.Row (O.Kind), O);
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
  Out += fmt::format ("second run after each fault: {}\n",
                      Report.Cold ? "cold (the machine switched off and on)" : "warm (the controller keeps its power)");
  if (Report.EveryBit) {
    Out += "corrupted transfers: each once for every bit that can turn it into another request (a request's identifier, "
           "counts and address, a command's byte, a frame's length)\n";
  }

  const auto  Line = [&](auto Name, auto Injected, auto Crashed, auto False, auto Lies, auto NotRecovered, auto Kept,
                         auto Failing, auto Outside, auto Named) {
    Out += fmt::format ("{:<18} {:>8} {:>15} {:>15} {:>11} {:>13} {:>20} {:>19} {:>23} {:>11}\n", Name, Injected, Crashed, False,
                        Lies, NotRecovered, Kept, Failing, Outside, Named);
  };
  Line ("fault", "injected", "crashed or hung", "false successes", "record lies", "not recovered", "corrupted state kept",
        "faulty runs failing", "changed outside package", "named cases");
  for (const FaultKind Kind : KindsOf (Report)) {
    const auto  &R = Report.Row (Kind);
    Line (KindRow (Kind).Name, R.Faults, R.Crashed, R.FalseSuccesses, R.RecordLies, R.NotRecovered, R.CorruptedStateKept,
          R.FaultRunsFailed, R.ChangedOutside, R.Named);
  }

  // The first few findings of each fault kind, for whoever has to look into them.
  for (const auto &Kind : kFaultKinds) {
    std::size_t  Found = 0;
    for (const auto &O : Report.Outcomes) {
      if ((O.Kind != Kind.Kind) || !IsFinding (O)) {
        continue;
      }

      if (++Found > kShownFindings) {
        continue;
      }

      Out += "  " + FindingText (O) + "\n";
    }

    if (Found > kShownFindings) {
      Out += fmt::format ("  ... and {} more {} findings\n", Found - kShownFindings, Kind.Name);
    }
  }

  Out += Report.Sound () ? "sound: no crash, no false success, no record lie, no corrupted state kept, every fault recovered\n"
                         : "NOT sound: see the findings above\n";
  std::uint64_t  Outside = 0;
  for (const auto &R : Report.Rows) {
    Outside += R.ChangedOutside;
  }

  if (Outside > 0) {
    Out += fmt::format ("{} faults changed stored bytes outside what the package defines, which no update can read back: "
                        "see the findings above\n", Outside);
  }

  return Out;
}

nlohmann::ordered_json
CampaignJson (const CampaignReport &Report)
{
  const auto  Row = [](const CampaignRow &R) {
    return nlohmann::ordered_json { { "injected", R.Faults }, { "crashed", R.Crashed }, { "false_successes", R.FalseSuccesses },
                                    { "record_lies", R.RecordLies }, { "not_recovered", R.NotRecovered },
                                    { "corrupted_state_kept", R.CorruptedStateKept },
                                    { "faulty_runs_failing", R.FaultRunsFailed },
                                    { "changed_outside_package", R.ChangedOutside },
                                    { "named_cases", R.Named } };
  };

  nlohmann::ordered_json  Findings = nlohmann::ordered_json::array ();
  for (const auto &O : Report.Outcomes) {
    if (IsFinding (O)) {
      Findings.push_back ({ { "fault", KindRow (O.Kind).Key }, { "transfer", O.Transfer },
                            { "flip", O.Flip ? nlohmann::ordered_json { { "byte", O.Flip->Byte }, { "bit", O.Flip->Bit } }
                                             : nlohmann::ordered_json (nullptr) },
                            { "crashed", O.Crashed }, { "reason", O.CrashReason },
                            { "fault_status", O.FaultStatus }, { "second_status", O.SecondStatus },
                            { "false_success", O.FalseSuccess }, { "record_lie", O.RecordLie },
                            { "not_recovered", O.NotRecovered }, { "corrupted_state_kept", O.CorruptedStateKept },
                            { "changed_outside_package", O.ChangedOutside }, { "detail", O.Detail },
                            { "named", O.Named.empty () ? nlohmann::ordered_json (nullptr) : nlohmann::ordered_json (O.Named) } });
    }
  }

  nlohmann::ordered_json  Json = { { "clean", { { "status", Report.CleanStatus }, { "transfers", Report.CleanTransfers },
                                                 { "elapsed_us", Report.CleanElapsedUs }, { "holds", Report.CleanHolds } } },
                                    { "cold", Report.Cold }, { "every_bit", Report.EveryBit } };
  for (const FaultKind Kind : KindsOf (Report)) {
    Json[KindRow (Kind).Key] = Row (Report.Row (Kind));
  }

  Json["sound"]    = Report.Sound ();
  Json["findings"] = Findings;
  return Json;
}

}  // namespace touchfw

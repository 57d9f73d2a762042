// touchfw compare: a capture of a real bus (SCL and SDA, as sigrok's I2C
// decoder reads it) lined up with the transfers the model makes for a
// package and a controller, and the first place they part: the transfer, its
// virtual time, the updater's step, what the model expected and what the bus
// carried; then how much of the rest matched, and how the waits compare.

#include "BusWire.h"
#include "DeviceFile.h"
#include "Files.h"
#include "PackageFile.h"
#include "Registration.h"
#include "Simulation.h"
#include "TreePaths.h"

#include <fmt/core.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char  **environ;

namespace touchfw {
namespace {

const std::string  kReferencePackage = TreeFile ("packages/reference/reference.pkg");
const std::string  kReferenceDevice  = TreeFile ("packages/reference-controller.json");

// How far a capture's timing may stray from the model's and still agree.
// - A transfer's length is the bus clock's: a real host controller's SCL
//   seldom runs at its nominal rate (a "400 kHz" bus measures 330 to 400 kHz
//   with its configured low and high times and the rise time its pull-ups
//   give), and a device may stretch the clock for a bit or two. 25 % and two
//   bit times take that in, while a bus at another standard rate (100 kHz
//   for 400 kHz: four times as long) lies far outside.
// - The time from one transfer's start to the next (the waits, and the
//   bytes between them) adds, on a real board, what UEFI's Stall gives over
//   what was asked (it waits at least that long; the timer's tick decides by
//   how much), the code between two transfers, and the host controller's own
//   set-up: about a millisecond at most, besides the 25 % of the clock. A
//   controller that answers earlier or later than the model moves the
//   updater's polling by whole polls, which is a real difference to show.
constexpr double         kTolerance       = 0.25;
constexpr std::uint64_t  kWaitSlackUs     = 1000;
constexpr double         kLengthSlackBits = 2;
/// The time between two transfers counts as a wait in the summary from here.
constexpr std::uint64_t  kWaitUs = 1000;

// The fewest samples a bit sigrok's I2C decoder reads a bus from. The
// model's bit sets SDA a quarter bit before SCL rises: at 4 samples a bit
// the two fall in different samples, below that they can meet in one, and
// the decoder takes a data bit for a start or a stop; it merges transfers
// and misreads bytes (the reference update's first frames at 400 kHz decode
// as the model's at 1.67 MHz, not at 1.43 MHz). Such bytes would only
// mislead, so the capture is refused before it is decoded, naming the rate.
constexpr double  kMinSamplesPerBit = 4;
/// What the README asks for: edges kept well apart, a clock a little fast.
constexpr double  kGoodSamplesPerBit = 25;

struct CompareOptions {
  std::string                   Capture;
  std::string                   Package = kReferencePackage;
  std::string                   Device  = kReferenceDevice;
  std::string                   Scl = "scl", Sda = "sda", Change = "change";
  std::optional<std::uint64_t>  Bus;
  std::optional<double>         Samplerate;
  bool                          Annotations = false;
  bool                          Partial = false;
  std::string                   SigrokCli = "sigrok-cli";
};

/// An unusable capture: one line naming the file, exit 2.
CommandError
Unusable (const std::string &Path, const std::string &Why)
{
  return CommandError { kExitUsage, fmt::format ("{}: unusable capture: {}", Path, Why) };
}

bool
Terminal ()
{
  static const bool  Is = isatty (STDERR_FILENO) != 0;
  return Is;
}

/// A transfer as the capture carries it, from its start to its stop.
struct CapturedTransfer {
  std::uint64_t  StartSample = 0, EndSample = 0;
  WireTransfer   Wire;
};

/// Reads sigrok-cli's annotations of the I2C decoder's address and data row,
/// with sample numbers ("22-22 i2c-1: Start", "47-222 i2c-1: Address write:
/// 4A", "247-272 i2c-1: ACK"), a line at a time, into transfers.
class AnnotationReader {
public:
  void Line (std::string_view Text)
  {
    // "START-END DECODER: TEXT"
    const auto  Dash  = Text.find ('-');
    const auto  Space = Text.find (' ');
    const auto  Colon = Text.find (": ");
    if ((Dash == std::string_view::npos) || (Space == std::string_view::npos) || (Colon == std::string_view::npos) ||
        (Dash > Space) || (Colon < Space))
    {
      return;
    }

    std::uint64_t  Start = 0, End = 0;
    if (!Number (Text.substr (0, Dash), Start) || !Number (Text.substr (Dash + 1, Space - Dash - 1), End)) {
      return;
    }

    Annotations++;
    const std::string_view  What = Text.substr (Colon + 2);
    if (What == "Start") {
      Open          = true;
      Current       = {};
      Current.StartSample = Start;
      return;
    }

    if (!Open) {
      return;   // the capture began inside a transfer: its rest is not one
    }

    if (What == "Stop") {
      Current.EndSample = End;
      Transfers.push_back (std::move (Current));
      Current = {};
      Open    = false;
    } else if (What.starts_with ("Address write: ") || What.starts_with ("Address read: ")) {
      WireSegment  S;
      S.Read = What.starts_with ("Address read: ");
      unsigned  Value = 0;
      Hex (What.substr (What.find (": ") + 2), Value);
      S.Address = (std::uint8_t)Value;
      S.AddressAcked = false;
      Current.Wire.Segments.push_back (S);
      AwaitingAddressAck = true;
    } else if (What.starts_with ("Data write: ") || What.starts_with ("Data read: ")) {
      if (!Current.Wire.Segments.empty ()) {
        unsigned  Value = 0;
        Hex (What.substr (What.find (": ") + 2), Value);
        Current.Wire.Segments.back ().Bytes.push_back ((std::uint8_t)Value);
      }
    } else if ((What == "ACK") || (What == "NACK")) {
      if (Current.Wire.Segments.empty ()) {
        return;
      }

      auto  &S = Current.Wire.Segments.back ();
      if (AwaitingAddressAck) {
        S.AddressAcked     = What == "ACK";
        AwaitingAddressAck = false;
      } else if (S.Acks.size () < S.Bytes.size ()) {
        S.Acks.push_back (What == "ACK");
      }
    }
  }

  std::vector<CapturedTransfer>  Transfers;
  std::uint64_t                  Annotations = 0;

private:
  static bool Number (std::string_view Text, std::uint64_t &Value)
  {
    const auto  [End, Error] = std::from_chars (Text.data (), Text.data () + Text.size (), Value);
    return (Error == std::errc ()) && (End == Text.data () + Text.size ());
  }

  static void Hex (std::string_view Text, unsigned &Value)
  {
    std::from_chars (Text.data (), Text.data () + Text.size (), Value, 16);
  }

  CapturedTransfer  Current;
  bool              Open = false;
  bool              AwaitingAddressAck = false;
};

/// Runs a program (no shell: the arguments go as they are) and hands its
/// standard output to Sink a line at a time; its standard error is kept for
/// the message when it fails. Returns the exit status, -1 when it did not run.
int
RunProgram (const std::vector<std::string> &Arguments, const std::function<void (std::string_view)> &Sink, std::string &Errors)
{
  int  Out[2], Err[2];
  if ((pipe (Out) != 0) || (pipe (Err) != 0)) {
    Errors = std::strerror (errno);
    return -1;
  }

  posix_spawn_file_actions_t  Actions;
  posix_spawn_file_actions_init (&Actions);
  posix_spawn_file_actions_adddup2 (&Actions, Out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2 (&Actions, Err[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose (&Actions, Out[0]);
  posix_spawn_file_actions_addclose (&Actions, Err[0]);
  posix_spawn_file_actions_addopen (&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char *>  Argv;
  for (const auto &A : Arguments) {
    Argv.push_back (const_cast<char *>(A.c_str ()));
  }

  Argv.push_back (nullptr);
  pid_t      Pid    = 0;
  const int  Failed = posix_spawnp (&Pid, Argv[0], &Actions, nullptr, Argv.data (), environ);
  posix_spawn_file_actions_destroy (&Actions);
  close (Out[1]);
  close (Err[1]);
  if (Failed != 0) {
    close (Out[0]);
    close (Err[0]);
    Errors = fmt::format ("{}: {}", Arguments[0], std::strerror (Failed));
    return -1;
  }

  std::string  Pending;
  pollfd       Fds[2] = { { Out[0], POLLIN, 0 }, { Err[0], POLLIN, 0 } };
  int          Open   = 2;
  char         Buffer[65536];
  while (Open > 0) {
    if ((poll (Fds, 2, -1) < 0) && (errno != EINTR)) {
      break;
    }

    for (int Index = 0; Index < 2; Index++) {
      if ((Fds[Index].fd < 0) || (Fds[Index].revents == 0)) {
        continue;
      }

      const ssize_t  Got = read (Fds[Index].fd, Buffer, sizeof (Buffer));
      if (Got <= 0) {
        if ((Got < 0) && (errno == EINTR)) {
          continue;
        }

        close (Fds[Index].fd);
        Fds[Index].fd = -1;
        Open--;
        continue;
      }

      if (Index == 1) {
        Errors.append (Buffer, (std::size_t)Got);
        continue;
      }

      Pending.append (Buffer, (std::size_t)Got);
      std::size_t  From = 0;
      for (std::size_t End; (End = Pending.find ('\n', From)) != std::string::npos; From = End + 1) {
        Sink (std::string_view (Pending).substr (From, End - From));
      }

      Pending.erase (0, From);
    }
  }

  if (!Pending.empty ()) {
    Sink (Pending);
  }

  int  Status = 0;
  while ((waitpid (Pid, &Status, 0) < 0) && (errno == EINTR)) {
  }

  return WIFEXITED (Status) ? WEXITSTATUS (Status) : 128 + (WIFSIGNALED (Status) ? WTERMSIG (Status) : 0);
}

/// What a VCD's header says: its tick and its signals' names and codes.
struct VcdHeader {
  double                    TickSeconds = 0;
  std::vector<std::string>  Names;
  std::vector<std::string>  Codes;
};

VcdHeader
ReadVcdHeader (const std::string &Path)
{
  std::ifstream  In (Path, std::ios::binary);
  std::string    Head (1 << 20, '\0');
  In.read (Head.data (), (std::streamsize)Head.size ());
  Head.resize ((std::size_t)In.gcount ());
  const auto  End = Head.find ("$enddefinitions");
  if (End == std::string::npos) {
    throw Unusable (Path, "no VCD header ($enddefinitions) in its first megabyte");
  }

  Head.resize (End);
  VcdHeader    H;
  std::smatch  M;
  if (std::regex_search (Head, M, std::regex (R"(\$timescale\s+(1|10|100)\s*(s|ms|us|ns|ps|fs)\s+\$end)"))) {
    static const std::pair<const char *, double>  kUnits[] = { { "s", 1 }, { "ms", 1e-3 }, { "us", 1e-6 }, { "ns", 1e-9 }, { "ps", 1e-12 }, { "fs", 1e-15 } };
    for (const auto &[Unit, Scale] : kUnits) {
      if (M[2] == Unit) {
        H.TickSeconds = std::stod (M[1]) * Scale;
      }
    }
  } else {
    throw Unusable (Path, "its VCD header gives no timescale");
  }

  const std::regex  Var (R"(\$var\s+\S+\s+\d+\s+(\S+)\s+(\S+)(\s+\[[^\]]*\])?\s+\$end)");
  for (auto It = std::sregex_iterator (Head.begin (), Head.end (), Var); It != std::sregex_iterator (); ++It) {
    H.Codes.push_back ((*It)[1]);
    H.Names.push_back ((*It)[2]);
  }

  return H;
}

/// The capture's sample rate and channel names, as sigrok-cli reads the file.
struct CaptureInfo {
  double                    Samplerate = 0;   ///< 0: not known (annotations without --samplerate)
  std::vector<std::string>  Channels;
};

/// A one-bit signal of a VCD: its level from each sample on, the samples
/// counted as sigrok counts them (from the file's first timestamp).
struct SignalLevels {
  std::vector<std::pair<std::uint64_t, bool>>  Changes;

  std::optional<bool> At (std::uint64_t Sample) const
  {
    std::optional<bool>  Level;
    for (const auto &[From, High] : Changes) {
      if (From > Sample) {
        break;
      }

      Level = High;
    }

    return Level;
  }
};

/// The levels of the signal Code in a VCD file (scalar changes "0X", "1X").
SignalLevels
ReadVcdSignal (const std::string &Path, const std::string &Code)
{
  SignalLevels   Levels;
  std::ifstream  In (Path, std::ios::binary);
  std::string    Line;
  bool           Body = false;
  std::optional<std::uint64_t>  First;
  std::uint64_t  Now = 0;
  while (std::getline (In, Line)) {
    if (!Line.empty () && (Line.back () == '\r')) {
      Line.pop_back ();
    }

    if (!Body) {
      Body = Line.find ("$enddefinitions") != std::string::npos;
      continue;
    }

    if (!Line.empty () && (Line[0] == '#')) {
      std::uint64_t  Tick = 0;
      std::from_chars (Line.data () + 1, Line.data () + Line.size (), Tick);
      if (!First) {
        First = Tick;
      }

      Now = Tick - *First;
    } else if ((Line.size () == Code.size () + 1) && ((Line[0] == '0') || (Line[0] == '1')) && (Line.compare (1, Code.size (), Code) == 0)) {
      Levels.Changes.emplace_back (Now, Line[0] == '1');
    }
  }

  return Levels;
}

/// A decoder that did not run at all is the option's fault, not the
/// capture's: said so, naming the program (exit 2).
void
RefuseMissingDecoder (const CompareOptions &Options, int Code, const std::string &Errors)
{
  if (Code == -1) {
    throw CommandError { kExitUsage, fmt::format ("--sigrok-cli {}: the decoder did not run ({}); install sigrok-cli (make setup "
                                                  "does) or name it with --sigrok-cli", Options.SigrokCli,
                                                  Errors.substr (0, Errors.find ('\n'))) };
  }
}

CaptureInfo
ShowSession (const CompareOptions &Options)
{
  CaptureInfo  Info;
  std::string  Errors;
  const int    Code = RunProgram ({ Options.SigrokCli, "-i", Options.Capture, "--show" }, [&](std::string_view Line) {
    if (Line.starts_with ("Samplerate: ")) {
      Info.Samplerate = std::atof (std::string (Line.substr (12)).c_str ());
    } else if (Line.starts_with ("- ") && Line.ends_with (": logic")) {
      Info.Channels.emplace_back (Line.substr (2, Line.size () - 2 - 7));
    }
  }, Errors);
  RefuseMissingDecoder (Options, Code, Errors);
  if (Code != 0) {
    throw Unusable (Options.Capture, fmt::format ("sigrok-cli cannot read it ({})", Errors.empty () ? "exit " + std::to_string (Code) : Errors.substr (0, Errors.find ('\n'))));
  }

  return Info;
}

/// The capture's transfers, and the rate its sample numbers count at.
struct Capture {
  CaptureInfo                    Info;
  std::vector<CapturedTransfer>  Transfers;
  std::optional<SignalLevels>    ChangeLine;   ///< a VCD's change line, when it has one by that name
};

/// Refuses a capture sampled too slowly for the model's bus (BusRateHz):
/// fewer than kMinSamplesPerBit samples a bit. A rate not known passes.
void
RequireSampleRate (const std::string &Path, double Samplerate, std::uint32_t BusRateHz)
{
  const double  PerBit = Samplerate / BusRateHz;
  if ((Samplerate <= 0) || (PerBit >= kMinSamplesPerBit)) {
    return;
  }

  throw Unusable (Path, fmt::format ("sampled at {:.0f} Hz, {:.3g} samples a bit of the {} Hz bus the controller's description gives; "
                                     "sigrok's I2C decoder needs at least {:.0f} ({:.0f} Hz) to tell a bit from a start or a stop: "
                                     "capture it again at {:.0f} Hz or more", Samplerate, PerBit, BusRateHz, kMinSamplesPerBit,
                                     kMinSamplesPerBit * BusRateHz, kGoodSamplesPerBit * BusRateHz));
}

/// Reads the capture of a bus at BusRateHz: refused, before it is decoded,
/// when it is sampled too slowly for it.
Capture
ReadCapture (const CompareOptions &Options, std::uint32_t BusRateHz)
{
  RequireReadableFile (Options.Capture);
  Capture           C;
  AnnotationReader  Reader;
  const std::string Extension = std::filesystem::path (Options.Capture).extension ().string ();

  if (Options.Annotations) {
    const auto   Bytes = ReadFileBytes (Options.Capture);
    std::string_view  Text ((const char *)Bytes.data (), Bytes.size ());
    for (std::size_t From = 0; From < Text.size ();) {
      const auto  End = std::min (Text.find ('\n', From), Text.size ());
      Reader.Line (Text.substr (From, End - From));
      From = End + 1;
    }

    C.Info.Samplerate = Options.Samplerate.value_or (0);
    RequireSampleRate (Options.Capture, C.Info.Samplerate, BusRateHz);
  } else {
    if (Extension == ".vcd") {
      const VcdHeader  H = ReadVcdHeader (Options.Capture);
      C.Info.Samplerate  = 1 / H.TickSeconds;
      C.Info.Channels    = H.Names;
      for (std::size_t Index = 0; Index < H.Names.size (); Index++) {
        if (H.Names[Index] == Options.Change) {
          C.ChangeLine = ReadVcdSignal (Options.Capture, H.Codes[Index]);
        }
      }
    } else if (Extension == ".sr") {
      C.Info = ShowSession (Options);
    } else {
      throw Unusable (Options.Capture, "not a .vcd or .sr file (give --annotations for sigrok-cli's annotation output)");
    }

    if (Options.Samplerate) {
      C.Info.Samplerate = *Options.Samplerate;
    }

    for (const auto *Name : { &Options.Scl, &Options.Sda }) {
      if (std::find (C.Info.Channels.begin (), C.Info.Channels.end (), *Name) == C.Info.Channels.end ()) {
        std::string  Names;
        for (const auto &N : C.Info.Channels) {
          Names += (Names.empty () ? "" : ", ") + N;
        }

        throw Unusable (Options.Capture, fmt::format ("no channel named '{}' (it has {}; name them with --scl and --sda)", *Name,
                                                      Names.empty () ? "none" : Names));
      }
    }

    RequireSampleRate (Options.Capture, C.Info.Samplerate, BusRateHz);

    // sigrok-cli decodes; its I2C decoder's address and data row, with the
    // sample numbers each annotation spans.
    const std::vector<std::string>  Arguments = {
      Options.SigrokCli, "-i", Options.Capture, "-P", fmt::format ("i2c:scl={}:sda={}", Options.Scl, Options.Sda),
      "-A", "i2c=addr-data", "--protocol-decoder-samplenum",
    };
    std::string      Errors;
    timespec         Began {}, Last {};
    clock_gettime (CLOCK_MONOTONIC, &Began);
    Last = Began;
    const int        Code = RunProgram (Arguments, [&](std::string_view Line) {
      Reader.Line (Line);
      if (Terminal () && ((Reader.Annotations & 0xFFF) == 0)) {
        timespec  Now {};
        clock_gettime (CLOCK_MONOTONIC, &Now);
        if (Now.tv_sec != Last.tv_sec) {
          Last = Now;
          fmt::print (stderr, "\rtouchfw compare: sigrok-cli has decoded {} transfers ({} s)", Reader.Transfers.size (), Now.tv_sec - Began.tv_sec);
        }
      }
    }, Errors);
    if (Terminal () && (Last.tv_sec != Began.tv_sec)) {
      fmt::print (stderr, "\r\033[K");
    }

    RefuseMissingDecoder (Options, Code, Errors);
    if (Code != 0) {
      throw Unusable (Options.Capture, fmt::format ("sigrok-cli failed ({})", Errors.empty () ? "exit " + std::to_string (Code)
                                                                                               : Errors.substr (0, Errors.find ('\n'))));
    }
  }

  C.Transfers = std::move (Reader.Transfers);
  if (C.Transfers.empty ()) {
    throw Unusable (Options.Capture, "sigrok's I2C decoder finds no transfer in it (start to stop)");
  }

  return C;
}

/// A transfer the model makes on the bus, as the simulation ran it.
struct ModelTransfer {
  std::uint64_t  Number;    ///< in the run, counting every bus's
  std::uint64_t  TimeUs;    ///< the run's virtual time
  std::string    Step;
  WireTransfer   Wire;
};

struct Model {
  std::vector<ModelTransfer>  Transfers;
  std::uint64_t               Bus = 0;
  std::uint32_t               RateHz = 400000;
  std::uint32_t               Status = 0;
  std::vector<LineLevel>      ChangeLine;   ///< the run's virtual time
};

Model
RunModel (const CompareOptions &Options)
{
  const TouchSim::DEVICE_FILE  Device  = LoadDeviceDescription (Options.Device, kExitUsage);
  const LoadedPackage          Package = LoadPackage (Options.Package);
  Model                        M;
  const auto                   &P = Device.Config.Platform;
  M.Bus    = Options.Bus.value_or ((P.AnsweringHandle < P.SmbusHandles) ? P.AnsweringHandle : 0);
  M.RateHz = (P.BusRateHz != 0) ? P.BusRateHz : 400000;
  if (M.Bus >= P.SmbusHandles) {
    throw CommandError { kExitUsage, fmt::format ("--bus {}: the controller's platform has {} bus(es), numbered from 0", M.Bus, P.SmbusHandles) };
  }

  Simulation       Sim (Device, Package.Text);
  const RunResult  Run = Sim.Run ({}, true, true);
  M.Status = Run.Status;
  for (const auto &Level : Run.ChangeLine) {
    M.ChangeLine.push_back ({ Level.TimeUs - Run.StartUs, Level.High });
  }

  for (std::size_t Index = 0; Index < Run.Trace.size (); Index++) {
    const auto  &E = Run.Trace[Index];
    if (E.Bus != M.Bus) {
      continue;
    }

    if (auto Wire = OnWire (E)) {
      M.Transfers.push_back ({ Index + 1, E.TimeUs - Run.StartUs, E.Step, std::move (*Wire) });
    }
  }

  return M;
}

std::string
Seconds (double Us)
{
  return fmt::format ("{:.6f} s", Us / 1e6);
}

// Where the capture parts from the model on the bytes, it may be a transfer
// short or over and line up again after it: a transfer the analyser lost
// or split in two, one the board made again (a retry after a failed
// transfer), a poll more or fewer. The search takes shifts of up to
// kMaxShift transfers either way, and one only when the kConfirm transfers
// after it (or all up to an end) line up, and more of them in a row than
// in step. It is kept to a few on purpose: an update is full of alike
// transfers (status polls, reads of the same object), so a wide search
// finds some shift that lines up for a while by chance, and would turn a
// real difference, the updater on another path, into a made-up gap.
constexpr std::size_t  kMaxShift = 4;
constexpr std::size_t  kConfirm  = 4;

/// How the two line up after the transfer where they part.
struct Realignment {
  enum class Kind : std::uint8_t {
    Differs,   ///< in step: the transfer at the part carries other bytes
    Missing,   ///< Count of the model's transfers are not in the capture
    Extra,     ///< the capture carries Count transfers the model does not make
  };

  Kind         What  = Kind::Differs;
  std::size_t  Count = 0;
  std::size_t  ModelFrom = 0, CaptureFrom = 0;   ///< the first two transfers lined up after the part
};

/// How many transfers in a row carry the same bytes, from the model's
/// ModelFrom and the capture's CaptureFrom on.
std::size_t
LinedUp (const Model &M, const Capture &C, std::size_t ModelFrom, std::size_t CaptureFrom)
{
  std::size_t  Run = 0;
  while ((ModelFrom + Run < M.Transfers.size ()) && (CaptureFrom + Run < C.Transfers.size ()) &&
         (M.Transfers[ModelFrom + Run].Wire == C.Transfers[CaptureFrom + Run].Wire))
  {
    Run++;
  }

  return Run;
}

/// The alignment after the transfer At, where the bytes differ: in step, or
/// with a few of the model's transfers missing from the capture or a few
/// extra in it, whichever lines up the most transfers in a row after it (in
/// step first when as many do, then the smaller shift, then a missing one).
Realignment
Realign (const Model &M, const Capture &C, std::size_t At)
{
  Realignment  Best { Realignment::Kind::Differs, 0, At + 1, At + 1 };
  std::size_t  BestRun = LinedUp (M, C, At + 1, At + 1);
  for (std::size_t Shift = 1; Shift <= kMaxShift; Shift++) {
    for (const auto What : { Realignment::Kind::Missing, Realignment::Kind::Extra }) {
      const std::size_t  ModelFrom   = At + ((What == Realignment::Kind::Missing) ? Shift : 0);
      const std::size_t  CaptureFrom = At + ((What == Realignment::Kind::Extra) ? Shift : 0);
      if ((ModelFrom >= M.Transfers.size ()) || (CaptureFrom >= C.Transfers.size ())) {
        continue;
      }

      const std::size_t  Left = std::min (M.Transfers.size () - ModelFrom, C.Transfers.size () - CaptureFrom);
      const std::size_t  Run  = LinedUp (M, C, ModelFrom, CaptureFrom);
      if ((Run >= std::min (kConfirm, Left)) && (Run > BestRun)) {
        Best    = { What, Shift, ModelFrom, CaptureFrom };
        BestRun = Run;
      }
    }
  }

  return Best;
}

/// "transfer 50", "transfers 50 to 52": Count of them from the 1-based First.
std::string
TransfersText (std::size_t First, std::size_t Count)
{
  return (Count == 1) ? fmt::format ("transfer {}", First) : fmt::format ("transfers {} to {}", First, First + Count - 1);
}

/// What the part is, once the alignment after it is known.
std::string
PartText (const Model &M, const Capture &C, std::size_t At, const Realignment &R)
{
  const auto  Texts = [](const auto &Transfers, std::size_t From, std::size_t Count) {
    std::string  Text;
    for (std::size_t Index = From; Index < From + Count; Index++) {
      Text += fmt::format ("{}{}", (Index == From) ? "" : "; ", WireText (Transfers[Index].Wire, 8));
    }

    return Text;
  };

  switch (R.What) {
    case Realignment::Kind::Missing:
      return fmt::format ("the model's {} ({}) {} missing from the capture", TransfersText (At + 1, R.Count),
                          Texts (M.Transfers, At, R.Count), (R.Count == 1) ? "is" : "are");
    case Realignment::Kind::Extra:
      return fmt::format ("the capture carries {} {} ({})",
                          (R.Count == 1) ? std::string ("an extra transfer") : fmt::format ("{} extra transfers", R.Count),
                          (At == 0) ? std::string ("before its first") : fmt::format ("after transfer {}", At), Texts (C.Transfers, At, R.Count));
    case Realignment::Kind::Differs:
      break;
  }

  return "the bytes differ";
}

int
RunCompare (const CompareOptions &Options)
{
  // The model first: a bad package or description is a usage error before
  // the capture's decode, which may take a while.
  const Model    M = RunModel (Options);
  const Capture  C = ReadCapture (Options, M.RateHz);
  const double   Rate = C.Info.Samplerate;
  const auto     CaptureUs = [&](std::uint64_t Sample) { return (double)Sample * 1e6 / Rate; };

  fmt::print ("capture {}: {} transfers{}\n", Options.Capture, C.Transfers.size (),
              (Rate > 0) ? fmt::format (", sampled at {} Hz", Rate) : std::string (", sample rate not known: timing not compared"));
  fmt::print ("model   {} on {}: {} transfers on bus {} at {} Hz (run ends {})\n",
              std::filesystem::path (Options.Package).filename ().string (), std::filesystem::path (Options.Device).filename ().string (),
              M.Transfers.size (), M.Bus, M.RateHz, StatusName (M.Status));

  // Walk both in step; the first transfer whose bytes, acknowledgements or
  // timing differ is where they part.
  const std::size_t    Common = std::min (C.Transfers.size (), M.Transfers.size ());
  std::optional<std::size_t>  Part;
  std::string          Why;
  bool                 BytesDiffer = false;
  std::vector<double>  WaitRatios;
  for (std::size_t Index = 0; Index < Common; Index++) {
    const auto  &Want = M.Transfers[Index];
    const auto  &Got  = C.Transfers[Index];
    if (Want.Wire != Got.Wire) {
      Part        = Index;
      BytesDiffer = true;
      break;
    }

    if (Rate <= 0) {
      continue;
    }

    const double  BitUs     = 1e6 / M.RateHz;
    const double  LengthUs  = (double)WireBits (Want.Wire) * BitUs;
    const double  GotLength = CaptureUs (Got.EndSample - Got.StartSample);
    // The decoder's start mark is half a bit into the start, its stop mark
    // half a bit into the stop: a bit less than the whole.
    const double  WantSpan  = LengthUs - BitUs;
    if (std::fabs (GotLength - WantSpan) > kTolerance * WantSpan + kLengthSlackBits * BitUs) {
      Part = Index;
      Why  = fmt::format ("the transfer takes {:.1f} us on the bus where the model's takes {:.1f} us (a bus rate near {:.0f} Hz, not {} Hz)",
                          GotLength, WantSpan, M.RateHz * WantSpan / GotLength, M.RateHz);
      break;
    }

    if (Index > 0) {
      const double  WantGap = (double)(Want.TimeUs - M.Transfers[Index - 1].TimeUs);
      const double  GotGap  = CaptureUs (Got.StartSample - C.Transfers[Index - 1].StartSample);
      if (std::fabs (GotGap - WantGap) > kTolerance * WantGap + kWaitSlackUs) {
        Part = Index;
        Why  = fmt::format ("it starts {} after the transfer before it, where the model's starts {} after", Seconds (GotGap), Seconds (WantGap));
        break;
      }

      if (WantGap >= kWaitUs) {
        WaitRatios.push_back (GotGap / WantGap);
      }
    }
  }

  // Where the bytes part: one transfer that differs, or a few missing from
  // the capture or extra in it, and the two lined up again after them.
  Realignment  Align;
  if (BytesDiffer) {
    Align = Realign (M, C, *Part);
    Why   = PartText (M, C, *Part, Align);
  }

  const auto  Ratios = [&] {
    if (WaitRatios.empty ()) {
      return std::string ("no wait of 1 ms or more to compare");
    }

    auto  Sorted = WaitRatios;
    std::sort (Sorted.begin (), Sorted.end ());
    return fmt::format ("{} waits of 1 ms or more, capture/model {:.4f} to {:.4f} (median {:.4f})", Sorted.size (), Sorted.front (),
                        Sorted.back (), Sorted[Sorted.size () / 2]);
  };

  // The change line, when the capture has it: at the first transfer both
  // see it released. A line that is low there (or high where the model's is
  // low) is wired or read the other way round.
  std::string  LineNote;
  if (C.ChangeLine && !M.Transfers.empty ()) {
    bool  ModelHigh = true;
    for (const auto &Level : M.ChangeLine) {
      if (Level.TimeUs <= M.Transfers.front ().TimeUs) {
        ModelHigh = Level.High;
      }
    }

    const auto  CaptureHigh = C.ChangeLine->At (C.Transfers.front ().StartSample);
    if (CaptureHigh && (*CaptureHigh != ModelHigh)) {
      LineNote = fmt::format ("the change line is {} at the first transfer, where the model's is {} (released): its polarity is the "
                              "other way round, or it is another pin", *CaptureHigh ? "high" : "low", ModelHigh ? "high" : "low");
    }
  }

  if (!LineNote.empty () && (!Part || (*Part > 0))) {
    fmt::print ("part before the first transfer: {}\n", LineNote);
    if (Part) {
      fmt::print ("  then they part at transfer {} of the capture (transfer {} of the run, {}): {}\n", *Part + 1,
                  M.Transfers[std::min (*Part, M.Transfers.size () - 1)].Number, M.Transfers[std::min (*Part, M.Transfers.size () - 1)].Step, Why);
    }

    return kExitFailure;
  }

  // A capture of the first seconds alone, asked for as such, agrees as far
  // as it goes.
  const bool  EndsEarly = !Part && (C.Transfers.size () < M.Transfers.size ());
  if (EndsEarly && Options.Partial && LineNote.empty ()) {
    fmt::print ("agree as far as the capture goes: its {} transfers are the model's first {}, bytes and acknowledgements{}; "
                "the model makes {} more\n", Common, Common, (Rate > 0) ? ", in time" : "", M.Transfers.size () - Common);
    if (Rate > 0) {
      fmt::print ("  timing: {}\n", Ratios ());
    }

    return kExitOk;
  }

  if (!Part && (C.Transfers.size () != M.Transfers.size ())) {
    Part = Common;
    Why  = (C.Transfers.size () < M.Transfers.size ()) ? "the capture ends before it" : "the model's run ends before it";
  }

  if (!Part) {
    fmt::print ("agree: all {} transfers carry the model's bytes and acknowledgements{}\n", Common,
                (Rate > 0) ? fmt::format (", in time (within {:.0f} % and {} us a wait)", kTolerance * 100, kWaitSlackUs) : std::string ());
    if (Rate > 0) {
      fmt::print ("  timing: {}\n", Ratios ());
    }

    return kExitOk;
  }

  const std::size_t  At = *Part;
  fmt::print ("part at transfer {} of the capture: {}\n", At + 1, Why);
  if (At < M.Transfers.size ()) {
    const auto  &Want = M.Transfers[At];
    fmt::print ("  model:    transfer {} of the run (bus {}), at {} of virtual time\n", Want.Number, M.Bus, Seconds ((double)Want.TimeUs));
    fmt::print ("  step:     {}\n", Want.Step);
    fmt::print ("  expected: {}{}\n", WireText (Want.Wire), (Align.What == Realignment::Kind::Extra)
                                                             ? fmt::format (", the capture's transfer {}", Align.CaptureFrom + 1) : std::string ());
  } else {
    fmt::print ("  expected: nothing more (the model's run made {} transfers on the bus)\n", M.Transfers.size ());
  }

  if (At < C.Transfers.size ()) {
    const auto  &Got = C.Transfers[At];
    fmt::print ("  carried:  {}{}\n", WireText (Got.Wire), (Align.What == Realignment::Kind::Missing)
                                                           ? fmt::format (", the model's transfer {}", Align.ModelFrom + 1) : std::string ());
    if (Rate > 0) {
      fmt::print ("  capture:  samples {} to {}, {} after its first transfer\n", Got.StartSample, Got.EndSample,
                  Seconds (CaptureUs (Got.StartSample - C.Transfers.front ().StartSample)));
    }
  } else {
    fmt::print ("  carried:  nothing more (the capture holds {} transfers)\n", C.Transfers.size ());
  }

  // The change line after the last transfer that matched: when the model's
  // falls (a message, a bootloader's status), and the capture's.
  if (C.ChangeLine && (At > 0) && (At <= M.Transfers.size ()) && (Rate > 0)) {
    const std::uint64_t  ModelFrom = M.Transfers[At - 1].TimeUs;
    const std::uint64_t  CaptureFrom = C.Transfers[At - 1].StartSample;
    std::optional<std::uint64_t>  ModelFalls, CaptureFalls;
    for (const auto &Level : M.ChangeLine) {
      if ((Level.TimeUs > ModelFrom) && !Level.High) {
        ModelFalls = Level.TimeUs - ModelFrom;
        break;
      }
    }

    for (const auto &[Sample, High] : C.ChangeLine->Changes) {
      if ((Sample > CaptureFrom) && !High) {
        CaptureFalls = (std::uint64_t)CaptureUs (Sample - CaptureFrom);
        break;
      }
    }

    const auto  Falls = [](const std::optional<std::uint64_t> &Us) {
      return Us ? fmt::format ("falls {} after the start of the transfer before it", Seconds ((double)*Us)) : std::string ("does not fall after the transfer before it");
    };
    fmt::print ("  change line: the model's {}; the capture's {}\n", Falls (ModelFalls), Falls (CaptureFalls));
  }

  // The rest, in short: how much matched before, and how much of what
  // follows still lines up transfer for transfer, in step or past the
  // transfers missing or extra.
  const bool         Shifted     = Align.What != Realignment::Kind::Differs;
  const std::size_t  ModelFrom   = Shifted ? Align.ModelFrom : At + 1;
  const std::size_t  CaptureFrom = Shifted ? Align.CaptureFrom : At + 1;
  const std::size_t  Next = ((ModelFrom < M.Transfers.size ()) && (CaptureFrom < C.Transfers.size ()))
                            ? std::min (M.Transfers.size () - ModelFrom, C.Transfers.size () - CaptureFrom) : 0;
  std::size_t        Later = 0;
  for (std::size_t Index = 0; Index < Next; Index++) {
    Later += (M.Transfers[ModelFrom + Index].Wire == C.Transfers[CaptureFrom + Index].Wire) ? 1 : 0;
  }

  fmt::print ("  before it: {} transfers matched", At);
  if (Rate > 0) {
    fmt::print ("; {}", Ratios ());
  }

  const std::string  Sizes = fmt::format ("the capture has {} transfers, the model {}", C.Transfers.size (), M.Transfers.size ());
  if (!Shifted) {
    fmt::print ("\n  after it:  {} of the next {} transfers carry the model's bytes at the same place; {}\n", Later, Next, Sizes);
  } else {
    const std::string  Past = fmt::format ("{} {}", (Align.What == Realignment::Kind::Missing) ? "past the missing" : "past the extra",
                                           (Align.Count == 1) ? "transfer" : "transfers");
    if (Later == Next) {
      fmt::print ("\n  after it:  {}, the rest line up: the capture's transfers {} to {} are the model's {} to {}; {}\n", Past,
                  CaptureFrom + 1, CaptureFrom + Next, ModelFrom + 1, ModelFrom + Next, Sizes);
    } else {
      fmt::print ("\n  after it:  {}, {} of the next {} transfers carry the model's bytes; {}\n", Past, Later, Next, Sizes);
    }
  }

  return kExitFailure;
}

void
RegisterCompare (CLI::App &App)
{
  auto  Options  = std::make_shared<CompareOptions>();
  auto  *Command = App.add_subcommand ("compare", "Line a capture of the bus up with the transfers the model makes, and say where they part");

  Command->description (
    "Read a capture of the controller's bus (SCL and SDA; a .vcd or sigrok's .sr, decoded by running sigrok-cli with\n"
    "its I2C decoder, or sigrok-cli's annotation output with --annotations), run the update of PACKAGE against the\n"
    "controller DEVICE.json on the host, and line the two up transfer by transfer: the first transfer whose address,\n"
    "direction, bytes or acknowledgements differ, or whose timing lies outside the tolerance (a transfer's length\n"
    "within 25 % and two bit times; the time from one transfer to the next within 25 % and 1 ms), is reported with its\n"
    "virtual time, the updater's step, what the model expected and what the bus carried; then how much matched.\n"
    "A few transfers missing from the capture or extra in it are named as such, and the rest lined up past them.\n"
    "A capture sampled at fewer than 4 samples a bit of the description's bus rate is refused before it is decoded.\n"
    "Default: the reference package and controller. Exit code 0 when they agree, 1 when they part, 2 for an unusable\n"
    "capture or bad arguments.");
  Command->add_option ("CAPTURE", Options->Capture, "The capture: FILE.vcd or FILE.sr (or annotations, with --annotations)")->required ();
  Command->add_option ("PACKAGE", Options->Package, "The package the board ran; default: the reference package");
  Command->add_option ("--device", Options->Device, "Controller description (JSON); default: the reference controller");
  Command->add_option ("--scl", Options->Scl, "The capture's SCL channel (default: scl)");
  Command->add_option ("--sda", Options->Sda, "The capture's SDA channel (default: sda)");
  Command->add_option ("--change", Options->Change, "A VCD capture's change line channel, if it has one (default: change)");
  Command->add_option ("--bus", Options->Bus, "The model's bus the capture is of (SMBus handle order, from 0); default: the controller's");
  Command->add_option ("--samplerate", Options->Samplerate, "The capture's sample rate in Hz (needed with --annotations for timing)")
    ->check ([] (const std::string &Text) -> std::string {
      // A rate in Hz above 0, said as such (CLI11's own check quotes the
      // whole range of a double).
      double      Rate = 0;
      const auto  Parsed = std::from_chars (Text.data (), Text.data () + Text.size (), Rate);
      const bool  Taken  = (Parsed.ec == std::errc ()) && (Parsed.ptr == Text.data () + Text.size ()) && std::isfinite (Rate) && (Rate > 0);
      return Taken ? std::string () : fmt::format ("'{}' is not a sample rate in Hz (a number above 0, such as 24000000)", Text);
    });
  Command->add_flag ("--annotations", Options->Annotations,
                     "CAPTURE is sigrok-cli's output of -P i2c -A i2c=addr-data --protocol-decoder-samplenum");
  Command->add_flag ("--partial", Options->Partial,
                     "The capture holds the update's first part only: one that ends early agrees as far as it goes");
  Command->add_option ("--sigrok-cli", Options->SigrokCli, "The sigrok-cli program to decode with (default: sigrok-cli on the PATH)");
  Command->callback ([Options] {
    const int  Code = RunCompare (*Options);
    if (Code != kExitOk) {
      throw CommandError { Code, "" };
    }
  });
}

}  // namespace

TOUCHFW_COMMAND (RegisterCompare);

}  // namespace touchfw

// The matrix: variants of a controller description, one behaviour the
// contract leaves open changed at a time (and a few pairs), each run through
// the clean update and the fault campaign.

#include "Matrix.h"

#include "Commands.h"
#include "Files.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

namespace touchfw {
namespace {

using Json = nlohmann::ordered_json;

// Objects with a part of their own in the update: the message and command
// objects, the configuration's version (38), the blob's flag (43) and the
// blob receiver (68). The changing object is never one of them.
constexpr unsigned  kOwnRoleTypes[] = { 5, 6, 38, 43, 68 };

/// The object the matrix adds when the package fills every object the
/// description has: the first free type from here on, 8 bytes, one instance.
constexpr unsigned  kAddedObjectType = 37;
constexpr unsigned  kAddedObjectSize = 8;
constexpr unsigned  kObjectTableAddress = 7;
constexpr unsigned  kMaxObjectsInTable  = 255;
constexpr unsigned  kMemorySize         = 0x10000;
constexpr unsigned  kMaxSmbusHandles    = 8;

/// Devices behind another SMBus handle than the controller's: two that look
/// like a bootloader at its address (one ready for a frame, one waiting for
/// its unlock command), and two at the application's address that answer
/// with another device's HID descriptor, over I2C reads only or over the
/// SMBus descriptor read as well.
constexpr const char  *kOtherHidDescriptor = "1e 00 00 01 3c 00 02 00 03 00 20 00 05 00 06 00";
struct OtherDevice {
  const char  *Label;
  unsigned    Address;
  const char  *Reply;
  bool        Smbus;
};
constexpr OtherDevice  kOtherDevices[] = {
  { "0x26-ready",  0x26, "80 00 00",          false },
  { "0x26-locked", 0x26, "c0 25 00",          false },
  { "0x4A-i2c",    0x4A, kOtherHidDescriptor, false },
  { "0x4A-smbus",  0x4A, kOtherHidDescriptor, true  },
};

/// Faults listed under a variant that fails, and unrecovered ones under one
/// with no reason on file.
constexpr std::size_t  kShownFindings = 5;

bool
IsIntegerKey (const std::string &Key)
{
  return (Key == "restart_ms") || (Key == "warm_reboot_ms") || (Key == "frame_check_ms") || (Key == "partial_frame_timeout_ms");
}

bool
IsListKey (const std::string &Key)
{
  return (Key == "changing_objects") || (Key == "other_devices");
}

const MatrixKey &
KeyOf (const std::string &Key)
{
  for (const auto &K : MatrixKeys ()) {
    if (Key == K.Key) {
      return K;
    }
  }

  throw CommandError { kExitUsage, fmt::format ("the matrix has no key {}", Key) };
}

/// The label of the value the description gives Key (the default when it
/// gives none).
std::string
BaseLabel (const Json &Base, const MatrixKey &Key)
{
  if (!Base.contains (Key.Key)) {
    return Key.Labels.front ();
  }

  const Json  &Value = Base.at (Key.Key);
  if (std::string (Key.Key) == "unlock_command") {
    unsigned long  Number = 0;
    if (Value.is_number_integer ()) {
      Number = Value.get<unsigned long>();
    } else if (Value.is_string ()) {
      Number = std::stoul (Value.get<std::string>().substr (2), nullptr, 16);
    }

    return fmt::format ("0x{:04X}", Number);
  }

  if (IsListKey (Key.Key)) {
    return Value.empty () ? "none" : "as described";
  }

  return Value.is_string () ? Value.get<std::string>() : Value.dump ();
}

long long
Field (const Json &Object, const char *Name)
{
  return Object.at (Name).get<long long>();
}

/// The changing object: one the description has that no line of the package
/// fills and that has no part of its own in the update; else one added after
/// the last object. Returns its type; Notes says which.
unsigned
ChangingObjectType (Json &Description, const PackageTarget &Target, std::vector<std::string> *Notes)
{
  std::set<unsigned>  Filled;
  if (Target.Cfg) {
    for (const auto &Line : Target.Config) {
      Filled.insert (Line.Type);
    }
  }

  Json  &Objects = Description.at ("objects");
  for (const auto &Object : Objects) {
    const auto  Type = (unsigned)Field (Object, "type");
    if ((Filled.count (Type) == 0) && (std::find (std::begin (kOwnRoleTypes), std::end (kOwnRoleTypes), Type) == std::end (kOwnRoleTypes))) {
      if (Notes != nullptr) {
        Notes->push_back (fmt::format ("changing_objects: type {}, an object of the description no configuration line fills", Type));
      }

      return Type;
    }
  }

  std::set<unsigned>  Types;
  long long           End = 0;
  for (const auto &Object : Objects) {
    Types.insert ((unsigned)Field (Object, "type"));
    End = std::max (End, Field (Object, "start") + Field (Object, "size") * Field (Object, "instances"));
  }

  unsigned  Type = kAddedObjectType;
  while (Types.count (Type) != 0) {
    Type = (Type + 1) % 256;
  }

  End = std::max<long long> (End, kObjectTableAddress + 6 * (long long)(Objects.size () + 1));
  if ((Objects.size () >= kMaxObjectsInTable) || (End + kAddedObjectSize > kMemorySize)) {
    throw CommandError { kExitUsage, "changing_objects: the package fills every object of the description, and no object fits "
                                     "beside them to change on its own" };
  }

  Objects.push_back (Json { { "type", Type }, { "start", End }, { "size", kAddedObjectSize }, { "instances", 1 }, { "report_ids", 0 } });
  if (Notes != nullptr) {
    Notes->push_back (fmt::format ("changing_objects: type {}, an object added to the description at bytes {} to {} ({} bytes, one "
                                   "instance): the package's configuration fills every object it has",
                                   Type, End, End + kAddedObjectSize - 1, kAddedObjectSize));
  }

  return Type;
}

bool
HasType (const Json &Description, unsigned Type)
{
  const Json  &Objects = Description.at ("objects");
  return std::any_of (Objects.begin (), Objects.end (), [&](const Json &Object) { return (unsigned)Field (Object, "type") == Type; });
}

/// An object a line of the package fills, with no part of its own in the
/// update: the first in the description. Without a configuration, or with
/// none such, the changing object's own choice.
unsigned
FilledObjectType (Json &Description, const PackageTarget &Target, std::vector<std::string> *Notes)
{
  if (Target.Cfg) {
    for (const auto &Object : Description.at ("objects")) {
      const auto  Type = (unsigned)Field (Object, "type");
      const bool  Filled = std::any_of (Target.Config.begin (), Target.Config.end (), [&](const auto &Line) { return Line.Type == Type; });
      if (Filled && (std::find (std::begin (kOwnRoleTypes), std::end (kOwnRoleTypes), Type) == std::end (kOwnRoleTypes))) {
        if (Notes != nullptr) {
          Notes->push_back (fmt::format ("changing_objects=filled-*: type {}, an object a configuration line fills", Type));
        }

        return Type;
      }
    }
  }

  return ChangingObjectType (Description, Target, Notes);
}

/// Which of several command objects a controller obeys means something only
/// with two: a description with one gets a second after its last object.
void
SecondCommandObject (Json &Description, std::vector<std::string> *Notes)
{
  Json       &Objects = Description.at ("objects");
  long long  End      = kObjectTableAddress + 6 * (long long)(Objects.size () + 1);
  const Json *Command = nullptr;
  unsigned   Count    = 0;
  for (const auto &Object : Objects) {
    End = std::max (End, Field (Object, "start") + Field (Object, "size") * Field (Object, "instances"));
    if (Field (Object, "type") == 6) {
      Command = &Object;
      Count++;
    }
  }

  if ((Count != 1) || (Objects.size () >= kMaxObjectsInTable)) {
    return;
  }

  const long long  Size = Field (*Command, "size");
  if (End + Size > kMemorySize) {
    throw CommandError { kExitUsage, "command_object: no room for a second command object" };
  }

  Objects.push_back (Json { { "type", 6 }, { "start", End }, { "size", Size }, { "instances", 1 }, { "report_ids", 1 } });
  if (Notes != nullptr) {
    Notes->push_back (fmt::format ("command_object: a second type-6 object added to the description at bytes {} to {}", End,
                                   End + Size - 1));
  }
}

/// The SMBus handle the other device goes behind: the first the controller
/// does not answer at, else one more handle.
unsigned
FreeHandle (Json &Description, std::vector<std::string> *Notes)
{
  const long long  Handles   = Description.contains ("smbus_handles") ? Field (Description, "smbus_handles") : 1;
  const Json       Answering = Description.contains ("answering_handle") ? Description.at ("answering_handle") : Json (0);
  for (long long Handle = 0; Handle < Handles; Handle++) {
    if (Answering.is_null () || (Answering.get<long long>() != Handle)) {
      if (Notes != nullptr) {
        Notes->push_back (fmt::format ("other_devices: behind SMBus handle {}, which the controller does not answer at", Handle));
      }

      return (unsigned)Handle;
    }
  }

  if (Handles >= kMaxSmbusHandles) {
    throw CommandError { kExitUsage, "other_devices: no SMBus handle is free for another device" };
  }

  Description["smbus_handles"] = Handles + 1;
  if (Notes != nullptr) {
    Notes->push_back (fmt::format ("other_devices: behind SMBus handle {}, added after the controller's", Handles));
  }

  return (unsigned)Handles;
}

/// Sets Key to the value Label names in Description.
void
FitSetting (Json &Description, const MatrixSetting &Setting, const PackageTarget &Target, std::vector<std::string> *Notes)
{
  const MatrixKey  &Key = KeyOf (Setting.Key);
  if (std::find (Key.Labels.begin (), Key.Labels.end (), Setting.Label) == Key.Labels.end ()) {
    throw CommandError { kExitUsage, fmt::format ("the matrix has no value {} for {}", Setting.Label, Setting.Key) };
  }

  if (Setting.Key == "changing_objects") {
    if (Setting.Label == "none") {
      Description.erase ("changing_objects");
      return;
    }

    // "BEHAVIOUR" in an object no line fills, "filled-BEHAVIOUR" in one a
    // line fills, "typeT-BEHAVIOUR" in the type-38 or type-43 object.
    const auto         Dash      = Setting.Label.find ('-');
    const std::string  Place     = (Dash == std::string::npos) ? "" : Setting.Label.substr (0, Dash);
    const std::string  Behaviour = (Dash == std::string::npos) ? Setting.Label : Setting.Label.substr (Dash + 1);
    unsigned           Type      = 0;
    if (Place.empty ()) {
      Type = ChangingObjectType (Description, Target, Notes);
    } else if (Place == "filled") {
      Type = FilledObjectType (Description, Target, Notes);
    } else {
      Type = (unsigned)std::stoul (Place.substr (4));
      if (!HasType (Description, Type)) {
        throw CommandError { kExitUsage, fmt::format ("changing_objects: the description has no type-{} object", Type) };
      }
    }

    Description["changing_objects"] = Json::array ({ Json { { "type", Type }, { "behaviour", Behaviour } } });
    return;
  }

  if (Setting.Key == "other_devices") {
    if (Setting.Label == "none") {
      Description.erase ("other_devices");
      return;
    }

    const auto  Found = std::find_if (std::begin (kOtherDevices), std::end (kOtherDevices),
                                      [&](const OtherDevice &D) { return Setting.Label == D.Label; });
    const unsigned  Handle = FreeHandle (Description, Notes);
    Description["other_devices"] = Json::array ({ Json { { "handle", Handle }, { "address", Found->Address },
                                                         { "reply", Found->Reply }, { "smbus", Found->Smbus } } });
    return;
  }

  if (IsIntegerKey (Setting.Key)) {
    Description[Setting.Key] = std::stoll (Setting.Label);
  } else {
    Description[Setting.Key] = Setting.Label;
  }

  if (Setting.Key == "command_object") {
    SecondCommandObject (Description, Notes);
  }
}

std::string
SettingName (const MatrixSetting &Setting)
{
  return Setting.Key + "=" + Setting.Label;
}

/// The reasons a table (gaps, or faults known not to recover) gives the
/// variant's values, each once, in key order: a row is a key and a value by
/// label, "*" for any but the default.
template <typename ROW>
std::string
ReasonsOf (const Json &Base, const std::vector<MatrixSetting> &Settings, const std::vector<ROW> &Table)
{
  std::vector<std::string>  Reasons;
  for (const auto &Key : MatrixKeys ()) {
    std::string  Label = BaseLabel (Base, Key);
    for (const auto &S : Settings) {
      if (S.Key == Key.Key) {
        Label = S.Label;
      }
    }

    for (const auto &Row : Table) {
      const bool  Matches = (Key.Key == std::string (Row.Key)) &&
                            ((Label == Row.Label) || ((std::string (Row.Label) == "*") && (Label != Key.Labels.front ())));
      if (Matches && (std::find (Reasons.begin (), Reasons.end (), Row.Reason) == Reasons.end ())) {
        Reasons.push_back (Row.Reason);
      }
    }
  }

  std::string  Out;
  for (const auto &R : Reasons) {
    Out += (Out.empty () ? "" : "; ") + R;
  }

  return Out;
}

/// What a clean run's child sends back.
struct WireClean {
  std::uint32_t  Status;
  std::uint8_t   Holds;
  std::uint64_t  Transfers;
  char           Difference[240];
};

constexpr int  kRunawayExit = 3;

[[noreturn]] void
CleanRunaway (const char *)
{
  _exit (kRunawayExit);
}

/// The clean update in a process of its own, so that a controller that makes
/// it crash or hang is counted rather than ending the matrix.
CleanOutcome
JudgeCleanApart (const TouchSim::DEVICE_FILE &Device, const std::string &Text, const CampaignOptions &Options)
{
  CleanOutcome  Outcome;
  int           Fds[2];
  if (pipe (Fds) != 0) {
    throw std::runtime_error (fmt::format ("pipe: {}", std::strerror (errno)));
  }

  std::fflush (stdout);
  std::fflush (stderr);
  const pid_t  Pid = fork ();
  if (Pid < 0) {
    throw std::runtime_error (fmt::format ("fork: {}", std::strerror (errno)));
  }

  if (Pid == 0) {
    close (Fds[0]);
    alarm (Options.WallSeconds);
    WireClean  W {};
    {
      Simulation  Sim (Device, Text);
      Sim.Limit (Options.Limits, CleanRunaway);
      const RunResult  Run = Sim.Run ();
      W.Status    = Run.Status;
      W.Holds     = Run.Holds.All () ? 1 : 0;
      W.Transfers = Run.Transfers;
      std::string  Difference;
      if (!Run.Holds.Firmware) {
        Difference = "the package's firmware does not run";
      } else if (!Run.Holds.Config) {
        Difference = Run.Holds.ConfigDifference;
      } else if (!Run.Holds.Blob) {
        Difference = "the package's blob is not stored and turned on";
      }

      std::strncpy (W.Difference, Difference.c_str (), sizeof (W.Difference) - 1);
    }

    _exit ((write (Fds[1], &W, sizeof (W)) == (ssize_t)sizeof (W)) ? 0 : 1);
  }

  close (Fds[1]);
  WireClean    W {};
  std::size_t  Got = 0;
  while (Got < sizeof (W)) {
    const ssize_t  N = read (Fds[0], (char *)&W + Got, sizeof (W) - Got);
    if ((N < 0) && (errno == EINTR)) {
      continue;
    }

    if (N <= 0) {
      break;
    }

    Got += (std::size_t)N;
  }

  close (Fds[0]);
  int  WaitStatus = 0;
  while ((waitpid (Pid, &WaitStatus, 0) < 0) && (errno == EINTR)) {
  }

  if (Got == sizeof (W)) {
    Outcome.Status     = W.Status;
    Outcome.Holds      = W.Holds != 0;
    Outcome.Transfers  = W.Transfers;
    Outcome.Difference = std::string (W.Difference, strnlen (W.Difference, sizeof (W.Difference)));
    return Outcome;
  }

  Outcome.Crashed = true;
  if (WIFSIGNALED (WaitStatus) && (WTERMSIG (WaitStatus) == SIGALRM)) {
    Outcome.CrashReason = fmt::format ("hung: no end within {} s of real time", Options.WallSeconds);
  } else if (WIFSIGNALED (WaitStatus)) {
    Outcome.CrashReason = fmt::format ("killed by signal {} ({})", WTERMSIG (WaitStatus), strsignal (WTERMSIG (WaitStatus)));
  } else if (WIFEXITED (WaitStatus) && (WEXITSTATUS (WaitStatus) == kRunawayExit)) {
    Outcome.CrashReason = "ran past its bound of virtual time or transfers";
  } else {
    Outcome.CrashReason = fmt::format ("exited with code {} before it reported", WIFEXITED (WaitStatus) ? WEXITSTATUS (WaitStatus) : -1);
  }

  return Outcome;
}

Json
ReadDescription (const std::string &Path)
{
  const std::vector<std::uint8_t>  Bytes = ReadFileBytes (Path);
  const std::string_view           Text ((const char *)Bytes.data (), Bytes.size ());
  RequireJson (Path, Text);
  const Json  Parsed = Json::parse (Text.begin (), Text.end ());
  if (!Parsed.is_object () || !Parsed.contains ("objects") || !Parsed.at ("objects").is_array ()) {
    throw CommandError { kExitUsage, fmt::format ("{}: not a controller description (no list of objects)", Path) };
  }

  return Parsed;
}

bool
ShowsProgress ()
{
  return isatty (STDERR_FILENO) != 0;
}

std::string
CleanCell (const CleanOutcome &Clean)
{
  if (Clean.Crashed) {
    return "crashed";
  }

  return fmt::format ("{}, {}", Clean.Holds ? "holds" : "fails", StatusName (Clean.Status));
}

std::string
VerdictText (const MatrixRow &Row)
{
  if (Row.IsGap ()) {
    if (!Row.Passes ()) {
      return "contract gap, CRASHES";
    }

    return (!Row.Clean.Crashed && (Row.Clean.Status == 0) && Row.Clean.Holds) ? "contract gap (holds now)" : "contract gap";
  }

  return Row.Passes () ? "passes" : "FAILS";
}

bool
MakesRowVerdict (const MatrixRow &Row, const FaultOutcome &O)
{
  return O.Crashed || (!Row.IsGap () && (O.FalseSuccess || O.RecordLie));
}

}  // namespace

std::string
ContractGapReasons (const nlohmann::ordered_json &Base, const std::vector<MatrixSetting> &Settings)
{
  return ReasonsOf (Base, Settings, ContractGaps ());
}

std::string
ExplainedReasons (const nlohmann::ordered_json &Base, const std::vector<MatrixSetting> &Settings)
{
  return ReasonsOf (Base, Settings, ExplainedOutcomes ());
}

bool
HasOwnRole (unsigned Type)
{
  return std::find (std::begin (kOwnRoleTypes), std::end (kOwnRoleTypes), Type) != std::end (kOwnRoleTypes);
}

void
ApplyMatrixSetting (nlohmann::ordered_json &Description, const MatrixSetting &Setting, const PackageTarget &Target,
                    std::vector<std::string> *Notes)
{
  FitSetting (Description, Setting, Target, Notes);
}

nlohmann::ordered_json
ReadDescriptionJson (const std::string &Path)
{
  return ReadDescription (Path);
}

CleanOutcome
JudgeClean (const TouchSim::DEVICE_FILE &Device, const std::string &Text, const CampaignOptions &Options)
{
  return JudgeCleanApart (Device, Text, Options);
}

bool
MakesVerdict (const MatrixRow &Row, const FaultOutcome &Outcome)
{
  return MakesRowVerdict (Row, Outcome);
}

std::string
RuleBrokenText (const MatrixRow &Row, const std::string &Indent)
{
  std::string  Out = fmt::format ("clean update {}",
                                  Row.Clean.Crashed ? Row.Clean.CrashReason
                                                    : fmt::format ("{} (0x{:08X}), {}", StatusName (Row.Clean.Status), Row.Clean.Status,
                                                                   Row.Clean.Holds ? "the controller holds the package"
                                                                                   : "the controller does not hold the package"));
  if (!Row.Clean.Crashed && !Row.Clean.Holds && !Row.Clean.Difference.empty ()) {
    Out += " (" + Row.Clean.Difference + ")";
  }

  Out += "\n";
  if (Row.Campaign) {
    std::size_t  Shown = 0, Found = 0;
    for (const auto &O : Row.Campaign->Outcomes) {
      if (MakesRowVerdict (Row, O) && (Found++ < kShownFindings)) {
        Out += Indent + FindingText (O) + "\n";
        Shown++;
      }
    }

    if (Found > Shown) {
      Out += fmt::format ("{}... and {} more\n", Indent, Found - Shown);
    }
  }

  return Out;
}

std::string
UnexplainedText (const MatrixRow &Row, const std::string &Indent)
{
  std::string  Out;
  if (!Row.Campaign) {
    return Out;
  }

  for (const auto &Kind : kFaultKinds) {
    const auto  &R = Row.Campaign->Row (Kind.Kind);
    if ((R.NotRecovered != 0) || (R.CorruptedStateKept != 0)) {
      Out += fmt::format (" {} {} not recovered, {} corrupted state kept;", Kind.Name, R.NotRecovered, R.CorruptedStateKept);
    }
  }

  if (!Out.empty ()) {
    Out.back () = '\n';
  } else {
    Out = "\n";
  }

  std::size_t  Found = 0;
  for (const auto &O : Row.Campaign->Outcomes) {
    if ((O.NotRecovered || O.CorruptedStateKept) && !O.Crashed && (Found++ < kShownFindings)) {
      Out += Indent + FindingText (O) + "\n";
    }
  }

  return Out;
}

const std::vector<MatrixKey> &
MatrixKeys ()
{
  // The first label of each is the controller contract's reference choice,
  // the one the description's parser takes when the key is absent.
  static const std::vector<MatrixKey>  Keys = {
    { "unlock_command",       { "0xDCAA", "0x1234" } },
    { "blob_close_ack",       { "checksum", "other", "none" } },
    { "type43_flag",          { "kept", "cleared", "on_store" } },
    { "changing_objects",     { "none", "counter", "status", "read_only", "filled-counter", "filled-status", "filled-read_only",
                                "type38-counter", "type38-status", "type43-counter", "type43-status" } },
    { "frame_check_ms",       { "0", "12", "1500" } },
    { "line_while_checking",  { "released", "asserted" } },
    { "write_answer",         { "empty", "counts_bytes" } },
    { "command_object",       { "last", "first" } },
    { "oversize_frame",       { "refuse", "take" } },
    { "partial_frame_timeout_ms", { "0", "50" } },
    { "frame_rest",           { "drop", "next_frame" } },
    { "header_frame",         { "any_point", "start_only" } },
    { "zero_pair_when_ready", { "empty_frame", "ignored" } },
    { "verdict_read",         { "takes", "keeps" } },
    { "restart_ms",           { "100", "0", "2500", "5000" } },
    { "warm_reboot_ms",       { "2000", "500", "10000" } },
    { "other_devices",        { "none", "0x26-ready", "0x26-locked", "0x4A-i2c", "0x4A-smbus" } },
    { "table_writes",         { "kept_until_new_firmware", "ignored", "restored_on_reset" } },
  };
  return Keys;
}

const std::vector<std::vector<MatrixSetting>> &
MatrixCombinations ()
{
  // Pairs of behaviours that meet in one step of the update, so that each
  // key comes up in a pair at least once.
  static const std::vector<std::vector<MatrixSetting>>  Pairs = {
    // The bootloader's handling of frames: a rest kept, and a header frame
    // taken only at the start.
    { { "frame_rest", "next_frame" }, { "header_frame", "start_only" } },
    // A warm reboot that takes long, and a bootloader that ignores the zero
    // pairs the next run's readiness checks write.
    { { "zero_pair_when_ready", "ignored" }, { "warm_reboot_ms", "10000" } },
    // The blob: a closing acknowledgement of another kind, and a flag the
    // controller acts on and clears.
    { { "blob_close_ack", "other" }, { "type43_flag", "cleared" } },
    // The new firmware slow to start while a bootloader-like device waits on
    // another bus.
    { { "restart_ms", "5000" }, { "other_devices", "0x26-ready" } },
    // A diagnostic object beside another device answering the descriptor read.
    { { "changing_objects", "read_only" }, { "other_devices", "0x4A-smbus" } },
    // The verdict kept, and a bootloader whose unlock value is not the build's.
    { { "verdict_read", "keeps" }, { "unlock_command", "0x1234" } },
    // A frame check that takes its time with the change line kept asserted:
    // every status read says "checking" at once.
    { { "frame_check_ms", "12" }, { "line_while_checking", "asserted" } },
    // Write answers that count their bytes, and a status byte in the blob's
    // flags, whose read-back follows a write.
    { { "write_answer", "counts_bytes" }, { "changing_objects", "type43-status" } },
    // Of two command objects the first obeyed, with no answer to the blob's close.
    { { "command_object", "first" }, { "blob_close_ack", "none" } },
    // A bootloader that takes an oversize frame's bytes in first, and drops a
    // partial frame after a pause.
    { { "oversize_frame", "take" }, { "partial_frame_timeout_ms", "50" } },
    // Writes the controller takes and drops: into its object table, and into
    // a diagnostic object.
    { { "table_writes", "ignored" }, { "changing_objects", "read_only" } },
  };
  return Pairs;
}

const std::vector<ContractGap> &
ContractGaps ()
{
  // Controllers the updater's sequence cannot serve: their clean update is
  // expected to fail, and the matrix holds them only to running without a
  // crash. A row is a key and a value (by label; "*" is any but the default).
  static const std::vector<ContractGap>  Gaps = {
    { "unlock_command", "*",
      "wrong unlock value: the build setting must be the bootloader's" },
    { "type43_flag", "on_store",
      "the blob's flag is set after the configuration is stored and the controller is reset, so a controller that keeps "
      "it only after a store loses it" },
    { "verdict_read", "keeps",
      "the firmware's frame sequence awaits \"ready for a frame\" right after each frame's verdict, which a bootloader "
      "that keeps showing the verdict never shows" },
    { "restart_ms", "0",
      "the last frame's verdict is never readable: the new firmware starts at once" },
    { "other_devices", "0x4A-smbus",
      "the probe takes the first handle whose device answers the descriptor read at 0x4A for the controller's" },
    { "command_object", "first",
      "of several command objects the updater commands the one its table lists last, and awaits the store's confirmation "
      "from it; a controller that obeys another cannot be told apart before it fails to restart" },
  };
  return Gaps;
}

const std::vector<ExplainedOutcome> &
ExplainedOutcomes ()
{
  // Controllers on which some faults are known to leave the controller
  // unrecovered or keeping corrupted state, each with why and what catching
  // or undoing it would take. A row is a key and a value, as for the gaps.
  // table_writes has none: the write sent into the object table that only a
  // power cycle undoes is named by the campaign flip by flip
  // (NamedTableWriteAt), where a row for the reference choice would excuse
  // every unrecovered fault of every variant.
  static const std::vector<ExplainedOutcome>  Explained = {
    { "oversize_frame", "take",
      "a frame's length changed on the bus to more than the bootloader holds leaves a bootloader that takes such a frame's "
      "bytes in first waiting for more than any run sends, and turning down whatever comes; only a power cycle brings it "
      "back (a bootloader that turns the length down at once, or drops a partial frame after a pause, recovers warm)" },
    { "header_frame", "start_only",
      "a transfer left part-way is not taken up warm: the bootloader turns down the first frame sent again, and nothing "
      "says which frame it waits for; the next cold boot recovers" },
    { "frame_rest", "next_frame",
      "a transfer left part-way with part of a frame in the bootloader is not always taken up warm: the rest of the "
      "write that completes that frame starts another, and nothing says where the frames stand; the next cold boot recovers" },
  };
  return Explained;
}

MatrixVariants
BuildMatrixVariants (const nlohmann::ordered_json &Base, const PackageTarget &Target, const std::string &BaseName)
{
  MatrixVariants  Out;
  const auto      Add = [&](std::string Name, std::vector<MatrixSetting> Settings) {
    MatrixVariant  V;
    V.Name        = std::move (Name);
    V.Description = Base;
    for (const auto &S : Settings) {
      // Notes once, for the first variant that fits a setting.
      std::vector<std::string>  Notes;
      FitSetting (V.Description, S, Target, &Notes);
      for (const auto &Note : Notes) {
        if (std::find (Out.Notes.begin (), Out.Notes.end (), Note) == Out.Notes.end ()) {
          Out.Notes.push_back (Note);
        }
      }
    }

    V.Settings  = std::move (Settings);
    V.Gap       = ReasonsOf (Base, V.Settings, ContractGaps ());
    V.Explained = ReasonsOf (Base, V.Settings, ExplainedOutcomes ());
    Out.Variants.push_back (std::move (V));
  };

  Add (BaseName, {});
  for (const auto &Key : MatrixKeys ()) {
    const std::string  Own = BaseLabel (Base, Key);
    for (const auto &Label : Key.Labels) {
      if (Label != Own) {
        Add (SettingName ({ Key.Key, Label }), { { Key.Key, Label } });
      }
    }
  }

  for (const auto &Pair : MatrixCombinations ()) {
    std::string  Name;
    for (const auto &S : Pair) {
      Name += (Name.empty () ? "" : " + ") + SettingName (S);
    }

    Add (Name, Pair);
  }

  return Out;
}

std::uint64_t
MatrixRow::Crashes () const
{
  std::uint64_t  Count = Clean.Crashed ? 1 : 0;
  if (Campaign) {
    for (const auto &R : Campaign->Rows) {
      Count += R.Crashed;
    }
  }

  return Count;
}

bool
MatrixRow::Passes () const
{
  if (Crashes () != 0) {
    return false;
  }

  if (IsGap ()) {
    return true;
  }

  if ((Clean.Status != 0) || !Clean.Holds || !Campaign) {
    return false;
  }

  for (const auto &R : Campaign->Rows) {
    if ((R.FalseSuccesses != 0) || (R.RecordLies != 0)) {
      return false;
    }
  }

  // Not recovered and corrupted state kept only where a reason is on file.
  return !Unexplained ();
}

bool
MatrixRow::Unexplained () const
{
  // A contract gap's clean update fails: its faults cannot be recovered from.
  if (!Campaign || !Variant.Explained.empty () || IsGap ()) {
    return false;
  }

  for (const auto &R : Campaign->Rows) {
    if ((R.NotRecovered != 0) || (R.CorruptedStateKept != 0)) {
      return true;
    }
  }

  return false;
}

bool
MatrixReport::Passes () const
{
  return std::all_of (Rows.begin (), Rows.end (), [](const MatrixRow &R) { return R.Passes (); });
}

MatrixReport
RunMatrix (const std::string &DevicePath, const std::string &BaseName, const std::string &PackagePath, const std::string &Text,
           const MatrixOptions &Options)
{
  const Json           Base   = ReadDescription (DevicePath);
  const PackageTarget  Target = ReadTarget (Text);
  MatrixVariants       Built  = BuildMatrixVariants (Base, Target, BaseName);

  std::vector<MatrixVariant>  Chosen;
  for (auto &V : Built.Variants) {
    const bool  Wanted = Options.Only.empty () || std::any_of (Options.Only.begin (), Options.Only.end (), [&](const std::string &Part) {
      return V.Name.find (Part) != std::string::npos;
    });
    if (Wanted) {
      Chosen.push_back (std::move (V));
    }
  }

  if (Chosen.empty ()) {
    throw CommandError { kExitUsage, fmt::format ("--variant: no variant's name contains {}; the variants are named \"{}\", "
                                                  "\"KEY=VALUE\" and \"KEY=VALUE + KEY=VALUE\"",
                                                  Options.Only.front (), BaseName) };
  }

  // Every variant is one the description parser takes before anything runs.
  std::vector<TouchSim::DEVICE_FILE>  Devices;
  for (const auto &V : Chosen) {
    try {
      Devices.push_back (TouchSim::ParseDeviceJson (V.Description.dump ()));
    } catch (const TouchSim::DeviceError &Error) {
      throw CommandError { kExitUsage, fmt::format ("{}: variant {}: {}", DevicePath, V.Name, Error.what ()) };
    }
  }

  // The package fits the image's block (else one line, exit 2, as simulate says).
  { Simulation  Fits (Devices.front (), Text); }

  MatrixReport  Report;
  Report.Package = PackagePath;
  Report.Device  = DevicePath;
  Report.Sample  = std::max<std::uint64_t> (1, Options.Campaign.Step);
  Report.Cold    = Options.Campaign.Cold;
  for (const auto &Note : Built.Notes) {
    const auto  Key   = Note.substr (0, Note.find (':'));
    const bool  Shown = std::any_of (Chosen.begin (), Chosen.end (), [&](const MatrixVariant &V) {
      return std::any_of (V.Settings.begin (), V.Settings.end (), [&](const MatrixSetting &S) { return S.Key == Key; });
    });
    if (Shown) {
      Report.Notes.push_back (Note);
    }
  }

  for (std::size_t Index = 0; Index < Chosen.size (); Index++) {
    if (ShowsProgress ()) {
      std::fprintf (stderr, "variant %zu of %zu: %s\n", Index + 1, Chosen.size (), Chosen[Index].Name.c_str ());
      std::fflush (stderr);
    }

    MatrixRow  Row;
    Row.Variant = std::move (Chosen[Index]);
    Row.Clean   = JudgeCleanApart (Devices[Index], Text, Options.Campaign);
    // The campaign's own clean run is in its parent process: after a crash
    // here it would end the matrix.
    if (!Row.Clean.Crashed) {
      Row.Campaign = RunCampaign (Devices[Index], Text, Options.Campaign);
    }

    Report.Rows.push_back (std::move (Row));
  }

  return Report;
}

std::string
MatrixTable (const MatrixReport &Report)
{
  std::string  Out;
  Out += fmt::format ("{} controller{} for {}, from {}; faults at {} of each clean update, each followed by a {} run\n",
                      Report.Rows.size (), (Report.Rows.size () == 1) ? "" : "s", Report.Package, std::filesystem::path (Report.Device).filename ().string (),
                      (Report.Sample == 1) ? std::string ("every transfer") : fmt::format ("one transfer in {}", Report.Sample),
                      Report.Cold ? "cold (the machine switched off and on)" : "warm");

  std::size_t  NameWidth = 7;
  for (const auto &Row : Report.Rows) {
    NameWidth = std::max (NameWidth, Row.Variant.Name.size ());
  }

  const auto  Counts = [](const CampaignRow *R) {
    if (R == nullptr) {
      return fmt::format (" {:>5} {:>5} {:>5} {:>5} {:>5}", "-", "-", "-", "-", "-");
    }

    return fmt::format (" {:>5} {:>5} {:>5} {:>5} {:>5}", R->Crashed, R->FalseSuccesses, R->RecordLies, R->NotRecovered,
                        R->CorruptedStateKept);
  };
  const auto  Named = [](const MatrixRow &Row) {
    std::uint64_t  Count = 0;
    for (const auto &Kind : kFaultKinds) {
      Count += Row.Campaign ? Row.Campaign->Row (Kind.Kind).Named : 0;
    }

    return Row.Campaign ? std::to_string (Count) : std::string ("-");
  };

  Out += fmt::format ("{:<{}}  {:<30} {:>9} ", "", NameWidth, "", "");
  for (const auto &Kind : kFaultKinds) {
    Out += fmt::format (" {:<30}", Kind.Name);
  }

  Out += "\n";
  Out += fmt::format ("{:<{}}  {:<30} {:>9} ", "variant", NameWidth, "clean update", "transfers");
  for (std::size_t Kind = 0; Kind < kFaultKinds.size (); Kind++) {
    Out += fmt::format (" {:>5} {:>5} {:>5} {:>5} {:>5}", "crash", "false", "lies", "unrec", "kept");
  }

  Out += fmt::format (" {:>5}", "named");
  Out += "  verdict\n";
  for (const auto &Row : Report.Rows) {
    Out += fmt::format ("{:<{}}  {:<30} {:>9} ", Row.Variant.Name, NameWidth, CleanCell (Row.Clean),
                        Row.Clean.Crashed ? std::string ("-") : std::to_string (Row.Clean.Transfers));
    for (const auto &Kind : kFaultKinds) {
      Out += Counts (Row.Campaign ? &Row.Campaign->Row (Kind.Kind) : nullptr);
    }

    Out += fmt::format (" {:>5}", Named (Row));
    Out += "  " + VerdictText (Row) + "\n";
  }

  Out += "crash: crashed or hung; false: false successes; lies: record lies; unrec: not recovered; kept: corrupted state kept;\n"
         "named: faults of a named case, which nothing the controller offers can catch (the README lists them)\n";

  if (!Report.Notes.empty ()) {
    Out += "\nfitted to the description:\n";
    for (const auto &Note : Report.Notes) {
      Out += "  " + Note + "\n";
    }
  }

  std::string  Gaps, Failures, Explained, Unexplained;
  for (const auto &Row : Report.Rows) {
    const auto  &Name = Row.Variant.Name;
    if (Row.IsGap ()) {
      Gaps += fmt::format ("  {}: {}\n", Name, Row.Variant.Gap);
    }

    if (!Row.Passes ()) {
      Failures += fmt::format ("  {}: ", Name) + RuleBrokenText (Row, "    ");
    }

    if (!Row.Variant.Explained.empty ()) {
      Explained += fmt::format ("  {}: {}\n", Name, Row.Variant.Explained);
    }

    if (Row.Unexplained ()) {
      Unexplained += fmt::format ("  {}:", Name) + UnexplainedText (Row, "    ");
    }
  }

  if (!Gaps.empty ()) {
    Out += "\ncontract gaps (the clean update is expected to fail; held to no crash):\n" + Gaps;
  }

  if (!Explained.empty ()) {
    Out += "\nfaults known not to recover or to leave corrupted state:\n" + Explained;
  }

  if (!Failures.empty ()) {
    Out += "\nfailing the rule:\n" + Failures;
  }

  if (!Unexplained.empty ()) {
    Out += "\nnot recovered or corrupted state kept, with no reason on file:\n" + Unexplained;
  }

  std::size_t  Failing = 0;
  for (const auto &Row : Report.Rows) {
    Failing += Row.Passes () ? 0 : 1;
  }

  Out += "\n";
  Out += (Failing == 0) ? "every controller passes: each allowed one's clean update holds, no fault crashes the updater, makes "
                          "it report a false success or leaves a lying record, and faults are left unrecovered only where a "
                          "reason is on file\n"
                        : fmt::format ("{} of {} controllers fail the rule: see above\n", Failing, Report.Rows.size ());
  return Out;
}

nlohmann::ordered_json
MatrixJson (const MatrixReport &Report)
{
  Json  Variants = Json::array ();
  for (const auto &Row : Report.Rows) {
    Json  Settings = Json::object ();
    for (const auto &S : Row.Variant.Settings) {
      Settings[S.Key] = Row.Variant.Description.contains (S.Key) ? Row.Variant.Description.at (S.Key) : Json (nullptr);
    }

    Json  Clean = { { "crashed", Row.Clean.Crashed }, { "reason", Row.Clean.CrashReason }, { "status", Row.Clean.Status },
                    { "status_name", StatusName (Row.Clean.Status) }, { "holds", Row.Clean.Holds },
                    { "difference", Row.Clean.Difference }, { "transfers", Row.Clean.Transfers } };
    Variants.push_back ({ { "name", Row.Variant.Name },
                          { "settings", Settings },
                          { "expected", Row.IsGap () ? "contract gap" : "allowed" },
                          { "gap_reason", Row.IsGap () ? Json (Row.Variant.Gap) : Json (nullptr) },
                          { "explained", Row.Variant.Explained.empty () ? Json (nullptr) : Json (Row.Variant.Explained) },
                          { "clean", Clean },
                          { "campaign", Row.Campaign ? CampaignJson (*Row.Campaign) : Json (nullptr) },
                          { "crashes", Row.Crashes () },
                          { "unexplained", Row.Unexplained () },
                          { "passes", Row.Passes () } });
  }

  return { { "package", Report.Package }, { "device", Report.Device }, { "sample", Report.Sample }, { "cold", Report.Cold },
           { "notes", Report.Notes }, { "variants", Variants }, { "passes", Report.Passes () } };
}

}  // namespace touchfw

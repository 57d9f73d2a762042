// touchfw simulate: runs the updater's own code on the host against the
// simulated controller, as one or more boots, and reports the outcome, the
// firmware record, what the controller ends up holding, the bus trace and a
// timeline. --campaign injects every single fault the platform can make;
// --matrix runs the update and the campaign against every controller the
// contract allows.

#include "BusWire.h"
#include "Campaign.h"
#include "DeviceFile.h"
#include "EsrtRecord.h"
#include "Matrix.h"
#include "PackageFile.h"
#include "RandomDraw.h"
#include "Registration.h"
#include "TreePaths.h"
#include "Simulation.h"
#include "Timeline.h"
#include "UpdaterView.h"

extern "C" {
#include <Library/DebugLib.h>
}

#include <fmt/core.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <iterator>
#include <optional>
#include <filesystem>
#include <limits>
#include <memory>
#include <string_view>

namespace touchfw {
namespace {

/// The reference controller, in the tree the tool belongs to.
const std::string  kDefaultDevice = TreeFile ("packages/reference-controller.json");

// Filled by the parser through the shared pointer made in RegisterSimulate. Campaign and Kinds are
// set afterwards in the callback, not by the parser. The defaults shown (one run, two jobs, sample
// 1, seed 1) hold whenever an option is left out.
struct SimulateOptions {
  std::string    Package;
  std::string    Device = kDefaultDevice;
  std::string    Varstore;
  std::string    Trace;
  std::string    Timeline;
  std::string    Vcd;
  std::string    VcdWindowText;
  std::optional<std::uint64_t>  VcdBus;
  // Bounded to 1 through 1000 by the option's check. RunBoots makes exactly this many boots.
  unsigned       Runs = 1;
  bool           Json = false;
  bool           Quiet = false;
  /// The transfer of the first run each kind of fault hits (0: none), by KindIndex.
  std::array<std::uint64_t, kFaultKinds.size ()>  FaultAt {};
  std::string    CorruptBit;   ///< BYTE:BIT, or empty: chosen from the transfer's number
  bool           Campaign = false;
  /// --campaign=KIND,...: the kinds of fault it injects ("all": every kind),
  /// and as read (none: every kind).
  std::string    CampaignKinds;
  // Set from CampaignKinds by ParseCampaignKinds in the callback, only when --campaign is given.
  // An empty vector means every kind, as it does for RunCampaign.
  std::vector<FaultKind>  Kinds;
  bool           EveryBit = false;
  bool           Cold = false;
  // The Simulate functions also clamp this with std::max (1u, Jobs), so a zero never reaches a
  // campaign. The parser already bounds it to 1 through 64.
  unsigned       Jobs = 2;
  // Zero means not given, because kTransferNumber refuses 0 on the command line. SimulateCampaign
  // compares them only when both are nonzero.
  std::uint64_t  First = 0, Last = 0;
  bool           Matrix = false;
  // One injects at every transfer; N injects at transfers 1, 1+N, and so on. For --random this
  // value is used only when --sample was given; otherwise kDefaultRandomSample applies.
  std::uint64_t  Sample = 1;
  // Substrings matched against matrix controller names. Every --variant adds one entry (TakeAll
  // policy).
  std::vector<std::string>  Variants;
  std::uint64_t  Random = 0;   ///< controllers to draw; 0: no draw
  // Only meaningful with --random; the callback refuses --seed without it.
  std::uint64_t  Seed = 1;
  // Empty leaves the choice of directory to RunRandom.
  std::string    KeepDir;
};

/// --corrupt-bit BYTE:BIT: a byte index and a bit from 0 (least significant) to 7.
BitFlip
ParseBitFlip (const std::string &Text)
{
  // Only the first colon splits the text. So "3:4:5" leaves "4:5" as the bit, which fails the end
  // check below and is refused.
  const auto  Colon = Text.find (':');
  BitFlip     Flip;
  // Accepts only a non-empty run of digits that fills the whole piece and fits the field's type.
  // Empty, overflowing or trailing characters all return false, whatever type Byte and Bit have.
  const auto  Number = [](std::string_view Digits, auto &Value) {
    const auto  [End, Error] = std::from_chars (Digits.data (), Digits.data () + Digits.size (), Value);
    return !Digits.empty () && (Error == std::errc ()) && (End == Digits.data () + Digits.size ());
  };

  // Short-circuit order means the bit is range-checked only after it parsed. For example, "12:3"
  // gives byte 12, bit 3; "12:8", "12" and ":3" are all refused with kExitUsage.
  if ((Colon == std::string::npos) || !Number (std::string_view (Text).substr (0, Colon), Flip.Byte) ||
      !Number (std::string_view (Text).substr (Colon + 1), Flip.Bit) || (Flip.Bit > 7))
  {
    throw CommandError { kExitUsage, fmt::format ("--corrupt-bit '{}': not BYTE:BIT (a byte index, then a bit from 0 to 7)", Text) };
  }

  return Flip;
}

/// --campaign=KIND,...: the kinds named, each by its word ("corrupted"), or
/// every kind for "all" (and for a bare --campaign, "true").
std::vector<FaultKind>
ParseCampaignKinds (const std::string &Text)
{
  // Left empty for "all", which callers read as every kind.
  std::vector<FaultKind>  Kinds;
  std::string             Words;
  // The joined list of every kind's word, used only in the error message below.
  for (const auto &Kind : kFaultKinds) {
    Words += fmt::format ("{}{}", Words.empty () ? "" : ", ", Kind.Word);
  }

  // "true" is what the parser stores for --campaign given without a value.
  if ((Text == "all") || (Text == "true")) {
    return Kinds;
  }

  // Using <= rather than < makes a trailing empty word get examined. So "corrupted," and an empty
  // text both reach the lookup with "" and are refused.
  std::size_t  Start = 0;
  while (Start <= Text.size ()) {
    // find returns npos for the last word; clamping it to the size makes that word run to the end
    // of the text.
    const std::size_t  Comma = std::min (Text.find (',', Start), Text.size ());
    const std::string  Word  = Text.substr (Start, Comma - Start);
    // Matching is exact and case-sensitive against each row's Word.
    const auto         Found = std::find_if (kFaultKinds.begin (), kFaultKinds.end (), [&](const FaultKindRow &K) { return Word == K.Word; });
    if (Found == kFaultKinds.end ()) {
      throw CommandError { kExitUsage, fmt::format ("--campaign={}: '{}' is no kind of fault; give all, or one or more of {} "
                                                    "separated by commas", Text, Word, Words) };
    }

    // A kind named twice is kept once, in the order first named. For example,
    // "corrupted,corrupted" yields a single entry.
    if (std::find (Kinds.begin (), Kinds.end (), Found->Kind) == Kinds.end ()) {
      Kinds.push_back (Found->Kind);
    }

    // After the last word Comma equals the size, so Start becomes size + 1 and the loop ends.
    Start = Comma + 1;
  }

  return Kinds;
}

/// The fault the options give the first run (the parser lets one through at most).
Fault
FirstRunFault (const SimulateOptions &Options)
{
  // A default Fault has Transfer 0, which PrintRun and RefuseFaultPastTheRun read as no fault.
  Fault  F;
  // Takes the first kind, in kFaultKinds order, whose option was given. The parser's mutual
  // excludes leave at most one nonzero entry.
  for (const auto &Kind : kFaultKinds) {
    if (Options.FaultAt[KindIndex (Kind.Kind)] != 0) {
      F.Kind     = Kind.Kind;
      F.Transfer = Options.FaultAt[KindIndex (Kind.Kind)];
      break;
    }
  }

  // Parsed here, before any run, so a malformed BYTE:BIT stops the command early. Left unset, the
  // flipped bit is chosen elsewhere.
  if (!Options.CorruptBit.empty ()) {
    F.CorruptBit = ParseBitFlip (Options.CorruptBit);
  }

  return F;
}

// Two lowercase hex digits per byte, with no separators. For example, {0x0A, 0xFF} becomes "0aff",
// and an empty vector becomes "".
std::string
Hex (const std::vector<std::uint8_t> &Bytes)
{
  std::string  Text;
  Text.reserve (Bytes.size () * 2);
  for (const auto Byte : Bytes) {
    Text += fmt::format ("{:02x}", Byte);
  }

  return Text;
}

// JSON null when the run had no firmware record. ordered_json keeps the keys in the order written.
nlohmann::ordered_json
RecordJson (const std::optional<RecordView> &Record)
{
  if (!Record) {
    return nullptr;
  }

  return { { "FwVersion", Record->FwVersion }, { "LowestSupportedFwVersion", Record->LowestSupportedFwVersion },
           { "LastAttemptVersion", Record->LastAttemptVersion }, { "LastAttemptStatus", Record->LastAttemptStatus } };
}

// Null when the run flipped no bit. Otherwise gives the byte index and the bit number, as in
// ParseBitFlip.
nlohmann::ordered_json
FlipJson (const std::optional<BitFlip> &Flip)
{
  if (!Flip) {
    return nullptr;
  }

  return { { "byte", Flip->Byte }, { "bit", Flip->Bit } };
}

/// A DEBUG message's level as the log names it.
const char *
LevelName (std::uint64_t Level)
{
  // The error bit wins over the warn bit. A level carrying both prints "error"; one carrying
  // neither prints "info".
  return ((Level & DEBUG_ERROR) != 0) ? "error" : ((Level & DEBUG_WARN) != 0) ? "warn" : "info";
}

// One run as a JSON object with fixed key order. This is what --json prints, either alone or
// inside "runs".
nlohmann::ordered_json
RunJson (const RunResult &Run)
{
  // Each stored instance's data is a hex string from Hex, not a byte array.
  nlohmann::ordered_json  Stored = nlohmann::ordered_json::array ();
  for (const auto &Instance : Run.Device.Stored) {
    Stored.push_back ({ { "type", Instance.Type }, { "instance", Instance.Instance }, { "data", Hex (Instance.Data) } });
  }

  nlohmann::ordered_json  Phases = nlohmann::ordered_json::array ();
  for (const auto &P : Run.Phases) {
    // Wait phases have no status of their own, so theirs is null rather than a number.
    Phases.push_back ({ { "name", P.Name }, { "depth", P.Depth }, { "start_us", P.StartUs }, { "duration_us", P.DurationUs },
                        { "wait_us", P.WaitUs }, { "bus_us", P.BusUs },
                        { "status", P.IsWait ? nlohmann::ordered_json (nullptr) : nlohmann::ordered_json (P.Status) } });
  }

  nlohmann::ordered_json  Log = nlohmann::ordered_json::array ();
  for (const auto &Line : Run.Log) {
    Log.push_back ({ { "t_us", Line.TimeUs }, { "level", LevelName (Line.Level) }, { "text", Line.Text } });
  }

  // The controller's state after the run. Thqa and Type43 become null when the controller holds
  // neither.
  nlohmann::ordered_json  Device = {
    { "mode", Run.Device.Application ? "application" : "bootloader" },
    { "version", Run.Device.Version },
    { "firmware_valid", Run.Device.FirmwareValid },
    { "stored", Stored },
    { "thqa", Run.Device.Thqa ? nlohmann::ordered_json (Hex (*Run.Device.Thqa)) : nlohmann::ordered_json (nullptr) },
    { "type43", Run.Device.Type43 ? nlohmann::ordered_json (*Run.Device.Type43) : nlohmann::ordered_json (nullptr) },
  };

  // "record" is the state after the run and "record_before" the state before it, so a change can
  // be read by comparing the two.
  return {
    { "status", Run.Status },
    { "status_name", StatusName (Run.Status) },
    { "record", RecordJson (Run.RecordAfter) },
    { "record_before", RecordJson (Run.RecordBefore) },
    { "device", Device },
    { "holds", { { "firmware", Run.Holds.Firmware }, { "configuration", Run.Holds.Config }, { "blob", Run.Holds.Blob } } },
    { "refused", Run.Refused.empty () ? nlohmann::ordered_json (nullptr) : nlohmann::ordered_json (Run.Refused) },
    { "corrupted", FlipJson (Run.Corrupted) },
    { "elapsed_us", Run.ElapsedUs },
    { "wait_us", Run.WaitUs },
    { "bus_us", Run.BusUs },
    { "transfers", Run.Transfers },
    { "phases", Phases },
    { "log", Log },
  };
}

// The text form of RecordJson's fields. The versions are printed as eight upper-case hex digits,
// and the status is shown with its number and its name.
std::string
RecordText (const std::optional<RecordView> &Record)
{
  if (!Record) {
    return "none";
  }

  return fmt::format ("FwVersion 0x{:08X}, LowestSupportedFwVersion 0x{:08X}, LastAttemptVersion 0x{:08X}, "
                      "LastAttemptStatus {} ({})",
                      Record->FwVersion, Record->LowestSupportedFwVersion, Record->LastAttemptVersion,
                      Record->LastAttemptStatus, esrt::LastAttemptStatusName (Record->LastAttemptStatus));
}

// Index is zero-based and printed as Index + 1, so the first of three runs reads "run 1 of 3".
void
PrintRun (const RunResult &Run, std::size_t Index, std::size_t Count, const PackageTarget &Target, const Fault &F,
          bool Quiet)
{
  std::string  Heading;
  // A heading is printed only for the run that took a fault (nonzero Transfer). The flipped form
  // is used only when the kind flips bits and the run recorded which bit it flipped.
  if (F.Transfer != 0) {
    const auto  &Kind = KindRow (F.Kind);
    // The heading formats come from the kind table at run time, hence fmt::runtime. The flipped
    // form receives the transfer, then the bit, then the byte.
    Heading = (Kind.Flips && Run.Corrupted)
                ? fmt::format (fmt::runtime (Kind.FlippedHeading), F.Transfer, Run.Corrupted->Bit, Run.Corrupted->Byte)
                : fmt::format (fmt::runtime (Kind.Heading), F.Transfer);
  }

  // Microseconds are divided by 1e6 for seconds; for example, 1234567 us prints as 1.235 s.
  fmt::print ("run {} of {}{}: {} (0x{:08X}), {:.3f} s of device time, {} bus transfers\n", Index + 1, Count, Heading,
              StatusName (Run.Status), Run.Status, Run.ElapsedUs / 1e6, Run.Transfers);
  // Quiet mode prints just two lines per run: the status and whether the package is held, with any
  // refusal appended.
  if (Quiet) {
    fmt::print ("  the controller {} the package{}\n", Run.Holds.All () ? "holds" : "does not hold",
                Run.Refused.empty () ? "" : ": " + Run.Refused);
    return;
  }

  fmt::print ("  {:<34} {:>9} {:>9} {:>9} {:>9}  {}\n", "phase", "start s", "length s", "waiting s", "bus s", "status");
  for (const auto &P : Run.Phases) {
    // Two spaces of indent per depth level go inside the 34-column name field. A depth-2 phase
    // starts four spaces in, with less room for its name.
    fmt::print ("  {:<34} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.3f}  {}\n", std::string (2 * P.Depth, ' ') + P.Name, P.StartUs / 1e6,
                P.DurationUs / 1e6, P.WaitUs / 1e6, P.BusUs / 1e6, P.IsWait ? "" : StatusName (P.Status));
  }

  // What the updater said on the way, as a DEBUG build prints it.
  for (const auto &Line : Run.Log) {
    // Times are on the same virtual clock as the phase table.
    fmt::print ("  {:>9.3f} s  {:<5}  {}\n", Line.TimeUs / 1e6, LevelName (Line.Level), Line.Text);
  }

  fmt::print ("  record before  {}\n", RecordText (Run.RecordBefore));
  fmt::print ("  record after   {}\n", RecordText (Run.RecordAfter));

  const auto  &D = Run.Device;
  fmt::print ("  controller     {} mode, version 0x{:08X}{}\n", D.Application ? "application" : "bootloader", D.Version,
              D.FirmwareValid ? "" : ", no complete firmware in flash");
  // Each package part is reported only when the package targets it. For firmware, the package's
  // own version and build are shown only when they could be identified.
  if (Target.Fw) {
    fmt::print ("    firmware       {}\n", Run.Holds.Firmware ? "the package's runs"
                                         : Target.FwIdentified ? fmt::format ("not the package's (0x{:02X} build 0x{:02X})", Target.FwVersion, Target.FwBuild)
                                                               : std::string ("not the package's"));
  }

  if (Target.Cfg) {
    // When the configuration differs, the text comes from the verdict. MarkRefused sets it to the
    // refusal for refused packages.
    fmt::print ("    configuration  {}\n", Run.Holds.Config ? fmt::format ("stored as the package's {} lines give it", Target.Config.size ())
                                                            : Run.Holds.ConfigDifference);
  }

  if (Target.Thqa) {
    fmt::print ("    THQA blob      {}\n", !D.Thqa ? std::string ("none stored")
                                           : fmt::format ("{} bytes stored, {}", D.Thqa->size (),
                                                          Run.Holds.Blob ? "the package's" : "not the package's"));
  }

  if (D.Type43) {
    fmt::print ("    type 43        byte 0 0x{:02X}\n", *D.Type43);
  }

  // Printed only when the loose verdict holds everything but the strict comparison of stored state
  // does not.
  if (Run.Holds.All () && !Run.Strict.Holds) {
    fmt::print ("    stored state   {}\n", Run.Strict.Difference);
  }

  if (!Run.Refused.empty ()) {
    fmt::print ("    package        {}\n", Run.Refused);
  }

  fmt::print ("  time           {:.3f} s waiting, {:.3f} s on the bus\n", Run.WaitUs / 1e6, Run.BusUs / 1e6);
}

// One JSON object per line per transfer, with runs concatenated in order, so line N is transfer N
// counted over all runs. The whole file is built in memory and written once.
void
WriteTrace (OutputFile &File, const std::vector<RunResult> &Runs)
{
  fmt::memory_buffer  Out;
  for (const auto &Run : Runs) {
    for (const auto &E : Run.Trace) {
      // The "corrupt" key appears only on a transfer that had a bit flipped. The doubled braces
      // are fmt's escape for literal braces.
      const std::string  Corrupt = E.Corrupted ? fmt::format (", \"corrupt\": {{\"byte\": {}, \"bit\": {}}}", E.Corrupted->Byte,
                                                              E.Corrupted->Bit)
                                               : std::string ();
      fmt::format_to (std::back_inserter (Out),
                      "{{\"t_us\": {}, \"op\": \"{}\", \"bus\": {}, \"addr\": {}, \"len\": {}, \"data\": \"{}\", \"status\": {}{}}}\n",
                      E.TimeUs, E.Op, E.Bus, E.Address, E.Data.size (), Hex (E.Data), E.Status, Corrupt);
    }
  }

  File.Write (std::string_view (Out.data (), Out.size ()));
}

/// A package the updater's own readers refuse fails every controller's
/// clean update alike, and tells nothing of the controllers: refused in one
/// line before any runs, as inspect says it.
void
RefuseRefusedPackage (const SimulateOptions &Options, const LoadedPackage &Package)
{
  // An empty string means the updater's readers accept the package. Otherwise it names the part
  // refused: "header", or a section name that gets " section" appended.
  const std::string  Refuses = ReadAsUpdater (Package.Text).Refuses ();
  if (!Refuses.empty ()) {
    throw CommandError { kExitUsage, fmt::format ("{}: the updater refuses this package at its {} (touchfw inspect tells why): "
                                                  "no controller can be judged by it", Options.Package,
                                                  (Refuses == "header") ? std::string ("header") : Refuses + " section") };
  }
}

/// --matrix: the update and the campaign against every controller the contract allows.
int
SimulateMatrix (const SimulateOptions &Options, const LoadedPackage &Package)
{
  // Checked first, so a refused package stops the matrix before any controller is built or run.
  RefuseRefusedPackage (Options, Package);
  MatrixOptions  Matrix;
  Matrix.Campaign.Jobs = std::max (1u, Options.Jobs);
  Matrix.Campaign.Cold = Options.Cold;
  Matrix.Campaign.Step = Options.Sample;
  Matrix.Only          = Options.Variants;
  // The base row is named "reference" only when --device is the default path's string. Giving that
  // same path explicitly also counts.
  const std::string  BaseName = (Options.Device == kDefaultDevice) ? "reference" : "as described";
  const auto         Report   = RunMatrix (Options.Device, BaseName, Options.Package, Package.Text, Matrix);
  if (Options.Json) {
    fmt::print ("{}\n", MatrixJson (Report).dump (2));
  } else {
    fmt::print ("{}", MatrixTable (Report));
  }

  // The matrix's own pass rule decides between kExitOk and kExitFailure.
  return Report.Passes () ? kExitOk : kExitFailure;
}

/// The tool as a command line names it to run it again: the running
/// executable's path where the system tells it.
std::string
ToolPath ()
{
  // /proc/self/exe exists only on systems with a Linux-style /proc. On any error the bare name
  // "touchfw" is used in the printed re-run commands.
  std::error_code  Error;
  const auto       Path = std::filesystem::read_symlink ("/proc/self/exe", Error);
  return Error ? std::string ("touchfw") : Path.string ();
}

/// --random: controllers drawn from everything the contract allows.
int
SimulateRandom (const SimulateOptions &Options, std::uint64_t SampleGiven, const LoadedPackage &Package)
{
  // SampleGiven is the parser's count of --sample, so the default of 1 meant for campaigns never
  // thins a random draw.
  RandomOptions  Random;
  Random.Count         = Options.Random;
  Random.Seed          = Options.Seed;
  Random.Sample        = (SampleGiven != 0) ? Options.Sample : kDefaultRandomSample;
  Random.Campaign.Jobs = std::max (1u, Options.Jobs);
  Random.Campaign.Cold = Options.Cold;
  Random.KeepDir       = Options.KeepDir;
  // Recorded so each kept controller's description comes with a command line that runs it again.
  Random.Tool          = ToolPath ();
  const auto  Report   = RunRandom (Options.Device, Options.Package, Package.Text, Random);
  if (Options.Json) {
    fmt::print ("{}\n", RandomJson (Report).dump (2));
  } else {
    fmt::print ("{}", RandomText (Report));
  }

  return Report.Passes () ? kExitOk : kExitFailure;
}

/// --campaign: every single fault of the stretch asked for.
int
SimulateCampaign (const SimulateOptions &Options, const TouchSim::DEVICE_FILE &Device, const LoadedPackage &Package)
{
  // Checked only when both bounds were given, since zero stands for an open end. For example,
  // --first 50 --last 40 is refused.
  if ((Options.First != 0) && (Options.Last != 0) && (Options.First > Options.Last)) {
    throw CommandError { kExitUsage, fmt::format ("--first {} is past --last {}", Options.First, Options.Last) };
  }

  CampaignOptions  Campaign;
  Campaign.Jobs     = std::max (1u, Options.Jobs);
  Campaign.Cold     = Options.Cold;
  Campaign.First    = Options.First;
  Campaign.Last     = Options.Last;
  Campaign.Step     = Options.Sample;
  Campaign.Kinds    = Options.Kinds;
  Campaign.EveryBit = Options.EveryBit;
  // The clean run's transfer count is known only from the report, so the check on --first below
  // can only come after the campaign has run.
  const auto  Report = RunCampaign (Device, Package.Text, Campaign);

  // A range past the clean run's last transfer injects nothing: refuse it
  // as a single fault past it is refused, rather than call nothing sound.
  if (Options.First > Report.CleanTransfers) {
    throw CommandError { kExitUsage, fmt::format ("--first {}: the clean run makes {} bus transfers; give a number from 1 to {}",
                                                  Options.First, Report.CleanTransfers, Report.CleanTransfers) };
  }

  if (Options.Json) {
    fmt::print ("{}\n", CampaignJson (Report).dump (2));
  } else {
    fmt::print ("{}", CampaignTable (Report));
  }

  // Sound() is the campaign's verdict over every injected fault.
  return Report.Sound () ? kExitOk : kExitFailure;
}

/// The bus --vcd writes: the one asked for, else the controller's (the
/// first when it sits on none).
std::uint64_t
VcdBusOf (const SimulateOptions &Options, const TouchSim::DEVICE_FILE &Device)
{
  // An explicit --vcd-bus was already checked against the handle count in RunSimulate.
  if (Options.VcdBus) {
    return *Options.VcdBus;
  }

  const auto  &P = Device.Config.Platform;
  // Falls back to bus 0 when the answering handle is not a valid index. For example, with 2
  // handles and AnsweringHandle 5, bus 0 is written.
  return (P.AnsweringHandle < P.SmbusHandles) ? P.AnsweringHandle : 0;
}

VcdOptions
VcdOptionsOf (const SimulateOptions &Options, const TouchSim::DEVICE_FILE &Device)
{
  VcdOptions  V;
  // A description with a zero bus rate is drawn at 400000 Hz.
  V.BusRateHz = (Device.Config.Platform.BusRateHz != 0) ? Device.Config.Platform.BusRateHz : 400000;
  V.Bus       = VcdBusOf (Options, Device);
  if (!Options.VcdWindowText.empty ()) {
    // Parsed again here. RunSimulate has already refused a bad window before any run.
    V.Window = ParseVcdWindow (Options.VcdWindowText);
  }

  // Only file names, not full paths, go into the VCD's comment.
  V.Comment = fmt::format ("touchfw simulate {} on {}: bus {} at {} Hz", std::filesystem::path (Options.Package).filename ().string (),
                           std::filesystem::path (Options.Device).filename ().string (), V.Bus, V.BusRateHz);
  return V;
}

/// The files the runs write. Every one is opened before the runs, so that
/// one that cannot be written stops the command before anything is done, and
/// all are renamed into place together at the end: none is left half-written
/// or alone.
struct RunOutputs {
  // Each is engaged only when its option named a file.
  std::optional<OutputFile>  Varstore, Trace, Timeline, Vcd;

  // Runs before any boot, in SimulateRuns, so every output is opened up front.
  explicit RunOutputs (const SimulateOptions &Options)
  {
    if (!Options.Varstore.empty ()) {
      Varstore.emplace (Options.Varstore);
    }

    if (!Options.Trace.empty ()) {
      Trace.emplace (Options.Trace);
    }

    if (!Options.Timeline.empty ()) {
      Timeline.emplace (Options.Timeline);
    }

    if (!Options.Vcd.empty ()) {
      Vcd.emplace (Options.Vcd);
    }
  }

  // Every file is written before any is committed. If rendering one throws, for example the SVG or
  // the VCD, none of the four reaches Commit.
  void
  Write (const SimulateOptions &Options, const TouchSim::DEVICE_FILE &Device, const Simulation &Sim,
         const std::vector<RunResult> &Runs)
  {
    if (Varstore) {
      Varstore->Write (Sim.VariablesJson ());
    }

    if (Trace) {
      WriteTrace (*Trace, Runs);
    }

    if (Timeline) {
      const std::string  Title = fmt::format ("touchfw simulate {} on {}", std::filesystem::path (Options.Package).filename ().string (),
                                              std::filesystem::path (Options.Device).filename ().string ());
      Timeline->Write (TimelineSvg (Runs, Title));
    }

    if (Vcd) {
      Vcd->Write (BusVcd (Runs, VcdOptionsOf (Options, Device)));
    }

    // Pointers to the optionals, so unopened outputs are skipped and the others are committed in a
    // fixed order.
    for (auto *Out : { &Varstore, &Trace, &Timeline, &Vcd }) {
      if (*Out) {
        (*Out)->Commit ();
      }
    }
  }
};

/// --runs boots of the same machine, the first with the fault asked for;
/// --cold switches the machine off and on between them.
std::vector<RunResult>
RunBoots (Simulation &Sim, const SimulateOptions &Options, const Fault &First)
{
  std::vector<RunResult>  Runs;
  // The timeline draws the bus from the trace.
  const bool              KeepTrace = !Options.Trace.empty () || !Options.Timeline.empty () || !Options.Vcd.empty ();
  // Wire-level signals are kept only for --vcd, the one output that draws them.
  const bool              KeepSignals = !Options.Vcd.empty ();
  for (unsigned Index = 0; Index < Options.Runs; Index++) {
    // Without --cold, the same Simulation is booted again warm, so controller and variable state
    // carry from one run to the next. The first run never has a power cycle before it.
    if ((Index > 0) && Options.Cold) {
      Sim.PowerCycle ();
    }

    // Only the first run takes the fault; later runs show how the machine recovers from it.
    Runs.push_back (Sim.Run ((Index == 0) ? First : Fault {}, KeepTrace, KeepSignals));
  }

  return Runs;
}

/// A fault numbered past the first run's last transfer never happened:
/// refused rather than a clean run reported as what the fault left.
void
RefuseFaultPastTheRun (const Fault &First, const RunResult &Run)
{
  // Only the first run is checked, because it is the only one faulted. For example, a run of 120
  // transfers refuses a fault at 150 but accepts one at 120.
  if ((First.Transfer != 0) && (First.Transfer > Run.Transfers)) {
    throw CommandError { kExitUsage, fmt::format ("{} {}: the run makes {} bus transfers; give a number from 1 to {}",
                                                  KindRow (First.Kind).Option, First.Transfer, Run.Transfers, Run.Transfers) };
  }
}

/// A window of the bus capture that opens past the runs' end, or names a
/// transfer they never made, would be an empty or cut capture taken for the
/// one asked for: refused with what the runs made. A window by time may
/// close past the end (the capture then runs to it), as a logic analyser's
/// does.
void
RefuseVcdWindowPastTheRuns (const SimulateOptions &Options, const std::vector<RunResult> &Runs)
{
  // Nothing to check without both a VCD and a window.
  if (Options.Vcd.empty () || Options.VcdWindowText.empty ()) {
    return;
  }

  // Transfer numbers in a window count over all runs together, so the runs' traces are summed.
  // EndUs is the latest start time of any run's last transfer.
  std::uint64_t  Transfers = 0, EndUs = 0;
  for (const auto &Run : Runs) {
    Transfers += Run.Trace.size ();
    if (!Run.Trace.empty ()) {
      EndUs = std::max (EndUs, Run.Trace.back ().TimeUs);
    }
  }

  const VcdWindow  W = ParseVcdWindow (Options.VcdWindowText);
  // A To of UINT64_MAX stands for an open end ("300:"). For example, with 250 transfers in all,
  // "1:200" passes, while "300:" and "200:300" are refused.
  const bool       PastByNumber = (W.Kind == VcdWindow::Unit::Transfers) && ((W.From > Transfers) || ((W.To != UINT64_MAX) && (W.To > Transfers)));
  if (PastByNumber) {
    throw CommandError { kExitUsage, fmt::format ("--vcd-window '{}': the runs make {} bus transfers; give transfer numbers from 1 to {} "
                                                  "(FROM: with no TO runs to the last)", Options.VcdWindowText, Transfers, Transfers) };
  }

  // A time window is refused only when it opens after the last transfer starts. A late close is
  // allowed.
  if ((W.Kind == VcdWindow::Unit::Microseconds) && (W.From > EndUs)) {
    throw CommandError { kExitUsage, fmt::format ("--vcd-window '{}': the runs' last transfer starts at {} us of virtual time; the window "
                                                  "opens after it", Options.VcdWindowText, EndUs) };
  }
}

/// A package the updater's own readers refuse holds nothing it asks for,
/// whatever the controller happens to keep: said so, as inspect says it.
void
MarkRefused (std::vector<RunResult> &Runs, const std::string &Refuses)
{
  // An empty string means the updater accepted the package, so the verdicts are left as the runs
  // found them.
  if (Refuses.empty ()) {
    return;
  }

  for (auto &Run : Runs) {
    // Cleared regardless of what the controller actually holds, so Holds.All() is false and
    // SimulateRuns returns kExitFailure.
    Run.Holds   = Verdict { false, false, false, "" };
    Run.Refused = fmt::format ("refused by the updater at its {} (touchfw inspect tells why)",
                               (Refuses == "header") ? std::string ("header") : Refuses + " section");
    // PrintRun shows ConfigDifference when the configuration is not held, so the refusal appears
    // on that line too.
    Run.Holds.ConfigDifference = Run.Refused;
  }
}

// A single run prints as a bare object; several are wrapped as {"runs": [...]}, so the JSON's
// shape depends on --runs.
void
PrintRuns (const SimulateOptions &Options, const LoadedPackage &Package, const UpdaterView &View, const Simulation &Sim,
           const std::vector<RunResult> &Runs, const Fault &First)
{
  if (Options.Json) {
    if (Runs.size () == 1) {
      fmt::print ("{}\n", RunJson (Runs[0]).dump (2));
    } else {
      nlohmann::ordered_json  All = nlohmann::ordered_json::array ();
      for (const auto &Run : Runs) {
        All.push_back (RunJson (Run));
      }

      fmt::print ("{}\n", nlohmann::ordered_json { { "runs", All } }.dump (2));
    }

    return;
  }

  // The target version comes from the updater's own reading of the header.
  fmt::print ("package {} ({}), target version 0x{:08X}; controller {}\n", Options.Package, KindName (Package.Kind),
              View.Header.TargetVersion, Options.Device);
  for (std::size_t Index = 0; Index < Runs.size (); Index++) {
    // The fault is passed only with the first run, so only that run gets a fault heading.
    PrintRun (Runs[Index], Index, Runs.size (), Sim.Target (), (Index == 0) ? First : Fault {}, Options.Quiet);
  }
}

/// One or more boots of one machine, the first given the fault asked for.
int
SimulateRuns (const SimulateOptions &Options, const TouchSim::DEVICE_FILE &Device, const LoadedPackage &Package, const Fault &First)
{
  // Built once and shared by every boot, which is what lets state carry between runs.
  Simulation  Sim (Device, Package.Text);
  if (!Options.Varstore.empty ()) {
    // Loaded before the first boot, so variables written by an earlier invocation are visible.
    // Outputs.Write saves them again afterwards.
    Sim.LoadVariables (Options.Varstore);
  }

  // Opened before any run so an output that cannot be opened stops the command before simulating.
  RunOutputs              Outputs (Options);
  std::vector<RunResult>  Runs = RunBoots (Sim, Options, First);
  // Both refusals come before Outputs.Write, so a fault or window past the runs commits no file.
  RefuseFaultPastTheRun (First, Runs.front ());
  RefuseVcdWindowPastTheRuns (Options, Runs);
  Outputs.Write (Options, Device, Sim, Runs);

  // Read after the files are written, so the trace, timeline and varstore show the unmarked runs.
  // Marking changes only the printed report and the exit code.
  const UpdaterView  View = ReadAsUpdater (Package.Text);
  MarkRefused (Runs, View.Refuses ());
  PrintRuns (Options, Package, View, Sim, Runs, First);

  const RunResult  &Last = Runs.back ();
  // Only the last run decides the code: a status of 0 and every part held.
  return ((Last.Status == 0) && Last.Holds.All ()) ? kExitOk : kExitFailure;
}

// Order of precedence: --random, then --matrix, then --campaign, then plain runs. The callback's
// refusals keep the first three from being combined with the plain-run options.
int
RunSimulate (const SimulateOptions &Options, std::uint64_t SampleGiven)
{
  // A bad description is reported with the usage exit code, as a bad argument would be.
  const TouchSim::DEVICE_FILE  Device = LoadDeviceDescription (Options.Device, kExitUsage);

  const LoadedPackage  Package = LoadPackage (Options.Package);
  const Fault          First   = FirstRunFault (Options);
  if (!Options.VcdWindowText.empty ()) {
    (void)ParseVcdWindow (Options.VcdWindowText);   // a bad window is refused before any run
  }

  // Handles are numbered from 0, so with 2 buses only 0 and 1 are accepted.
  if (Options.VcdBus && (*Options.VcdBus >= Device.Config.Platform.SmbusHandles)) {
    throw CommandError { kExitUsage, fmt::format ("--vcd-bus {}: the controller's platform has {} bus(es), numbered from 0",
                                                  *Options.VcdBus, Device.Config.Platform.SmbusHandles) };
  }

  // --cold only acts between runs, so a single plain run has nothing for it to do.
  if (Options.Cold && !Options.Campaign && !Options.Matrix && (Options.Random == 0) && (Options.Runs < 2)) {
    throw CommandError { kExitUsage,
                         "--cold switches the machine off and on between runs: give --runs 2 or more, --campaign, --matrix or --random" };
  }

  if (Options.Random != 0) {
    return SimulateRandom (Options, SampleGiven, Package);
  }

  if (Options.Matrix) {
    return SimulateMatrix (Options, Package);
  }

  if (Options.Campaign) {
    return SimulateCampaign (Options, Device, Package);
  }

  return SimulateRuns (Options, Device, Package, First);
}

/// A transfer's number: 1 is the first transfer of the run.
const CLI::Validator  kTransferNumber (
  [](std::string &Text) {
    // Accepts decimal digits only, refusing 0, overflow and trailing characters. For example, "0"
    // and "12a" are refused. An empty returned string is CLI11's sign that the value passed.
    std::uint64_t  Number = 0;
    const auto     [End, Error] = std::from_chars (Text.data (), Text.data () + Text.size (), Number);
    if ((Error != std::errc ()) || (End != Text.data () + Text.size ()) || (Number == 0)) {
      return fmt::format ("'{}' is not a transfer number: the run's transfers are numbered from 1", Text);
    }

    return std::string ();
  },
  "TRANSFER", "TRANSFER");

void
RegisterSimulate (CLI::App &App)
{
  // Shared so the options outlive this function; the callback below captures the pointer and reads
  // it when the subcommand runs.
  auto  Options  = std::make_shared<SimulateOptions>();
  auto  *Command = App.add_subcommand ("simulate", "Run the updater on the host against a simulated controller");

  Command->description (
    "Run the updater's own code on the host against a simulated controller, as one boot or several, and show each\n"
    "phase on the virtual clock, the exit status, the firmware record before and after, and what the controller ends\n"
    "up holding, compared with the package. Exit code 0 when the last run ends with EFI_SUCCESS and the controller holds\n"
    "the package's firmware, configuration and blob; 1 when not; 2 for bad arguments or inputs.\n"
    "--campaign runs the update once for every bus transfer failing, once for a power cut at every transfer and once\n"
    "for every transfer corrupted (one bit of its data flipped), each followed by a clean run (warm; --cold: after\n"
    "switching the machine off and on), and prints what went wrong; exit code 0 when nothing did. --campaign=corrupted\n"
    "injects one kind alone; --every-bit corrupts each transfer once for every bit that can turn it into another\n"
    "request.\n"
    "--matrix runs the update and the campaign against every controller the contract allows: the description as it\n"
    "is, each behaviour the contract leaves open (a key of the description) at each of its other values, and a few\n"
    "pairs of them. It prints one row a controller: the clean update, and for each kind of fault the runs that\n"
    "crashed or hung, false successes, record lies, faults not recovered and corrupted state kept. Controllers the\n"
    "updater cannot serve as the contract stands are shown as contract gaps, with the reason. Exit code 0 when every\n"
    "other controller's clean update holds the package and no fault crashes, makes a false success or a lying\n"
    "record, and no contract gap crashes; 1 when not.\n"
    "--random N draws N controllers from everything the contract allows, starting from the description: every\n"
    "matrix key at any of its values, the object table reordered, grown and moved, timings, bus rates, SMBus\n"
    "platforms and objects whose bytes the controller owns; each runs the clean update and --sample faults of each\n"
    "kind, held to the matrix's rule. The same --seed draws the same controllers on any machine. The description of\n"
    "every controller that fails is written to --keep-dir, with the command that runs it again.");
  // Inputs are read, and a missing one refused in one line, by the command itself.
  Command->add_option ("PACKAGE", Options->Package, "Package text, package block or image")->required ();
  // The default path is compared in SimulateMatrix to name the base row.
  Command->add_option ("--device", Options->Device, "Controller description (JSON); default: the reference controller");
  Command->add_option ("--varstore", Options->Varstore,
                       "Keep the variable store in this file (JSON) across invocations; a missing file starts empty");
  // Range-checked, so the boot count is always 1 through 1000.
  Command->add_option ("--runs", Options->Runs, "Run the updater N times on the same controller and variables, as N boots")
    ->check (CLI::Range (1u, 1000u));
  Command->add_flag ("--cold", Options->Cold,
                     "Between runs switch the machine off and on: the controller loses power (a plain reset does not reach it);\n"
                     "with --campaign or --matrix, between each faulty run and the clean run after it");
  Command->add_option ("--trace", Options->Trace, "Write the bus trace (JSON lines) to FILE");
  Command->add_option ("--timeline", Options->Timeline, "Draw the phases on a time axis, as an SVG file");
  auto  *Vcd = Command->add_option ("--vcd", Options->Vcd,
                                    "Write the bus as a logic analyser sees it (SCL, SDA and the change line on the virtual\n"
                                    "clock) to FILE, a Value Change Dump for sigrok-cli or PulseView");
  auto  *VcdWindowOption = Command->add_option ("--vcd-window", Options->VcdWindowText,
                                                "FROM:TO: only this stretch in the VCD, as virtual times with a unit (\"0s:2.5s\",\n"
                                                "\"1200ms:\") or as transfer numbers counted over all runs (\"1:200\", \"300:\")");
  auto  *VcdBusOption = Command->add_option ("--vcd-bus", Options->VcdBus,
                                             "The bus whose wires the VCD holds (SMBus handle order, from 0); default: the controller's");
  // The window and the bus only shape a VCD, so each requires --vcd.
  VcdWindowOption->needs (Vcd);
  VcdBusOption->needs (Vcd);
  Command->add_flag ("--json", Options->Json, "Print the outcome as JSON; each run's DEBUG messages as \"log\"");
  // Quiet output is text only and cannot be combined with JSON.
  Command->add_flag ("--quiet", Options->Quiet, "Print only each run's status and whether the controller holds the package")
    ->excludes ("--json");
  // Indexed by KindIndex, so each kind's option can be looked up below for the needs and excludes
  // rules.
  std::array<CLI::Option *, kFaultKinds.size ()>  FaultOptions;
  std::string                                     EveryFault;
  for (const auto &Kind : kFaultKinds) {
    // Each kind's option writes into the FaultAt slot at that kind's index, which FirstRunFault
    // later scans.
    FaultOptions[KindIndex (Kind.Kind)] = Command->add_option (Kind.Option, Options->FaultAt[KindIndex (Kind.Kind)], Kind.Help)
                                            ->check (kTransferNumber);
    EveryFault += (EveryFault.empty () ? "" : ", ") + std::string (Kind.Each);
  }

  auto  *CorruptBit = Command->add_option ("--corrupt-bit", Options->CorruptBit,
                                           "BYTE:BIT: the bit --corrupt-transfer flips (bit 0 is the least significant); default:\n"
                                           "one chosen from N, the same for every run");
  // Joined with bare commas for the help text, unlike the ", " list in ParseCampaignKinds' error
  // message.
  std::string  Words;
  for (const auto &Kind : kFaultKinds) {
    Words += fmt::format ("{}{}", Words.empty () ? "" : ",", Kind.Word);
  }

  // A bare --campaign reads as "true", the parser's word for a flag given
  // without a value: every kind, as "all".
  auto  *Campaign = Command->add_flag ("--campaign", Options->CampaignKinds,
                                       "Inject every single fault: " + EveryFault + ";\n--campaign=KIND,... only those kinds (" +
                                         Words + "; all: every kind)");
  // Only meaningful with flipping kinds; the callback refuses a kind list that has none.
  auto  *EveryBit = Command->add_flag ("--every-bit", Options->EveryBit,
                                       "With --campaign: corrupt each transfer once for every bit whose flip can make the\n"
                                       "controller carry out another request (a request's identifier, counts and address, a\n"
                                       "command's byte, a frame's length), instead of once for one bit");
  EveryBit->needs (Campaign);
  // Bounded to 1 through 64 processes.
  auto  *Jobs = Command->add_option ("--jobs", Options->Jobs, "Processes the campaign (or the matrix's) runs at once")
                 ->check (CLI::Range (1u, 64u));
  auto  *Matrix = Command->add_flag ("--matrix", Options->Matrix,
                                     "The clean update and the whole campaign against every controller the contract allows");
  // Bounded to 1 through 1000000; 1 injects at every transfer.
  auto  *Sample = Command->add_option ("--sample", Options->Sample,
                                       "With --campaign or --matrix: inject each kind of fault at one transfer in N only\n"
                                       "(transfers 1, 1+N, ... of the stretch); with --random: N faults of each kind a controller,\n"
                                       "one drawn in each of N equal stretches of its clean update (default " + std::to_string (kDefaultRandomSample) + ")")
                    ->check (CLI::Range ((std::uint64_t)1, (std::uint64_t)1000000));
  // expected(1) takes one name per occurrence, and TakeAll keeps every occurrence.
  auto  *Variant = Command->add_option ("--variant", Options->Variants,
                                        "With --matrix: run only the controllers whose names contain NAME (\"restart_ms\",\n"
                                        "\"frame_rest=next_frame\"); may be given more than once")
                     ->expected (1)
                     ->multi_option_policy (CLI::MultiOptionPolicy::TakeAll);
  // Bounded from 1, so zero never arrives from the command line and keeps meaning no draw.
  auto  *Random = Command->add_option ("--random", Options->Random,
                                       "Draw N controllers from everything the contract allows and run each: the clean update\n"
                                       "and --sample faults of each kind")
                    ->check (CLI::Range ((std::uint64_t)1, (std::uint64_t)100000));
  auto  *Seed = Command->add_option ("--seed", Options->Seed, "With --random: the draw's seed (default 1); the same seed draws the same controllers");
  auto  *KeepDir = Command->add_option ("--keep-dir", Options->KeepDir,
                                        "With --random: write the description of every controller that fails here (made when\n"
                                        "missing); default: a new directory under the system's temporary directory");
  auto  *FirstOption = Command->add_option ("--first", Options->First, "The campaign injects from the Nth transfer of the clean run on")
                         ->check (kTransferNumber);
  auto  *LastOption = Command->add_option ("--last", Options->Last, "The campaign injects up to the Nth transfer of the clean run")
                        ->check (kTransferNumber);
  FirstOption->needs (Campaign);
  LastOption->needs (Campaign);
  // A chosen bit only applies to a corrupted transfer, so --corrupt-bit requires that kind's
  // option.
  CorruptBit->needs (FaultOptions[KindIndex (FaultKind::CorruptTransfer)]);
  // One fault at a time: a second would hide what the first does.
  for (std::size_t Index = 0; Index < FaultOptions.size (); Index++) {
    // Each pair of fault options is excluded once, so the parser rejects any two fault options
    // given together.
    for (std::size_t Other = Index + 1; Other < FaultOptions.size (); Other++) {
      FaultOptions[Index]->excludes (FaultOptions[Other]);
    }
  }

  // A campaign injects its own faults, so no single fault option may come with it.
  for (auto *Option : FaultOptions) {
    Option->excludes (Campaign);
  }
  // Each of these belongs to a single set of runs. The campaign makes many and writes none of
  // them.
  Campaign->excludes (Command->get_option ("--runs"));
  Campaign->excludes (Command->get_option ("--trace"));
  Campaign->excludes (Command->get_option ("--timeline"));
  Campaign->excludes (Command->get_option ("--vcd"));
  Campaign->excludes (Command->get_option ("--varstore"));

  // Words left over are refused in the callback, in one line; a kind of
  // fault given after a space rather than an equals sign is named as such.
  Command->allow_extras ();
  // The checks run in a fixed order: leftover words, campaign kinds, options missing the mode they
  // need, then the options each mode refuses.
  Command->callback ([Options, Command, Campaign, Jobs, Matrix, Sample, Variant, Random, Seed, KeepDir] {
    // Counted rather than read from CampaignKinds, since a given flag always counts, whatever
    // string it left.
    Options->Campaign = Campaign->count () != 0;
    if (const auto Extras = Command->remaining (); !Extras.empty ()) {
      const auto  IsKind = [](const std::string &Word) {
        return std::any_of (kFaultKinds.begin (), kFaultKinds.end (), [&](const FaultKindRow &K) { return Word == K.Word; }) ||
               (Word == "all");
      };
      // "--campaign corrupted" can land the kind as the PACKAGE positional or as a leftover word,
      // so both are tested before the general message.
      if (Options->Campaign && (IsKind (Extras.front ()) || IsKind (Options->Package))) {
        throw CommandError { kExitUsage, fmt::format ("--campaign takes its kinds after an equals sign: --campaign={}",
                                                      IsKind (Extras.front ()) ? Extras.front () : Options->Package) };
      }

      throw CommandError { kExitUsage, fmt::format ("'{}': not an option or argument of touchfw simulate (see --help)", Extras.front ()) };
    }

    if (Options->Campaign) {
      Options->Kinds = ParseCampaignKinds (Options->CampaignKinds);
      // An empty Kinds list means every kind and includes flipping ones, so only an explicit list
      // lacking any flipping kind is refused.
      if (Options->EveryBit && !Options->Kinds.empty () &&
          std::none_of (Options->Kinds.begin (), Options->Kinds.end (), [](FaultKind K) { return KindRow (K).Flips; }))
      {
        throw CommandError { kExitUsage, fmt::format ("--every-bit flips the bits of corrupted transfers: give --campaign={} or "
                                                      "--campaign with it", KindRow (FaultKind::CorruptTransfer).Word) };
      }
    }

    // Said here rather than by the parser, so that each is one line.
    const bool  Draws = Random->count () != 0;
    // Each check needs its mode actually given, not just its default value, so the parser's counts
    // are used.
    if ((Jobs->count () != 0) && !Options->Campaign && !Options->Matrix && !Draws) {
      throw CommandError { kExitUsage, "--jobs sets how many processes --campaign, --matrix or --random runs at once: give one of them" };
    }

    if ((Sample->count () != 0) && !Options->Campaign && !Options->Matrix && !Draws) {
      throw CommandError { kExitUsage, "--sample thins the faults of --campaign, --matrix or --random: give one of them" };
    }

    if ((Variant->count () != 0) && !Options->Matrix) {
      throw CommandError { kExitUsage, "--variant is for --matrix alone" };
    }

    // A seed or keep directory means nothing without a draw.
    for (const auto *Option : { Seed, KeepDir }) {
      if ((Option->count () != 0) && !Draws) {
        throw CommandError { kExitUsage, fmt::format ("{} is for --random alone", Option->get_name ()) };
      }
    }

    if (Draws) {
      // Random draws its own controllers, faults and runs, so every option for single runs or the
      // matrix is refused with it.
      std::vector<std::string>  Refused { "--matrix", "--variant", "--runs" };
      for (const auto &Kind : kFaultKinds) {
        Refused.push_back (Kind.Option);
      }

      for (const char *Name : { "--campaign", "--trace", "--timeline", "--vcd", "--varstore", "--quiet" }) {
        Refused.push_back (Name);
      }

      for (const auto &Name : Refused) {
        if (Command->get_option (Name)->count () != 0) {
          throw CommandError { kExitUsage, fmt::format ("--random draws its own controllers, faults and runs: it takes no {}", Name) };
        }
      }
    }

    if (Matrix->count () != 0) {
      // The same refusals as for --random, apart from --variant, which only the matrix uses.
      std::vector<std::string>  Refused { "--runs" };
      for (const auto &Kind : kFaultKinds) {
        Refused.push_back (Kind.Option);
      }

      for (const char *Name : { "--campaign", "--trace", "--timeline", "--vcd", "--varstore", "--quiet" }) {
        Refused.push_back (Name);
      }

      for (const auto &Name : Refused) {
        if (Command->get_option (Name)->count () != 0) {
          throw CommandError { kExitUsage, fmt::format ("--matrix runs its own faults, runs and reports: it takes no {}", Name) };
        }
      }
    }

    // Sample's count tells SimulateRandom whether --sample was given. A nonzero code leaves the
    // callback as a CommandError carrying that code and an empty message.
    const int  Code = RunSimulate (*Options, Sample->count ());
    if (Code != kExitOk) {
      throw CommandError { Code, "" };
    }
  });
}

}  // namespace

// Creates a static CommandRegistration whose constructor adds RegisterSimulate to Registry()
// during static initialisation. Registry's function-local vector is built on first use, so it
// exists whichever translation unit registers first.
TOUCHFW_COMMAND (RegisterSimulate);

}  // namespace touchfw

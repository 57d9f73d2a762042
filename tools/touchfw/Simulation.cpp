// A simulated machine that boots the updater: the image's run sequence on a
// package text, the controller and the variable store kept from boot to
// boot, the phases and the bus trace recorded on the virtual clock.

#include "Simulation.h"

#include "Commands.h"
#include "EsrtRecord.h"
#include "PackageFile.h"
#include "UpdaterView.h"

#include <HostDebugPrint.h>
#include <HostLibraries.h>
#include <PackageBlock.h>
#include <UpdaterState.h>
#include <Wire/FirmwareRecord.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace touchfw {

/// What a run in progress records; the hooks reach it through gRecorder.
struct Simulation::Recorder {
  TouchSim::HostSystem           *Machine;
  RunResult                      *Result;
  bool                           KeepTrace;
  RunLimits                      Limits;
  RunawayHandler                 Runaway;
  std::uint64_t                  StartUs;
  std::uint64_t                  StartTransfers;
  std::uint64_t                  WaitUs = 0;
  EFI_STALL                      RealStall;
  std::vector<std::size_t>       Open;   ///< indexes of the phases under way
  // What a kept trace names each transfer's step by: the units (frames,
  // lines) the updater's phase under way has reported done, whether it
  // reported the last, and the blob frames begun.
  unsigned                       UnitsDone = 0;
  bool                           AllUnitsDone = false;
  unsigned                       BlobFrames = 0;
  std::optional<unsigned>        BlobStart;   ///< where the blob object starts, when the controller has one
  // The change line's levels, kept with KeepSignals.
  bool                           KeepSignals = false;
  bool                           LineOnBus = true;   ///< the controller sits on a bus (else the line stays released)

  void Enter (const char *Name, std::optional<UPDATE_PHASE> UpdaterPhase = std::nullopt)
  {
    if (UpdaterPhase) {
      UnitsDone    = 0;
      AllUnitsDone = false;
      BlobFrames   = 0;
    }

    Phase  P;
    P.Name         = Name;
    P.UpdaterPhase = UpdaterPhase;
    P.Depth        = (int)Open.size ();
    P.StartUs      = Machine->Platform.NowUs () - StartUs;
    P.WaitUs       = WaitUs;                   // made relative on leaving
    P.BusUs        = Machine->Platform.BusUs ();
    Open.push_back (Result->Phases.size ());
    Result->Phases.push_back (P);
  }

  void Leave (const char *Name, EFI_STATUS Status, std::optional<UPDATE_PHASE> UpdaterPhase = std::nullopt)
  {
    if (Open.empty () || (Result->Phases[Open.back ()].Name != Name) ||
        (Result->Phases[Open.back ()].UpdaterPhase != UpdaterPhase))
    {
      Runaway ("a phase ended that was not the last one begun");
      return;
    }

    Phase  &P = Result->Phases[Open.back ()];
    Open.pop_back ();
    P.DurationUs = Machine->Platform.NowUs () - StartUs - P.StartUs;
    P.WaitUs     = WaitUs - P.WaitUs;
    P.BusUs      = Machine->Platform.BusUs () - P.BusUs;
    P.Status     = Status32 (Status);
  }

  /// The updater's step under way, for people.
  std::string Step () const
  {
    for (auto Index = Open.rbegin (); Index != Open.rend (); ++Index) {
      const Phase  &P = Result->Phases[*Index];
      if (!P.UpdaterPhase) {
        continue;
      }

      switch (*P.UpdaterPhase) {
        // A frame or line is done when the phase reports it: what comes
        // before the first (the bootloader's unlock, the clearing of every
        // object) counts with it, what comes after the last is named so.
        case UpdatePhaseUpdateFirmware:
          return AllUnitsDone     ? P.Name + ", after the last frame"
                 : (UnitsDone == 0) ? P.Name + ", frame 1 (or the unlock before it)"
                                    : fmt::format ("{}, frame {}", P.Name, UnitsDone + 1);
        case UpdatePhaseUpdateConfiguration:
          return AllUnitsDone     ? P.Name + ", after the last line (the read-back and the store)"
                 : (UnitsDone == 0) ? P.Name + ", line 1 (or the clearing of the objects before it)"
                                    : fmt::format ("{}, line {}", P.Name, UnitsDone + 1);
        case UpdatePhaseWriteThqaBlob:
          return (BlobFrames == 0) ? P.Name + ", before the first blob frame" : fmt::format ("{}, blob frame {}", P.Name, BlobFrames);
        default:
          return P.Name;
      }
    }

    return "outside the updater's steps";
  }

  /// The line's level at time Us, as the controller stands now.
  bool LineHighAt (std::uint64_t Us) const
  {
    return !(LineOnBus && Machine->Controller.ChangeLineAsserted (Us));
  }

  void KeepLevel (std::uint64_t Us, bool High)
  {
    auto  &Levels = Result->ChangeLine;
    if (Levels.empty () || (Levels.back ().High != High)) {
      Levels.push_back ({ Us, High });
    }
  }

  /// Within a wait nothing reaches the controller, and the line's level
  /// changes only when a time the controller set comes: the first moment it
  /// differs from the level at From is found by halving [From, To].
  void KeepLevels (std::uint64_t From, std::uint64_t To)
  {
    const bool  AtFrom = LineHighAt (From);
    KeepLevel (From, AtFrom);
    if ((To <= From) || (LineHighAt (To) == AtFrom)) {
      return;
    }

    std::uint64_t  Same = From, Other = To;
    while (Other - Same > 1) {
      const std::uint64_t  Middle = Same + (Other - Same) / 2;
      (LineHighAt (Middle) == AtFrom ? Same : Other) = Middle;
    }

    KeepLevel (Other, !AtFrom);
  }
};

namespace {

Simulation::Recorder  *gRecorder;

/// Each phase of the updater (UpdatePhaseLib) is a phase of the run, under
/// the phase's name.
VOID
BeginPhase (
  VOID          *Context,
  UPDATE_PHASE  Phase
  )
{
  static_cast<Simulation::Recorder *>(Context)->Enter (UpdatePhaseName (Phase), Phase);
}

VOID
EndPhase (
  VOID          *Context,
  UPDATE_PHASE  Phase,
  EFI_STATUS    Status
  )
{
  static_cast<Simulation::Recorder *>(Context)->Leave (UpdatePhaseName (Phase), Status, Phase);
}

/// The long phases report each frame or line done: a kept trace names the
/// one under way.
VOID
PhaseProgressed (
  VOID          *Context,
  UPDATE_PHASE  Phase,
  UINTN         Done,
  UINTN         Total
  )
{
  auto  &R = *static_cast<Simulation::Recorder *>(Context);
  (VOID)Phase;
  R.UnitsDone++;
  R.AllUnitsDone = Done >= Total;
}

/// Keeps each DEBUG message of the run with its virtual time.
VOID
RecordMessage (
  VOID         *Context,
  UINTN        Level,
  CONST CHAR8  *Message
  )
{
  auto         &R = *static_cast<Simulation::Recorder *>(Context);
  std::string  Text (Message);
  while (!Text.empty () && ((Text.back () == '\n') || (Text.back () == '\r'))) {
    Text.pop_back ();
  }

  R.Result->Log.push_back ({ R.Machine->Platform.NowUs () - R.StartUs, Level, std::move (Text) });
}

void
CheckLimits (Simulation::Recorder &R)
{
  if (R.Machine->Platform.NowUs () - R.StartUs > R.Limits.VirtualUs) {
    R.Runaway ("the run went on past its bound of virtual time");
  }

  if (R.Machine->Platform.Transfers () - R.StartTransfers > R.Limits.Transfers) {
    R.Runaway ("the run went on past its bound of bus transfers");
  }
}

EFI_STATUS
EFIAPI
RecordingStall (
  IN UINTN  Microseconds
  )
{
  Simulation::Recorder  &R = *gRecorder;
  const bool            Shown = Microseconds >= kShownWaitUs;

  if (Shown) {
    R.Enter ("wait");
  }

  R.WaitUs += Microseconds;
  const std::uint64_t  From = R.Machine->Platform.NowUs ();
  if (R.KeepSignals) {
    R.KeepLevels (From, From + Microseconds);
  }

  const EFI_STATUS  Status = R.RealStall (Microseconds);
  if (R.KeepSignals) {
    // A time the controller set may also have changed its state (a new
    // firmware started): the level it has now.
    R.KeepLevel (R.Machine->Platform.NowUs (), R.LineHighAt (R.Machine->Platform.NowUs ()));
  }

  if (Shown) {
    R.Leave ("wait", Status);
    R.Result->Phases.back ().IsWait = true;
    // A wait is always the last phase it enters; name it by its length.
    Phase  &P = R.Result->Phases.back ();
    P.Name = fmt::format ("wait {} ms", Microseconds / 1000);
  }

  CheckLimits (R);
  return Status;
}

void
ObserveTransfer (VOID *Context, const TouchSim::BUS_EVENT &Event)
{
  auto  &R = *static_cast<Simulation::Recorder *>(Context);

  if (R.KeepTrace) {
    const std::size_t  Length = std::min<std::size_t>(Event.Length, TouchSim::kMaxObservedBytes);
    TraceEntry         Entry { Event.TimeUs, BusOpName (Event.Op), Event.Bus, Event.Address, {}, Status32 (Event.Status), {} };
    if (Event.Data != nullptr) {
      Entry.Data.assign (Event.Data, Event.Data + Length);
    }

    if (Event.Corrupted) {
      Entry.Corrupted = BitFlip { Event.CorruptByte, Event.CorruptBit };
    }

    // A blob frame begins with a request that writes at the blob object's
    // start (the address at bytes 8 and 9, low first); the frame's further
    // requests and its command byte write further on.
    const bool  InBlob = !R.Open.empty () && std::any_of (R.Open.begin (), R.Open.end (), [&](std::size_t Index) {
      return R.Result->Phases[Index].UpdaterPhase == UpdatePhaseWriteThqaBlob;
    });
    if (InBlob && R.BlobStart && (Event.Op == TouchSim::BusOp::I2cWrite) && (Entry.Data.size () >= 10) &&
        ((unsigned)(Entry.Data[8] | (Entry.Data[9] << 8)) == *R.BlobStart))
    {
      R.BlobFrames++;
    }

    Entry.Step = R.Step ();

    R.Result->Trace.push_back (std::move (Entry));
  }

  if (R.KeepSignals) {
    // A transfer may take the line's message away, or bring one.
    const std::uint64_t  Now = R.Machine->Platform.NowUs ();
    R.KeepLevel (Now, R.LineHighAt (Now));
  }

  CheckLimits (R);
}

[[noreturn]] void
ExitOnRunaway (const char *What)
{
  std::fflush (stdout);
  std::fprintf (stderr, "touchfw simulate: %s: stopped\n", What);
  std::_Exit (kExitFailure);
}

std::vector<std::uint8_t>
HexTokens (std::string_view Text, std::size_t Skip = 0)
{
  std::vector<std::uint8_t>  Bytes;
  std::istringstream         In { std::string (Text) };
  std::string                Token;
  while (In >> Token) {
    if (Skip > 0) {
      Skip--;
      continue;
    }

    unsigned    Value = 0;
    const auto  [End, Error] = std::from_chars (Token.data (), Token.data () + Token.size (), Value, 16);
    if ((Error == std::errc ()) && (End == Token.data () + Token.size ()) && (Value <= 0xFF)) {
      Bytes.push_back ((std::uint8_t)Value);
    }
  }

  return Bytes;
}

const TouchSim::OBJECT_DESCRIPTION *
FindType (const TouchSim::DEVICE_DESCRIPTION &Device, unsigned Type)
{
  for (std::size_t Index = 0; Index < Device.ObjectCount; Index++) {
    if (Device.Objects[Index].Type == Type) {
      return &Device.Objects[Index];
    }
  }

  return nullptr;
}

constexpr unsigned  kTypeConfigVersion = 38;
constexpr unsigned  kTypeStackedConfig = 35;
constexpr unsigned  kTypeBlobFlags     = 43;

/// What a package text asks for. A fault campaign makes a machine for every
/// fault, all for one text: it is read once, not once a machine.
const PackageTarget &
TargetOf (const std::string &Text)
{
  thread_local bool           Read = false;
  thread_local std::string    LastText;
  thread_local PackageTarget  Target;

  if (!Read || (Text != LastText)) {
    Target   = ReadTarget (Text);
    LastText = Text;
    Read     = true;
  }

  return Target;
}

std::string
Utf8Name (const CHAR16 *Name)
{
  std::string  Text;
  for (; *Name != 0; Name++) {
    Text += (*Name < 0x80) ? (char)*Name : '?';
  }

  return Text;
}

}  // namespace

const char *
BusOpName (TouchSim::BusOp Op)
{
  switch (Op) {
    case TouchSim::BusOp::I2cWrite:       return "i2c_write";
    case TouchSim::BusOp::I2cRead:        return "i2c_read";
    case TouchSim::BusOp::SmbusReadBlock: return "smbus_read_block";
    case TouchSim::BusOp::SmbusOther:     break;
  }

  return "smbus_other";
}

std::uint32_t
Status32 (std::uint64_t Status)
{
  // The error bit moves from bit 63 to bit 31; the code stays.
  return (std::uint32_t)(Status & 0x7FFFFFFF) | (((Status >> 63) & 1) ? 0x80000000u : 0);
}

std::string
StatusName (std::uint32_t Status)
{
  static const char *const  kErrors[] = {
    nullptr, "EFI_LOAD_ERROR", "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED", "EFI_BAD_BUFFER_SIZE",
    "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY", "EFI_DEVICE_ERROR", "EFI_WRITE_PROTECTED", "EFI_OUT_OF_RESOURCES",
    "EFI_VOLUME_CORRUPTED", "EFI_VOLUME_FULL", "EFI_NO_MEDIA", "EFI_MEDIA_CHANGED", "EFI_NOT_FOUND",
    "EFI_ACCESS_DENIED", "EFI_NO_RESPONSE", "EFI_NO_MAPPING", "EFI_TIMEOUT", "EFI_NOT_STARTED",
    "EFI_ALREADY_STARTED", "EFI_ABORTED", "EFI_ICMP_ERROR", "EFI_TFTP_ERROR", "EFI_PROTOCOL_ERROR",
    "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR", "EFI_END_OF_MEDIA",
  };

  if (Status == 0) {
    return "EFI_SUCCESS";
  }

  if (Status == 0x80000000u) {
    return "STATUS_UPDATER_FAILURE";
  }

  const std::uint32_t  Code = Status & 0x7FFFFFFF;
  if ((Status & 0x80000000u) && (Code < std::size (kErrors))) {
    return kErrors[Code];
  }

  return fmt::format ("0x{:08X}", Status);
}

PackageTarget
ReadTarget (const std::string &Text)
{
  PackageTarget      Target;
  const UpdaterView  View = ReadAsUpdater (Text);
  if (!View.Accepted) {
    return Target;
  }

  const auto  Section = [&](const PACKAGE_SECTION &S) {
    return std::string_view (Text).substr (S.Offset, S.Length);
  };

  Target.TargetVersion = View.Header.TargetVersion;
  Target.Fw            = View.Header.Fw.Active;
  Target.Cfg           = View.Header.Cfg.Active;
  Target.Thqa          = View.Header.Thqa.Active;

  // The first frame of a firmware: 4 digits of length, then its bytes; a
  // firmware's header frame begins 0x54 0x46, version, build.
  if (Target.Fw) {
    const auto  Fw = Section (View.Header.Fw);
    std::string  Spaced;
    for (std::size_t Index = 4; (Index + 2 <= Fw.size ()) && (Index < 4 + 8); Index += 2) {
      Spaced += std::string (Fw.substr (Index, 2)) + " ";
    }

    const auto  Head = HexTokens (Spaced);
    if ((Head.size () == 4) && (Head[0] == 0x54) && (Head[1] == 0x46)) {
      Target.FwIdentified = true;
      Target.FwVersion    = Head[2];
      Target.FwBuild      = Head[3];
    }
  }

  // Configuration lines: type, instance, count, then the bytes.
  if (Target.Cfg) {
    std::istringstream  Lines { std::string (Section (View.Header.Cfg)) };
    std::string         Line;
    while (std::getline (Lines, Line)) {
      if (std::all_of (Line.begin (), Line.end (), [](unsigned char C) { return std::isspace (C); })) {
        continue;
      }

      std::istringstream  In (Line);
      unsigned            Type = 0, Instance = 0, Count = 0;
      In >> std::hex >> Type >> Instance >> Count;
      auto  Data = HexTokens (Line, 3);
      Data.resize (std::min<std::size_t>(Data.size (), Count));
      Target.Config.push_back ({ Type, Instance, std::move (Data) });
    }
  }

  // The blob: every byte of the section in order, header bytes first.
  if (Target.Thqa) {
    Target.Blob = HexTokens (Section (View.Header.Thqa));
  }

  return Target;
}

Simulation::Simulation (const TouchSim::DEVICE_FILE &Device, std::string Text)
  : mArea (TOUCH_PACKAGE_TEXT_SIZE, '\0'), mRunaway (ExitOnRunaway)
{
  if (Text.size () > mArea.size ()) {
    throw CommandError { kExitUsage, fmt::format ("the package text is {} bytes; the image's block holds {}", Text.size (),
                                                  mArea.size ()) };
  }

  std::copy (Text.begin (), Text.end (), mArea.begin ());
  mTarget  = TargetOf (Text);
  mMachine = std::make_unique<TouchSim::HostSystem>(Device.Config);
  mControllerOnBus = Device.Config.Platform.AnsweringHandle < Device.Config.Platform.SmbusHandles;
  TouchSim::ApplyMemory (*mMachine, Device.Memory);
}

Simulation::~Simulation () = default;

void
Simulation::PowerCycle ()
{
  // Off for a second, then on.
  mPowerCycles++;
  mMachine->Platform.AdvanceUs (1000000);
  mMachine->Controller.PowerCycle (mMachine->Platform.NowUs ());
}

void
Simulation::Limit (const RunLimits &Limits, RunawayHandler Handler)
{
  mLimits  = Limits;
  mRunaway = (Handler != nullptr) ? Handler : ExitOnRunaway;
}

RunResult
Simulation::Run (const Fault &Injected, bool KeepTrace, bool KeepSignals)
{
  RunResult         Result;
  auto              &M = *mMachine;
  EFI_BOOT_SERVICES *Bs = M.Boot.Table ();

  //
  // Every boot but the first comes after a reboot of the platform, which
  // takes its time; the controller's clock runs on meanwhile.
  //
  if (mRuns++ > 0) {
    M.Platform.AdvanceUs ((std::uint64_t)M.Platform.WarmRebootMs () * 1000);
  }

  Result.RecordBefore = ReadRecord ();
  Result.StartUs      = M.Platform.NowUs ();
  Result.Injected     = Injected;

  Recorder  R { &M, &Result, KeepTrace, mLimits, mRunaway, Result.StartUs, M.Platform.Transfers (), 0, Bs->Stall, {} };
  R.KeepSignals = KeepSignals;
  R.LineOnBus   = mControllerOnBus;
  if (const auto *Blob = FindType (M.Controller.Device (), TouchSim::kTypeBlob)) {
    R.BlobStart = Blob->Start;
  }

  if (KeepSignals) {
    R.KeepLevel (Result.StartUs, R.LineHighAt (Result.StartUs));
  }

  gRecorder    = &R;
  TouchHostLib::SetDebugSink (RecordMessage, &R);
  TouchHostLib::SetPhaseHooks (BeginPhase, EndPhase, &R, PhaseProgressed);
  Bs->Stall    = RecordingStall;
  M.Platform.Observe (ObserveTransfer, &R);
  // This run's fault alone: whatever was left armed is cleared first, so
  // that kinds which share a knob of the platform do not undo each other.
  DisarmFaults (M.Platform);
  if (Injected.Transfer != 0) {
    KindRow (Injected.Kind).Arm (M.Platform, Injected.Transfer, Injected.CorruptBit);
  }

  // A fresh load of the image: its module state as the loader leaves it.
  gUpdater = UPDATER_STATE_AT_LOAD;
  const std::uint64_t  BusBefore = M.Platform.BusUs ();
  R.Enter ("TouchUpdate");
  const EFI_STATUS  Status = M.RunWithPackage (mArea.data (), mArea.size ());
  R.Leave ("TouchUpdate", Status);

  if (const auto Flip = M.Platform.LastCorruption (); KindRow (Injected.Kind).Flips && (Injected.Transfer != 0) && Flip.Applied) {
    Result.Corrupted = BitFlip { Flip.Byte, Flip.Bit };
  }

  DisarmFaults (M.Platform);
  M.Platform.Observe (nullptr, nullptr);
  Bs->Stall = R.RealStall;
  TouchHostLib::SetPhaseHooks (nullptr, nullptr, nullptr);
  TouchHostLib::SetDebugSink (nullptr, nullptr);
  gRecorder = nullptr;

  Result.Status      = Status32 (Status);
  Result.ElapsedUs   = M.Platform.NowUs () - Result.StartUs;
  Result.WaitUs      = R.WaitUs;
  Result.BusUs       = M.Platform.BusUs () - BusBefore;
  Result.Transfers   = M.Platform.Transfers () - R.StartTransfers;
  Result.RecordAfter = ReadRecord ();
  Result.Device      = ReadDevice ();
  Result.Holds       = Judge (Result.Device);
  Result.Strict      = JudgeStrictly (Result.Holds);
  return Result;
}

std::optional<RecordView>
Simulation::ReadRecord () const
{
  const EFI_GUID                 Guid     = esrt::DefaultRecordGuid ();
  const TouchSim::SIM_VARIABLE   *Variable = mMachine->Runtime.Find (FIRMWARE_RECORD_NAME, Guid);
  if ((Variable == nullptr) || (Variable->Size < FIRMWARE_RECORD_SIZE)) {
    return std::nullopt;
  }

  EFI_SYSTEM_RESOURCE_ENTRY  Entry;
  std::memcpy (&Entry, Variable->Data, sizeof (Entry));
  return RecordView { Entry.FwVersion, Entry.LowestSupportedFwVersion, Entry.LastAttemptVersion, Entry.LastAttemptStatus };
}

DeviceView
Simulation::ReadDevice () const
{
  const auto  &C      = mMachine->Controller;
  const auto  &Device = C.Device ();
  DeviceView  View;

  View.Application   = C.Mode () == TouchSim::ControllerMode::Application;
  View.FirmwareValid = C.FirmwareValid ();
  View.Version       = ((std::uint32_t)C.FirmwareVersion () << 24) | ((std::uint32_t)C.FirmwareBuild () << 16);
  if (const auto *Config = FindType (Device, kTypeConfigVersion)) {
    View.Version |= ((std::uint32_t)C.Memory ()[Config->Start] << 8) | C.Memory ()[(Config->Start + 1) & 0xFFFF];
    if (Device.Behaviour[Config - Device.Objects] == TouchSim::ObjectBehaviour::Counter) {
      View.VersionSteady = 0xFFFF0000;
    }
  }

  for (std::size_t Index = 0; Index < Device.ObjectCount; Index++) {
    const auto  &Object = Device.Objects[Index];
    if ((Object.Type == TouchSim::kTypeMessage) || (Object.Type == TouchSim::kTypeCommand)) {
      continue;   // the controller keeps no copy of these
    }

    for (unsigned Instance = 0; Instance < Object.Instances; Instance++) {
      const UINT8  *Bytes = C.StoredMemory () + Object.Start + (std::size_t)Object.Size * Instance;
      View.Stored.push_back ({ Object.Type, Instance, std::vector<std::uint8_t>(Bytes, Bytes + Object.Size) });
    }
  }

  if (C.StoredBlobLength () > 0) {
    View.Thqa = std::vector<std::uint8_t>(C.StoredBlob (), C.StoredBlob () + C.StoredBlobLength ());
  }

  if (const auto *Flags = FindType (Device, kTypeBlobFlags)) {
    View.Type43 = C.Memory ()[Flags->Start];
  }

  return View;
}

Verdict
Simulation::Judge (const DeviceView &View) const
{
  const auto  &C      = mMachine->Controller;
  const auto  &Device = C.Device ();
  Verdict     V;

  if (mTarget.Fw) {
    V.Firmware = View.Application && View.FirmwareValid;
    if (mTarget.FwIdentified) {
      V.Firmware = V.Firmware && (C.FirmwareVersion () == mTarget.FwVersion) && (C.FirmwareBuild () == mTarget.FwBuild);
    }
  }

  if (mTarget.Cfg) {
    // Each line fills its object instance, the bytes it does not give are
    // zero; type-35 lines follow one another. The placement is the
    // controller's, read here on its own: the updater's (ConfigPlacement.h)
    // is never called, since a judge that shared it could only agree with it.
    unsigned  Stacked = 0;
    for (const auto &Line : mTarget.Config) {
      const auto  *Object  = FindType (Device, Line.Type);
      const auto  Placed   = LineAddress (Line, Stacked);
      if ((Object == nullptr) || !Placed) {
        V.Config           = false;
        V.ConfigDifference = fmt::format ("type {}: the controller has no such object", Line.Type);
        break;
      }

      const unsigned  Address = *Placed;

      std::vector<std::uint8_t>  Want (Line.Data);
      Want.resize (Object->Size, 0);
      std::vector<std::uint8_t>  Have;
      for (unsigned Offset = 0; Offset < Object->Size; Offset++) {
        Have.push_back (C.StoredMemory ()[(Address + Offset) & 0xFFFF]);
      }

      // Bit 7 of the type-43 object's byte 0 belongs to the blob, not to
      // the configuration: the blob transfer sets it afterwards.
      if ((Line.Type == kTypeBlobFlags) && (Line.Instance == 0)) {
        Have[0] &= 0x7F;
        Want[0] &= 0x7F;
      }

      // Bytes the controller keeps of its own hold no configuration: a
      // status byte and a count in the first instance, and every byte of an
      // object that takes no writes.
      const auto  Kind = Device.Behaviour[Object - Device.Objects];
      if (Kind == TouchSim::ObjectBehaviour::ReadOnly) {
        continue;
      }

      if ((Address == Object->Start) && (Kind != TouchSim::ObjectBehaviour::Plain)) {
        const unsigned  Own = (Kind == TouchSim::ObjectBehaviour::Counter) ? 2 : 1;
        for (unsigned Offset = 0; (Offset < Own) && (Offset < Have.size ()); Offset++) {
          Have[Offset] = Want[Offset];
        }
      }

      if (Have != Want) {
        V.Config           = false;
        V.ConfigDifference = fmt::format ("type {} instance {} (address {}) is not stored as the package gives it",
                                          Line.Type, Line.Instance, Address);
        break;
      }
    }
  }

  if (mTarget.Thqa) {
    // Turned on as this controller keeps bit 7 of its type-43 byte (a
    // controller without the object has its blob on once stored).
    V.Blob = View.Thqa.has_value () && (*View.Thqa == mTarget.Blob) && (!View.Type43 || C.BlobTurnedOn ());
  }

  return V;
}

std::optional<unsigned>
Simulation::LineAddress (const PackageTarget::Line &Line, unsigned &Stacked) const
{
  const auto  *Object = FindType (mMachine->Controller.Device (), Line.Type);
  if (Object == nullptr) {
    return std::nullopt;
  }

  unsigned  Address = Object->Start + Object->Size * Line.Instance;
  if (Line.Type == kTypeStackedConfig) {
    Address += Object->Size * Stacked++;
  }

  return Address;
}

StrictVerdict
Simulation::HoldsStrictly () const
{
  return JudgeStrictly (Judge (ReadDevice ()));
}

StrictVerdict
Simulation::JudgeStrictly (const Verdict &Holds) const
{
  StrictVerdict  S;
  if (!Holds.Firmware) {
    return { false, "the package's firmware does not run" };
  }

  if (!Holds.Config) {
    return { false, Holds.ConfigDifference };
  }

  if (!Holds.Blob) {
    return { false, "the stored blob is not the package's, or not turned on" };
  }

  if (!mTarget.Cfg) {
    return S;
  }

  // The first instances the lines fill; every other first instance holds
  // the zeros that cleared it.
  const auto  &C      = mMachine->Controller;
  const auto  &Device = C.Device ();
  std::vector<unsigned>  Filled;
  unsigned               Stacked = 0;
  for (const auto &Line : mTarget.Config) {
    if (const auto Address = LineAddress (Line, Stacked)) {
      Filled.push_back (*Address);
    }
  }

  for (std::size_t Index = 0; Index < Device.ObjectCount; Index++) {
    // Objects whose bytes change on their own hold no configuration to judge.
    const auto  &Object = Device.Objects[Index];
    if ((Object.Type == TouchSim::kTypeMessage) || (Object.Type == TouchSim::kTypeCommand) ||
        (Device.Behaviour[Index] != TouchSim::ObjectBehaviour::Plain) ||
        (std::find (Filled.begin (), Filled.end (), Object.Start) != Filled.end ()))
    {
      continue;
    }

    for (unsigned Offset = 0; Offset < Object.Size; Offset++) {
      std::uint8_t  Byte = C.StoredMemory ()[(Object.Start + Offset) & 0xFFFF];
      if ((Object.Type == kTypeBlobFlags) && (Offset == 0)) {
        Byte &= 0x7F;
      }

      if (Byte != 0) {
        return { false, fmt::format ("type {} instance 0 (address {}), which no line fills, is stored with byte {} 0x{:02X}, "
                                     "not cleared", Object.Type, Object.Start, Offset, Byte) };
      }
    }
  }

  return S;
}

std::vector<std::uint8_t>
Simulation::StoredMemory () const
{
  const UINT8  *Stored = mMachine->Controller.StoredMemory ();
  return std::vector<std::uint8_t>(Stored, Stored + TouchSim::kMemorySize);
}

std::optional<std::string>
Simulation::ChangedOutsidePackage (const std::vector<std::uint8_t> &Before) const
{
  const auto               &Device = mMachine->Controller.Device ();
  const UINT8              *Stored = mMachine->Controller.StoredMemory ();
  std::vector<std::uint8_t>  Defined (TouchSim::kMemorySize, 0);

  const auto  Define = [&](unsigned Start, unsigned Length) {
    for (unsigned Offset = 0; Offset < Length; Offset++) {
      Defined[(Start + Offset) & 0xFFFF] = 1;
    }
  };

  if (mTarget.Cfg) {
    unsigned  Stacked = 0;
    for (const auto &Line : mTarget.Config) {
      const auto  Address = LineAddress (Line, Stacked);
      if (Address) {
        Define (*Address, FindType (Device, Line.Type)->Size);
      }
    }

    // Every first instance is cleared, but the message and command objects
    // are kept in no stored copy: a stored byte of theirs that changes is
    // none of the package's.
    for (std::size_t Index = 0; Index < Device.ObjectCount; Index++) {
      const auto  &Object = Device.Objects[Index];
      if ((Object.Type != TouchSim::kTypeMessage) && (Object.Type != TouchSim::kTypeCommand)) {
        Define (Object.Start, Object.Size);
      }
    }
  }

  if (const auto *Flags = FindType (Device, kTypeBlobFlags); (Flags != nullptr) && mTarget.Thqa) {
    Define (Flags->Start, 1);
  }

  for (std::size_t Address = 0; (Address < TouchSim::kMemorySize) && (Address < Before.size ()); Address++) {
    if (!Defined[Address] && (Stored[Address] != Before[Address])) {
      // Name the object instance the byte belongs to, if any.
      std::string  Where = "no object";
      for (std::size_t Index = 0; Index < Device.ObjectCount; Index++) {
        const auto  &Object = Device.Objects[Index];
        if ((Address >= Object.Start) && (Address < Object.Start + (std::size_t)Object.Size * Object.Instances)) {
          Where = fmt::format ("type {} instance {}", Object.Type, (Address - Object.Start) / Object.Size);
        }
      }

      return fmt::format ("stored byte at address {} ({}), which the package does not define, changed from 0x{:02X} to 0x{:02X}",
                          Address, Where, Before[Address], Stored[Address]);
    }
  }

  return std::nullopt;
}

void
Simulation::LoadVariables (const std::string &Path)
{
  std::error_code  Missing;
  if (!std::filesystem::exists (Path, Missing)) {
    return;   // a store not kept yet: the first boot finds it empty
  }

  const std::vector<std::uint8_t>  Bytes = ReadFileBytes (Path);
  RequireJson (Path, std::string_view ((const char *)Bytes.data (), Bytes.size ()));
  nlohmann::json                   Store;
  try {
    Store = nlohmann::json::parse (Bytes.begin (), Bytes.end ());
    for (const auto &Variable : Store.at ("variables")) {
      const std::string  Name = Variable.at ("name").get<std::string>();
      const auto         Guid = esrt::ParseGuid (Variable.at ("guid").get<std::string>());
      const auto         Data = HexTokens ([&] {
        std::string  Spaced;
        const auto   Hex = Variable.at ("data").get<std::string>();
        if (((Hex.size () % 2) != 0) ||
            !std::all_of (Hex.begin (), Hex.end (), [](unsigned char C) { return std::isxdigit (C) != 0; }))
        {
          throw std::runtime_error ("a variable's data is not pairs of hex digits");
        }

        for (std::size_t Index = 0; Index + 1 < Hex.size (); Index += 2) {
          Spaced += Hex.substr (Index, 2) + " ";
        }
        return Spaced;
      }());
      if (!Guid || Name.empty () || (Name.size () >= TouchSim::kMaxVariableNameChars) ||
          (Data.size () > TouchSim::kMaxVariableSize))
      {
        throw std::runtime_error ("a variable with a bad name, GUID or size");
      }

      std::vector<CHAR16>  Name16 (Name.begin (), Name.end ());
      Name16.push_back (0);
      if (EFI_ERROR (mMachine->Runtime.Put (Name16.data (), *Guid, Variable.at ("attributes").get<std::uint32_t>(),
                                             Data.data (), Data.size ())))
      {
        throw std::runtime_error ("more variables than the store holds");
      }
    }
  } catch (const std::exception &Error) {
    throw CommandError { kExitUsage, fmt::format ("{}: not a variable store touchfw simulate wrote ({})", Path, Error.what ()) };
  }
}

void
Simulation::SaveVariables (const std::string &Path) const
{
  WriteFileBytes (Path, VariablesJson ());
}

std::string
Simulation::VariablesJson () const
{
  nlohmann::ordered_json  Variables = nlohmann::ordered_json::array ();
  const auto              *Slots    = const_cast<TouchSim::SimRuntimeServices &>(mMachine->Runtime).Variables ();

  for (std::size_t Index = 0; Index < TouchSim::kMaxVariables; Index++) {
    const auto  &V = Slots[Index];
    if (!V.InUse) {
      continue;
    }

    std::string  Data;
    for (std::size_t Byte = 0; Byte < V.Size; Byte++) {
      Data += fmt::format ("{:02x}", V.Data[Byte]);
    }

    Variables.push_back ({ { "name", Utf8Name (V.Name) }, { "guid", esrt::FormatGuid (V.Guid) },
                           { "attributes", V.Attributes }, { "data", Data } });
  }

  nlohmann::ordered_json  Store = { { "variables", Variables } };
  return Store.dump (2) + "\n";
}

}  // namespace touchfw

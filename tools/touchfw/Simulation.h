// Running the updater's own code on the host against the simulated
// controller, as touchfw simulate and the fault campaign do, and judging what
// the controller and the record end up holding.
#pragma once

#include "Faults.h"

#include <host/DeviceJson.h>

extern "C" {
#include <Uefi.h>
#include <Library/UpdatePhaseLib.h>
}

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace touchfw {

/// One call of an updater step, or one long wait inside it, on the virtual
/// clock; or the whole run, around the updater's steps.
struct Phase {
  std::string                  Name;
  std::optional<UPDATE_PHASE>  UpdaterPhase;     ///< the step's; none for the whole run and the waits
  int                          Depth      = 0;
  std::uint64_t                StartUs    = 0;
  std::uint64_t                DurationUs = 0;
  std::uint64_t                WaitUs     = 0;   ///< of the duration: Stall
  std::uint64_t                BusUs      = 0;   ///< of the duration: bytes on the bus
  std::uint32_t                Status     = 0;   ///< EFI_STATUS in its 32-bit form
  bool                         IsWait     = false;
};

/// Stall calls at least this long show as phases of their own.
constexpr std::uint64_t  kShownWaitUs = 100000;

/// One transfer that reached a bus.
struct TraceEntry {
  std::uint64_t              TimeUs;   ///< since the machine started, across runs
  const char                 *Op;
  std::uint64_t              Bus;
  std::uint8_t               Address;
  std::vector<std::uint8_t>  Data;     ///< a write's bytes as the controller received them
  std::uint32_t              Status;
  std::optional<BitFlip>     Corrupted;   ///< the bit flipped on the way, if one was
  /// The updater's step the transfer belongs to, for people: its phase, and
  /// in the long phases the unit under way ("UpdateFirmware, frame 7").
  std::string                Step = {};
};

/// The change line as a probe on its pin sees it: the level from a moment
/// on (true: high, released; the line is active low).
struct LineLevel {
  std::uint64_t  TimeUs;   ///< since the machine started, across runs
  bool           High;
};

struct RecordView {
  std::uint32_t  FwVersion;
  std::uint32_t  LowestSupportedFwVersion;
  std::uint32_t  LastAttemptVersion;
  std::uint32_t  LastAttemptStatus;
};

struct StoredInstance {
  unsigned                   Type;
  unsigned                   Instance;
  std::vector<std::uint8_t>  Data;
};

/// What the controller holds after a run.
struct DeviceView {
  bool                           Application = true;
  bool                           FirmwareValid = true;
  std::uint32_t                  Version = 0;   ///< as the updater composes it
  /// The bits of Version that hold one value: a counter in the type-38
  /// object's first two bytes leaves its low half none.
  std::uint32_t                  VersionSteady = 0xFFFFFFFF;
  std::vector<StoredInstance>    Stored;
  std::optional<std::vector<std::uint8_t>>  Thqa;
  std::optional<std::uint8_t>    Type43;
};

/// What the package asks the controller to end up holding, read from the
/// package text by its format alone (not by the updater's readers, so that
/// a reader fault shows as a difference).
struct PackageTarget {
  bool                        Fw = false, Cfg = false, Thqa = false;
  bool                        FwIdentified = false;   ///< the first frame names version and build
  std::uint8_t                FwVersion = 0, FwBuild = 0;
  std::uint32_t               TargetVersion = 0;
  struct Line {
    unsigned                   Type;
    unsigned                   Instance;
    std::vector<std::uint8_t>  Data;
  };
  std::vector<Line>           Config;
  std::vector<std::uint8_t>   Blob;   ///< the 5 header bytes, then the body
};

/// How far the controller holds what the package asks for: its firmware
/// runs, every configuration line's instance is stored as the line gives it,
/// the blob is stored and turned on.
struct Verdict {
  bool         Firmware = true;   ///< the package's firmware runs (or it carries none)
  bool         Config   = true;   ///< the stored configuration is the package's
  bool         Blob     = true;   ///< the stored blob is the package's
  std::string  ConfigDifference;  ///< the first line that differs, for people
  bool All () const { return Firmware && Config && Blob; }
};

/// The stricter check of what the controller stores, which the fault
/// campaign holds a run that ended in success to: the Verdict, and besides,
/// the first instance of every object no configuration line fills stored as
/// the zeros that cleared it (the updater clears every object's first
/// instance before it writes the lines). Bit 7 of the type-43 object's byte 0
/// belongs to the blob; objects the controller keeps no stored copy of (the
/// message and command objects) are not looked at.
struct StrictVerdict {
  bool         Holds = true;
  std::string  Difference;   ///< the first thing that differs, for people
};

/// A DEBUG message of the updater, at the virtual time it was printed.
struct LogLine {
  std::uint64_t  TimeUs = 0;   ///< since the run started
  std::uint64_t  Level  = 0;   ///< DEBUG_ERROR, DEBUG_WARN, DEBUG_INFO
  std::string    Text;         ///< without its line end
};

struct RunResult {
  std::uint32_t                 Status = 0;
  std::vector<LogLine>          Log;
  std::optional<RecordView>     RecordBefore;
  std::optional<RecordView>     RecordAfter;
  DeviceView                    Device;
  Verdict                       Holds;
  StrictVerdict                 Strict;
  std::optional<BitFlip>        Corrupted;   ///< where the run's corrupted transfer had its bit flipped
  std::vector<Phase>            Phases;
  std::uint64_t                 StartUs   = 0;
  std::uint64_t                 ElapsedUs = 0;
  std::uint64_t                 WaitUs    = 0;
  std::uint64_t                 BusUs     = 0;
  std::uint64_t                 Transfers = 0;
  std::vector<TraceEntry>       Trace;      ///< every transfer of the run, in order, when kept
  /// The change line's level at the run's start, then each change, when kept.
  std::vector<LineLevel>        ChangeLine;
  Fault                         Injected;   ///< the fault the run was given
  /// Set by simulate when the updater's readers refuse the package: why it
  /// holds nothing the package asks for.
  std::string                   Refused;
};

/// Bounds past which a run counts as a runaway: no update of a sound
/// updater comes near them.
struct RunLimits {
  std::uint64_t  VirtualUs = 30ull * 60 * 1000000;   ///< 30 minutes of device time
  std::uint64_t  Transfers = 2000000;
};

/// Called when a run passes a limit; must not return (it exits the process
/// or the forked child the run lives in).
using RunawayHandler = void (*)(const char *What);

/// One simulated machine that boots the updater as often as asked: the
/// controller and the variable store stay from one boot to the next, as they
/// do across a warm reset of the platform. Like the machine under it, only
/// the one made last may run.
class Simulation {
public:
  /// Text is the package text; throws CommandError when it cannot be
  /// embedded. The device description must be one a controller can have.
  Simulation (const TouchSim::DEVICE_FILE &Device, std::string Text);
  ~Simulation ();

  Simulation (const Simulation &)            = delete;
  Simulation &operator= (const Simulation &) = delete;

  /// One boot: the image is loaded afresh and runs once. The fault applies
  /// to this run only.
  /// KeepSignals keeps the change line's levels (RunResult::ChangeLine).
  RunResult Run (const Fault &Injected = {}, bool KeepTrace = false, bool KeepSignals = false);

  /// A cold boot: the controller loses power and comes back before the next
  /// run, as when the machine is switched off and on. Between plain runs the
  /// platform's reset does not reach the controller.
  void PowerCycle ();

  /// Power cycles made so far with PowerCycle.
  unsigned PowerCycles () const { return mPowerCycles; }

  const PackageTarget &Target () const { return mTarget; }

  /// The strict check (StrictVerdict) of what the controller stores now.
  StrictVerdict HoldsStrictly () const;

  /// The controller's stored object memory, the whole address space.
  std::vector<std::uint8_t> StoredMemory () const;

  /// The first stored byte, outside what the package defines, that differs
  /// from Before (a StoredMemory () taken earlier), named for people; none
  /// when all are as they were. The package defines, with a configuration,
  /// the instances its lines fill and the first instance of every object the
  /// controller keeps a stored copy of (which the update clears), and with a
  /// blob, the type-43 object's byte 0: the bytes HoldsStrictly looks at.
  /// Nothing a sound update does changes any other stored byte, and the
  /// updater cannot read such a change back without knowing the controller.
  std::optional<std::string> ChangedOutsidePackage (const std::vector<std::uint8_t> &Before) const;

  /// The variable store as a file (JSON) that later simulations start from.
  /// Load: a missing file is an empty store. Both throw CommandError.
  void LoadVariables (const std::string &Path);
  void SaveVariables (const std::string &Path) const;
  /// The variable store as SaveVariables writes it.
  std::string VariablesJson () const;

  void Limit (const RunLimits &Limits, RunawayHandler Handler);

  TouchSim::HostSystem &Machine () { return *mMachine; }

  // Used by the hooks while a run is under way.
  struct Recorder;

private:
  DeviceView ReadDevice () const;
  Verdict Judge (const DeviceView &Device) const;
  StrictVerdict JudgeStrictly (const Verdict &Holds) const;
  /// Where the instance a configuration line fills starts; Stacked counts
  /// the type-35 lines placed so far. None when the controller has no such object.
  std::optional<unsigned> LineAddress (const PackageTarget::Line &Line, unsigned &Stacked) const;
  std::optional<RecordView> ReadRecord () const;

  std::unique_ptr<TouchSim::HostSystem>  mMachine;
  std::vector<char>                      mArea;   ///< the block's text area
  PackageTarget                          mTarget;
  RunLimits                              mLimits;
  RunawayHandler                         mRunaway;
  unsigned                               mPowerCycles = 0;
  unsigned                               mRuns = 0;
  bool                                   mControllerOnBus = true;
};

/// The 32-bit form of a status, as the IA-32 image returns it.
std::uint32_t Status32 (std::uint64_t Status);

/// A bus operation as the trace names it ("i2c_write", "i2c_read", "smbus_read_block").
const char *BusOpName (TouchSim::BusOp Op);

/// The UEFI name of a status ("EFI_DEVICE_ERROR"), "STATUS_UPDATER_FAILURE",
/// or its value in hexadecimal.
std::string StatusName (std::uint32_t Status);

/// Reads what a package text asks for.
PackageTarget ReadTarget (const std::string &Text);

}  // namespace touchfw

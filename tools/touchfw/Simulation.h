// Running the updater's own code on the host against the simulated
// controller, as touchfw simulate and the fault campaign do, and judging what
// the controller and the record end up holding.
#pragma once

#include <host/DeviceJson.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace touchfw {

/// One call of an updater step, or one long wait inside it, on the virtual
/// clock.
struct Phase {
  std::string    Name;
  int            Depth      = 0;
  std::uint64_t  StartUs    = 0;
  std::uint64_t  DurationUs = 0;
  std::uint64_t  WaitUs     = 0;   ///< of the duration: Stall
  std::uint64_t  BusUs      = 0;   ///< of the duration: bytes on the bus
  std::uint32_t  Status     = 0;   ///< EFI_STATUS in its 32-bit form
  bool           IsWait     = false;
};

/// Stall calls at least this long show as phases of their own.
constexpr std::uint64_t  kShownWaitUs = 100000;

/// One transfer that reached a bus.
struct TraceEntry {
  std::uint64_t              TimeUs;   ///< since the machine started, across runs
  const char                 *Op;
  std::uint64_t              Bus;
  std::uint8_t               Address;
  std::vector<std::uint8_t>  Data;
  std::uint32_t              Status;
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

/// How far the controller holds what the package asks for.
struct Verdict {
  bool         Firmware = true;   ///< the package's firmware runs (or it carries none)
  bool         Config   = true;   ///< the stored configuration is the package's
  bool         Blob     = true;   ///< the stored blob is the package's
  std::string  ConfigDifference;  ///< the first line that differs, for people
  bool All () const { return Firmware && Config && Blob; }
};

struct RunResult {
  std::uint32_t                 Status = 0;
  std::optional<RecordView>     RecordBefore;
  std::optional<RecordView>     RecordAfter;
  DeviceView                    Device;
  Verdict                       Holds;
  std::vector<Phase>            Phases;
  std::uint64_t                 StartUs   = 0;
  std::uint64_t                 ElapsedUs = 0;
  std::uint64_t                 WaitUs    = 0;
  std::uint64_t                 BusUs     = 0;
  std::uint64_t                 Transfers = 0;
  std::vector<TraceEntry>       Trace;
};

struct Faults {
  std::uint64_t  FailTransfer = 0;   ///< the Nth transfer of the run fails (0: none)
  std::uint64_t  PowerCut     = 0;   ///< the controller loses power at the Nth transfer (0: none)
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

  /// One boot: the image is loaded afresh and runs once. Faults apply to
  /// this run only.
  RunResult Run (const Faults &Faults = {}, bool KeepTrace = false);

  /// A cold boot: the controller loses power and comes back before the next
  /// run, as when the machine is switched off and on. Between plain runs the
  /// platform's reset does not reach the controller.
  void PowerCycle ();

  const PackageTarget &Target () const { return mTarget; }

  /// The variable store as a file (JSON) that later simulations start from.
  /// Load: a missing file is an empty store. Both throw CommandError.
  void LoadVariables (const std::string &Path);
  void SaveVariables (const std::string &Path) const;

  void Limit (const RunLimits &Limits, RunawayHandler Handler);

  TouchSim::HostSystem &Machine () { return *mMachine; }

  // Used by the hooks while a run is under way.
  struct Recorder;

private:
  DeviceView ReadDevice () const;
  Verdict Judge (const DeviceView &Device) const;
  std::optional<RecordView> ReadRecord () const;

  std::unique_ptr<TouchSim::HostSystem>  mMachine;
  std::vector<char>                      mArea;   ///< the block's text area
  PackageTarget                          mTarget;
  RunLimits                              mLimits;
  RunawayHandler                         mRunaway;
};

/// The 32-bit form of a status, as the IA-32 image returns it.
std::uint32_t Status32 (std::uint64_t Status);

/// The UEFI name of a status ("EFI_DEVICE_ERROR"), "STATUS_UPDATER_FAILURE",
/// or its value in hexadecimal.
std::string StatusName (std::uint32_t Status);

/// Reads what a package text asks for.
PackageTarget ReadTarget (const std::string &Text);

}  // namespace touchfw

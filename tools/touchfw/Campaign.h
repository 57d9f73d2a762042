// The fault campaign: the update run once for every single fault the
// simulated platform can inject (each bus transfer failing in turn, the
// controller losing power at each transfer in turn, one bit of each
// transfer's data flipped in turn), each followed by a clean boot, and
// judged by what the controller and the record end up holding. The faulty
// updates run in processes of their own, so that a crash or a hang is
// counted rather than ending the campaign.
#pragma once

#include "Simulation.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace touchfw {

struct CampaignOptions {
  unsigned   Jobs = 2;
  RunLimits  Limits;
  /// Real seconds one fault (its run and the clean run after it) may take
  /// before it counts as hung (the virtual bounds catch endless loops that
  /// wait; this one catches those that don't).
  unsigned   WallSeconds = 20;
  /// Inject only at transfers First..Last of the clean run (0: all).
  std::uint64_t  First = 0, Last = 0;
  /// Inject at every Step-th transfer of that stretch, from First on (1: at
  /// each), for a sample of the faults where the whole is too long.
  std::uint64_t  Step = 1;
  /// For each kind (in the order of kFaultKinds), the transfers to inject
  /// at, in place of the stretch First..Last by Step; transfers past the
  /// clean run's last are left out. Every list empty: the stretch.
  std::array<std::vector<std::uint64_t>, kFaultKinds.size ()>  At;
  /// The machine is switched off and on between the faulty run and the
  /// clean one; otherwise the second run is a warm boot, the controller
  /// keeping its power and whatever state the fault left it in.
  bool       Cold = false;
  /// Faults one process judges one after another before it ends; a crash
  /// ends its process, and the faults after it go to a new one.
  unsigned   Batch = 32;
  /// The kinds of fault injected; none named: every kind.
  std::vector<FaultKind>  Kinds;
  /// A kind that flips a bit flips, at each transfer, every bit of
  /// BitsThatMatter in turn, each flip a fault of its own, instead of the one
  /// bit the platform chooses from the transfer's number.
  bool       EveryBit = false;
};

/// The outcome of one injected fault.
struct FaultOutcome {
  FaultKind      Kind;
  std::uint64_t  Transfer;
  bool           Crashed       = false;   ///< the process died, or a run passed its bounds
  std::string    CrashReason;
  std::uint32_t  FaultStatus   = 0;       ///< the faulty run's exit status
  std::uint32_t  SecondStatus  = 0;       ///< the clean run's
  bool           FalseSuccess  = false;   ///< status 0 while the controller does not hold the package
  bool           RecordLie     = false;   ///< the record claims what the controller does not hold
  bool           NotRecovered  = false;   ///< the clean run after it did not bring the package's state
  bool           FaultHolds    = false;   ///< the faulty run brought the package's state all the same
  /// The faulty run, and the clean run after it, ended in success while the
  /// controller does not hold the package strictly: which run the false
  /// success or the corrupted state kept comes from.
  bool           FaultyRunWrong  = false;
  bool           SecondRunWrong  = false;
  /// A run that ended in success (the faulty one, or the clean one after it)
  /// left stored state that fails the strict check (StrictVerdict).
  bool           CorruptedStateKept = false;
  /// Stored bytes outside what the package defines changed between the
  /// start of the faulty run and the end of the clean one.
  bool           ChangedOutside = false;
  std::string    Detail;                  ///< what differs, for the last two
  std::optional<BitFlip>  Flip;           ///< for a corrupted transfer: the bit flipped, if one was
  /// A case nothing the controller offers can catch (NamedCaseAt): the false
  /// success or corrupted state it left is counted under its name instead.
  std::string    Named;
};

struct CampaignRow {
  std::uint64_t  Faults = 0, Crashed = 0, FalseSuccesses = 0, RecordLies = 0, NotRecovered = 0;
  std::uint64_t  CorruptedStateKept = 0;
  std::uint64_t  ChangedOutside = 0;
  std::uint64_t  FaultRunsFailed = 0;   ///< faulty runs that returned an error (as they should, mostly)
  std::uint64_t  Named = 0;             ///< findings that are named cases, not counted above
};

struct CampaignReport {
  std::uint64_t               CleanTransfers = 0;
  std::uint64_t               CleanElapsedUs = 0;
  std::uint32_t               CleanStatus    = 0;
  bool                        CleanHolds     = false;   ///< the strict check included
  bool                        Cold           = false;
  bool                        EveryBit       = false;
  /// The kinds injected, in the order of kFaultKinds.
  std::vector<FaultKind>      Kinds;
  std::vector<FaultOutcome>   Outcomes;
  /// The counts of each kind of fault, in the order of kFaultKinds.
  std::array<CampaignRow, kFaultKinds.size ()>  Rows;

  CampaignRow &Row (FaultKind Kind) { return Rows[KindIndex (Kind)]; }
  const CampaignRow &Row (FaultKind Kind) const { return Rows[KindIndex (Kind)]; }

  /// No crash, no false success, no record lie, every fault recovered, no
  /// corrupted state kept, and the clean update itself works. Changes
  /// outside the package are reported, not judged here.
  bool Sound () const;
};

CampaignReport
RunCampaign (
  const TouchSim::DEVICE_FILE  &Device,
  const std::string            &Text,
  const CampaignOptions        &Options
  );

/// Judges one faulty run and the clean run after it (no process of its
/// own); Cold switches the machine off and on between the two. Flip: for a
/// kind that flips a bit, which one; none: the one the platform chooses.
FaultOutcome
JudgeFault (
  Simulation                    &Sim,
  FaultKind                     Kind,
  std::uint64_t                 Transfer,
  bool                          Cold = false,
  const std::optional<BitFlip>  &Flip = std::nullopt
  );

/// The bits of the Transfer-th transfer of a clean run (its trace) that
/// --every-bit flips in turn: those whose change on the way can make the
/// controller carry out another request than the one sent (see the
/// definition for which and why). Read from the trace and the controller's
/// description, with the wire layouts alone; none for a transfer that
/// carries no such bit.
std::vector<BitFlip>
BitsThatMatter (
  const TouchSim::DEVICE_DESCRIPTION  &Device,
  const std::vector<TraceEntry>       &Trace,
  std::uint64_t                       Transfer
  );

/// The name of the case a corrupted transfer of a clean run falls in when no
/// check of the updater could catch it without guessing at the controller:
/// the blob's closing frame or command changed on the way (the controller's
/// answer to the close is its own, so its absence proves nothing), or the
/// type-43 flag's write, so that bit 7 never reached the byte (its bit 7 or
/// its address changed: the byte then reads back as from a controller that
/// clears the bit once it has acted on it). Read from the clean run's trace and the controller's object table,
/// with the wire layouts alone. Empty for any other transfer.
std::string
NamedCaseAt (
  const TouchSim::DEVICE_DESCRIPTION  &Device,
  const std::vector<TraceEntry>       &Trace,
  std::uint64_t                       Transfer
  );

/// The name of the case a corrupted transfer falls in when the flip sent an
/// object-memory write into the information block or the object table (from
/// address 0 up to the table's last entry) of a controller that keeps such a
/// write (table_writes other than "ignored"): every later load reads that
/// table alike twice and goes by it, and where it has lost the command
/// object, nothing restarts or resets the controller, so that only a power
/// cycle brings its own table back. It explains a fault not recovered, and
/// a false success of the run after the fault, not one of the faulty run
/// itself, which saw its table change. Read from the clean run's trace with
/// the flip applied and the controller's description, with the wire layouts
/// alone. Empty for any other transfer or bit.
std::string
NamedTableWriteAt (
  const TouchSim::DEVICE_DESCRIPTION  &Device,
  const std::vector<TraceEntry>       &Trace,
  std::uint64_t                       Transfer,
  const std::optional<BitFlip>        &Flip
  );

/// The name of the case a corrupted frame write falls in when the bootloader's
/// own check cannot see it: the flip made the frame's length one more (bit 0
/// of its low length byte set), so the frame takes the next frame's first
/// byte, a zero, and the CRC of the simulated bootloader, which covers the
/// data alone, passes that frame. The bootloader then holds a frame the
/// package does not have, and nothing it says tells the updater so. Empty
/// for any other transfer or bit.
std::string
NamedFrameCaseAt (
  const std::vector<TraceEntry>  &Trace,
  std::uint64_t                  Transfer,
  const std::optional<BitFlip>   &Flip
  );

/// A crash, false success, record lie, unrecovered fault, corrupted state
/// kept or stored change outside the package: what the table lists.
bool IsFinding (const FaultOutcome &Outcome);

/// One finding for people: "power cut at transfer 12: faulty run ...".
std::string FindingText (const FaultOutcome &Outcome);

std::string
CampaignTable (
  const CampaignReport  &Report
  );

nlohmann::ordered_json
CampaignJson (
  const CampaignReport  &Report
  );

}  // namespace touchfw

// The fault campaign: the update run once for every single fault the
// simulated platform can inject (each bus transfer failing in turn, the
// controller losing power at each transfer in turn), each followed by a
// clean boot, and judged by what the controller and the record end up
// holding. Each faulty update runs in a process of its own, so that a crash
// or a hang is counted rather than ending the campaign.
#pragma once

#include "Simulation.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace touchfw {

enum class FaultKind : std::uint8_t { FailTransfer, PowerCut };

struct CampaignOptions {
  unsigned   Jobs = 2;
  RunLimits  Limits;
  /// Real seconds a run may take before it counts as hung (the virtual
  /// bounds catch endless loops that wait; this one catches those that don't).
  unsigned   WallSeconds = 20;
  /// Inject only at transfers First..Last of the clean run (0: all).
  std::uint64_t  First = 0, Last = 0;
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
};

struct CampaignRow {
  std::uint64_t  Faults = 0, Crashed = 0, FalseSuccesses = 0, RecordLies = 0, NotRecovered = 0;
  std::uint64_t  FaultRunsFailed = 0;   ///< faulty runs that returned an error (as they should, mostly)
};

struct CampaignReport {
  std::uint64_t               CleanTransfers = 0;
  std::uint64_t               CleanElapsedUs = 0;
  std::uint32_t               CleanStatus    = 0;
  bool                        CleanHolds     = false;
  std::vector<FaultOutcome>   Outcomes;
  CampaignRow                 FailTransfer;
  CampaignRow                 PowerCut;

  /// No crash, no false success, no record lie, every fault recovered, and
  /// the clean update itself works.
  bool Sound () const;
};

CampaignReport
RunCampaign (
  const TouchSim::DEVICE_FILE  &Device,
  const std::string            &Text,
  const CampaignOptions        &Options
  );

/// Judges one faulty run and the clean run after it (no process of its own).
FaultOutcome
JudgeFault (
  Simulation     &Sim,
  FaultKind      Kind,
  std::uint64_t  Transfer
  );

std::string
CampaignTable (
  const CampaignReport  &Report
  );

nlohmann::ordered_json
CampaignJson (
  const CampaignReport  &Report
  );

}  // namespace touchfw

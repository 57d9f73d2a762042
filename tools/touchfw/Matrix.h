// The matrix: the clean update and the fault campaign against every
// controller the contract allows. Each behaviour the contract leaves to the
// controller is a key of the description; the matrix runs the description as
// it is, then each key at each of its other values, then a few pairs of keys
// together, and holds every controller the updater is meant to serve to the
// same rule: the clean update holds, and no fault crashes the updater, makes
// it report a false success or leaves a lying record.
#pragma once

#include "Campaign.h"
#include "Simulation.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace touchfw {

/// A behaviour the contract leaves open: its key in the description and the
/// values the matrix gives it, by label, the default first.
struct MatrixKey {
  const char                 *Key;
  std::vector<std::string>   Labels;
};

/// Every key the matrix varies, in the order its variants run.
const std::vector<MatrixKey> &MatrixKeys ();

/// One key at one of its values, by label ("restart_ms", "2500").
struct MatrixSetting {
  std::string  Key;
  std::string  Label;
  bool operator== (const MatrixSetting &) const = default;
};

/// The pairs of keys the matrix also runs together.
const std::vector<std::vector<MatrixSetting>> &MatrixCombinations ();

/// A controller the updater cannot serve as its sequence stands, because the
/// contract gives it no way to: its clean update is expected to fail.
struct ContractGap {
  const char  *Key;
  const char  *Label;    ///< "*": any value but the default
  const char  *Reason;
};

const std::vector<ContractGap> &ContractGaps ();

/// A variant whose not-recovered or corrupted-state-kept faults are known and
/// explained.
struct ExplainedOutcome {
  const char  *Key;
  const char  *Label;
  const char  *Reason;
};

const std::vector<ExplainedOutcome> &ExplainedOutcomes ();

/// One controller of the matrix.
struct MatrixVariant {
  std::string                   Name;       ///< "reference", "frame_rest=next_frame", "a=x + b=y"
  std::vector<MatrixSetting>    Settings;   ///< none for the description as it is
  nlohmann::ordered_json        Description;   ///< the description with the settings applied
  std::string                   Gap;        ///< why its clean update is expected to fail; empty: allowed
  std::string                   Explained;  ///< why faults are not recovered or leave corrupted state; empty: none expected
};

/// What the variants are built from besides the description: the package's
/// configuration (the changing object is one no line fills).
struct MatrixVariants {
  std::vector<MatrixVariant>  Variants;
  /// How settings were fitted to the description, for people ("changing_objects:
  /// type 37 added at bytes 987 to 994, ...").
  std::vector<std::string>    Notes;
};

/// The description as it is (named BaseName), each key at each of its other
/// values, then the combinations. Base is the description's JSON; Target
/// what the package asks for. Throws CommandError (exit 2) when a setting
/// cannot be fitted to the description.
MatrixVariants
BuildMatrixVariants (
  const nlohmann::ordered_json  &Base,
  const PackageTarget           &Target,
  const std::string             &BaseName
  );

struct MatrixOptions {
  CampaignOptions            Campaign;        ///< Step: every Nth transfer (--sample)
  std::vector<std::string>   Only;            ///< run the variants whose names contain one of these; empty: all
};

/// The clean update of one variant, judged as touchfw simulate judges it.
struct CleanOutcome {
  bool           Crashed = false;     ///< the process died, or the run passed its bounds
  std::string    CrashReason;
  std::uint32_t  Status = 0;
  bool           Holds  = false;      ///< the controller holds the package's firmware, configuration and blob
  std::string    Difference;          ///< what it does not hold, for people
  std::uint64_t  Transfers = 0;
};

struct MatrixRow {
  MatrixVariant                  Variant;
  CleanOutcome                   Clean;
  std::optional<CampaignReport>  Campaign;   ///< none when the clean update crashed

  bool IsGap () const { return !Variant.Gap.empty (); }
  /// Crashes, the clean run's included.
  std::uint64_t Crashes () const;
  /// The rule: no crash; and for an allowed controller, a clean update that
  /// holds, no false success and no record lie.
  bool Passes () const;
  /// Faults not recovered or corrupted state kept, with no reason on file
  /// (a contract gap is expected not to recover).
  bool Unexplained () const;
};

struct MatrixReport {
  std::string              Package;
  std::string              Device;
  std::uint64_t            Sample = 1;
  bool                     Cold   = false;
  std::vector<std::string> Notes;
  std::vector<MatrixRow>   Rows;
  bool Passes () const;
};

/// Builds the variants of the description at DevicePath for the package,
/// keeps those Options.Only names, and runs each: its clean update in a
/// process of its own, then the campaign. Throws CommandError (exit 2) for a
/// description that cannot be read, a variant the description parser
/// refuses, or an Only that names no variant.
MatrixReport
RunMatrix (
  const std::string    &DevicePath,
  const std::string    &BaseName,
  const std::string    &PackagePath,
  const std::string    &Text,
  const MatrixOptions  &Options
  );

std::string
MatrixTable (
  const MatrixReport  &Report
  );

nlohmann::ordered_json
MatrixJson (
  const MatrixReport  &Report
  );

}  // namespace touchfw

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

/// The reasons ContractGaps () gives a controller that has the values Base
/// gives each key, except where Settings names the key: each reason once, in
/// key order, joined with "; ". Empty: no gap.
std::string
ContractGapReasons (
  const nlohmann::ordered_json      &Base,
  const std::vector<MatrixSetting>  &Settings
  );

/// The same for ExplainedOutcomes ().
std::string
ExplainedReasons (
  const nlohmann::ordered_json      &Base,
  const std::vector<MatrixSetting>  &Settings
  );

/// Whether the type has a part of its own in the update (the message and
/// command objects, the configuration's version, the blob's flag, the blob
/// receiver): no changing object is ever one of them.
bool
HasOwnRole (
  unsigned  Type
  );

/// Sets one key of Description to the value Label names, fitted to the
/// description and the package as the matrix fits its variants (the
/// changing object, the other device's SMBus handle); Notes, when given,
/// says how. Throws CommandError (exit 2) for a key or label the matrix
/// lacks, or a setting that cannot be fitted.
void
ApplyMatrixSetting (
  nlohmann::ordered_json    &Description,
  const MatrixSetting       &Setting,
  const PackageTarget       &Target,
  std::vector<std::string>  *Notes = nullptr
  );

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

/// A controller description read as JSON, with its list of objects; one
/// line naming Path (CommandError, exit 2) when it is not one.
nlohmann::ordered_json
ReadDescriptionJson (
  const std::string  &Path
  );

/// The clean update of one controller in a process of its own, so that a
/// controller that makes it crash or hang is counted rather than ending the
/// caller; Options gives its bounds.
CleanOutcome
JudgeClean (
  const TouchSim::DEVICE_FILE  &Device,
  const std::string            &Text,
  const CampaignOptions        &Options
  );

/// Whether a fault's outcome makes the row's verdict: a crash, or for a
/// controller the updater is meant to serve, a false success or a record lie.
bool
MakesVerdict (
  const MatrixRow     &Row,
  const FaultOutcome  &Outcome
  );

/// What of the rule a row that does not pass breaks, for people: its clean
/// update, then the first few faults that make the verdict, each on a line
/// of its own after Indent.
std::string
RuleBrokenText (
  const MatrixRow    &Row,
  const std::string  &Indent
  );

/// The faults a row leaves not recovered or with corrupted state kept with
/// no reason on file (Unexplained), for people: the counts of each kind,
/// then the first few, each on a line of its own after Indent.
std::string
UnexplainedText (
  const MatrixRow    &Row,
  const std::string  &Indent
  );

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

// Controllers drawn at random from everything the controller contract and
// the description's keys allow, starting from one description: every key of
// the matrix at any of its values, the object table reordered, grown and
// moved, other timings and bus rates, other SMBus platforms, objects whose
// bytes the controller owns. Each drawn controller runs the clean update and
// a sample of every kind of fault, and is held to the matrix's rule.
#pragma once

#include "Matrix.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace touchfw {

/// The draw's generator: SplitMix64, whose every output its definition
/// fixes, so that a seed draws the same controllers on every machine and
/// with every standard library (whose distributions and shuffles are not
/// fixed). Uniform choices are made by rejection, never by a plain modulo.
class DrawGenerator {
public:
  explicit DrawGenerator (std::uint64_t State) : mState (State) {}

  std::uint64_t Next ();

  /// A whole number from Low to High, both included, each as likely.
  std::uint64_t Between (std::uint64_t Low, std::uint64_t High);

  /// True one time in N.
  bool OneIn (std::uint64_t N) { return Between (1, N) == 1; }

  /// The items in an order drawn at random, every order as likely.
  template <typename T>
  void
  Shuffle (std::vector<T> &Items)
  {
    for (std::size_t Index = Items.size (); Index > 1; Index--) {
      std::swap (Items[Index - 1], Items[(std::size_t)Between (0, Index - 1)]);
    }
  }

private:
  std::uint64_t  mState;
};

/// What a generator is drawn for: each controller's description, and the
/// transfers its faults hit, have a stream of their own.
enum class DrawStream : std::uint64_t { Description = 1, Faults = 2 };

/// The generator of controller Index (from 1) of the draw with Seed: a
/// controller is the same whatever the count drawn with it.
DrawGenerator
ControllerGenerator (
  std::uint64_t  Seed,
  std::uint64_t  Index,
  DrawStream     Stream
  );

/// One drawn controller.
struct DrawnController {
  std::uint64_t               Index = 0;   ///< from 1
  nlohmann::ordered_json      Description;
  /// Every key of MatrixKeys () at the value drawn, by label (an integer key
  /// drawn off its labels: the number).
  std::vector<MatrixSetting>  Settings;
  /// The labels of the other devices, when more than the key's one was drawn.
  std::vector<std::string>    OtherDevices;
  /// What else was drawn: the object table (order, added objects, where the
  /// objects start), the objects whose bytes the controller owns.
  nlohmann::ordered_json      Drawn;
  std::string                 Gap;         ///< ContractGapReasons; empty: allowed
  std::string                 Explained;   ///< ExplainedReasons
  /// Objects the package's configuration fills whose bytes the controller
  /// owns, said for people; empty: none.
  std::string                 Owned;
  std::vector<std::string>    Notes;       ///< how settings were fitted
};

/// Draws controller Index (from 1) of the draw with Seed from the
/// description Base, for the package whose target is Target.
DrawnController
DrawController (
  const nlohmann::ordered_json  &Base,
  const PackageTarget           &Target,
  std::uint64_t                 Seed,
  std::uint64_t                 Index
  );

/// The transfers of a clean update of Transfers transfers that Count faults
/// of one kind hit: one drawn in each of Count equal stretches, in order;
/// every transfer when there are no more than Count.
std::vector<std::uint64_t>
SampleTransfers (
  DrawGenerator  &Generator,
  std::uint64_t  Transfers,
  std::uint64_t  Count
  );

/// Faults of each kind a drawn controller is given when --sample does not say.
constexpr std::uint64_t  kDefaultRandomSample = 32;

struct RandomOptions {
  std::uint64_t    Count  = 1;
  std::uint64_t    Seed   = 1;
  std::uint64_t    Sample = kDefaultRandomSample;   ///< faults of each kind a controller
  CampaignOptions  Campaign;                        ///< Jobs, Cold and the bounds
  /// Where the descriptions of controllers that fail the rule are written;
  /// empty: a directory made under the system's temporary directory when
  /// the first one fails.
  std::string      KeepDir;
  std::string      Tool = "touchfw";   ///< the tool as the rerun commands name it
};

/// A drawn controller, run and judged.
struct RandomRow {
  DrawnController            Drawn;
  MatrixRow                  Row;              ///< the matrix's row: the rule, the clean update, the campaign
  std::string                DescriptionFile;  ///< written for a controller that fails the rule
  std::vector<std::string>   Rerun;            ///< command lines that run its failure again

  bool IsGap () const { return Row.IsGap (); }
  bool IsOwned () const { return !IsGap () && !Drawn.Owned.empty (); }
  bool IsAllowed () const { return !IsGap () && !IsOwned (); }
  /// The matrix's rule; a controller whose package fills bytes the controller
  /// owns cannot hold the package, and is held to no crash, false success or
  /// record lie, its clean update's included.
  bool Passes () const;
};

struct RandomReport {
  std::string              Package;
  std::string              Device;
  std::uint64_t            Seed   = 1;
  std::uint64_t            Sample = kDefaultRandomSample;
  bool                     Cold   = false;
  std::string              KeepDir;   ///< where descriptions were written; empty: none was
  std::vector<RandomRow>   Rows;
  bool Passes () const;
};

/// Draws Options.Count controllers from the description at DevicePath and
/// runs each. Throws CommandError (exit 2) for a description that cannot be
/// read, a package that does not fit the image's block, or a --keep-dir that
/// cannot hold the descriptions.
RandomReport
RunRandom (
  const std::string    &DevicePath,
  const std::string    &PackagePath,
  const std::string    &Text,
  const RandomOptions  &Options
  );

std::string
RandomText (
  const RandomReport  &Report
  );

nlohmann::ordered_json
RandomJson (
  const RandomReport  &Report
  );

}  // namespace touchfw

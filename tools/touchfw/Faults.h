// The kinds of fault the simulated platform injects into a run, as one table:
// what each is called on the command line, in the campaign's report and in
// its JSON, how a run's heading and the timeline tell it, and how the
// platform is armed with it. touchfw simulate, the simulation, the campaign,
// the matrix and the timeline read the kinds from this table alone, so a new
// kind is a row here and the function that arms the platform with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace TouchSim {
class SimPlatform;
}

namespace touchfw {

/// One bit of a transfer's data: bit Bit (0: least significant) of byte Byte.
struct BitFlip {
  std::size_t  Byte = 0;
  unsigned     Bit  = 0;
  bool operator== (const BitFlip &) const = default;
};

/// In the order of kFaultKinds, which is the order the campaign injects and
/// reports them in.
enum class FaultKind : std::uint8_t { FailTransfer, PowerCut, CorruptTransfer };

/// The fault a run is given: the Transfer-th bus transfer of the run (1: the
/// first) meets a fault of kind Kind; Transfer 0: none. One at a time: a
/// second would hide what the first does.
struct Fault {
  FaultKind      Kind     = FaultKind::FailTransfer;
  std::uint64_t  Transfer = 0;
  /// For a kind that flips a bit, which one; none: the one
  /// TouchSim::SimPlatform::CorruptionOf chooses from Transfer.
  std::optional<BitFlip>  CorruptBit;
};

/// Arms the platform with a fault of one kind at the Transfer-th bus transfer
/// from now on (1: the next); Transfer 0 disarms it. Bit: as Fault::CorruptBit.
using ArmFault = void (*)(TouchSim::SimPlatform &Platform, std::uint64_t Transfer, const std::optional<BitFlip> &Bit);

struct FaultKindRow {
  FaultKind    Kind;
  const char   *Option;   ///< touchfw simulate's option for one such fault in the first run
  const char   *Name;     ///< in the campaign's and the matrix's tables and in findings
  const char   *Key;      ///< in the campaign's JSON: its row, and a finding's "fault"
  const char   *Word;     ///< names the kind in --campaign=KIND,...
  const char   *Help;     ///< the option's help
  const char   *Each;     ///< --campaign's help lists the faults it injects with these
  /// A run's heading after "run 1 of 2", as a format of the transfer ({0}),
  /// and when the fault flipped a bit, of the transfer, the bit and the byte.
  const char   *Heading;
  const char   *FlippedHeading;
  /// The timeline's mark of the fault, as the same formats.
  const char   *Mark;
  const char   *FlippedMark;
  /// The fault flips one bit of the transfer's data on the way: the run says
  /// which (RunResult::Corrupted), and the campaign counts a finding that a
  /// flip nothing the controller offers can catch leaves under the case's
  /// name (NamedCaseAt, NamedFrameCaseAt). The flipped formats are for such
  /// kinds alone.
  bool         Flips;
  ArmFault     Arm;
};

/// Disarms the platform of every kind of fault.
void DisarmFaults (TouchSim::SimPlatform &Platform);

void ArmFailTransfer (TouchSim::SimPlatform &Platform, std::uint64_t Transfer, const std::optional<BitFlip> &Bit);
void ArmPowerCut (TouchSim::SimPlatform &Platform, std::uint64_t Transfer, const std::optional<BitFlip> &Bit);
void ArmCorruptTransfer (TouchSim::SimPlatform &Platform, std::uint64_t Transfer, const std::optional<BitFlip> &Bit);

inline constexpr auto  kFaultKinds = std::to_array<FaultKindRow> ({
  {
    .Kind           = FaultKind::FailTransfer,
    .Option         = "--fail-transfer",
    .Name           = "failing transfer",
    .Key            = "fail_transfer",
    .Word           = "failing",
    .Help           = "The Nth bus transfer of the first run fails with a device error",
    .Each           = "each transfer failing",
    .Heading        = ", transfer {} failing",
    .FlippedHeading = nullptr,
    .Mark           = "transfer {} fails",
    .FlippedMark    = nullptr,
    .Flips          = false,
    .Arm            = ArmFailTransfer,
  },
  {
    .Kind           = FaultKind::PowerCut,
    .Option         = "--power-cut",
    .Name           = "power cut",
    .Key            = "power_cut",
    .Word           = "power-cut",
    .Help           = "The controller loses power at the Nth bus transfer of the first run",
    .Each           = "each power cut",
    .Heading        = ", power cut at transfer {}",
    .FlippedHeading = nullptr,
    .Mark           = "power cut at transfer {}",
    .FlippedMark    = nullptr,
    .Flips          = false,
    .Arm            = ArmPowerCut,
  },
  {
    .Kind           = FaultKind::CorruptTransfer,
    .Option         = "--corrupt-transfer",
    .Name           = "corrupted transfer",
    .Key            = "corrupt_transfer",
    .Word           = "corrupted",
    .Help           = "The Nth bus transfer of the first run succeeds with one bit of its data flipped: a write\n"
                      "reaches the controller so, a read reaches the updater so",
    .Each           = "each transfer corrupted",
    .Heading        = ", transfer {} carried no byte to flip (left alone)",
    .FlippedHeading = ", transfer {} corrupted (bit {} of byte {} flipped)",
    .Mark           = "transfer {} corrupted (no byte to flip)",
    .FlippedMark    = "transfer {}: bit {} of byte {} flipped",
    .Flips          = true,
    .Arm            = ArmCorruptTransfer,
  },
});

/// A kind's place in kFaultKinds, and in whatever is kept for each kind.
constexpr std::size_t
KindIndex (FaultKind Kind)
{
  return (std::size_t)Kind;
}

constexpr const FaultKindRow &
KindRow (FaultKind Kind)
{
  return kFaultKinds[KindIndex (Kind)];
}

namespace detail {

/// The kinds the enumeration declares, counted from 0 up to the first value
/// no case names: with -Wswitch a kind declared without a case here does not
/// build, and one with a case but no row fails the check below.
constexpr std::size_t
DeclaredKinds ()
{
  for (std::size_t Count = 0;; Count++) {
    switch ((FaultKind)Count) {
      case FaultKind::FailTransfer:
      case FaultKind::PowerCut:
      case FaultKind::CorruptTransfer:
        continue;
    }

    return Count;
  }
}

/// A row for every kind, each at its kind's place, its names its own, and
/// the flipped formats there for the kinds that flip a bit and for no other.
constexpr bool
FaultKindsAreWellFormed ()
{
  const auto  Same = [](const char *A, const char *B) { return std::string_view (A) == std::string_view (B); };
  if (kFaultKinds.size () != DeclaredKinds ()) {
    return false;
  }

  for (std::size_t Index = 0; Index < kFaultKinds.size (); Index++) {
    const auto  &Row = kFaultKinds[Index];
    if ((KindIndex (Row.Kind) != Index) || (Row.Flips != (Row.FlippedHeading != nullptr)) ||
        (Row.Flips != (Row.FlippedMark != nullptr)))
    {
      return false;
    }

    for (std::size_t Other = 0; Other < Index; Other++) {
      const auto  &O = kFaultKinds[Other];
      if (Same (Row.Option, O.Option) || Same (Row.Name, O.Name) || Same (Row.Key, O.Key) || Same (Row.Word, O.Word)) {
        return false;
      }
    }
  }

  return true;
}

}  // namespace detail

static_assert (detail::FaultKindsAreWellFormed (), "kFaultKinds: a kind without a row, a row out of its kind's place, a name "
                                                   "used twice, or flipped formats that do not match Flips");

}  // namespace touchfw

// The timeline picture: runs stacked from top to bottom on one axis of
// virtual seconds, each run's steps nested below one another by depth, the
// bytes on the bus under them, and the injected fault marked where it hit.

#include "Timeline.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <tuple>

namespace touchfw {
namespace {

constexpr double  kWidth       = 1280;
constexpr double  kLeft        = 48;    ///< room for the lane names
constexpr double  kRight       = 28;
constexpr double  kSpan        = kWidth - kLeft - kRight;
constexpr double  kLane        = 26;
constexpr double  kBarHeight   = 20;
constexpr double  kCalloutRow  = 15;
constexpr double  kBusHeight   = 36;
constexpr double  kBucketPx    = 2;     ///< width of one column of the bus lane
constexpr double  kLabelSize   = 11;    ///< font size of the labels, the ticks' 10, the run's title 12, the picture's 15
/// What one character takes, as a share of the font size: more than the mean
/// advance of any label in the sans-serif faces a viewer is likely to pick
/// (DejaVu Sans, among the widest, has its digits at 0.636 and its labels
/// at 0.59 at most); bold text takes more.
constexpr double  kCharEm      = 0.64;
constexpr double  kBoldCharEm  = 0.70;
constexpr double  kLabelGap    = 2 * kLabelSize;   ///< clear space between two labels on one line
constexpr double  kMinMark     = 5;     ///< a step narrower than this is drawn as a mark this wide, over the bars

/// What a step does, for its colour.
enum class StepKind { Run, Probe, Record, Firmware, Configuration, Blob, Reset, Wait, Other };

struct KindStyle {
  StepKind    Kind;
  const char  *Id;       ///< as the picture names it (data-kind)
  const char  *Fill;
  const char  *Ink;      ///< of a label inside the bar
  const char  *Legend;
};

constexpr KindStyle  kStyles[] = {
  { StepKind::Run,           "run",           "#868e96", "#fff", "the whole run" },
  { StepKind::Probe,         "probe",         "#1c7ed6", "#fff", "probe, version" },
  { StepKind::Record,        "record",        "#7048e8", "#fff", "firmware record" },
  { StepKind::Firmware,      "firmware",      "#e67700", "#fff", "firmware" },
  { StepKind::Configuration, "configuration", "#2b8a3e", "#fff", "configuration" },
  { StepKind::Blob,          "blob",          "#c2255c", "#fff", "THQA blob" },
  { StepKind::Reset,         "reset",         "#0b7285", "#fff", "reset" },
  { StepKind::Wait,          "wait",          "#dee2e6", "#333", "waits" },
  { StepKind::Other,         "other",         "#495057", "#fff", "other steps" },
};

const KindStyle &
StyleOf (StepKind Kind)
{
  for (const auto &Style : kStyles) {
    if (Style.Kind == Kind) {
      return Style;
    }
  }

  return kStyles[std::size (kStyles) - 1];
}

/// The kind of each of the updater's steps (UpdatePhaseLib), by phase.
struct PhaseKind {
  UPDATE_PHASE  Phase;
  StepKind      Kind;
};

constexpr PhaseKind  kPhaseKinds[] = {
  { UpdatePhaseProbeController,     StepKind::Probe         },
  { UpdatePhaseReadDeviceVersion,   StepKind::Probe         },
  { UpdatePhaseRunPackage,          StepKind::Run           },
  { UpdatePhaseOpenFirmwareRecord,  StepKind::Record        },
  { UpdatePhaseMarkAttempt,         StepKind::Record        },
  { UpdatePhaseMarkSuccess,         StepKind::Record        },
  { UpdatePhaseUpdateFirmware,      StepKind::Firmware      },
  { UpdatePhaseUpdateConfiguration, StepKind::Configuration },
  { UpdatePhaseWriteThqaBlob,       StepKind::Blob          },
  { UpdatePhaseSendResetCommand,    StepKind::Reset         },
};

static_assert (UpdatePhaseTableInOrder (kPhaseKinds), "one kind for each phase, in the order of the phases");

StepKind
KindOf (const Phase &P)
{
  if (P.IsWait) {
    return StepKind::Wait;
  }

  if (P.UpdaterPhase && ((std::size_t)*P.UpdaterPhase < std::size (kPhaseKinds))) {
    return kPhaseKinds[*P.UpdaterPhase].Kind;
  }

  // The simulation's own step around the whole run.
  if (P.Name == "TouchUpdate") {
    return StepKind::Run;
  }

  return StepKind::Other;
}

std::string
Escape (const std::string &Text)
{
  std::string  Out;
  for (const char C : Text) {
    switch (C) {
      case '&': Out += "&amp;"; break;
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      case '"': Out += "&quot;"; break;
      default:  Out += C;
    }
  }

  return Out;
}

std::string
Seconds (std::uint64_t Us)
{
  return fmt::format ("{:.3f} s", (double)Us / 1e6);
}

/// A length as people read it: "3.03 s", "412 ms", "4.2 ms", "0.35 ms", "0 ms".
std::string
Length (std::uint64_t Us)
{
  if (Us == 0) {
    return "0 ms";
  }

  if (Us >= 1000000) {
    return fmt::format ("{:.2f} s", (double)Us / 1e6);
  }

  if (Us >= 10000) {
    return fmt::format ("{:.0f} ms", (double)Us / 1e3);
  }

  if (Us >= 1000) {
    return fmt::format ("{:.1f} ms", (double)Us / 1e3);
  }

  return fmt::format ("{:.2f} ms", (double)Us / 1e3);
}

/// The width Text takes at most in a font of Size pixels.
double
TextWidth (const std::string &Text, double Size = kLabelSize, bool Bold = false)
{
  return (double)Text.size () * Size * (Bold ? kBoldCharEm : kCharEm);
}

/// A step of about 8 to 12 ticks across the axis: 1, 2 or 5 times a power of ten.
double
TickStep (double SpanSeconds)
{
  const double  Raw  = std::max (SpanSeconds, 1e-6) / 10;
  const double  Base = std::pow (10, std::floor (std::log10 (Raw)));
  for (const double Factor : { 1.0, 2.0, 5.0, 10.0 }) {
    if (Base * Factor >= Raw) {
      return Base * Factor;
    }
  }

  return Base * 10;
}

/// The one time axis of the picture.
struct Scale {
  double  TotalUs;
  double  X (double Us) const { return kLeft + kSpan * Us / TotalUs; }
  double  BucketUs () const { return kBucketPx * TotalUs / kSpan; }
};

/// Where the run's injected fault hit, as the picture tells it.
struct FaultMark {
  std::uint64_t                 Transfer = 0;
  std::string                   What;   ///< "transfer 60 fails"
  std::optional<std::uint64_t>  AtUs;   ///< since the run started; none when the trace was not kept or the transfer never came
  std::string                   Note;   ///< why there is no time, for the run's header
};

std::optional<FaultMark>
FaultOf (const RunResult &Run)
{
  const Fault  &F = Run.Injected;
  if (F.Transfer == 0) {
    return std::nullopt;
  }

  const auto  &Kind = KindRow (F.Kind);
  FaultMark   Mark;
  Mark.Transfer = F.Transfer;
  Mark.What     = (Kind.Flips && Run.Corrupted)
                    ? fmt::format (fmt::runtime (Kind.FlippedMark), F.Transfer, Run.Corrupted->Bit, Run.Corrupted->Byte)
                    : fmt::format (fmt::runtime (Kind.Mark), F.Transfer);

  // The trace holds every transfer of the run, in order: the Nth is entry N - 1.
  if (Run.Transfers < Mark.Transfer) {
    Mark.Note = fmt::format ("never came: the run made {} transfers", Run.Transfers);
  } else if (Run.Trace.size () < Mark.Transfer) {
    Mark.Note = "time unknown: no bus trace kept";
  } else {
    Mark.AtUs = Run.Trace[Mark.Transfer - 1].TimeUs - Run.StartUs;
  }

  return Mark;
}

/// A label that did not fit in its bar, placed in a row under the lane.
struct Callout {
  double                      BarLeft;
  double                      BarRight;
  std::string                 Text;
  bool                        Failed;
  std::vector<std::uint64_t>  WaitsUs = {};   ///< waits side by side share one label
  double                      Home     = 0;       ///< where the label starts unless moved
  double                      X        = 0;       ///< where the label starts
  double                      Anchor   = 0;       ///< where its line leaves the bar
  bool                        EndsLeft = false;   ///< the label ends at the canvas's edge, left of its line
  std::size_t                 Row      = 0;
};

/// The label of waits side by side: "wait 200 ms", "6 waits of 300 ms",
/// "waits: 2 x 1000 ms, 6 x 300 ms".
std::string
WaitsLabel (const std::vector<std::uint64_t> &WaitsUs)
{
  std::vector<std::pair<std::uint64_t, std::size_t>>  Runs;   // milliseconds, how many in a row
  for (const auto Us : WaitsUs) {
    if (!Runs.empty () && (Runs.back ().first == Us / 1000)) {
      Runs.back ().second++;
    } else {
      Runs.emplace_back (Us / 1000, 1);
    }
  }

  if (Runs.size () == 1) {
    return (Runs[0].second == 1) ? fmt::format ("wait {} ms", Runs[0].first)
                                 : fmt::format ("{} waits of {} ms", Runs[0].second, Runs[0].first);
  }

  std::string  List;
  for (const auto &[Ms, Count] : Runs) {
    List += List.empty () ? "waits: " : ", ";
    List += (Count == 1) ? fmt::format ("{} ms", Ms) : fmt::format ("{} x {} ms", Count, Ms);
  }

  return List;
}

/// A label's box: from its baseline up by its capitals, down by its descenders.
struct Box {
  double  Left, Right, Top, Bottom;
};

Box
LabelBox (double X, double Width, double Baseline)
{
  return { X, X + Width, Baseline - 0.8 * kLabelSize, Baseline + 0.25 * kLabelSize };
}

/// Whether the segment from (X0, Y0) to (X1, Y1) passes through Area, grown
/// by Pad on every side.
bool
Crosses (double X0, double Y0, double X1, double Y1, const Box &Area, double Pad)
{
  double        Enter = 0, Leave = 1;
  const double  Delta[2] = { X1 - X0, Y1 - Y0 };
  const double  Start[2] = { X0, Y0 };
  const double  Low[2]   = { Area.Left - Pad, Area.Top - Pad };
  const double  High[2]  = { Area.Right + Pad, Area.Bottom + Pad };
  for (int Axis = 0; Axis < 2; Axis++) {
    if (Delta[Axis] == 0) {
      if ((Start[Axis] < Low[Axis]) || (Start[Axis] > High[Axis])) {
        return false;
      }

      continue;
    }

    double  A = (Low[Axis] - Start[Axis]) / Delta[Axis];
    double  B = (High[Axis] - Start[Axis]) / Delta[Axis];
    if (A > B) {
      std::swap (A, B);
    }

    Enter = std::max (Enter, A);
    Leave = std::min (Leave, B);
  }

  return Enter <= Leave;
}

/// Whether two segments cross, touching ends left aside.
bool
SegmentsCross (double AX0, double AY0, double AX1, double AY1, double BX0, double BY0, double BX1, double BY1)
{
  const auto  Side = [](double X0, double Y0, double X1, double Y1, double X, double Y) {
    const double  Cross = (X1 - X0) * (Y - Y0) - (Y1 - Y0) * (X - X0);
    return (Cross > 1e-9) - (Cross < -1e-9);
  };
  return (Side (AX0, AY0, AX1, AY1, BX0, BY0) * Side (AX0, AY0, AX1, AY1, BX1, BY1) < 0)
         && (Side (BX0, BY0, BX1, BY1, AX0, AY0) * Side (BX0, BY0, BX1, BY1, AX1, AY1) < 0);
}

/// Where the labels of one lane go: in rows under it, the first row's
/// baseline at Baseline and the bars' bottom at BarBottom, each label with a
/// straight line from its bar to its nearest letter.
class CalloutLayout {
public:
  CalloutLayout (std::vector<Callout> &Callouts, double Right, double BarBottom, double Baseline)
    : mCallouts (Callouts), mRight (Right), mBarBottom (BarBottom), mBaseline (Baseline)
  {
    for (auto &C : mCallouts) {
      const double  Width = TextWidth (C.Text);
      C.Anchor   = std::min (C.BarRight, C.BarLeft + std::min (3.0, (C.BarRight - C.BarLeft) / 2));
      C.X        = std::max (kLeft, std::min (C.Anchor - 1, mRight - Width));
      C.EndsLeft = C.X < C.Anchor - 1;
      C.Home     = C.X;
    }
  }

  /// Places every label and returns the number of rows. No two labels of a
  /// row come nearer than kLabelGap, and none runs past Right. A label starts
  /// at its line (ends there, near the right edge) unless moving it sideways
  /// keeps lines off other labels. Labels are placed one by one, each where
  /// its line crosses fewest labels and lines and its label fewest lines,
  /// then in the highest row, then moved least, and then moved one at a time
  /// while that uncrosses lines. Of a few orders to place them in (from the
  /// right, which makes the labels of steps side by side step down from
  /// right to left, each line passing left of the labels above; the right
  /// edge's labels first or last; from the left), the one with the fewest
  /// crossings, then rows, is kept; when it still has crossings, a search
  /// that goes back on its choices looks for a placement with none.
  std::size_t Place ()
  {
    if (mCallouts.empty ()) {
      return 0;
    }

    std::vector<std::size_t>  ByRight (mCallouts.size ());
    for (std::size_t Index = 0; Index < ByRight.size (); Index++) {
      ByRight[Index] = Index;
    }

    std::stable_sort (ByRight.begin (), ByRight.end (), [&](std::size_t A, std::size_t B) {
      const Callout  &CA = mCallouts[A], &CB = mCallouts[B];
      return (CA.EndsLeft != CB.EndsLeft) ? !CA.EndsLeft : (CA.Anchor > CB.Anchor);
    });
    std::vector<std::size_t>  EdgeFirst = ByRight;
    std::stable_partition (EdgeFirst.begin (), EdgeFirst.end (), [&](std::size_t I) { return mCallouts[I].EndsLeft; });
    std::vector<std::size_t>  ByLeft (ByRight.rbegin (), ByRight.rend ());

    const std::vector<Callout>                    Start = mCallouts;
    std::vector<Callout>                          Best;
    std::tuple<std::size_t, std::size_t, double>  BestScore { SIZE_MAX, SIZE_MAX, 0 };
    for (const auto *Order : { &ByRight, &EdgeFirst, &ByLeft }) {
      for (const bool Ahead : { true, false }) {
        mCallouts = Start;
        PlaceInOrder (*Order, Ahead);
        Improve ();
        const auto  Score = std::make_tuple (Crossings (), RowCount (), Moved ());
        if (Score < BestScore) {
          BestScore = Score;
          Best      = mCallouts;
        }
      }
    }

    mCallouts = Best;
    if (std::get<0> (BestScore) != 0) {
      // Labels of steps close together can need to make way for one another
      // at once, which placing them one at a time misses: look further.
      std::size_t  Budget = 20000;
      mCallouts = Start;
      if (!Search (ByRight, 0, Budget)) {
        mCallouts = Best;
      }
    }

    return RowCount ();
  }

private:
  static constexpr double  kPad   = 2;     ///< a line this near a label counts as crossing it
  static constexpr double  kSlack = 160;   ///< how far a label may move sideways from its line

  double RowBaseline (std::size_t Row) const { return mBaseline + (double)Row * kCalloutRow; }

  Box BoxOf (const Callout &C) const { return LabelBox (C.X, TextWidth (C.Text), RowBaseline (C.Row)); }

  /// Where C's line meets its label.
  double LineEnd (const Callout &C) const { return std::clamp (C.Anchor, C.X, C.X + TextWidth (C.Text)); }

  /// Whether C's line, from its bar to its label, passes through Other's label.
  bool LineCrosses (const Callout &C, const Box &Other) const
  {
    return Crosses (C.Anchor, mBarBottom, LineEnd (C), RowBaseline (C.Row) - 9, Other, kPad);
  }

  /// Whether the lines of A and B cross each other.
  bool LinesCross (const Callout &A, const Callout &B) const
  {
    return SegmentsCross (A.Anchor, mBarBottom, LineEnd (A), RowBaseline (A.Row) - 9, B.Anchor, mBarBottom, LineEnd (B),
                          RowBaseline (B.Row) - 9);
  }

  /// Lines through labels, and lines across lines (each pair once).
  std::size_t Crossings () const
  {
    std::size_t  Count = 0;
    for (std::size_t Index = 0; Index < mCallouts.size (); Index++) {
      for (std::size_t Other = 0; Other < mCallouts.size (); Other++) {
        if (Other != Index) {
          Count += LineCrosses (mCallouts[Index], BoxOf (mCallouts[Other])) ? 1 : 0;
          Count += ((Other > Index) && LinesCross (mCallouts[Index], mCallouts[Other])) ? 1 : 0;
        }
      }
    }

    return Count;
  }

  double Moved () const
  {
    double  Sum = 0;
    for (const auto &C : mCallouts) {
      Sum += std::fabs (C.X - C.Home);
    }

    return Sum;
  }

  std::size_t RowCount () const
  {
    std::size_t  Rows = 0;
    for (const auto &C : mCallouts) {
      Rows = std::max (Rows, C.Row + 1);
    }

    return Rows;
  }

  /// Where C's label may start: at its line, ending there, or just clear of
  /// another's line.
  std::vector<double> Places (const Callout &C) const
  {
    const double         Width = TextWidth (C.Text);
    std::vector<double>  Out   = { C.Home };
    if ((C.Anchor + 1 - Width >= kLeft) && (C.Anchor + 1 - Width != C.Home)) {
      Out.push_back (C.Anchor + 1 - Width);   // ending at its line
    }

    for (const auto &Other : mCallouts) {
      for (const double X : { Other.Anchor + kPad + 1, Other.Anchor - kPad - 1 - Width }) {
        if ((&Other != &C) && (X >= kLeft) && (X + Width <= mRight) && (std::fabs (X - C.Home) <= kSlack)) {
          Out.push_back (X);
        }
      }
    }

    return Out;
  }

  /// Whether Try's label keeps kLabelGap from the labels of its row but Skip.
  bool Fits (const Callout &Try, const Callout *Skip) const
  {
    const Box  Mine = BoxOf (Try);
    for (const auto &Other : mCallouts) {
      if ((&Other != Skip) && (Other.Row == Try.Row)) {
        const Box  Theirs = BoxOf (Other);
        if ((Mine.Left < Theirs.Right + kLabelGap) && (Theirs.Left < Mine.Right + kLabelGap)) {
          return false;
        }
      }
    }

    return true;
  }

  /// The crossings Try's label and line make with the others but Skip.
  std::size_t CrossingsOf (const Callout &Try, const Callout *Skip) const
  {
    const Box    Mine  = BoxOf (Try);
    std::size_t  Count = 0;
    for (const auto &Other : mCallouts) {
      if (&Other != Skip) {
        Count += (LineCrosses (Try, BoxOf (Other)) ? 1 : 0) + (LineCrosses (Other, Mine) ? 1 : 0) + (LinesCross (Try, Other) ? 1 : 0);
      }
    }

    return Count;
  }

  /// Whether Try, placed after the labels Order[0] to Order[Count - 1], keeps
  /// clear of them: kLabelGap from those of its row, and no line crossing a
  /// label or another line.
  bool ClearOfPlaced (const Callout &Try, const std::vector<std::size_t> &Order, std::size_t Count) const
  {
    const Box  Mine = BoxOf (Try);
    for (std::size_t Index = 0; Index < Count; Index++) {
      const Callout  &Other  = mCallouts[Order[Index]];
      const Box      Theirs = BoxOf (Other);
      if ((Other.Row == Try.Row) && (Mine.Left < Theirs.Right + kLabelGap) && (Theirs.Left < Mine.Right + kLabelGap)) {
        return false;
      }

      if (LineCrosses (Try, Theirs) || LineCrosses (Other, Mine) || LinesCross (Try, Other)) {
        return false;
      }
    }

    return true;
  }

  /// Places the labels from Order[Next] on where no line crosses a label or
  /// a line, trying each label's places in turn (the highest row and the
  /// least moved first) and going back where one has none; gives up once
  /// Budget tries are spent.
  bool Search (const std::vector<std::size_t> &Order, std::size_t Next, std::size_t &Budget)
  {
    if (Next == Order.size ()) {
      return true;
    }

    Callout      &C   = mCallouts[Order[Next]];
    std::size_t  Rows = 0;
    for (std::size_t Index = 0; Index < Next; Index++) {
      Rows = std::max (Rows, mCallouts[Order[Index]].Row + 1);
    }

    std::vector<Callout>  Tries;
    for (std::size_t Row = 0; Row <= Rows; Row++) {
      for (const double X : Places (C)) {
        Tries.push_back (C);
        Tries.back ().X   = X;
        Tries.back ().Row = Row;
      }
    }

    std::stable_sort (Tries.begin (), Tries.end (), [](const Callout &A, const Callout &B) {
      return std::make_pair (A.Row, std::fabs (A.X - A.Home)) < std::make_pair (B.Row, std::fabs (B.X - B.Home));
    });
    for (const Callout &Try : Tries) {
      if (Budget == 0) {
        return false;
      }

      Budget--;
      if (ClearOfPlaced (Try, Order, Next)) {
        C = Try;
        if (Search (Order, Next + 1, Budget)) {
          return true;
        }
      }
    }

    return false;
  }

  /// Moves one label at a time, all the others in place, to wherever it
  /// makes fewer crossings, until none does; then closes up rows left empty.
  void Improve ()
  {
    for (int Pass = 0; (Pass < 4) && (Crossings () != 0); Pass++) {
      bool  Changed = false;
      for (auto &C : mCallouts) {
        std::size_t  Least = CrossingsOf (C, &C);
        const auto   Rows  = RowCount ();
        for (std::size_t Row = 0; (Row <= Rows) && (Least != 0); Row++) {
          for (const double X : Places (C)) {
            Callout  Try = C;
            Try.X   = X;
            Try.Row = Row;
            if (Fits (Try, &C)) {
              const std::size_t  Count = CrossingsOf (Try, &C);
              if (Count < Least) {
                Least   = Count;
                C       = Try;
                Changed = true;
              }
            }
          }
        }
      }

      if (!Changed) {
        break;
      }
    }

    // Rows left empty close up, unless that makes a line cross.
    const std::size_t  Before = Crossings ();
    for (std::size_t Row = RowCount (); Row-- > 0;) {
      if (std::none_of (mCallouts.begin (), mCallouts.end (), [&](const Callout &C) { return C.Row == Row; })) {
        const std::vector<Callout>  Kept = mCallouts;
        for (auto &C : mCallouts) {
          C.Row -= (C.Row > Row) ? 1 : 0;
        }

        if (Crossings () > Before) {
          mCallouts = Kept;
        }
      }
    }
  }

  /// Places the labels in Order; with Ahead, a label also shuns the lines
  /// of the labels still to come, most of which go below it.
  void PlaceInOrder (const std::vector<std::size_t> &Order, bool Ahead)
  {
    std::vector<const Callout *>  Placed;
    std::size_t                   Rows = 0;
    for (std::size_t Next = 0; Next < Order.size (); Next++) {
      Callout       &C     = mCallouts[Order[Next]];
      const double  Width  = TextWidth (C.Text);
      const double  Start  = C.X;

      std::tuple<std::size_t, std::size_t, double>  Best { SIZE_MAX, SIZE_MAX, 0 };
      Callout                                       Chosen = C;
      for (std::size_t Row = 0; Row <= Rows; Row++) {
        for (const double X : Places (C)) {
          Callout  Try = C;
          Try.X   = X;
          Try.Row = Row;
          const Box    Mine  = BoxOf (Try);
          bool         Room  = true;
          std::size_t  Count = 0;
          for (const Callout *Other : Placed) {
            const Box  Theirs = BoxOf (*Other);
            if ((Other->Row == Row) && (Mine.Left < Theirs.Right + kLabelGap) && (Theirs.Left < Mine.Right + kLabelGap)) {
              Room = false;
              break;
            }

            Count += (LineCrosses (Try, Theirs) ? 1 : 0) + (LineCrosses (*Other, Mine) ? 1 : 0) + (LinesCross (Try, *Other) ? 1 : 0);
          }

          for (std::size_t Later = Next + 1; Ahead && (Later < Order.size ()); Later++) {
            const double  At = mCallouts[Order[Later]].Anchor;
            Count += ((At >= X - kPad) && (At <= X + Width + kPad)) ? 1 : 0;
          }

          const std::tuple<std::size_t, std::size_t, double>  Score { Count, Row, std::fabs (X - Start) };
          if (Room && (Score < Best)) {
            Best   = Score;
            Chosen = Try;
          }
        }
      }

      C    = Chosen;
      Rows = std::max (Rows, C.Row + 1);
      Placed.push_back (&C);
    }
  }

  std::vector<Callout>  &mCallouts;
  double                mRight;
  double                mBarBottom;
  double                mBaseline;
};

/// What a step's label says: its name, its length, its time on the bus and,
/// when it failed, the status.
std::string
StepLabel (const Phase &P)
{
  if (P.IsWait) {
    return P.Name;
  }

  std::string  Label = fmt::format ("{} {}", P.Name, Length (P.DurationUs));
  if (P.BusUs != 0) {
    Label += fmt::format (", bus {}", Length (P.BusUs));
  }

  if (P.Status != 0) {
    Label += fmt::format (", {}", StatusName (P.Status));
  }

  return Label;
}

/// A step's bar, true to the scale however thin, and its label inside it
/// at LabelX when one fits there.
std::string
StepSvg (const Phase &P, const Scale &S, double Top, std::optional<double> LabelX)
{
  const KindStyle    &Style = StyleOf (KindOf (P));
  const double       Left   = S.X ((double)P.StartUs);
  const double       Width  = std::max (1.0, S.X ((double)(P.StartUs + P.DurationUs)) - Left);
  const bool         Failed = !P.IsWait && (P.Status != 0);
  const std::string  Tip    = fmt::format ("{}\nstart {}, length {}\nwaiting {}, on the bus {}{}", P.Name, Seconds (P.StartUs),
                                           Seconds (P.DurationUs), Seconds (P.WaitUs), Seconds (P.BusUs),
                                           P.IsWait ? std::string () : "\nstatus " + StatusName (P.Status));
  std::string  Svg = fmt::format ("<g class=\"step\" data-name=\"{}\" data-kind=\"{}\" data-start-us=\"{}\" data-duration-us=\"{}\" "
                                  "data-bus-us=\"{}\" data-failed=\"{}\"><title>{}</title>"
                                  "<rect x=\"{:.2f}\" y=\"{:.1f}\" width=\"{:.2f}\" height=\"{}\" fill=\"{}\"/>",
                                  Escape (P.Name), Style.Id, P.StartUs, P.DurationUs, P.BusUs, Failed ? 1 : 0, Escape (Tip),
                                  Left, Top, Width, kBarHeight, Style.Fill);
  if (Failed) {
    Svg += fmt::format ("<rect x=\"{:.2f}\" y=\"{:.1f}\" width=\"{:.2f}\" height=\"{}\" fill=\"url(#failed)\" "
                        "stroke=\"#e03131\" stroke-width=\"2\"/>",
                        Left, Top, Width, kBarHeight);
  }

  if (LabelX) {
    Svg += fmt::format ("<text x=\"{:.1f}\" y=\"{:.1f}\" class=\"label\" font-size=\"{}\" fill=\"{}\">{}</text>", *LabelX, Top + 14,
                        kLabelSize, Style.Ink, Escape (StepLabel (P)));
  }

  return Svg + "</g>\n";
}

/// A step too short to see at the picture's scale: a mark kMinMark wide
/// from Left, a little taller than the bars, in the step's colour (a failed
/// step's with a red edge, the others' with a white one that parts marks
/// side by side).
std::string
StepMarkSvg (const Phase &P, double Left, double Top)
{
  const KindStyle  &Style = StyleOf (KindOf (P));
  const bool       Failed = !P.IsWait && (P.Status != 0);
  return fmt::format ("<g class=\"step-mark\" data-name=\"{}\" data-kind=\"{}\" data-start-us=\"{}\" data-duration-us=\"{}\">"
                      "<title>{} {}</title><rect class=\"mark{}\" x=\"{:.2f}\" y=\"{:.1f}\" width=\"{}\" height=\"{}\" fill=\"{}\"/></g>\n",
                      Escape (P.Name), Style.Id, P.StartUs, P.DurationUs, Escape (P.Name), Length (P.DurationUs),
                      Failed ? " failed" : "", Left, Top - 2, kMinMark, kBarHeight + 4, Style.Fill);
}

/// The bytes on the bus over time: one column per kBucketPx, as tall as its
/// share of the busiest column of the picture (Peak bytes).
std::string
BusLaneSvg (const RunResult &Run, const Scale &S, double Top, std::uint64_t Peak)
{
  std::vector<std::uint64_t>  Buckets ((std::size_t)std::ceil (kSpan / kBucketPx) + 1);
  for (const auto &E : Run.Trace) {
    const auto  Index = std::min (Buckets.size () - 1, (std::size_t)((double)(E.TimeUs - Run.StartUs) / S.BucketUs ()));
    Buckets[Index] += E.Data.size ();
  }

  std::string  Svg = fmt::format ("<g class=\"bus-lane\"><rect x=\"{}\" y=\"{:.1f}\" width=\"{}\" height=\"{}\" class=\"lane\"/>"
                                  "<text x=\"{}\" y=\"{:.1f}\" class=\"lane-name\" font-size=\"10\" text-anchor=\"end\">bus</text>",
                                  kLeft, Top, kSpan, kBusHeight, kLeft - 8, Top + kBusHeight / 2 + 4);
  for (std::size_t Index = 0; Index < Buckets.size (); Index++) {
    if (Buckets[Index] == 0) {
      continue;
    }

    const double  Height = std::max (1.5, kBusHeight * (double)Buckets[Index] / (double)std::max<std::uint64_t>(Peak, 1));
    Svg += fmt::format ("<rect class=\"bus\" x=\"{:.2f}\" y=\"{:.2f}\" width=\"{}\" height=\"{:.2f}\" data-bytes=\"{}\"/>",
                        kLeft + (double)Index * kBucketPx, Top + kBusHeight - Height, kBucketPx, Height, Buckets[Index]);
  }

  if (Run.Trace.empty () && (Run.Transfers != 0)) {
    Svg += fmt::format ("<text x=\"{}\" y=\"{:.1f}\" class=\"note\" font-size=\"{}\">no bus trace kept</text>", kLeft + 6,
                        Top + kBusHeight / 2 + 4, kLabelSize);
  }

  return Svg + "</g>\n";
}

/// The busiest column of all runs, for one height scale of the bus lanes.
std::uint64_t
PeakBucket (const std::vector<RunResult> &Runs, const Scale &S)
{
  std::uint64_t  Peak = 0;
  for (const auto &Run : Runs) {
    std::vector<std::uint64_t>  Buckets ((std::size_t)std::ceil (kSpan / kBucketPx) + 1);
    for (const auto &E : Run.Trace) {
      const auto  Index = std::min (Buckets.size () - 1, (std::size_t)((double)(E.TimeUs - Run.StartUs) / S.BucketUs ()));
      Buckets[Index] += E.Data.size ();
      Peak            = std::max (Peak, Buckets[Index]);
    }
  }

  return Peak;
}

std::string
AxisSvg (const Scale &S, double Top, double Bottom)
{
  std::string   Svg;
  const double  Step = TickStep (S.TotalUs / 1e6);
  for (int Index = 0; Index * Step <= S.TotalUs / 1e6 + 1e-9; Index++) {
    const double  T  = Index * Step;
    const double  At = S.X (T * 1e6);
    Svg += fmt::format ("<line x1=\"{0:.2f}\" y1=\"{1:.1f}\" x2=\"{0:.2f}\" y2=\"{2:.1f}\" class=\"grid\"/>"
                        "<text x=\"{0:.2f}\" y=\"{3:.1f}\" class=\"tick\" font-size=\"10\" text-anchor=\"middle\">{4:g} s</text>\n",
                        At, Top, Bottom, Bottom + 13, T);
  }

  return Svg;
}

/// The run's title, and its fault on a line of its own when both do not fit
/// one; Y moves past them.
std::string
RunTitleSvg (const RunResult &Run, std::size_t Index, std::size_t Count, const std::optional<FaultMark> &Fault, double &Y)
{
  std::string        Svg;
  const std::string  Title     = fmt::format ("run {} of {}: {}, {} of device time, {} bus transfers, {} waiting, {} on the bus",
                                              Index + 1, Count, StatusName (Run.Status), Seconds (Run.ElapsedUs), Run.Transfers,
                                              Seconds (Run.WaitUs), Seconds (Run.BusUs));
  const std::string  FaultText = Fault ? "fault: " + Fault->What + (Fault->Note.empty () ? "" : " (" + Fault->Note + ")") : std::string ();
  constexpr double   kTitleSize = 12;
  if (FaultText.empty () || (kLeft + TextWidth (Title + "; " + FaultText, kTitleSize, true) <= kWidth - 4)) {
    Svg += fmt::format ("<text x=\"{}\" y=\"{:.1f}\" class=\"run-title\" font-size=\"{}\">{}</text>\n", kLeft, Y, kTitleSize,
                        Escape (FaultText.empty () ? Title : Title + "; " + FaultText));
  } else {
    Svg += fmt::format ("<text x=\"{}\" y=\"{:.1f}\" class=\"run-title\" font-size=\"{}\">{};</text>\n", kLeft, Y, kTitleSize,
                        Escape (Title));
    Y   += 16;
    Svg += fmt::format ("<text x=\"{}\" y=\"{:.1f}\" class=\"run-title\" font-size=\"{}\">{}</text>\n", kLeft, Y, kTitleSize,
                        Escape (FaultText));
  }

  return Svg;
}

/// What one lane of steps draws, in the layers they are drawn in.
struct LaneLayers {
  std::string  Bars, Marks, Leaders, Labels;
};

/// The steps at Depth, their short steps' marks and the labels that do not
/// fit their bars, in rows under the lane; Y moves past the lane and its rows.
void
LaneSvg (const RunResult &Run, int Depth, const Scale &S, double &Y, LaneLayers &Layers)
{
  auto  &Bars    = Layers.Bars;
  auto  &Marks   = Layers.Marks;
  auto  &Leaders = Layers.Leaders;
  auto  &Labels  = Layers.Labels;

  const double          Top = Y + (kLane - kBarHeight) / 2;
  std::vector<Callout>  Callouts;

  // The lane's short steps first: each mark centred on its step, or just
  // right of the mark before it where several fall together.
  std::vector<std::pair<const Phase *, double>>  Marked;   // the step, its mark's left edge
  double                                         MarkEnd = -kWidth;
  for (const auto &P : Run.Phases) {
    const double  Left  = S.X ((double)P.StartUs);
    const double  Right = S.X ((double)(P.StartUs + P.DurationUs));
    if ((P.Depth == Depth) && (Right - Left < kMinMark)) {
      const double  MarkLeft = std::max ((Left + Right - kMinMark) / 2, MarkEnd + 1);
      Marked.emplace_back (&P, MarkLeft);
      MarkEnd = MarkLeft + kMinMark;
      Marks  += StepMarkSvg (P, MarkLeft, Top);
    }
  }

  for (const auto &P : Run.Phases) {
    if (P.Depth != Depth) {
      continue;
    }

    const auto    Mark  = std::find_if (Marked.begin (), Marked.end (), [&](const auto &M) { return M.first == &P; });
    const bool    Short = Mark != Marked.end ();
    const double  Left  = Short ? Mark->second : S.X ((double)P.StartUs);
    const double  Right = Short ? Mark->second + kMinMark : std::max (Left + 1, S.X ((double)(P.StartUs + P.DurationUs)));

    // A label inside the bar starts clear of the marks over its left end.
    double  LabelX = Left + 4;
    for (const auto &[Other, MarkLeft] : Marked) {
      if ((MarkLeft <= LabelX) && (MarkLeft + kMinMark > Left)) {
        LabelX = std::max (LabelX, MarkLeft + kMinMark + 3);
      }
    }

    const bool  Inside = !Short && (LabelX + TextWidth (StepLabel (P)) + 2 <= Right);
    Bars += StepSvg (P, S, Top, Inside ? std::optional<double> (LabelX) : std::nullopt);
    if (Inside) {
      continue;
    }

    // A wait right after a wait that also wanted a label joins its label.
    if (P.IsWait && !Callouts.empty () && !Callouts.back ().WaitsUs.empty () && (Left - Callouts.back ().BarRight < 12)) {
      Callouts.back ().BarRight = Right;
      Callouts.back ().WaitsUs.push_back (P.DurationUs);
      Callouts.back ().Text     = WaitsLabel (Callouts.back ().WaitsUs);
      continue;
    }

    // Its line leaves the bar clear of the marks over it, as its label inside would.
    Callouts.push_back ({ Short ? Left : std::min (LabelX - 4, Right - 1), Right, StepLabel (P), !P.IsWait && (P.Status != 0) });
    if (P.IsWait) {
      Callouts.back ().WaitsUs.push_back (P.DurationUs);
    }
  }

  const double       FirstBaseline = Y + kLane + kCalloutRow - 3;
  const std::size_t  Rows          = CalloutLayout (Callouts, kWidth - kRight, Top + kBarHeight + 2, FirstBaseline).Place ();
  for (const auto &C : Callouts) {
    const double  Baseline = FirstBaseline + (double)C.Row * kCalloutRow;
    Leaders += fmt::format ("<line x1=\"{:.2f}\" y1=\"{:.1f}\" x2=\"{:.2f}\" y2=\"{:.1f}\" class=\"leader\"/>\n", C.Anchor,
                            Top + kBarHeight + 2, std::clamp (C.Anchor, C.X, C.X + TextWidth (C.Text)), Baseline - 9);
    // A label whose line meets its right half ends where it was reckoned to,
    // so that the line meets letters however narrow they are drawn.
    const double  Width = TextWidth (C.Text);
    const bool    AtEnd = std::clamp (C.Anchor, C.X, C.X + Width) > C.X + Width / 2;
    Labels += fmt::format ("<text x=\"{:.1f}\" y=\"{:.1f}\" class=\"callout-text{}\" font-size=\"{}\"{}>{}</text>\n",
                           AtEnd ? C.X + Width : C.X, Baseline, C.Failed ? " failed" : "", kLabelSize,
                           AtEnd ? " text-anchor=\"end\"" : "", Escape (C.Text));
  }

  Y += kLane + (double)Rows * kCalloutRow;
}

/// The fault's mark across the lanes, its label in the row above them.
std::string
FaultMarkSvg (const FaultMark &Fault, const Scale &S, double FaultRow, double Bottom)
{
  const double       At    = S.X ((double)*Fault.AtUs);
  const std::string  Label = fmt::format ("{} at {}", Fault.What, Seconds (*Fault.AtUs));
  const bool         Left  = At + 8 + TextWidth (Label, kLabelSize, true) > kWidth - 4;   // near the right edge: the label on the mark's left
  return fmt::format ("<g class=\"fault\" data-transfer=\"{}\" data-us=\"{}\"><title>{}</title>"
                      "<line x1=\"{:.2f}\" y1=\"{:.1f}\" x2=\"{:.2f}\" y2=\"{:.1f}\" class=\"fault-line\"/>"
                      "<path d=\"M{:.2f},{:.1f} l-5,-8 h10 z\" class=\"fault-head\"/>"
                      "<text x=\"{:.1f}\" y=\"{:.1f}\" class=\"fault-text\" font-size=\"{}\" text-anchor=\"{}\">{}</text></g>\n",
                      Fault.Transfer, *Fault.AtUs, Escape (Label), At, FaultRow + 3, At, Bottom, At, FaultRow + 3,
                      Left ? At - 8 : At + 8, FaultRow, kLabelSize, Left ? "end" : "start", Escape (Label));
}

std::string
RunSvg (const RunResult &Run, std::size_t Index, std::size_t Count, const Scale &S, std::uint64_t Peak, double &Y)
{
  const auto   Fault = FaultOf (Run);
  std::string  Svg   = fmt::format ("<g class=\"run\" data-run=\"{}\">\n", Index + 1);
  Svg += RunTitleSvg (Run, Index, Count, Fault, Y);
  Y += 8;

  // The fault's label gets a row of its own above the lanes.
  const double  FaultRow = Y + 13;
  if (Fault && Fault->AtUs) {
    Y += 18;
  }

  const double  LanesTop = Y;
  int           Depths   = 1;
  for (const auto &P : Run.Phases) {
    Depths = std::max (Depths, P.Depth + 1);
  }

  // The leaders go under every label, which a white edge keeps readable
  // where a leader to a lower row passes behind it; the marks of short
  // steps go over the bars.
  LaneLayers  Layers;
  for (int Depth = 0; Depth < Depths; Depth++) {
    LaneSvg (Run, Depth, S, Y, Layers);
  }

  // Lane names at the left of the step lanes and the bus lane.
  Svg += fmt::format ("<text x=\"{}\" y=\"{:.1f}\" class=\"lane-name\" font-size=\"10\" text-anchor=\"end\">steps</text>\n", kLeft - 8, LanesTop + 15);
  const double  BusTop = Y + 4;
  const double  Bottom = BusTop + kBusHeight;
  // Drawn in layers: the grid, the bars, the short steps' marks, the bus, the fault's mark over
  // them, and the labels on top (their white edge hides the mark's line).
  Svg += AxisSvg (S, LanesTop, Bottom);
  Svg += Layers.Bars;
  Svg += Layers.Marks;
  Svg += BusLaneSvg (Run, S, BusTop, Peak);
  if (Fault && Fault->AtUs) {
    Svg += FaultMarkSvg (*Fault, S, FaultRow, Bottom);
  }

  Svg += "<g class=\"callouts\">\n" + Layers.Leaders + Layers.Labels + "</g>\n";

  Y = Bottom + 13 + 30;
  return Svg + "</g>\n";
}

/// The colours and marks, wrapped over as many rows as they need.
std::string
LegendSvg (double &Y, std::uint64_t Peak, const Scale &S)
{
  struct Entry {
    std::string  Swatch;   ///< drawn at (0, 0), 14 by 10
    std::string  Text;
  };
  std::vector<Entry>  Entries;
  for (const auto &Style : kStyles) {
    const std::string  Text = (Style.Kind == StepKind::Wait) ? fmt::format ("waits of {} ms or more", kShownWaitUs / 1000)
                                                             : std::string (Style.Legend);
    Entries.push_back ({ fmt::format ("<rect width=\"14\" height=\"10\" fill=\"{}\"/>", Style.Fill), Text });
  }

  Entries.push_back ({ "<rect width=\"14\" height=\"10\" fill=\"url(#failed)\" stroke=\"#e03131\" stroke-width=\"2\"/>",
                       "a step that failed (its status in the label)" });
  Entries.push_back ({ "<rect y=\"2\" width=\"3\" height=\"8\" class=\"bus\"/><rect x=\"4\" y=\"5\" width=\"3\" height=\"5\" class=\"bus\"/>"
                       "<rect x=\"8\" width=\"3\" height=\"10\" class=\"bus\"/>",
                       fmt::format ("bytes on the bus per {} (full height: {} bytes)", Length ((std::uint64_t)std::llround (S.BucketUs ())),
                                    Peak) });
  Entries.push_back ({ "<path d=\"M7,10 l-5,-8 h10 z\" class=\"fault-head\"/>", "where the injected fault hit" });

  std::string  Svg = "<g class=\"legend\">\n";
  double       X   = kLeft;
  for (const auto &E : Entries) {
    const double  Width = 20 + TextWidth (E.Text) + 18;
    if (X + Width > kWidth - kRight) {
      X  = kLeft;
      Y += 18;
    }

    Svg += fmt::format ("<g transform=\"translate({:.1f},{:.1f})\">{}<text x=\"20\" y=\"9\" font-size=\"{}\">{}</text></g>\n", X, Y - 9,
                        E.Swatch, kLabelSize, Escape (E.Text));
    X += Width;
  }

  Y += 18;
  return Svg + "</g>\n";
}

}  // namespace

std::string
TimelineSvg (
  const std::vector<RunResult>  &Runs,
  const std::string             &Title
  )
{
  std::uint64_t  Longest = 1;
  for (const auto &Run : Runs) {
    Longest = std::max (Longest, Run.ElapsedUs);
  }

  const Scale          S { (double)Longest };
  const std::uint64_t  Peak = PeakBucket (Runs, S);
  double               Y    = 50;
  std::string          Body;
  for (std::size_t Index = 0; Index < Runs.size (); Index++) {
    Body += RunSvg (Runs[Index], Index, Runs.size (), S, Peak, Y);
  }

  Y -= 12;
  Body += LegendSvg (Y, Peak, S);
  Y += 4;

  std::string  Svg;
  Svg += fmt::format ("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1:.0f}\" viewBox=\"0 0 {0} {1:.0f}\" "
                      "font-family=\"sans-serif\">\n",
                      kWidth, Y);
  // Each text carries its size and anchor, by which its room was reckoned.
  Svg += "<style>.title{font-weight:bold}.run-title{font-weight:bold}"
         ".tick{fill:#555}.grid{stroke:#e9ecef}"
         ".callout-text{fill:#222;paint-order:stroke;stroke:#fff;stroke-width:3px;stroke-linejoin:round}.callout-text.failed{fill:#c92a2a}.leader{stroke:#adb5bd;stroke-width:0.8}"
         ".lane{fill:#f8f9fa}.lane-name{fill:#555}.bus{fill:#364fc7}"
         ".mark{stroke:#fff;stroke-width:1}.mark.failed{stroke:#e03131;stroke-width:1.5}"
         ".note{fill:#868e96}.fault-line{stroke:#e03131;stroke-width:1.5;stroke-dasharray:4 2}"
         ".fault-head{fill:#e03131}.fault-text{font-weight:bold;fill:#c92a2a}</style>\n";
  Svg += "<defs><pattern id=\"failed\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" patternTransform=\"rotate(45)\">"
         "<rect width=\"2\" height=\"6\" fill=\"#e03131\" fill-opacity=\"0.6\"/></pattern></defs>\n";
  Svg += fmt::format ("<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n<text x=\"{}\" y=\"24\" class=\"title\" font-size=\"15\">{}</text>\n",
                      kLeft, Escape (Title));
  Svg += Body;
  Svg += "</svg>\n";
  return Svg;
}

}  // namespace touchfw

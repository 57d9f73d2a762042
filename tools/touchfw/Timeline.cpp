// The timeline picture: runs stacked from top to bottom on one axis of
// virtual seconds, each run's steps nested below one another by depth, the
// bytes on the bus under them, and the injected fault marked where it hit.

#include "Timeline.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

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
constexpr double  kCharWidth   = 6.4;   ///< of the 11-pixel label font, a little generous
constexpr double  kCalloutSlack = 160;  ///< how far right of its bar a label may move before it takes a new row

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

/// The updater's steps by the names it gives them (UpdatePhaseLib).
StepKind
KindOf (const Phase &P)
{
  if (P.IsWait) {
    return StepKind::Wait;
  }

  static const struct {
    std::string_view  Name;
    StepKind          Kind;
  } kNames[] = {
    { "TouchUpdate",         StepKind::Run           },
    { "RunPackage",          StepKind::Run           },
    { "ProbeController",     StepKind::Probe         },
    { "ReadDeviceVersion",   StepKind::Probe         },
    { "OpenFirmwareRecord",  StepKind::Record        },
    { "MarkAttempt",         StepKind::Record        },
    { "MarkSuccess",         StepKind::Record        },
    { "UpdateFirmware",      StepKind::Firmware      },
    { "UpdateConfiguration", StepKind::Configuration },
    { "WriteThqaBlob",       StepKind::Blob          },
    { "SendResetCommand",    StepKind::Reset         },
  };
  for (const auto &Entry : kNames) {
    if (Entry.Name == P.Name) {
      return Entry.Kind;
    }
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

double
TextWidth (const std::string &Text)
{
  return (double)Text.size () * kCharWidth;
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
  const Faults  &F = Run.Injected;
  FaultMark     Mark;
  if (F.FailTransfer != 0) {
    Mark.Transfer = F.FailTransfer;
    Mark.What     = fmt::format ("transfer {} fails", F.FailTransfer);
  } else if (F.PowerCut != 0) {
    Mark.Transfer = F.PowerCut;
    Mark.What     = fmt::format ("power cut at transfer {}", F.PowerCut);
  } else if (F.CorruptTransfer != 0) {
    Mark.Transfer = F.CorruptTransfer;
    Mark.What     = Run.Corrupted ? fmt::format ("transfer {}: bit {} of byte {} flipped", F.CorruptTransfer, Run.Corrupted->Bit,
                                                 Run.Corrupted->Byte)
                                  : fmt::format ("transfer {} corrupted (no byte to flip)", F.CorruptTransfer);
  } else {
    return std::nullopt;
  }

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
  double                      X   = 0;
  std::size_t                 Row = 0;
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

/// Places each label as near the left end of its bar as the labels before
/// it allow, in the first row where it fits; Right is the canvas's edge.
std::size_t
PlaceCallouts (std::vector<Callout> &Callouts, double Right)
{
  std::vector<double>  RowEnds;
  for (auto &C : Callouts) {
    const double  Width   = TextWidth (C.Text);
    const double  Desired = std::max (kLeft, std::min (C.BarLeft, Right - Width));
    bool          Placed  = false;
    for (std::size_t Row = 0; (Row < RowEnds.size ()) && !Placed; Row++) {
      const double  X = std::max (Desired, RowEnds[Row] + 10);
      if ((X - Desired <= kCalloutSlack) && (X + Width <= Right)) {
        C.X          = X;
        C.Row        = Row;
        RowEnds[Row] = X + Width;
        Placed       = true;
      }
    }

    if (!Placed) {
      C.X   = Desired;
      C.Row = RowEnds.size ();
      RowEnds.push_back (Desired + Width);
    }
  }

  return RowEnds.size ();
}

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

std::string
StepSvg (const Phase &P, const Scale &S, double Top)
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

  const std::string  Label = StepLabel (P);
  if (TextWidth (Label) + 8 < Width) {
    Svg += fmt::format ("<text x=\"{:.1f}\" y=\"{:.1f}\" class=\"label\" fill=\"{}\">{}</text>", Left + 4, Top + 14, Style.Ink,
                        Escape (Label));
  }

  return Svg + "</g>\n";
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
                                  "<text x=\"{}\" y=\"{:.1f}\" class=\"lane-name\">bus</text>",
                                  kLeft, Top, kSpan, kBusHeight, kLeft - 6, Top + kBusHeight / 2 + 4);
  for (std::size_t Index = 0; Index < Buckets.size (); Index++) {
    if (Buckets[Index] == 0) {
      continue;
    }

    const double  Height = std::max (1.5, kBusHeight * (double)Buckets[Index] / (double)std::max<std::uint64_t>(Peak, 1));
    Svg += fmt::format ("<rect class=\"bus\" x=\"{:.2f}\" y=\"{:.2f}\" width=\"{}\" height=\"{:.2f}\" data-bytes=\"{}\"/>",
                        kLeft + (double)Index * kBucketPx, Top + kBusHeight - Height, kBucketPx, Height, Buckets[Index]);
  }

  if (Run.Trace.empty () && (Run.Transfers != 0)) {
    Svg += fmt::format ("<text x=\"{}\" y=\"{:.1f}\" class=\"note\">no bus trace kept</text>", kLeft + 6, Top + kBusHeight / 2 + 4);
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
                        "<text x=\"{0:.2f}\" y=\"{3:.1f}\" class=\"tick\">{4:g} s</text>\n",
                        At, Top, Bottom, Bottom + 13, T);
  }

  return Svg;
}

std::string
RunSvg (const RunResult &Run, std::size_t Index, std::size_t Count, const Scale &S, std::uint64_t Peak, double &Y)
{
  const auto   Fault = FaultOf (Run);
  std::string  Svg   = fmt::format ("<g class=\"run\" data-run=\"{}\">\n", Index + 1);
  Svg += fmt::format ("<text x=\"{}\" y=\"{:.1f}\" class=\"run-title\">run {} of {}: {}, {} of device time, {} bus transfers, "
                      "{} waiting, {} on the bus{}</text>\n",
                      kLeft, Y, Index + 1, Count, Escape (StatusName (Run.Status)), Seconds (Run.ElapsedUs), Run.Transfers,
                      Seconds (Run.WaitUs), Seconds (Run.BusUs),
                      Fault ? Escape ("; fault: " + Fault->What + (Fault->Note.empty () ? "" : " (" + Fault->Note + ")"))
                            : std::string ());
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
  // where a leader to a lower row passes behind it.
  std::string  Bars, Leaders, Labels;
  for (int Depth = 0; Depth < Depths; Depth++) {
    const double          Top = Y + (kLane - kBarHeight) / 2;
    std::vector<Callout>  Callouts;
    for (const auto &P : Run.Phases) {
      if (P.Depth != Depth) {
        continue;
      }

      Bars += StepSvg (P, S, Top);
      const double  Left  = S.X ((double)P.StartUs);
      const double  Right = std::max (Left + 1, S.X ((double)(P.StartUs + P.DurationUs)));
      if (TextWidth (StepLabel (P)) + 8 < Right - Left) {
        continue;
      }

      // A wait right after a wait that also wanted a label joins its label.
      if (P.IsWait && !Callouts.empty () && !Callouts.back ().WaitsUs.empty () && (Left - Callouts.back ().BarRight < 12)) {
        Callouts.back ().BarRight = Right;
        Callouts.back ().WaitsUs.push_back (P.DurationUs);
        Callouts.back ().Text     = WaitsLabel (Callouts.back ().WaitsUs);
        continue;
      }

      Callouts.push_back ({ Left, Right, StepLabel (P), !P.IsWait && (P.Status != 0) });
      if (P.IsWait) {
        Callouts.back ().WaitsUs.push_back (P.DurationUs);
      }
    }

    const std::size_t  Rows = PlaceCallouts (Callouts, kWidth - kRight);
    for (const auto &C : Callouts) {
      const double  Baseline = Y + kLane + (double)(C.Row + 1) * kCalloutRow - 3;
      const double  Anchor   = std::min (C.BarRight, std::max (C.BarLeft, C.X));
      Leaders += fmt::format ("<line x1=\"{:.2f}\" y1=\"{:.1f}\" x2=\"{:.2f}\" y2=\"{:.1f}\" class=\"leader\"/>\n", Anchor,
                              Top + kBarHeight, C.X, Baseline - 9);
      Labels += fmt::format ("<text x=\"{:.1f}\" y=\"{:.1f}\" class=\"callout-text{}\">{}</text>\n", C.X, Baseline,
                             C.Failed ? " failed" : "", Escape (C.Text));
    }

    Y += kLane + (double)Rows * kCalloutRow;
  }

  // Lane names at the left of the step lanes and the bus lane.
  Svg += fmt::format ("<text x=\"{}\" y=\"{:.1f}\" class=\"lane-name\">steps</text>\n", kLeft - 6, LanesTop + 15);
  const double  BusTop = Y + 4;
  const double  Bottom = BusTop + kBusHeight;
  // Drawn in layers: the grid, the bars, the bus, the fault's mark over
  // them, and the labels on top (their white edge hides the mark's line).
  Svg += AxisSvg (S, LanesTop, Bottom);
  Svg += Bars;
  Svg += BusLaneSvg (Run, S, BusTop, Peak);
  if (Fault && Fault->AtUs) {
    const double       At    = S.X ((double)*Fault->AtUs);
    const std::string  Label = fmt::format ("{} at {}", Fault->What, Seconds (*Fault->AtUs));
    const bool         Left  = At + 8 + TextWidth (Label) > kWidth - 4;   // near the right edge: the label on the mark's left
    Svg += fmt::format ("<g class=\"fault\" data-transfer=\"{}\" data-us=\"{}\"><title>{}</title>"
                        "<line x1=\"{:.2f}\" y1=\"{:.1f}\" x2=\"{:.2f}\" y2=\"{:.1f}\" class=\"fault-line\"/>"
                        "<path d=\"M{:.2f},{:.1f} l-5,-8 h10 z\" class=\"fault-head\"/>"
                        "<text x=\"{:.1f}\" y=\"{:.1f}\" class=\"fault-text\" text-anchor=\"{}\">{}</text></g>\n",
                        Fault->Transfer, *Fault->AtUs, Escape (Label), At, FaultRow + 3, At, Bottom, At, FaultRow + 3,
                        Left ? At - 8 : At + 8, FaultRow, Left ? "end" : "start", Escape (Label));
  }

  Svg += "<g class=\"callouts\">\n" + Leaders + Labels + "</g>\n";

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

    Svg += fmt::format ("<g transform=\"translate({:.1f},{:.1f})\">{}<text x=\"20\" y=\"9\">{}</text></g>\n", X, Y - 9, E.Swatch,
                        Escape (E.Text));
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
  Svg += "<style>.title{font-size:15px;font-weight:bold}.run-title{font-size:12px;font-weight:bold}"
         ".tick{font-size:10px;fill:#555;text-anchor:middle}.grid{stroke:#e9ecef}.label{font-size:11px}"
         ".callout-text{font-size:11px;fill:#222;paint-order:stroke;stroke:#fff;stroke-width:3px;stroke-linejoin:round}.callout-text.failed{fill:#c92a2a}.leader{stroke:#adb5bd;stroke-width:0.8}"
         ".lane{fill:#f8f9fa}.lane-name{font-size:10px;fill:#555;text-anchor:end}.bus{fill:#364fc7}"
         ".note{font-size:11px;fill:#868e96}.fault-line{stroke:#e03131;stroke-width:1.5;stroke-dasharray:4 2}"
         ".fault-head{fill:#e03131}.fault-text{font-size:11px;font-weight:bold;fill:#c92a2a}"
         ".legend text{font-size:11px}</style>\n";
  Svg += "<defs><pattern id=\"failed\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" patternTransform=\"rotate(45)\">"
         "<rect width=\"2\" height=\"6\" fill=\"#e03131\" fill-opacity=\"0.6\"/></pattern></defs>\n";
  Svg += fmt::format ("<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n<text x=\"{}\" y=\"24\" class=\"title\">{}</text>\n",
                      kLeft, Escape (Title));
  Svg += Body;
  Svg += "</svg>\n";
  return Svg;
}

}  // namespace touchfw

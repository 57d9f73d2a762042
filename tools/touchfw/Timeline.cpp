// The timeline picture: runs stacked from top to bottom, each on its own
// axis of virtual seconds, its steps nested below one another by depth.

#include "Timeline.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

namespace touchfw {
namespace {

constexpr double  kWidth      = 1200;
constexpr double  kLeft       = 24;
constexpr double  kRight      = 24;
constexpr double  kLane       = 26;
constexpr double  kBarHeight  = 20;
constexpr double  kCharWidth  = 6.6;   ///< of the 11-pixel label font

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

const char *
Fill (const Phase &P)
{
  if (P.IsWait) {
    return "#d9d9d9";
  }

  if (P.Status != 0) {
    return "#e57373";
  }

  static const char *const  kDepthFills[] = { "#5c7cfa", "#4dabf7", "#38d9a9", "#a9e34b", "#ffd43b" };
  return kDepthFills[std::min<std::size_t>((std::size_t)P.Depth, std::size (kDepthFills) - 1)];
}

}  // namespace

std::string
TimelineSvg (
  const std::vector<RunResult>  &Runs,
  const std::string             &Title
  )
{
  std::string  Body;
  double       Y = 44;
  const double Span = kWidth - kLeft - kRight;

  for (std::size_t Index = 0; Index < Runs.size (); Index++) {
    const RunResult  &Run   = Runs[Index];
    int              Depths = 1;
    for (const auto &P : Run.Phases) {
      Depths = std::max (Depths, P.Depth + 1);
    }

    const double  Total = (double)std::max<std::uint64_t>(Run.ElapsedUs, 1);
    const auto    X     = [&](std::uint64_t Us) { return kLeft + Span * (double)Us / Total; };

    Body += fmt::format ("<text x=\"{}\" y=\"{}\" class=\"run\">run {} of {}: status {}, {} of device time, {} bus transfers, "
                         "{} waiting, {} on the bus</text>\n",
                         kLeft, Y, Index + 1, Runs.size (), Escape (StatusName (Run.Status)), Seconds (Run.ElapsedUs),
                         Run.Transfers, Seconds (Run.WaitUs), Seconds (Run.BusUs));
    Y += 10;

    // The axis: ticks and grid lines in seconds.
    const double  Step   = TickStep (Total / 1e6);
    const double  Bottom = Y + Depths * kLane;
    for (double T = 0; T <= Total / 1e6 + 1e-9; T += Step) {
      const double  At = X ((std::uint64_t)std::llround (T * 1e6));
      Body += fmt::format ("<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" class=\"grid\"/>"
                           "<text x=\"{0:.1f}\" y=\"{3}\" class=\"tick\">{4:g} s</text>\n",
                           At, Y, Bottom, Bottom + 14, T);
    }

    for (const auto &P : Run.Phases) {
      const double  Left  = X (P.StartUs);
      const double  Width = std::max (1.0, X (P.StartUs + P.DurationUs) - Left);
      const double  Top   = Y + P.Depth * kLane + (kLane - kBarHeight) / 2;
      const std::string  Tip = fmt::format ("{}\nstart {}, length {}\nwaiting {}, on the bus {}{}", P.Name,
                                            Seconds (P.StartUs), Seconds (P.DurationUs), Seconds (P.WaitUs),
                                            Seconds (P.BusUs),
                                            P.IsWait ? std::string () : "\nstatus " + StatusName (P.Status));
      Body += fmt::format ("<g><title>{}</title><rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{}\" "
                           "fill=\"{}\" rx=\"2\"/>",
                           Escape (Tip), Left, Top, Width, kBarHeight, Fill (P));
      const std::string  Label = P.IsWait ? P.Name.substr (5) : P.Name;   // "wait 2000 ms" -> "2000 ms"
      if ((double)Label.size () * kCharWidth + 6 < Width) {
        Body += fmt::format ("<text x=\"{:.1f}\" y=\"{:.1f}\" class=\"{}\">{}</text>", Left + 3, Top + 14,
                             P.IsWait ? "wait" : "label", Escape (Label));
      }

      Body += "</g>\n";
    }

    Y = Bottom + 44;
  }

  // The legend.
  Body += fmt::format ("<g class=\"legend\">"
                       "<rect x=\"{0}\" y=\"{1}\" width=\"14\" height=\"10\" fill=\"#5c7cfa\"/><text x=\"{2}\" y=\"{3}\">updater steps, by depth</text>"
                       "<rect x=\"{4}\" y=\"{1}\" width=\"14\" height=\"10\" fill=\"#d9d9d9\"/><text x=\"{5}\" y=\"{3}\">waits of {6} ms or more</text>"
                       "<rect x=\"{7}\" y=\"{1}\" width=\"14\" height=\"10\" fill=\"#e57373\"/><text x=\"{8}\" y=\"{3}\">a step that failed</text>"
                       "</g>\n",
                       kLeft, Y - 16, kLeft + 20, Y - 7, kLeft + 220, kLeft + 240, kShownWaitUs / 1000, kLeft + 440, kLeft + 460);
  Y += 6;

  std::string  Svg;
  Svg += fmt::format ("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
                      "font-family=\"sans-serif\">\n",
                      kWidth, Y);
  Svg += "<style>.title{font-size:15px;font-weight:bold}.run{font-size:12px}.tick{font-size:10px;fill:#555;"
         "text-anchor:middle}.grid{stroke:#eee}.label{font-size:11px;fill:#fff}.wait{font-size:11px;fill:#333}"
         ".legend text{font-size:11px}</style>\n";
  Svg += fmt::format ("<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>\n<text x=\"{}\" y=\"24\" class=\"title\">{}</text>\n",
                      kLeft, Escape (Title));
  Svg += Body;
  Svg += "</svg>\n";
  return Svg;
}

}  // namespace touchfw

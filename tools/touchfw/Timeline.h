// The phases of simulated runs drawn on a time axis, as an SVG picture.
#pragma once

#include "Simulation.h"

#include <string>
#include <vector>

namespace touchfw {

/// One band per run, all on one time axis (the longest run fills the
/// width), stacked from top to bottom. In a band: one lane per call depth,
/// each step a bar coloured by what it does (probe and version, record,
/// firmware, configuration, blob, reset, waits), a failed step hatched in
/// red, a step too short to see at the scale a mark of its colour over the
/// bars; every step labelled with its length and its time on the bus, in its
/// bar or, when it does not fit there, in a row under the lane with a line
/// to its bar, no label on another nor a line through one; under the lanes the bytes on the bus over time, from the
/// run's trace (empty when the trace was not kept); a red mark where an
/// injected fault hit. The tooltips carry each step's numbers as well.
std::string
TimelineSvg (
  const std::vector<RunResult>  &Runs,
  const std::string             &Title
  );

}  // namespace touchfw

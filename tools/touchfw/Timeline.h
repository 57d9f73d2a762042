// The phases of simulated runs drawn on a time axis, as an SVG picture.
#pragma once

#include "Simulation.h"

#include <string>
#include <vector>

namespace touchfw {

/// One band per run, one lane per call depth; waits are drawn apart from
/// the steps, each bar carries its name, times and status as a tooltip.
std::string
TimelineSvg (
  const std::vector<RunResult>  &Runs,
  const std::string             &Title
  );

}  // namespace touchfw

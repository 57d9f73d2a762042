// The reference controller as the tests start from it, changed or not, and
// what they look up in a simulated run: a phase by its name, the transfer a
// step of a clean run makes first.
#pragma once

#include "ToolSupport.h"

#include <Simulation.h>
#include <host/DeviceJson.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace simtest {

using DeviceChange = std::function<void (TouchSim::DEVICE_FILE &)>;

/// The reference controller's description, with Change made to it when given.
inline TouchSim::DEVICE_FILE
Reference (const DeviceChange &Change = {})
{
  auto  Device = TouchSim::LoadDeviceFile (tooltest::kReferenceDevice);
  if (Change) {
    Change (Device);
  }

  return Device;
}

/// The controller without its objects of Type.
inline void
WithoutObject (TouchSim::DEVICE_FILE &Device, UINT8 Type)
{
  auto  &D   = Device.Config.Device;
  auto  *End = std::remove_if (D.Objects, D.Objects + D.ObjectCount, [&](const auto &O) { return O.Type == Type; });
  D.ObjectCount = (UINTN)(End - D.Objects);
}

/// The run's phase of that name; a run without one throws.
inline const touchfw::Phase &
FindPhase (const touchfw::RunResult &Run, const std::string &Name)
{
  const auto  Found = std::find_if (Run.Phases.begin (), Run.Phases.end (), [&](const auto &P) { return P.Name == Name; });
  if (Found == Run.Phases.end ()) {
    throw std::runtime_error ("no phase " + Name);
  }

  return *Found;
}

/// The transfer (1-based) that the named step makes first in a clean run of
/// the package Text on Device. Only one simulated machine is active at a
/// time: call this before making the one a test runs on.
inline std::uint64_t
FirstTransferOf (const TouchSim::DEVICE_FILE &Device, const std::string &Text, const std::string &Step)
{
  touchfw::Simulation  Sim (Device, Text);
  const auto           Run   = Sim.Run ({}, true);
  const auto           Start = FindPhase (Run, Step).StartUs + Run.StartUs;
  return (std::uint64_t)std::count_if (Run.Trace.begin (), Run.Trace.end (), [&](const auto &E) { return E.TimeUs < Start; }) + 1;
}

}  // namespace simtest

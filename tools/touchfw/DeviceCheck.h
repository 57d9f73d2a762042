// touchfw check --device: what only the controller's object table can tell
// about a package. The sections are read with the updater's own readers and
// each line, the blob and the version are held to what the updater does with
// the controller's objects.
#pragma once

#include "PackageCheck.h"

#include <host/DeviceJson.h>

#include <string_view>
#include <vector>

namespace touchfw {

/// Every finding about Text against the controller Device describes, in the
/// order of the text. Sections the updater does not apply, and a package
/// whose header it refuses, give none (CheckPackage reports those).
std::vector<Finding>
CheckAgainstDevice (
  std::string_view             Text,
  const TouchSim::DEVICE_FILE  &Device
  );

}  // namespace touchfw

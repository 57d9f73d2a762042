// touchfw check --device: what only the controller's object table can tell
// about a package. The sections are read with the updater's own readers and
// each line, the blob and the version are held to what the updater does with
// the controller's objects.
#pragma once

#include "PackageCheck.h"

#include <ObjectRules.h>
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

/// A described controller's object table as the controller reports it, in
/// the layout the updater reads, for the updater's own table rules
/// (ObjectRules.h, ConfigPlacement.h).
std::vector<OBJECT_ENTRY>
ObjectTableOf (
  const TouchSim::DEVICE_DESCRIPTION  &Device
  );

}  // namespace touchfw

// A controller's description as touchfw's commands read it.
#pragma once

#include <host/DeviceJson.h>

#include <string>

namespace touchfw {

/// Reads the description at Path. A file that is missing, a directory,
/// unreadable or not JSON ends the command with one line naming it (exit 2);
/// JSON that describes no controller the simulator can be ends it with the
/// key named and exit code Found: a finding for `device`, which checks
/// descriptions, an unusable input for the commands that run one.
TouchSim::DEVICE_FILE
LoadDeviceDescription (
  const std::string  &Path,
  int                Found
  );

}  // namespace touchfw

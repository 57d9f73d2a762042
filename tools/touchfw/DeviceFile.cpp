// Reading a controller's description (DeviceFile.h).

#include "DeviceFile.h"

#include "Commands.h"
#include "Files.h"

#include <fmt/core.h>

namespace touchfw {

// Reads the file's bytes, requires them to be JSON, and parses them as a controller description. A
// description the simulator's parser refuses becomes a command error with exit code Found, its
// message prefixed with the path.
TouchSim::DEVICE_FILE
LoadDeviceDescription (
  const std::string  &Path,
  int                Found
  )
{
  const std::vector<std::uint8_t>  Bytes = ReadFileBytes (Path);
  const std::string                Text (Bytes.begin (), Bytes.end ());
  RequireJson (Path, Text);
  try {
    return TouchSim::ParseDeviceJson (Text);
  } catch (const TouchSim::DeviceError &Error) {
    throw CommandError { Found, fmt::format ("{}: {}", Path, Error.what ()) };
  }
}

}  // namespace touchfw

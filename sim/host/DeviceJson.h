// Device descriptions as the host tools read them (JSON): what a simulated
// controller is and where it sits. A description that a controller cannot
// have is refused with a message naming the key.
#pragma once

#include "HostSystem.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace TouchSim {

/// Initial object memory at an address.
struct MEMORY_PATCH {
  UINT16                Address;
  std::vector<UINT8>    Bytes;
};

struct DEVICE_FILE {
  HOST_CONFIG                  Config;
  std::vector<MEMORY_PATCH>    Memory;
};

struct DeviceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Parses a description; throws DeviceError naming the offending key.
DEVICE_FILE
ParseDeviceJson (
  const std::string  &Text
  );

/// What the description decides where the controller contract is silent,
/// for people: one line, then a line for each changing object and other device.
std::string
ContractChoicesText (
  const DEVICE_FILE  &File
  );

/// Reads and parses a description file; throws DeviceError.
DEVICE_FILE
LoadDeviceFile (
  const std::string  &Path
  );

/// Loads the patches into a machine's controller.
void
ApplyMemory (
  HostSystem                       &Machine,
  const std::vector<MEMORY_PATCH>  &Memory
  );

}  // namespace TouchSim

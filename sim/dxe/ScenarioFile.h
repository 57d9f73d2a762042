/** @file
  The scenario file (\touchsim.cfg) the QEMU test loaders read into the
  simulator's settings: one "key=value" a line, as `touchfw device
  --qemu-config` writes it from a device description, or as a test writes it
  by hand (a key left out keeps the built-in controller's value).

  Plain text handling only, no firmware services: the host tests read the
  files touchfw writes with this same code.
**/

#ifndef TOUCH_SCENARIO_FILE_H_
#define TOUCH_SCENARIO_FILE_H_

#include <Protocol/TouchSimControl.h>

namespace TouchLoader {

/// The settings of a scenario file without lines: the built-in controller
/// behind the one SMBus handle, output register 4, the platform I2C access
/// protocol installed.
VOID
DefaultSettings (
  OUT TOUCH_SIM_SETTINGS  *Settings
  );

/// Reads every line of Text (NUL-terminated) that sets the platform or the
/// controller into Settings; unknown lines and "memory=" lines are left.
VOID
ParseSettings (
  IN  CONST CHAR8         *Text,
  OUT TOUCH_SIM_SETTINGS  *Settings
  );

/// Hands every "memory=" line of Text (a decimal address, then hex bytes) to
/// the simulator's LoadMemory, in order; stops at the first it refuses.
EFI_STATUS
LoadMemoryLines (
  IN CONST CHAR8                 *Text,
  IN TOUCH_SIM_CONTROL_PROTOCOL  *Control
  );

}  // namespace TouchLoader

#endif

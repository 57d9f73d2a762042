/** @file
  The simulator driver's settings (TOUCH_SIM_SETTINGS, as the QEMU loader
  reads them from the scenario file) into the controller's description and
  the platform's set-up, the same structures the host tools fill from a
  device description.

  No firmware services: the host tests check with this same code that every
  key of a description reaches the driver.
**/

#ifndef TOUCH_SIM_SETTINGS_H_
#define TOUCH_SIM_SETTINGS_H_

#include <Protocol/TouchSimControl.h>

#include <SimPlatform.h>

namespace TouchSimDxe {

/// The built-in controller (TouchSim::DefaultDevice) on the default platform,
/// with what Settings change. The change-line mask is left as it is: the
/// image's build setting gives it. EFI_INVALID_PARAMETER when Settings name
/// more SMBus handles, objects or other devices than fit, or a choice or an
/// unlock command out of range.
EFI_STATUS
DescribeFromSettings (
  IN  CONST TOUCH_SIM_SETTINGS    &Settings,
  OUT TouchSim::DEVICE_DESCRIPTION  *Device,
  OUT TouchSim::PLATFORM_CONFIG     *Platform
  );

}  // namespace TouchSimDxe

#endif

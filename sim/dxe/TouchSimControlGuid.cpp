/** @file
  The GUID of the simulated platform driver's control interface. It is the
  QEMU tests' own, defined here rather than in the package declaration a
  platform builds the updater from.
**/

#include <Protocol/TouchSimControl.h>

EFI_GUID  gTouchSimControlProtocolGuid = TOUCH_SIM_CONTROL_PROTOCOL_GUID;

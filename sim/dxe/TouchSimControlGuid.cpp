/** @file
  The GUIDs of the simulated platform driver's control interface and of the
  test build's FMP lock event. They are the QEMU tests' own, defined here
  rather than in the package declaration a platform builds the updater from.
**/

#include <Protocol/TouchSimControl.h>

EFI_GUID  gTouchSimControlProtocolGuid = TOUCH_SIM_CONTROL_PROTOCOL_GUID;
EFI_GUID  gTouchSimFmpLockEventGuid    = TOUCH_SIM_FMP_LOCK_EVENT_GUID;

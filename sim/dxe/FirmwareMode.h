/** @file
  The firmware's Secure Boot state as the QEMU test applications print it.
**/

#ifndef TOUCH_SIM_FIRMWARE_MODE_H_
#define TOUCH_SIM_FIRMWARE_MODE_H_

extern "C" {
#include <Uefi.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Guid/GlobalVariable.h>
}

/// A one-byte global variable (SetupMode, SecureBoot), or 0xFF when absent.
inline UINT32
ModeVariable (
  IN CONST CHAR16  *Name
  )
{
  UINT8  Value = 0;
  UINTN  Size  = sizeof (Value);

  if (EFI_ERROR (gRT->GetVariable (const_cast<CHAR16 *>(Name), &gEfiGlobalVariableGuid, NULL, &Size, &Value))) {
    return 0xFF;
  }

  return Value;
}

#endif

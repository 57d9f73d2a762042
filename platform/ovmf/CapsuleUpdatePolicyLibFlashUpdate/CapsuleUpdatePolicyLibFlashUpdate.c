/** @file
  The platform's capsule update policy: power, thermal and environment
  checks pass, the lowest supported version is checked, and the FMP devices
  are locked at their lock event on every boot but a flash-update boot.

  On a flash-update boot the FMP drivers neither lock their variables (which
  FmpDxe does at its entry, at once) nor their devices, so that the capsules
  the boot manager processes can record their results in them. The device is
  then left unlocked for the rest of that boot.
**/

#include <PiDxe.h>
#include <Library/CapsuleUpdatePolicyLib.h>
#include <Library/HobLib.h>

EFI_STATUS
EFIAPI
CheckSystemPower (
  OUT BOOLEAN  *Good
  )
{
  *Good = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
CheckSystemThermal (
  OUT BOOLEAN  *Good
  )
{
  *Good = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
CheckSystemEnvironment (
  OUT BOOLEAN  *Good
  )
{
  *Good = TRUE;
  return EFI_SUCCESS;
}

BOOLEAN
EFIAPI
IsLowestSupportedVersionCheckRequired (
  VOID
  )
{
  return TRUE;
}

BOOLEAN
EFIAPI
IsLockFmpDeviceAtLockEventGuidRequired (
  VOID
  )
{
  return GetBootModeHob () != BOOT_ON_FLASH_UPDATE;
}

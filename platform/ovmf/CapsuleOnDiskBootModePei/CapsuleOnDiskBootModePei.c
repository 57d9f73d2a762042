/** @file
  A boot whose OsIndications has EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED
  processes the capsules the OS left on disk: this PEIM makes it a flash-update
  boot (BOOT_ON_FLASH_UPDATE). DxeCapsuleLibFmp keeps CapsuleLast writable
  on such a boot only (it locks it on any other), and the platform's capsule
  update policy (CapsuleUpdatePolicyLibFlashUpdate) keeps FmpDxe's variables
  writable on it, so that the results of the capsules BDS processes are
  recorded. An S3 resume is left as it is.
**/

#include <Uefi.h>
#include <PiPei.h>
#include <Guid/GlobalVariable.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Library/PeiServicesLib.h>
#include <Library/DebugLib.h>

EFI_STATUS
EFIAPI
CapsuleOnDiskBootModePeiEntry (
  IN       EFI_PEI_FILE_HANDLE  FileHandle,
  IN CONST EFI_PEI_SERVICES     **PeiServices
  )
{
  EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Variables;
  EFI_BOOT_MODE                    BootMode;
  UINT64                           OsIndications;
  UINTN                            Size;
  EFI_STATUS                       Status;

  Status = PeiServicesGetBootMode (&BootMode);
  if (EFI_ERROR (Status) || (BootMode != BOOT_WITH_FULL_CONFIGURATION)) {
    return EFI_SUCCESS;
  }

  Status = PeiServicesLocatePpi (&gEfiPeiReadOnlyVariable2PpiGuid, 0, NULL, (VOID **)&Variables);
  if (EFI_ERROR (Status)) {
    return EFI_SUCCESS;
  }

  OsIndications = 0;
  Size          = sizeof (OsIndications);
  Status        = Variables->GetVariable (
                               Variables,
                               EFI_OS_INDICATIONS_VARIABLE_NAME,
                               &gEfiGlobalVariableGuid,
                               NULL,
                               &Size,
                               &OsIndications
                               );
  if (EFI_ERROR (Status) || (Size != sizeof (OsIndications)) ||
      ((OsIndications & EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED) == 0))
  {
    return EFI_SUCCESS;
  }

  Status = PeiServicesSetBootMode (BOOT_ON_FLASH_UPDATE);
  DEBUG ((DEBUG_INFO, "CapsuleOnDiskBootModePei: OsIndications 0x%lx: a flash-update boot: %r\n", OsIndications, Status));
  return EFI_SUCCESS;
}

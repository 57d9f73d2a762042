/** @file
  DisplayUpdateProgressLib for the QEMU capsule runs: each completion value
  the capsule library shows is printed as a line, so that a test can follow
  the progress FmpDxe reported from 0 to 100.
**/

#include <Uefi.h>
#include <Library/UefiLib.h>
#include <Library/DisplayUpdateProgressLib.h>

EFI_STATUS
EFIAPI
DisplayUpdateProgress (
  IN UINTN                                Completion,
  IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL_UNION  *Color       OPTIONAL
  )
{
  if (Completion > 100) {
    return EFI_INVALID_PARAMETER;
  }

  Print (L"touchcap: progress %u\n", (UINT32)Completion);
  return EFI_SUCCESS;
}

/** @file
  Entry point of the TouchUpdate image: a run over the package embedded in
  the image. The application entry library has run
  the library constructors, which set gImageHandle, gST, gBS and gRT, before
  this is called.
**/

#include "Run.h"

#include <PackageBlock.h>

extern "C"
EFI_STATUS
EFIAPI
UefiMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  (VOID)ImageHandle;
  (VOID)SystemTable;
  return RunUpdater (gTouchPackageBlock.Text, TOUCH_PACKAGE_TEXT_SIZE);
}

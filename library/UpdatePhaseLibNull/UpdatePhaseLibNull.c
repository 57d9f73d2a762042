/** @file
  The image's phase marks: nothing is recorded and nothing is printed.
**/

#include <Uefi.h>
#include <Library/UpdatePhaseLib.h>

VOID
EFIAPI
PhaseBegin (
  IN CONST CHAR8  *Name
  )
{
}

VOID
EFIAPI
PhaseEnd (
  IN CONST CHAR8  *Name,
  IN EFI_STATUS   Status
  )
{
}

VOID
EFIAPI
PhaseProgress (
  IN CONST CHAR8  *Name,
  IN UINTN        Done,
  IN UINTN        Total
  )
{
}

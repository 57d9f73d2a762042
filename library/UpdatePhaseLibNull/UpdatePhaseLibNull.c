/** @file
  The image's phase marks: nothing is recorded and nothing is printed.
**/

#include <Uefi.h>
#include <Library/UpdatePhaseLib.h>

VOID
EFIAPI
PhaseBegin (
  IN UPDATE_PHASE  Phase
  )
{
}

VOID
EFIAPI
PhaseEnd (
  IN UPDATE_PHASE  Phase,
  IN EFI_STATUS    Status
  )
{
}

VOID
EFIAPI
PhaseProgress (
  IN UPDATE_PHASE  Phase,
  IN UINTN         Done,
  IN UINTN         Total
  )
{
}

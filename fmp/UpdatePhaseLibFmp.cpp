/** @file
  UpdatePhaseLib's instance in TouchFmpDxe: the phase boundaries of the
  update become FmpDxe's progress and the failed step's last-attempt code
  (TouchFmpDevice.h).
**/

#include "TouchFmpDevice.h"

extern "C" {

VOID
EFIAPI
PhaseBegin (
  IN CONST CHAR8  *Name
  )
{
  TouchFmpPhaseBegin (Name);
}

VOID
EFIAPI
PhaseEnd (
  IN CONST CHAR8  *Name,
  IN EFI_STATUS   Status
  )
{
  TouchFmpPhaseEnd (Name, Status);
}

VOID
EFIAPI
PhaseProgress (
  IN CONST CHAR8  *Name,
  IN UINTN        Done,
  IN UINTN        Total
  )
{
  TouchFmpPhaseProgress (Name, Done, Total);
}

}  // extern "C"

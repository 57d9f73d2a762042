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
  IN UPDATE_PHASE  Phase
  )
{
  TouchFmpPhaseBegin (Phase);
}

VOID
EFIAPI
PhaseEnd (
  IN UPDATE_PHASE  Phase,
  IN EFI_STATUS    Status
  )
{
  TouchFmpPhaseEnd (Phase, Status);
}

VOID
EFIAPI
PhaseProgress (
  IN UPDATE_PHASE  Phase,
  IN UINTN         Done,
  IN UINTN         Total
  )
{
  TouchFmpPhaseProgress (Phase, Done, Total);
}

}  // extern "C"

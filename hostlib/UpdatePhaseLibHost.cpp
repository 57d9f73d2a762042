/** @file
  UpdatePhaseLib's host instance: each phase boundary goes to the hooks the
  simulation installed (HostLibraries.h); with none installed, nothing
  happens, as in the image.
**/

#include "HostLibraries.h"

extern "C" {
#include <Library/UpdatePhaseLib.h>
}

namespace {

TouchHostLib::PHASE_BEGIN_HOOK     mBegin;
TouchHostLib::PHASE_END_HOOK       mEnd;
TouchHostLib::PHASE_PROGRESS_HOOK  mProgress;
VOID                               *mContext;

}  // namespace

VOID
TouchHostLib::SetPhaseHooks (
  PHASE_BEGIN_HOOK     Begin,
  PHASE_END_HOOK       End,
  VOID                 *Context,
  PHASE_PROGRESS_HOOK  Progress
  )
{
  mBegin    = Begin;
  mEnd      = End;
  mProgress = Progress;
  mContext  = Context;
}

extern "C" {

VOID
EFIAPI
PhaseBegin (
  IN UPDATE_PHASE  Phase
  )
{
  if (mBegin != nullptr) {
    mBegin (mContext, Phase);
  }
}

VOID
EFIAPI
PhaseEnd (
  IN UPDATE_PHASE  Phase,
  IN EFI_STATUS    Status
  )
{
  if (mEnd != nullptr) {
    mEnd (mContext, Phase, Status);
  }
}

VOID
EFIAPI
PhaseProgress (
  IN UPDATE_PHASE  Phase,
  IN UINTN         Done,
  IN UINTN         Total
  )
{
  if (mProgress != nullptr) {
    mProgress (mContext, Phase, Done, Total);
  }
}

}  // extern "C"

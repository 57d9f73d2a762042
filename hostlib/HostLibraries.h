/** @file
  What the host library instances (HostLibraries.cpp, UpdatePhaseLibHost.cpp)
  need of the machine the updater runs on: a reader of the change-line
  register, which the machine installs while it is the active one, the count
  of library assertions, which the machine clears and reads, and the hooks
  that see the updater's phases, which a simulation installs. The machine calls in here; these
  instances never call the machine by name.
**/

#ifndef TOUCH_HOST_LIBRARIES_H_
#define TOUCH_HOST_LIBRARIES_H_

extern "C" {
#include <Uefi.h>
#include <Library/UpdatePhaseLib.h>
}

namespace TouchHostLib {

/// Reads the 32-bit change-line register of the machine that installed it.
typedef UINT32 (*CHANGE_LINE_READER)(
  VOID  *Context
  );

/// Makes MmioRead32 of the change-line register call Reader with Context.
/// A null Reader leaves no register there: every read is a stray read.
VOID
SetChangeLineReader (
  CHANGE_LINE_READER  Reader,
  VOID                *Context
  );

/// Library assertions reported since the count was last cleared.
UINTN
Assertions (
  );

VOID
ClearAssertions (
  );

/// Called at the beginning of each phase of the updater (UpdatePhaseLib).
typedef VOID (*PHASE_BEGIN_HOOK)(
  VOID          *Context,
  UPDATE_PHASE  Phase
  );

/// Called at the end of each phase, with what the phase returns.
typedef VOID (*PHASE_END_HOOK)(
  VOID          *Context,
  UPDATE_PHASE  Phase,
  EFI_STATUS    Status
  );

/// Called as a long phase gets on (PhaseProgress).
typedef VOID (*PHASE_PROGRESS_HOOK)(
  VOID          *Context,
  UPDATE_PHASE  Phase,
  UINTN         Done,
  UINTN         Total
  );

/// Makes PhaseBegin, PhaseEnd and PhaseProgress call Begin, End and Progress
/// with Context; null hooks leave the phase marks doing nothing, as in the image.
VOID
SetPhaseHooks (
  PHASE_BEGIN_HOOK     Begin,
  PHASE_END_HOOK       End,
  VOID                 *Context,
  PHASE_PROGRESS_HOOK  Progress = nullptr
  );

}  // namespace TouchHostLib

#endif

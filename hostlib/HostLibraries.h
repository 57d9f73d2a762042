/** @file
  What the host library instances (HostLibraries.cpp) need of the machine the
  updater runs on: a reader of the change-line register, which the machine
  installs while it is the active one, and the count of library assertions,
  which the machine clears and reads. The machine calls in here; these
  instances never call the machine by name.
**/

#ifndef TOUCH_HOST_LIBRARIES_H_
#define TOUCH_HOST_LIBRARIES_H_

extern "C" {
#include <Uefi.h>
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

}  // namespace TouchHostLib

#endif

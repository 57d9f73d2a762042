/** @file
  Host instances of the library classes whose image instances touch hardware
  or the console: IoLib reads the simulated change-line register, DebugLib
  reports assertions to standard error and counts them (its messages go
  through HostDebugPrint.cpp). What they read of the
  machine comes through HostLibraries.h.
**/

#include "HostLibraries.h"

#include <cstdarg>
#include <cstdio>

extern "C" {
#include <Library/IoLib.h>
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>
}

namespace {

TouchHostLib::CHANGE_LINE_READER  mChangeLineReader;
VOID                              *mChangeLineContext;
UINTN                             mAssertions;

}  // namespace

VOID
TouchHostLib::SetChangeLineReader (
  CHANGE_LINE_READER  Reader,
  VOID                *Context
  )
{
  mChangeLineReader  = Reader;
  mChangeLineContext = Context;
}

UINTN
TouchHostLib::Assertions (
  )
{
  return mAssertions;
}

VOID
TouchHostLib::ClearAssertions (
  )
{
  mAssertions = 0;
}

/// Reads of any other address than the change-line register are counted:
/// the updater has no business there.
UINTN  gHostStrayMmioReads;

extern "C" {

UINT32
EFIAPI
MmioRead32 (
  IN UINTN  Address
  )
{
  if ((Address != FixedPcdGet32 (PcdChangeLineRegister)) || (mChangeLineReader == nullptr)) {
    gHostStrayMmioReads++;
    return 0xFFFFFFFF;
  }

  return mChangeLineReader (mChangeLineContext);
}

VOID
EFIAPI
DebugAssert (
  IN CONST CHAR8  *FileName,
  IN UINTN        LineNumber,
  IN CONST CHAR8  *Description
  )
{
  mAssertions++;
  std::fprintf (stderr, "ASSERT %s(%lu): %s\n", FileName, (unsigned long)LineNumber, Description);
}

VOID *
EFIAPI
DebugClearMemory (
  OUT VOID  *Buffer,
  IN UINTN  Length
  )
{
  (void)Length;
  return Buffer;
}

BOOLEAN EFIAPI DebugAssertEnabled (VOID) { return TRUE; }
BOOLEAN EFIAPI DebugCodeEnabled (VOID) { return TRUE; }
BOOLEAN EFIAPI DebugClearMemoryEnabled (VOID) { return FALSE; }

}  // extern "C"

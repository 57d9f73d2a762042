/** @file
  Host instances of the library classes whose image instances touch hardware
  or the console: IoLib reads the simulated change-line register, DebugLib
  reports to standard error and counts assertions.
**/

#include "HostSystem.h"

#include <cstdarg>
#include <cstdio>

extern "C" {
#include <Library/IoLib.h>
#include <Library/DebugLib.h>
#include <Library/PcdLib.h>
}

namespace TouchSim {
extern UINTN  gHostAssertions;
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
  TouchSim::SimPlatform  *Platform = TouchSim::ActiveHostPlatform ();

  if ((Address != FixedPcdGet32 (PcdChangeLineRegister)) || (Platform == nullptr)) {
    gHostStrayMmioReads++;
    return 0xFFFFFFFF;
  }

  return Platform->ReadChangeLineRegister ();
}

VOID
EFIAPI
DebugAssert (
  IN CONST CHAR8  *FileName,
  IN UINTN        LineNumber,
  IN CONST CHAR8  *Description
  )
{
  TouchSim::gHostAssertions++;
  std::fprintf (stderr, "ASSERT %s(%lu): %s\n", FileName, (unsigned long)LineNumber, Description);
}

VOID
EFIAPI
DebugPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  ...
  )
{
  (void)ErrorLevel;
  (void)Format;
}

VOID
EFIAPI
DebugVPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  IN VA_LIST      VaListMarker
  )
{
  (void)ErrorLevel;
  (void)Format;
  (void)VaListMarker;
}

VOID
EFIAPI
DebugBPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  IN BASE_LIST    BaseListMarker
  )
{
  (void)ErrorLevel;
  (void)Format;
  (void)BaseListMarker;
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
BOOLEAN EFIAPI DebugPrintEnabled (VOID) { return FALSE; }
BOOLEAN EFIAPI DebugCodeEnabled (VOID) { return TRUE; }
BOOLEAN EFIAPI DebugClearMemoryEnabled (VOID) { return FALSE; }
BOOLEAN EFIAPI DebugPrintLevelEnabled (IN CONST UINTN ErrorLevel) { (void)ErrorLevel; return FALSE; }

}  // extern "C"

/** @file
  The controller's change line: a pad whose level the controller pulls low
  while it has data for the host, read as a 32-bit memory-mapped register.
**/

#include <Bus.h>

extern "C" {
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
}

BOOLEAN
ChangeLineAsserted (
  VOID
  )
{
  return (MmioRead32 (FixedPcdGet32 (PcdChangeLineRegister)) & FixedPcdGet32 (PcdChangeLineMask)) == 0;
}

BOOLEAN
WaitForChgTimed (
  OUT UINT32  *WaitedMs
  )
{
  *WaitedMs = 0;
  for (UINT32 Waits = 0; Waits < CHG_WAIT_MAX_WAITS; Waits++) {
    if (ChangeLineAsserted ()) {
      return TRUE;
    }

    DelayMs (CHG_WAIT_INTERVAL_MS);
    *WaitedMs += CHG_WAIT_INTERVAL_MS;
  }

  DEBUG ((DEBUG_ERROR, "TouchUpdate: the change line never asserted in %u ms\n", CHG_WAIT_MAX_WAITS * CHG_WAIT_INTERVAL_MS));
  return FALSE;
}

BOOLEAN
WaitForChg (
  VOID
  )
{
  UINT32  WaitedMs;

  return WaitForChgTimed (&WaitedMs);
}

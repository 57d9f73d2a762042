/** @file
  The ESRT in the system table as the loaders print it, one line an entry.
**/

#include "EsrtPrint.h"
#include "LoaderSupport.h"

extern "C" {
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Guid/SystemResourceTable.h>
}

namespace TouchLoader {

// Walks the system table's configuration tables and prints the first one whose vendor GUID is the
// ESRT's, stopping there, so any later table with the same GUID is never printed.
VOID
PrintEsrt (
  IN CONST CHAR16  *Prefix
  )
{
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    EFI_CONFIGURATION_TABLE  *Table = &gST->ConfigurationTable[Index];
    if (!CompareGuid (&Table->VendorGuid, &gEfiSystemResourceTableGuid)) {
      continue;
    }

    EFI_SYSTEM_RESOURCE_TABLE  *Esrt    = (EFI_SYSTEM_RESOURCE_TABLE *)Table->VendorTable;
    // The entries sit directly after the ESRT header in memory, so the array starts one header
    // past Esrt.
    EFI_SYSTEM_RESOURCE_ENTRY  *Entries = (EFI_SYSTEM_RESOURCE_ENTRY *)(Esrt + 1);
    Print (TEXT ("%s: esrt: %u entries\n"), Prefix, Esrt->FwResourceCount);
    for (UINT32 Entry = 0; Entry < Esrt->FwResourceCount; Entry++) {
      Print (
        TEXT ("%s: esrt entry %u: class %g type %u version 0x%08x lowest 0x%08x last_attempt_version 0x%08x last_attempt_status 0x%08x\n"),
        Prefix,
        Entry,
        &Entries[Entry].FwClass,
        Entries[Entry].FwType,
        Entries[Entry].FwVersion,
        Entries[Entry].LowestSupportedFwVersion,
        Entries[Entry].LastAttemptVersion,
        Entries[Entry].LastAttemptStatus
        );
    }

    return;
  }

  // Reached only when no configuration table matched, which includes a system table with zero
  // entries.
  Print (TEXT ("%s: esrt: none in the system table\n"), Prefix);
}

}  // namespace TouchLoader

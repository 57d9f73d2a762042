/** @file
  The updater's reading of an object table, as pure functions of the table.
**/

#include "ObjectRules.h"

BOOLEAN
FindObjectEntry (
  IN  CONST OBJECT_ENTRY  *Table,
  IN  UINT32              Count,
  IN  UINT8               Type,
  OUT UINT8               *Index
  )
{
  // The first match returns at once, so the earliest entry of Type wins, and Index is written only
  // on a match.
  for (UINT32 Entry = 0; Entry < Count; Entry++) {
    if (Table[Entry].Type == Type) {
      *Index = (UINT8)Entry;
      return TRUE;
    }
  }

  return FALSE;
}

OBJECT_REPORT_IDS
ObjectReportIds (
  IN CONST OBJECT_ENTRY  *Table,
  IN UINT32              Count
  )
{
  OBJECT_REPORT_IDS  Ids;
  UINT8              Total;

  Ids.Command = 0;
  Ids.Blob    = 0;
  Total       = 0;
  for (UINT32 Index = 0; Index < Count; Index++) {
    CONST OBJECT_ENTRY  *Entry = &Table[Index];
    // An entry with no report identifiers adds nothing to the total and is never recorded, even if
    // it is the command or blob object.
    if (Entry->ReportIds != 0) {
      // For example, an entry with 2 identifiers and one instance, then a command entry with 1
      // identifier and 3 instances, gives totals 2 and 5, so Command is 5.
      Total = (UINT8)(Total + Entry->ReportIds * (Entry->InstancesMinusOne + 1));
      if (Entry->Type == OBJECT_TYPE_COMMAND) {
        Ids.Command = Total;
      } else if (Entry->Type == OBJECT_TYPE_THQA_BLOB) {
        Ids.Blob = Total;
      }
    }
  }

  return Ids;
}

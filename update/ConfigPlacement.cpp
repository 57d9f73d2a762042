/** @file
  Where a configuration line goes, as pure functions of the object table.
**/

#include "ConfigPlacement.h"

UINT32
ConfigLineSlot (
  IN     UINT16  Type,
  IN     UINT16  Instance,
  IN OUT UINT32  *StackedLines
  )
{
  UINT32  Slot;

  // Only a type-35 line has the count added to its instance. For example, instance 0 with
  // StackedLines 2 gives Slot 2 and leaves StackedLines at 3.
  Slot = Instance;
  if (Type == OBJECT_TYPE_STACKED_CONFIG) {
    Slot += *StackedLines;
    (*StackedLines)++;
  }

  return Slot;
}

CONFIG_LINE_PLACE
PlaceConfigLine (
  IN     CONST OBJECT_ENTRY  *Table,
  IN     UINT32              Count,
  IN     UINT16              Type,
  IN     UINT16              Instance,
  IN OUT UINT32              *StackedLines,
  OUT    UINT8               *Index,
  OUT    UINT32              *Slot
  )
{
  // A type above 0xFF is refused before the cast could truncate it, and StackedLines is left
  // unchanged.
  if ((Type > 0xFF) || !FindObjectEntry (Table, Count, (UINT8)Type, Index)) {
    return ConfigLineNoObject;
  }

  *Slot = ConfigLineSlot (Type, Instance, StackedLines);
  // InstancesMinusOne is the last valid slot: a value of 3 allows slots 0 to 3.
  return (*Slot <= Table[*Index].InstancesMinusOne) ? ConfigLinePlaced : ConfigLineNoInstance;
}

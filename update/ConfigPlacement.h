/** @file
  Where a configuration line goes, as pure functions of the object table:
  the first object of the line's type, and the instance within it. Lines of
  type 35 are placed one after another, whatever their instance says on top
  of it. The configuration update places its lines with these, and touchfw
  reports with them where each line of a package will land.
**/

#ifndef CONFIG_PLACEMENT_H_
#define CONFIG_PLACEMENT_H_

#include <ObjectRules.h>

/// What placing a line found.
typedef enum {
  ConfigLinePlaced,       ///< Index and Slot say where it goes
  ConfigLineNoObject,     ///< the table has no object of its type (a type above 0xFF matches none)
  ConfigLineNoInstance    ///< its instance is past the object's last one
} CONFIG_LINE_PLACE;

/**
  The instance a line fills within its object: its own instance, and for a
  type-35 line that instance after the type-35 lines placed before it.

  @param[in]     Type          The line's type.
  @param[in]     Instance      The line's instance.
  @param[in,out] StackedLines  Type-35 lines placed so far; counts this one when it is of type 35.
**/
UINT32
ConfigLineSlot (
  IN     UINT16  Type,
  IN     UINT16  Instance,
  IN OUT UINT32  *StackedLines
  );

/**
  Places a line in Table. An instance past the object's last one would be
  written over the object behind it, which the store command would then keep:
  such a line has no place. A line whose object is missing counts no type-35
  line.

  @param[in]     Table         Count entries.
  @param[in]     Type          The line's type.
  @param[in]     Instance      The line's instance.
  @param[in,out] StackedLines  Type-35 lines placed so far.
  @param[out]    Index         The object's table index, when it has one.
  @param[out]    Slot          The instance the line fills, when it has an object.
**/
CONFIG_LINE_PLACE
PlaceConfigLine (
  IN     CONST OBJECT_ENTRY  *Table,
  IN     UINT32              Count,
  IN     UINT16              Type,
  IN     UINT16              Instance,
  IN OUT UINT32              *StackedLines,
  OUT    UINT8               *Index,
  OUT    UINT32              *Slot
  );

#endif

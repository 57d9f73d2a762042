/** @file
  The updater's reading of an object table, as pure functions of the table:
  which entry an object type means, the report identifiers the updater
  awaits messages with, and the version it composes. The updater applies
  them to the table it read; touchfw applies them to a described controller,
  so that what it reports is what the updater will do. (The simulated
  controller keeps its own reading: it stands for the controller.)
**/

#ifndef OBJECT_RULES_H_
#define OBJECT_RULES_H_

#include <Wire/ObjectTable.h>

/// The report identifiers the updater awaits messages with.
typedef struct {
  UINT8    Command;   ///< the store confirmation's sender
  UINT8    Blob;      ///< the blob acknowledgements' sender
} OBJECT_REPORT_IDS;

/**
  Finds the first entry of Type: the object a type means, however many
  entries of it the table holds.

  @param[in]  Table  Count entries.
  @param[out] Index  The entry's index, when found.

  @retval TRUE   Found.
  @retval FALSE  No entry of Type.
**/
BOOLEAN
FindObjectEntry (
  IN  CONST OBJECT_ENTRY  *Table,
  IN  UINT32              Count,
  IN  UINT8               Type,
  OUT UINT8               *Index
  );

/**
  The identifiers of the command and blob objects: report identifiers are
  numbered in table order, and the one kept for each of the two is the
  running total up to and including its entry, modulo 256 (an entry without
  identifiers keeps none; of two entries of a type the later counts). 0 when
  the table has no such entry.
**/
OBJECT_REPORT_IDS
ObjectReportIds (
  IN CONST OBJECT_ENTRY  *Table,
  IN UINT32              Count
  );

/**
  The device version the updater puts on record: the firmware version and
  build (bytes 2 and 3 of the information block) in the high half, the
  configuration version (bytes 0-1 of the type-38 object, 0000 without one)
  in the low half.
**/
inline UINT32
ComposeDeviceVersion (
  IN UINT8  FirmwareVersion,
  IN UINT8  FirmwareBuild,
  IN UINT8  ConfigHigh,
  IN UINT8  ConfigLow
  )
{
  return ((UINT32)FirmwareVersion << 24) | ((UINT32)FirmwareBuild << 16) | ((UINT32)ConfigHigh << 8) | ConfigLow;
}

/// Start address of a table entry's first instance.
inline UINT16
ObjectStart (
  IN CONST OBJECT_ENTRY  *Entry
  )
{
  return (UINT16)(Entry->StartLow | (Entry->StartHigh << 8));
}

/// The address of an instance of an object; addresses are 16 bits wide.
inline UINT16
InstanceAddress (
  IN CONST OBJECT_ENTRY  *Entry,
  IN UINT32              Slot
  )
{
  return (UINT16)(ObjectStart (Entry) + (Entry->SizeMinusOne + 1) * Slot);
}

#endif

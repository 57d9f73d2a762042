/** @file
  Replacing the controller's configuration: the controller is prepared, the
  first instance of every object cleared, each configuration line written to
  its object instance, and the configuration stored (0x55), the updater
  waiting for the controller's confirmation.
**/

#include "ConfigurationUpdate.h"
#include "ConfigPlacement.h"

#include <Bus.h>
#include <ObjectTable.h>
#include <SectionReaders.h>
#include <UpdaterState.h>
#include <Wire/ThqaFrame.h>

extern "C" {
#include <Library/DebugLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PcdLib.h>
}

/// Most instances an object has: its count less one is a byte.
#define CONFIG_MAX_INSTANCES   256

EFI_STATUS
ClearAllObjects (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c
  )
{
  UINT8       Zeros[CONFIG_LINE_BUFFER_SIZE];
  EFI_STATUS  Status;

  ZeroMem (Zeros, sizeof (Zeros));
  Status = EFI_SUCCESS;
  for (UINT32 Index = 0; Index < gUpdater.ObjectCount; Index++) {
    CONST OBJECT_ENTRY  *Entry = &gUpdater.ObjectTable[Index];
    Status = WriteObjectMemory (I2c, ObjectStart (Entry), (UINT16)(Entry->SizeMinusOne + 1), Zeros);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  return Status;
}

/**
  Where a configuration line goes in the table the update read.

  @retval EFI_SUCCESS             The line has its place.
  @retval STATUS_UPDATER_FAILURE  No such object, or no such instance.
**/
STATIC
EFI_STATUS
ConfigLineTarget (
  IN     UINT16             Type,
  IN     UINT16             Instance,
  IN OUT UINT32             *StackedLines,
  OUT    UINT8              *Index,
  OUT    UINT32             *Slot,
  OUT    CONFIG_LINE_PLACE  *Place OPTIONAL
  )
{
  CONFIG_LINE_PLACE  Found;

  Found = PlaceConfigLine (gUpdater.ObjectTable, gUpdater.ObjectCount, Type, Instance, StackedLines, Index, Slot);
  if (Place != NULL) {
    *Place = Found;
  }

  return (Found == ConfigLinePlaced) ? EFI_SUCCESS : STATUS_UPDATER_FAILURE;
}

EFI_STATUS
WriteConfigLines (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *CfgStart,
  IN UINT32                        CfgLength
  )
{
  UINT8               Bytes[CONFIG_LINE_BUFFER_SIZE];
  CONFIG_LINE         Line;
  CONST CHAR8         *Cursor;
  CONST CHAR8         *End;
  EFI_STATUS          Status;
  SECTION_READ        Read;
  UINT32              StackedLines;
  UINT8               Index;
  UINT32              Slot;
  CONFIG_LINE_PLACE   Place;
  CONST OBJECT_ENTRY  *Entry;
  UINT32              Number;

  Cursor       = CfgStart;
  End          = CfgStart + CfgLength;
  Status       = EFI_SUCCESS;
  StackedLines = 0;
  Number       = 0;
  while ((Read = ReadConfigLine (&Cursor, End, &Line, Bytes)) != SectionEnded) {
    Number++;
    // A line that cannot be read, or has no place, is refused before anything of it is written.
    if (Read != SectionItemRead) {
      DEBUG ((DEBUG_ERROR, "TouchUpdate: configuration: line %u, %u characters into the CFG section, %a\n", Number,
              (UINT32)(Cursor - CfgStart), (Read == SectionLineTooLong) ? "carries more bytes than the line buffer holds"
                                                                        : "is cut by the section's end"));
      TracePoint ();
      return STATUS_UPDATER_FAILURE;
    }

    if (EFI_ERROR (ConfigLineTarget (Line.Type, Line.Instance, &StackedLines, &Index, &Slot, &Place))) {
      DEBUG ((DEBUG_ERROR, "TouchUpdate: configuration: line %u (type %u, instance %u) has no place: %a\n", Number,
              Line.Type, Line.Instance, (Place == ConfigLineNoInstance) ? "the object has no such instance"
                                                                        : "the controller has no object of that type"));
      TracePoint ();
      return STATUS_UPDATER_FAILURE;
    }

    // The controller's instance size, not the line's count.
    Entry  = &gUpdater.ObjectTable[Index];
    Status = WriteObjectMemory (I2c, InstanceAddress (Entry, Slot), (UINT16)(Entry->SizeMinusOne + 1), Bytes);
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "TouchUpdate: configuration: line %u not written: %r\n", Number, Status));
      return Status;
    }

    PhaseProgress (UpdatePhaseUpdateConfiguration, (UINTN)(Cursor - CfgStart), CfgLength);
  }

  DEBUG ((DEBUG_INFO, "TouchUpdate: configuration: %u lines written\n", Number));
  return Status;
}

/**
  Reads an instance back, bit 7 of the type-43 object's first byte cleared
  in what was read and in what it must hold: that bit belongs to the blob,
  not to the configuration.

  @param[out] Have    What the instance holds, masked.
  @param[out] Wanted  What it must hold, masked.
**/
STATIC
EFI_STATUS
ReadInstanceBack (
  IN  PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN  CONST OBJECT_ENTRY            *Entry,
  IN  UINT32                        Slot,
  IN  CONST UINT8                   *Want,
  OUT UINT8                         *Have,
  OUT UINT8                         *Wanted
  )
{
  EFI_STATUS  Status;
  UINT16      Size;

  Size   = (UINT16)(Entry->SizeMinusOne + 1);
  Status = ReadObjectMemory (I2c, InstanceAddress (Entry, Slot), Size, Have);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  CopyMem (Wanted, Want, Size);
  if ((Entry->Type == OBJECT_TYPE_THQA_FLAGS) && (Slot == 0)) {
    Have[0]   &= (UINT8)~THQA_FLAGS_DONE_BIT;
    Wanted[0] &= (UINT8)~THQA_FLAGS_DONE_BIT;
  }

  return EFI_SUCCESS;
}

/**
  Reads an instance a line filled back and compares it with the line. An
  instance that does not hold it was either written wrong on the bus, or
  holds bytes the controller keeps there of its own (a status, a counter, a
  diagnostic object that takes no writes): the line is written once more
  and read again. Holding it then, the first write went astray and is put
  right. Still differing where it differed before, those bytes are the
  controller's, which no write changes, and are left to it: failing there
  would fail every update of such a controller. Differing where it held
  before, the second write itself was changed on the way, and the line is
  written a last time.
**/
STATIC
EFI_STATUS
InstanceHolds (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST OBJECT_ENTRY            *Entry,
  IN UINT32                        Slot,
  IN CONST UINT8                   *Want
  )
{
  UINT8       First[CONFIG_LINE_BUFFER_SIZE];
  UINT8       Again[CONFIG_LINE_BUFFER_SIZE];
  UINT8       Wanted[CONFIG_LINE_BUFFER_SIZE];
  EFI_STATUS  Status;
  UINT16      Size;
  BOOLEAN     WentWrong;

  Size   = (UINT16)(Entry->SizeMinusOne + 1);
  Status = ReadInstanceBack (I2c, Entry, Slot, Want, First, Wanted);
  if (EFI_ERROR (Status) || (CompareMem (First, Wanted, Size) == 0)) {
    return Status;
  }

  Status = WriteObjectMemory (I2c, InstanceAddress (Entry, Slot), Size, Want);
  if (!EFI_ERROR (Status)) {
    Status = ReadInstanceBack (I2c, Entry, Slot, Want, Again, Wanted);
  }

  if (EFI_ERROR (Status) || (CompareMem (Again, Wanted, Size) == 0)) {
    return Status;
  }

  WentWrong = FALSE;
  for (UINT16 Byte = 0; Byte < Size; Byte++) {
    WentWrong = WentWrong || ((First[Byte] == Wanted[Byte]) && (Again[Byte] != Wanted[Byte]));
  }

  if (WentWrong) {
    Status = WriteObjectMemory (I2c, InstanceAddress (Entry, Slot), Size, Want);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  DEBUG ((DEBUG_INFO, "TouchUpdate: configuration read back: type %u instance %u keeps bytes of its own after its line\n",
          Entry->Type, Slot));
  TracePoint ();
  return EFI_SUCCESS;
}

/**
  Reads back the first instance of an object no line fills, which the update
  cleared. Zeros: as cleared. Anything else is either a clearing write the
  bus changed on its way, or bytes the controller keeps there of its own (a
  counter, a status, a diagnostic record), which need not read back as
  written. The zeros are written once more and read again: a clear that went
  astray is put right, and bytes that come back all the same are the
  controller's, and are left to it.
**/
STATIC
EFI_STATUS
InstanceCleared (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST OBJECT_ENTRY            *Entry
  )
{
  UINT8       Have[CONFIG_LINE_BUFFER_SIZE];
  UINT8       Zeros[CONFIG_LINE_BUFFER_SIZE];
  EFI_STATUS  Status;
  UINT16      Size;

  Size = (UINT16)(Entry->SizeMinusOne + 1);
  ZeroMem (Zeros, sizeof (Zeros));
  for (UINT32 Pass = 0; Pass < 2; Pass++) {
    Status = ReadObjectMemory (I2c, ObjectStart (Entry), Size, Have);
    if (EFI_ERROR (Status) || (CompareMem (Have, Zeros, Size) == 0)) {
      return Status;
    }

    if (Pass == 0) {
      Status = WriteObjectMemory (I2c, ObjectStart (Entry), Size, Zeros);
      if (EFI_ERROR (Status)) {
        return Status;
      }
    }
  }

  DEBUG ((DEBUG_INFO, "TouchUpdate: configuration read back: type %u keeps bytes of its own after its clear\n", Entry->Type));
  return EFI_SUCCESS;
}

/// Objects that are no configuration: the message source and the command object.
STATIC
BOOLEAN
HoldsConfiguration (
  IN CONST OBJECT_ENTRY  *Entry
  )
{
  return (Entry->Type != OBJECT_TYPE_MESSAGE) && (Entry->Type != OBJECT_TYPE_COMMAND);
}

EFI_STATUS
VerifyConfiguration (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *CfgStart,
  IN UINT32                        CfgLength
  )
{
  UINT8               Want[CONFIG_LINE_BUFFER_SIZE];
  CONST CHAR8         *LastLine[CONFIG_MAX_INSTANCES];
  CONFIG_LINE         Line;
  CONST CHAR8         *Cursor;
  CONST CHAR8         *Start;
  CONST CHAR8         *End;
  EFI_STATUS          Status;
  SECTION_READ        Read;
  UINT32              StackedLines;
  UINT8               Index;
  UINT32              Slot;
  CONST OBJECT_ENTRY  *Entry;

  //
  // Object by object, one pass over the lines finds the line that fills
  // each instance last; the instance is read back and compared with it. The
  // first instance no line fills was cleared: it is read back too, but a
  // controller may keep status, counters or diagnostics in objects the
  // package does not configure, so only a clear that went astray is put
  // right there, and nothing fails on it (InstanceCleared).
  //
  End = CfgStart + CfgLength;
  for (UINT32 Object = 0; Object < gUpdater.ObjectCount; Object++) {
    Entry = &gUpdater.ObjectTable[Object];
    if (!HoldsConfiguration (Entry)) {
      continue;
    }

    for (UINT32 Each = 0; Each < CONFIG_MAX_INSTANCES; Each++) {
      LastLine[Each] = NULL;
    }

    Cursor       = CfgStart;
    StackedLines = 0;
    for ( ; ; ) {
      Start = Cursor;
      Read  = ReadConfigLine (&Cursor, End, &Line, NULL);
      if (Read == SectionEnded) {
        break;
      }

      if ((Read != SectionItemRead) ||
          EFI_ERROR (ConfigLineTarget (Line.Type, Line.Instance, &StackedLines, &Index, &Slot, NULL)))
      {
        TracePoint ();
        return STATUS_UPDATER_FAILURE;
      }

      if (Index == Object) {
        LastLine[Slot] = Start;
      }
    }

    for (Slot = 0; Slot <= Entry->InstancesMinusOne; Slot++) {
      if ((LastLine[Slot] == NULL) && (Slot == 0)) {
        Status = InstanceCleared (I2c, Entry);
        if (EFI_ERROR (Status)) {
          return Status;
        }

        continue;
      }

      if (LastLine[Slot] == NULL) {
        continue;
      }

      Cursor = LastLine[Slot];
      if (ReadConfigLine (&Cursor, End, &Line, Want) != SectionItemRead) {
        return STATUS_UPDATER_FAILURE;
      }

      Status = InstanceHolds (I2c, Entry, Slot, Want);
      if (EFI_ERROR (Status)) {
        return Status;
      }
    }
  }

  return EFI_SUCCESS;
}

EFI_STATUS
BackupAndWaitReport (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c
  )
{
  EFI_STATUS  Status;
  UINT8       Awaited;
  UINT8       Index;
  UINT8       Message[MESSAGE_BUFFER_SIZE];
  UINT32      Reads;

  Status = LoadObjectTable (I2c);
  if (EFI_ERROR (Status)) {
    TracePoint ();
    return Status;
  }

  Status = WriteBackupCommand (I2c, BACKUP_STORE_CONFIG);
  if (Status != EFI_SUCCESS) {
    return Status;
  }

  //
  // Without a message object, or with one too short to carry the sender's
  // identifier, no confirmation can come.
  //
  Awaited = gUpdater.CommandReportId;
  if (!FindObject (OBJECT_TYPE_MESSAGE, &Index) || (gUpdater.ObjectTable[Index].SizeMinusOne < 1)) {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: configuration: no message object (type %u) to confirm the store\n", OBJECT_TYPE_MESSAGE));
    TracePoint ();
    TracePoint ();
    return STATUS_UPDATER_FAILURE;
  }

  DelayMs (CONFIG_CONFIRM_DELAY_MS);

  // Other messages are read back to back; only "no message" costs a pause.
  for (Reads = 0; Reads < CONFIG_CONFIRM_MAX_READS; Reads++) {
    Status = ReadMessage (I2c, &gUpdater.ObjectTable[Index], Message);
    if (EFI_ERROR (Status)) {
      TracePoint ();
      return Status;
    }

    if (Message[0] == Awaited) {
      break;
    }

    if (Message[0] == MESSAGE_NONE) {
      DelayMs (CONFIG_NO_MESSAGE_PAUSE_MS);
    }
  }

  if (Reads == CONFIG_CONFIRM_MAX_READS) {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: configuration: the store was not confirmed in %u messages (awaited from 0x%02x, last from 0x%02x)\n",
            CONFIG_CONFIRM_MAX_READS, Awaited, Message[0]));
    Status = STATUS_UPDATER_FAILURE;
  } else {
    DEBUG ((DEBUG_INFO, "TouchUpdate: configuration stored\n"));
  }

  DelayMs (CONFIG_SETTLE_DELAY_MS);
  return Status;
}

STATIC
EFI_STATUS
UpdateConfigurationSteps (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *CfgStart,
  IN UINT32                        CfgLength
  )
{
  EFI_STATUS    Status;
  INFO_BLOCK    InfoBefore;
  UINT32        CountBefore;
  OBJECT_ENTRY  TableBefore[OBJECT_TABLE_CAPACITY];

  // A controller fresh from new firmware is found and read again.
  gUpdater.TableLoaded = 0;
  Status               = ProbeController ();
  if (EFI_ERROR (Status)) {
    TracePoint ();
    return Status;
  }

  Status = LoadObjectTable (I2c);
  if (EFI_ERROR (Status)) {
    TracePoint ();
    return Status;
  }

  CopyMem (&InfoBefore, &gUpdater.InfoBlock, sizeof (InfoBefore));
  CountBefore = gUpdater.ObjectCount;
  CopyMem (TableBefore, gUpdater.ObjectTable, sizeof (TableBefore));

  // The controller is told a configuration is coming.
  if (WriteBackupCommand (I2c, BACKUP_PREPARE_CONFIG) != EFI_SUCCESS) {
    TracePoint ();
  }

  DelayMs (CONFIG_PREPARE_DELAY_MS);

  Status = ClearAllObjects (I2c);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  TracePoint ();
  Status = WriteConfigLines (I2c, CfgStart, CfgLength);
  TracePoint ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  //
  // Nothing the bus may have changed on the way is stored: the configuration
  // is read back and compared before the store command.
  //
  if (FixedPcdGetBool (PcdConfigurationReadBack)) {
    Status = VerifyConfiguration (I2c, CfgStart, CfgLength);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  // Then the controller is given time before it stores the configuration.
  gUpdater.TableLoaded = 0;
  TracePoint ();
  DelayMs (CONFIG_STORE_DELAY_MS);

  //
  // The table is read again before the store: a configuration writes
  // objects, never the information block or the table, so a table that
  // differs now took a write the bus sent there (an address changed on the
  // way). Nothing is stored over it, and the update fails rather than go on
  // by a table that lost objects.
  //
  Status = LoadObjectTable (I2c);
  if (EFI_ERROR (Status)) {
    TracePoint ();
    return Status;
  }

  if ((gUpdater.ObjectCount != CountBefore) || (CompareMem (&gUpdater.InfoBlock, &InfoBefore, sizeof (InfoBefore)) != 0) ||
      (CompareMem (gUpdater.ObjectTable, TableBefore, sizeof (OBJECT_ENTRY) * CountBefore) != 0))
  {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: configuration: the object table changed while the configuration was written\n"));
    TracePoint ();
    return STATUS_UPDATER_FAILURE;
  }

  Status = BackupAndWaitReport (I2c);
  TracePoint ();
  if (!EFI_ERROR (Status)) {
    DelayMs (CONFIG_SETTLE_DELAY_MS);
  }

  return Status;
}

EFI_STATUS
UpdateConfiguration (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *CfgStart,
  IN UINT32                        CfgLength
  )
{
  return RunPhase (UpdatePhaseUpdateConfiguration, [&] { return UpdateConfigurationSteps (I2c, CfgStart, CfgLength); });
}

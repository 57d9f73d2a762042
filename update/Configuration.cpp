/** @file
  Replacing the controller's configuration: the controller is prepared, the
  first instance of every object cleared, each configuration line written to
  its object instance, and the configuration stored (0x55), the updater
  waiting for the controller's confirmation.
**/

#include "Updates.h"

#include <Bus.h>
#include <ObjectTable.h>
#include <PackageText.h>
#include <UpdaterState.h>

extern "C" {
#include <Library/BaseMemoryLib.h>
}

/// Most data bytes a configuration line may carry: the line buffer.
#define CONFIG_MAX_LINE_COUNT  CONFIG_LINE_BUFFER_SIZE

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
  Finds the first table entry whose type equals Type; the whole 16-bit value
  is compared, so a type above 0xFF never matches.
**/
STATIC
CONST OBJECT_ENTRY *
FindConfigObject (
  IN UINT16  Type
  )
{
  UINT8  Index;

  if ((Type > 0xFF) || !FindObject ((UINT8)Type, &Index)) {
    return NULL;
  }

  return &gUpdater.ObjectTable[Index];
}

EFI_STATUS
WriteConfigLines (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *CfgStart,
  IN UINT32                        CfgLength
  )
{
  UINT8               Line[CONFIG_LINE_BUFFER_SIZE];
  CONST CHAR8         *Cursor;
  CONST CHAR8         *End;
  EFI_STATUS          Status;
  UINT32              StackedLines;
  UINT16              Type;
  UINT16              Instance;
  UINT16              Count;
  UINT16              Size;
  UINT16              Address;
  CONST OBJECT_ENTRY  *Entry;

  Cursor       = CfgStart;
  End          = CfgStart + CfgLength;
  Status       = EFI_SUCCESS;
  StackedLines = 0;
  while ((UINTN)(End - Cursor) > CONFIG_SECTION_TAIL) {
    // 1. "TTTT IIII CCCC ": type, instance, byte count, one separator after each.
    if ((UINTN)(End - Cursor) < CONFIG_LINE_FIELDS_LENGTH) {
      TracePoint ();
      return STATUS_UPDATER_FAILURE;
    }

    Type     = (UINT16)ParseHexDigits (&Cursor, 4);
    Cursor  += 1;
    Instance = (UINT16)ParseHexDigits (&Cursor, 4);
    Cursor  += 1;
    Count    = (UINT16)ParseHexDigits (&Cursor, 4);
    Cursor  += 1;

    //
    // A line must fit the line buffer, and its bytes must lie inside the
    // section: a longer count is refused rather than read from what
    // follows, and nothing of the line is written.
    //
    if ((Count > CONFIG_MAX_LINE_COUNT) || ((UINTN)(End - Cursor) < 3 * (UINTN)Count + 1)) {
      TracePoint ();
      return STATUS_UPDATER_FAILURE;
    }

    //
    // 2. The data bytes, one separator after each, then one more (the LF).
    //    The instance is written in full: the bytes the line does not give
    //    are zeros, never what an earlier line left in the buffer.
    //
    ZeroMem (Line, sizeof (Line));
    for (UINT16 Index = 0; Index < Count; Index++) {
      Line[Index] = (UINT8)ParseHexDigits (&Cursor, 2);
      Cursor     += 1;
    }

    Cursor += 1;

    // 3.
    Entry = FindConfigObject (Type);
    if (Entry == NULL) {
      TracePoint ();
      return STATUS_UPDATER_FAILURE;
    }

    //
    // 4. Lines of type 35 are placed one after another, whatever their
    //    instance says on top of it. Addresses are 16 bits wide.
    //
    Size    = (UINT16)(Entry->SizeMinusOne + 1);
    Address = ObjectStart (Entry);
    if (Instance != 0) {
      Address = (UINT16)(Address + Size * Instance);
    }

    if (Entry->Type == OBJECT_TYPE_STACKED_CONFIG) {
      Address = (UINT16)(Address + Size * StackedLines);
      StackedLines++;
    }

    // 5. The controller's instance size, not the line's count.
    Status = WriteObjectMemory (I2c, Address, Size, Line);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  return Status;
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

  Awaited = gUpdater.CommandReportId;
  if (!FindObject (OBJECT_TYPE_MESSAGE, &Index)) {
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
    Status = STATUS_UPDATER_FAILURE;
  }

  DelayMs (CONFIG_SETTLE_DELAY_MS);
  return Status;
}

EFI_STATUS
UpdateConfiguration (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST CHAR8                   *CfgStart,
  IN UINT32                        CfgLength
  )
{
  EFI_STATUS  Status;

  // 1.-3. A controller fresh from new firmware is found and read again.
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

  // 4.-5.
  if (WriteBackupCommand (I2c, BACKUP_PREPARE_CONFIG) != EFI_SUCCESS) {
    TracePoint ();
  }

  DelayMs (CONFIG_PREPARE_DELAY_MS);

  // 6.
  Status = ClearAllObjects (I2c);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // 7.
  TracePoint ();
  Status = WriteConfigLines (I2c, CfgStart, CfgLength);
  TracePoint ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // 8.
  gUpdater.TableLoaded = 0;
  TracePoint ();
  DelayMs (CONFIG_STORE_DELAY_MS);

  // 9.
  Status = BackupAndWaitReport (I2c);
  TracePoint ();
  if (!EFI_ERROR (Status)) {
    DelayMs (CONFIG_SETTLE_DELAY_MS);
  }

  return Status;
}

/** @file
  The object table: read once from the information block at address 0 and
  the entries from address 7, then searched by type.
**/

#include "ObjectTable.h"

#include <Bus.h>
#include <UpdaterState.h>

extern "C" {
#include <Library/DebugLib.h>
#include <Library/BaseMemoryLib.h>
}

EFI_STATUS
LoadObjectTable (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c
  )
{
  EFI_STATUS         Status;
  UINT8              Count;
  OBJECT_REPORT_IDS  Ids;
  OBJECT_ENTRY       *Entry;
  UINT8              Again[sizeof (INFO_BLOCK) + sizeof (OBJECT_ENTRY) * OBJECT_TABLE_CAPACITY];

  if (gUpdater.TableLoaded) {
    return EFI_SUCCESS;
  }

  //
  // Nothing is found in a table whose load failed, not even the table of an
  // earlier load: the controller may have changed since (new firmware).
  //
  gUpdater.ObjectCount = 0;
  Status = ReadObjectMemory (I2c, INFO_BLOCK_ADDRESS, sizeof (gUpdater.InfoBlock), &gUpdater.InfoBlock);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: object table: information block not read: %r\n", Status));
    return Status;
  }

  //
  // The table holds OBJECT_TABLE_CAPACITY entries while the count byte goes
  // to 255. Reading more would run past the table, and keeping only the
  // first ones would lose the objects behind them without a word: such a
  // controller is refused, and nothing is found in its table.
  //
  Count = gUpdater.InfoBlock.Bytes[INFO_BLOCK_OBJECT_COUNT];
  if (Count > OBJECT_TABLE_CAPACITY) {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: object table: %u objects, more than the %u kept\n", Count, OBJECT_TABLE_CAPACITY));
    gUpdater.ObjectCount = 0;
    TracePoint ();
    return STATUS_UPDATER_FAILURE;
  }

  gUpdater.ObjectCount = Count;
  for (UINT32 Index = 0; Index < Count; Index++) {
    Entry  = &gUpdater.ObjectTable[Index];
    Status = ReadObjectMemory (I2c, (UINT16)(OBJECT_TABLE_ADDRESS + sizeof (OBJECT_ENTRY) * Index), sizeof (OBJECT_ENTRY), Entry);
    if (EFI_ERROR (Status)) {
      // Nothing is found in a table read in part: a command would go by it.
      DEBUG ((DEBUG_ERROR, "TouchUpdate: object table: entry %u of %u not read: %r\n", Index, Count, Status));
      gUpdater.ObjectCount = 0;
      TracePoint ();
      return Status;
    }
  }

  //
  // Every later write goes where these entries say: a byte the bus changed
  // on its way would send it into another object. The block and the table
  // are read a second time and must agree; until they do, nothing is taken
  // from them and nothing is found in the table.
  //
  Status = ReadObjectMemory (I2c, INFO_BLOCK_ADDRESS, (UINT16)(sizeof (INFO_BLOCK) + sizeof (OBJECT_ENTRY) * Count), Again);
  if (EFI_ERROR (Status) ||
      (CompareMem (Again, &gUpdater.InfoBlock, sizeof (INFO_BLOCK)) != 0) ||
      (CompareMem (Again + sizeof (INFO_BLOCK), gUpdater.ObjectTable, sizeof (OBJECT_ENTRY) * Count) != 0))
  {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: object table: the second reading %a\n", EFI_ERROR (Status) ? "failed" : "differs from the first"));
    gUpdater.ObjectCount = 0;
    TracePoint ();
    return EFI_ERROR (Status) ? Status : STATUS_UPDATER_FAILURE;
  }

  //
  // Commands go to the command object, and messages are told apart by the
  // report identifiers of the table just read, never an earlier table's.
  //
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (gUpdater.ObjectTable[Index].Type == OBJECT_TYPE_COMMAND) {
      gUpdater.CommandAddress = ObjectStart (&gUpdater.ObjectTable[Index]);
    }
  }

  Ids                      = ObjectReportIds (gUpdater.ObjectTable, Count);
  gUpdater.CommandReportId = Ids.Command;
  gUpdater.BlobReportId    = Ids.Blob;
  gUpdater.TableLoaded     = 1;
  DEBUG ((DEBUG_INFO, "TouchUpdate: object table: %u objects\n", Count));
  return EFI_SUCCESS;
}

BOOLEAN
FindObject (
  IN  UINT8  Type,
  OUT UINT8  *Index
  )
{
  return FindObjectEntry (gUpdater.ObjectTable, gUpdater.ObjectCount, Type, Index);
}

BOOLEAN
CommandObjectAddress (
  OUT UINT16  *Address
  )
{
  UINT8  Index;

  //
  // Without a command object the address would stay 0, and a command would
  // land in the information block: such a controller gets no command.
  //
  if (!FindObject (OBJECT_TYPE_COMMAND, &Index)) {
    return FALSE;
  }

  *Address = gUpdater.CommandAddress;
  return TRUE;
}

STATIC
EFI_STATUS
ReadDeviceVersionSteps (
  IN  PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  OUT UINT32                        *Version
  )
{
  EFI_STATUS  Status;
  UINT8       Index;
  UINT8       Config[2];

  Status = LoadObjectTable (I2c);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Config[0] = 0;
  Config[1] = 0;
  if (!FindObject (OBJECT_TYPE_CONFIG_VERSION, &Index)) {
    TracePoint ();
  } else {
    //
    // The version goes on record: it is read until two readings agree, so
    // that a byte changed on the bus does not go there.
    //
    Status = ReadObjectMemorySettled (I2c, ObjectStart (&gUpdater.ObjectTable[Index]), sizeof (Config), Config, NULL);
    if (EFI_ERROR (Status)) {
      TracePoint ();
      Config[0] = 0;
      Config[1] = 0;
    }
  }

  *Version = ComposeDeviceVersion (gUpdater.InfoBlock.Bytes[INFO_BLOCK_FW_VERSION],
                                   gUpdater.InfoBlock.Bytes[INFO_BLOCK_FW_BUILD], Config[0], Config[1]);
  TracePoint ();
  return Status;
}

EFI_STATUS
ReadDeviceVersion (
  IN  PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  OUT UINT32                        *Version
  )
{
  EFI_STATUS  Status;

  Status = RunPhase (UpdatePhaseReadDeviceVersion, [&] { return ReadDeviceVersionSteps (I2c, Version); });

  // The last version the controller gave, for the callers that judge the run
  // by it after it ended (the FMP device compares it with a capsule's).
  gUpdater.VersionRead = !EFI_ERROR (Status);
  gUpdater.Version     = EFI_ERROR (Status) ? 0 : *Version;
  return Status;
}

EFI_STATUS
WriteBackupCommand (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT8                         Value
  )
{
  EFI_STATUS  Status;
  UINT16      Address;

  Status = LoadObjectTable (I2c);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (!CommandObjectAddress (&Address)) {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: no command object (type %u): backup command 0x%02x not sent\n", OBJECT_TYPE_COMMAND, Value));
    return STATUS_UPDATER_FAILURE;
  }

  return WriteObjectMemory (I2c, (UINT16)(Address + COMMAND_BACKUP_OFFSET), 1, &Value);
}

STATIC
EFI_STATUS
SendResetCommandSteps (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c
  )
{
  EFI_STATUS          Status;
  HID_OBJECT_REQUEST  Request;
  UINT16              Address;
  CONST UINT8         Reset = COMMAND_RESET;

  Status = LoadObjectTable (I2c);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (!CommandObjectAddress (&Address)) {
    DEBUG ((DEBUG_ERROR, "TouchUpdate: no command object (type %u): reset not sent\n", OBJECT_TYPE_COMMAND));
    return STATUS_UPDATER_FAILURE;
  }

  BuildObjectRequest (&Request, HID_OBJECT_ADDRESS_BYTES + 1, 0, Address, &Reset, 1);
  Status = ControllerI2cWrite (I2c, CONTROLLER_APP_ADDRESS, &Request, sizeof (Request));
  DEBUG ((EFI_ERROR (Status) ? DEBUG_ERROR : DEBUG_INFO, "TouchUpdate: reset command: %r\n", Status));
  return Status;
}

EFI_STATUS
SendResetCommand (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c
  )
{
  return RunPhase (UpdatePhaseSendResetCommand, [&] { return SendResetCommandSteps (I2c); });
}

EFI_STATUS
ReadMessage (
  IN  PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN  CONST OBJECT_ENTRY            *Entry,
  OUT UINT8                         *Message
  )
{
  UINT16  Length;

  //
  // A message is read as SizeMinusOne bytes of the object. The buffer holds
  // MESSAGE_BUFFER_SIZE: a larger message object is read only that far,
  // which keeps the sender's identifier and the bytes after it.
  //
  Length = Entry->SizeMinusOne;
  if (Length > MESSAGE_BUFFER_SIZE) {
    Length = MESSAGE_BUFFER_SIZE;
  }

  // What a short message object does not fill is never what an earlier read left.
  ZeroMem (Message, MESSAGE_BUFFER_SIZE);

  return ReadObjectMemory (I2c, ObjectStart (Entry), Length, Message);
}

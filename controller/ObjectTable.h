/** @file
  The controller's object table, its device version, the two commands the
  updater sends through the command object, and messages.
**/

#ifndef OBJECT_TABLE_H_
#define OBJECT_TABLE_H_

#include "ObjectMemory.h"
#include "ObjectRules.h"

#include <Wire/CommandObject.h>
#include <Wire/ObjectTable.h>

/// Byte 0 of a message when none is pending.
#define MESSAGE_NONE               0xFF
/// Bytes of a message the updater keeps.
#define MESSAGE_BUFFER_SIZE        16

/**
  Reads the information block and the object table once; while TableLoaded
  is set it returns at once.

  @retval EFI_SUCCESS             Loaded (or already loaded).
  @retval STATUS_UPDATER_FAILURE  The controller reports more objects than the table holds.
  @retval others                  The status of the failed read.
**/
EFI_STATUS
LoadObjectTable (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c
  );

/**
  Finds the first table entry of Type.

  @param[in]  Type   Object type.
  @param[out] Index  Its table index; unchanged when there is none.

  @retval TRUE   Found.
**/
BOOLEAN
FindObject (
  IN  UINT8  Type,
  OUT UINT8  *Index
  );

/**
  Composes the device version: firmware version and build bytes of the
  information block, then the two bytes of the type-38 object (0 without one).

  @retval EFI_SUCCESS  Version composed.
  @retval others       The table load failed (no version stored), or the status of
                       the type-38 read (version stored with its bytes as 0).
**/
EFI_STATUS
ReadDeviceVersion (
  IN  PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  OUT UINT32                        *Version
  );

/**
  Writes Value to byte 1 of the command object.

  @retval STATUS_UPDATER_FAILURE  The controller has no command object.
**/
EFI_STATUS
WriteBackupCommand (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT8                         Value
  );

/**
  Asks the controller to reset: one request that writes 1 to byte 0 of the
  command object. No answer is read; the controller is resetting.

  @retval STATUS_UPDATER_FAILURE  The controller has no command object.
  @return The status of the request's write.
**/
EFI_STATUS
SendResetCommand (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c
  );

/**
  Reads one message from the message object: its first SizeMinusOne bytes,
  at most MESSAGE_BUFFER_SIZE. Byte 0 is the report identifier of the
  sender, MESSAGE_NONE when nothing was pending.

  @param[in]  I2c      Platform I2C access protocol.
  @param[in]  Entry    The message object's table entry.
  @param[out] Message  MESSAGE_BUFFER_SIZE bytes.

  @return The status of ReadObjectMemory.
**/
EFI_STATUS
ReadMessage (
  IN  PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN  CONST OBJECT_ENTRY            *Entry,
  OUT UINT8                         *Message
  );

/**
  The command object's address, when the loaded table has one.

  @retval TRUE  Address set.
**/
BOOLEAN
CommandObjectAddress (
  OUT UINT16  *Address
  );

#endif

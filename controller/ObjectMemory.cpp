/** @file
  Object-memory access over HID reports: every request is one 22-byte write
  to the controller's output register, a wait for the change line and one or
  more plain 20-byte reads of the answer.
**/

#include "ObjectMemory.h"

#include <Bus.h>
#include <UpdaterState.h>

extern "C" {
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
}

VOID
BuildObjectRequest (
  OUT HID_OBJECT_REQUEST  *Request,
  IN  UINT8               WriteCount,
  IN  UINT8               ReadCount,
  IN  UINT16              Address,
  IN  CONST UINT8         *Data OPTIONAL,
  IN  UINT8               DataLength
  )
{
  gBS->SetMem (Request, sizeof (*Request), 0);
  Request->OutputRegisterLow  = (UINT8)(gUpdater.OutputRegister & 0xFF);
  Request->OutputRegisterHigh = (UINT8)(gUpdater.OutputRegister >> 8);
  Request->ReportLengthLow    = HID_OBJECT_REPORT_LENGTH;
  Request->ReportId           = HID_OBJECT_REPORT_ID;
  Request->Command            = HID_OBJECT_COMMAND;
  Request->WriteCount         = WriteCount;
  Request->ReadCount          = ReadCount;
  Request->AddressLow         = (UINT8)(Address & 0xFF);
  Request->AddressHigh        = (UINT8)(Address >> 8);
  for (UINT8 Index = 0; (Data != NULL) && (Index < DataLength); Index++) {
    Request->Data[Index] = Data[Index];
  }
}

/**
  Sends a request and waits for the controller to signal its answer. The
  write's own status is not looked at: a lost request shows up as a silent
  change line.

  @retval TRUE   The change line asserted.
**/
STATIC
BOOLEAN
SendObjectRequest (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN CONST HID_OBJECT_REQUEST      *Request
  )
{
  ControllerI2cWrite (I2c, CONTROLLER_APP_ADDRESS, Request, sizeof (*Request));
  return WaitForChg ();
}

/**
  Asks for Asked bytes at Address and reads the answer until its status says
  it is complete, at most OBJECT_ANSWER_MAX_READS times, back to back.

  @retval EFI_SUCCESS             Answer complete in Response (the read's status).
  @retval STATUS_UPDATER_FAILURE  No change line, a failed read, an answer that stayed busy,
                                  or one that claims more bytes than were asked for.
**/
STATIC
EFI_STATUS
RequestObjectBytes (
  IN  PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN  UINT16                        Address,
  IN  UINT8                         Asked,
  OUT HID_OBJECT_RESPONSE           *Response
  )
{
  HID_OBJECT_REQUEST  Request;
  EFI_STATUS          Status;

  BuildObjectRequest (&Request, HID_OBJECT_ADDRESS_BYTES, Asked, Address, NULL, 0);
  if (!SendObjectRequest (I2c, &Request)) {
    return STATUS_UPDATER_FAILURE;
  }

  for (UINT32 Reads = 0; Reads < OBJECT_ANSWER_MAX_READS; Reads++) {
    Status = ControllerI2cRead (I2c, CONTROLLER_APP_ADDRESS, Response, sizeof (*Response));
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "TouchUpdate: object memory: the answer for 0x%04x was not read: %r\n", Address, Status));
      return STATUS_UPDATER_FAILURE;
    }

    if (Response->Status == 0) {
      //
      // The answer holds at most HID_OBJECT_MAX_READ bytes and the caller
      // room for what it asked: a larger count is a broken answer, never
      // copied.
      //
      if (Response->Count > Asked) {
        DEBUG ((DEBUG_ERROR, "TouchUpdate: object memory: the answer for 0x%04x claims %u bytes where %u were asked\n",
                Address, Response->Count, Asked));
        return STATUS_UPDATER_FAILURE;
      }

      return Status;
    }
  }

  DEBUG ((DEBUG_ERROR, "TouchUpdate: object memory: the answer for 0x%04x still said busy (0x%02x) after %u reads\n",
          Address, Response->Status, OBJECT_ANSWER_MAX_READS));
  return STATUS_UPDATER_FAILURE;
}

EFI_STATUS
ReadObjectMemory (
  IN  PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN  UINT16                        Address,
  IN  UINT16                        Length,
  OUT VOID                          *Out
  )
{
  HID_OBJECT_RESPONSE  Response;
  EFI_STATUS           Status;
  UINT8                *Cursor;
  UINT32               EmptyAnswers;

  Status       = EFI_SUCCESS;
  Cursor       = (UINT8 *)Out;
  EmptyAnswers = 0;
  while (Length > 0) {
    //
    // Each request asks for up to HID_OBJECT_MAX_READ bytes and the read
    // moves on by what the controller returned, not by what was asked. The
    // remainder too is asked for again when its answer comes back short:
    // taking a short last answer as the end would report success with part
    // of the caller's buffer never read.
    //
    UINT8  Asked = (UINT8)MIN (Length, (UINT16)HID_OBJECT_MAX_READ);

    Status = RequestObjectBytes (I2c, Address, Asked, &Response);
    if (EFI_ERROR (Status)) {
      TracePoint ();
      return STATUS_UPDATER_FAILURE;
    }

    //
    // A controller that keeps answering with no bytes would hold the read
    // at one address for ever: give up after a bounded number in a row.
    //
    EmptyAnswers = (Response.Count == 0) ? EmptyAnswers + 1 : 0;
    if (EmptyAnswers == OBJECT_READ_MAX_EMPTY_ANSWERS) {
      DEBUG ((DEBUG_ERROR, "TouchUpdate: object memory: %u answers in a row for 0x%04x carried no bytes\n",
              OBJECT_READ_MAX_EMPTY_ANSWERS, Address));
      TracePoint ();
      return STATUS_UPDATER_FAILURE;
    }

    CopyMem (Cursor, Response.Data, Response.Count);
    Cursor  += Response.Count;
    Address  = (UINT16)(Address + Response.Count);
    Length   = (UINT16)(Length - Response.Count);
  }

  return Status;
}

STATIC
EFI_STATUS
WriteObjectRequests (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT16                        Address,
  IN UINT16                        Length,
  IN CONST VOID                    *Data,
  IN BOOLEAN                       AnswerMayBeLost
  )
{
  HID_OBJECT_REQUEST   Request;
  HID_OBJECT_RESPONSE  Response;
  EFI_STATUS           Status;
  CONST UINT8          *Cursor;
  UINT8                Piece;

  Status = EFI_SUCCESS;
  Cursor = (CONST UINT8 *)Data;
  while (Length > 0) {
    Piece = (UINT8)MIN (Length, (UINT16)HID_OBJECT_MAX_WRITE);
    BuildObjectRequest (&Request, (UINT8)(HID_OBJECT_ADDRESS_BYTES + Piece), 0, Address, Cursor, Piece);
    if (!SendObjectRequest (I2c, &Request)) {
      return STATUS_UPDATER_FAILURE;
    }

    // A write is answered once; the answer's status is not looked at.
    Status = ControllerI2cRead (I2c, CONTROLLER_APP_ADDRESS, &Response, sizeof (Response));
    if (EFI_ERROR (Status)) {
      // A command that restarts the controller leaves its answer unread: the
      // message says so in words, since a DEBUG console shows no level and
      // the bus status's name would read as a failure in a good update.
      if (AnswerMayBeLost) {
        DEBUG ((DEBUG_INFO, "TouchUpdate: object memory: the command at 0x%04x went out; its answer was not read, as expected: "
                "the controller left application mode on it\n", Address));
      } else {
        DEBUG ((DEBUG_ERROR, "TouchUpdate: object memory: the answer to the write at 0x%04x was not read: %r\n", Address, Status));
      }

      return Status;
    }

    //
    // What the answer carries is the controller's own: some count the bytes
    // they took there. A write the bus turned into a read on its way shows
    // in the read-backs of what the update writes, not here.
    //
    Cursor  += Piece;
    Address  = (UINT16)(Address + Piece);
    Length   = (UINT16)(Length - Piece);
  }

  return Status;
}

EFI_STATUS
WriteObjectMemory (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT16                        Address,
  IN UINT16                        Length,
  IN CONST VOID                    *Data
  )
{
  return WriteObjectRequests (I2c, Address, Length, Data, FALSE);
}

EFI_STATUS
WriteObjectCommand (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT16                        Address,
  IN UINT8                         Value
  )
{
  return WriteObjectRequests (I2c, Address, 1, &Value, TRUE);
}

EFI_STATUS
ReadObjectMemorySettled (
  IN  PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN  UINT16                        Address,
  IN  UINT16                        Length,
  OUT VOID                          *Out,
  OUT BOOLEAN                       *Steady OPTIONAL
  )
{
  EFI_STATUS  Status;
  UINT8       First[OBJECT_MEMORY_SETTLED_MAX];
  UINT8       Second[OBJECT_MEMORY_SETTLED_MAX];
  BOOLEAN     Agreed;

  if (Length > sizeof (First)) {
    return STATUS_UPDATER_FAILURE;
  }

  Status = ReadObjectMemory (I2c, Address, Length, First);
  if (!EFI_ERROR (Status)) {
    Status = ReadObjectMemory (I2c, Address, Length, Second);
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  Agreed = (CompareMem (First, Second, Length) == 0);
  if (!Agreed) {
    Status = ReadObjectMemory (I2c, Address, Length, Out);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Agreed = (CompareMem (Out, First, Length) == 0) || (CompareMem (Out, Second, Length) == 0);
    if (!Agreed) {
      DEBUG ((DEBUG_INFO, "TouchUpdate: object memory: three readings of %u bytes at 0x%04x differ: they change on their own\n",
              Length, Address));
    }
  } else {
    CopyMem (Out, First, Length);
  }

  if (Steady != NULL) {
    *Steady = Agreed;
  }

  return Status;
}

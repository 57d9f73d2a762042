/** @file
  Raw transfers to the controller through the platform's I2C access protocol.
  Statuses pass through unchanged; nothing is retried here.
**/

#include <Bus.h>
#include <UpdaterState.h>

EFI_STATUS
ControllerI2cRead (
  IN  PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN  UINT8                         Address,
  OUT VOID                          *Buffer,
  IN  UINT16                        Length
  )
{
  // The bus is gUpdater.BusIndex, set by the probe or by FindBootloaderOnBus, so one of those must
  // run before any transfer; each call is one transfer ending in a stop, with no register prefix.
  return I2c->I2cRead (
                gUpdater.BusIndex,
                Address,
                PLATFORM_I2C_NO_REGISTER_PREFIX,
                PLATFORM_I2C_FLAGS_7BIT_STOP,
                Buffer,
                Length
                );
}

/**
  One I2cWrite call.
**/
STATIC
EFI_STATUS
WritePiece (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT8                         Address,
  IN CONST UINT8                   *Bytes,
  IN UINT16                        Length
  )
{
  // The cast drops const only to fit the protocol's parameter type; this write goes to the same
  // bus, gUpdater.BusIndex.
  return I2c->I2cWrite (
                gUpdater.BusIndex,
                Address,
                PLATFORM_I2C_NO_REGISTER_PREFIX,
                PLATFORM_I2C_FLAGS_7BIT_STOP,
                (VOID *)Bytes,
                Length
                );
}

EFI_STATUS
ControllerI2cWrite (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT8                         Address,
  IN CONST VOID                    *Buffer,
  IN UINT16                        Length
  )
{
  CONST UINT8  *Bytes;
  EFI_STATUS   Status;
  UINT16       Piece;

  Bytes = (CONST UINT8 *)Buffer;
  // A zero length takes this path too and makes one call with length zero.
  if (Length <= I2C_MAX_WRITE_PIECE) {
    return WritePiece (I2c, Address, Bytes, Length);
  }

  Status = EFI_SUCCESS;
  while (Length > 0) {
    // Two full pieces plus 10 bytes go out as three calls, the last of 10 bytes.
    Piece  = MIN (Length, (UINT16)I2C_MAX_WRITE_PIECE);
    Status = WritePiece (I2c, Address, Bytes, Piece);
    // Pieces already sent are not undone, and the caller gets this piece's status.
    if (EFI_ERROR (Status)) {
      TracePoint ();
      return Status;
    }

    Bytes  += Piece;
    Length -= Piece;
  }

  return Status;
}

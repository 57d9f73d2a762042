/** @file
  The platform firmware's I2C access protocol: a table of functions located by
  GUID. Its functions take no instance argument; the updater calls two of them.

  Slot layout (counted from 0):
    0, 1  not called by the updater
    2     I2cRead
    3     I2cWrite

  Both transfer functions take, in this order: the bus number, the 7-bit slave
  address, the register-address length (0: plain transfer, no register prefix),
  the transfer flags (1: 7-bit addressing, stop condition at the end), the
  buffer and its length. The updater passes 0 and 1 on every call.

  What the updater needs of a platform's implementation:
  - Lengths. A read is at most PLATFORM_I2C_MOST_BYTES_READ bytes (an
    object-memory answer; the bootloader's status is 3 bytes, a probe 1). A
    write is at most PLATFORM_I2C_MOST_BYTES_WRITTEN bytes in one call: longer
    firmware frames come as consecutive calls, each its own transfer with its
    own start and stop, which the controller's bootloader takes as one frame.
  - Statuses. EFI_SUCCESS only when every byte went across; any error status
    otherwise, never a warning (the bootloader probe and several checks take
    anything but EFI_SUCCESS as a failure, others EFI_ERROR). The updater
    tells errors apart by nothing and retries no transfer itself: a NACK of
    the address (the controller busy or absent, as it is between modes) and a
    NACK of a data byte end the transfer with an error at once, as
    EFI_I2C_MASTER_PROTOCOL reports them (EFI_NO_RESPONSE, EFI_DEVICE_ERROR);
    a bus held low or a clock stretched past the platform's own limit ends
    it with EFI_TIMEOUT. Each call returns within the platform's bus time-out:
    the updater's own waits bound everything else.
  - Task priority. The calls are made at the run's raised priority
    (PcdUpdaterRunTpl, TPL_NOTIFY by default): an implementation must poll its
    host controller and not wait for a timer event or a callback, which would
    never run.
**/

#ifndef PLATFORM_I2C_ACCESS_H_
#define PLATFORM_I2C_ACCESS_H_

#include <Uefi.h>

#define PLATFORM_I2C_ACCESS_PROTOCOL_GUID \
  { 0xd5ba6be9, 0xfd6d, 0x4d76, { 0xa7, 0xbf, 0x98, 0xd5, 0x39, 0x81, 0x18, 0x87 } }

/// Register-address length passed on every transfer: no register prefix.
#define PLATFORM_I2C_NO_REGISTER_PREFIX  0
/// Flags passed on every transfer: 7-bit address, stop at the end.
#define PLATFORM_I2C_FLAGS_7BIT_STOP     1
/// Longest read the updater asks for: an object-memory answer.
#define PLATFORM_I2C_MOST_BYTES_READ     20
/// Longest write the updater makes in one call.
#define PLATFORM_I2C_MOST_BYTES_WRITTEN  255

typedef
EFI_STATUS
(EFIAPI *PLATFORM_I2C_TRANSFER)(
  IN     UINTN  BusNumber,
  IN     UINTN  SlaveAddress,
  IN     UINTN  RegisterAddressLength,
  IN     UINTN  Flags,
  IN OUT VOID   *Buffer,
  IN     UINTN  Length
  );

typedef
EFI_STATUS
(EFIAPI *PLATFORM_I2C_RESERVED)(
  VOID
  );

typedef struct {
  PLATFORM_I2C_RESERVED    Reserved0;
  PLATFORM_I2C_RESERVED    Reserved1;
  PLATFORM_I2C_TRANSFER    I2cRead;
  PLATFORM_I2C_TRANSFER    I2cWrite;
} PLATFORM_I2C_ACCESS_PROTOCOL;

extern EFI_GUID  gPlatformI2cAccessProtocolGuid;

#endif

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

/** @file
  Every contact with the controller's bus: the SMBus probe, raw I2C transfers
  through the platform's I2C access protocol, and the change line.
**/

#ifndef BUS_H_
#define BUS_H_

#include <UpdaterCommon.h>
#include <Protocol/PlatformI2cAccess.h>

/// Bytes of the HID descriptor the probe reads over SMBus.
#define HID_DESCRIPTOR_LENGTH            30
/// Offset in the HID descriptor of the output register, low byte first.
#define HID_DESCRIPTOR_OUTPUT_REGISTER   12
/// Largest single I2C write; longer writes go out in pieces of this size.
#define I2C_MAX_WRITE_PIECE              PLATFORM_I2C_MOST_BYTES_WRITTEN
/// Change-line polls before giving up, and the pause between two of them.
#define CHG_WAIT_MAX_WAITS               20
#define CHG_WAIT_INTERVAL_MS             20

/**
  Finds the controller behind one of the platform's SMBus host controllers by
  reading its HID descriptor at the application address.

  On success with the controller found, DeviceFound is set and BusIndex and
  OutputRegister name the answering handle and the descriptor's output
  register. Once DeviceFound is set the probe returns at once.

  @retval EFI_SUCCESS   The controller answered, or no SMBus host controller
                        exists (DeviceFound stays clear).
  @retval others        LocateHandleBuffer failed, or the status of the last
                        HandleProtocol or Execute call when no handle answered.
**/
EFI_STATUS
ProbeController (
  VOID
  );

/**
  Takes Bus, where the controller answered the probe in an earlier run, for
  the controller's bus when it no longer answers the probe (it waits in its
  bootloader after a firmware transfer an earlier run did not finish, or is
  starting a new firmware), and reads one byte at the bootloader address
  there. No other bus is asked: a device that answers at the bootloader
  address elsewhere may be anything on the platform, and nothing there is
  ever sent a frame, an unlock command or a zero pair. DeviceFound stays
  clear, so the controller is probed again once it runs its firmware.

  @param[in] I2c  Platform I2C access protocol; must not be null.
  @param[in] Bus  The controller's bus: becomes BusIndex, and BusUnknown is cleared.

  @retval TRUE   Something answered at the bootloader address there (BootloaderFound).
  @retval FALSE  Nothing did.
**/
BOOLEAN
FindBootloaderOnBus (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT8                         Bus
  );

/**
  One I2C read of Length bytes from Address on bus BusIndex.

  @param[in]  I2c      Platform I2C access protocol; must not be null.
  @param[in]  Address  7-bit slave address.
  @param[out] Buffer   Receives Length bytes.
  @param[in]  Length   Bytes to read.

  @return The platform's status, unchanged.
**/
EFI_STATUS
ControllerI2cRead (
  IN  PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN  UINT8                         Address,
  OUT VOID                          *Buffer,
  IN  UINT16                        Length
  );

/**
  Writes Length bytes to Address on bus BusIndex, in pieces of at most
  I2C_MAX_WRITE_PIECE bytes.

  @param[in] I2c      Platform I2C access protocol; must not be null.
  @param[in] Address  7-bit slave address.
  @param[in] Buffer   Bytes to write.
  @param[in] Length   Bytes to write.

  @return The status of the first piece that failed, else of the last piece.
**/
EFI_STATUS
ControllerI2cWrite (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT8                         Address,
  IN CONST VOID                    *Buffer,
  IN UINT16                        Length
  );

/**
  Reads the change line once.

  @retval TRUE  The line is asserted (its bit reads clear).
**/
BOOLEAN
ChangeLineAsserted (
  VOID
  );

/**
  Waits for the controller to pull its change line low: up to
  CHG_WAIT_MAX_WAITS pauses of CHG_WAIT_INTERVAL_MS.

  @retval TRUE   The line was asserted.
  @retval FALSE  It was still released after the last pause (not read again).
**/
BOOLEAN
WaitForChg (
  VOID
  );

/**
  WaitForChg, telling how long it waited.

  @param[out] WaitedMs  The pauses it made, in milliseconds.

  @retval TRUE   The line was asserted.
  @retval FALSE  It was still released after the last pause.
**/
BOOLEAN
WaitForChgTimed (
  OUT UINT32  *WaitedMs
  );

#endif

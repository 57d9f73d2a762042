/** @file
  UPDATER_STATE: the one module-wide record of the updater. It is zero at load
  except BootloaderIdTraceArmed, and lives for the whole run. Each group of
  fields has one owner, which alone writes it; the others only read it.
**/

#ifndef UPDATER_STATE_H_
#define UPDATER_STATE_H_

extern "C" {
#include <Uefi.h>
#include <Protocol/SmbusHc.h>
}
#include <Protocol/PlatformI2cAccess.h>
#include <Wire/ObjectTable.h>

typedef struct {
  //
  // Controller discovery and transfers (bus/).
  //
  UINT8                           DeviceFound;     ///< set once the probe found the controller
  UINT8                           BusIndex;        ///< position of the answering SMBus handle
  UINT8                           BusCount;        ///< SMBus handles the probe saw (at most 255)
  UINT8                           BusUnknown;      ///< several buses, and none known to be the controller's
  UINT8                           BootloaderFound; ///< set once a bootloader answered on the controller's bus
  UINT16                          OutputRegister;  ///< HID descriptor bytes 12 and 13
  EFI_SMBUS_HC_PROTOCOL           *SmbusHc;        ///< instance being tried by the probe
  PLATFORM_I2C_ACCESS_PROTOCOL    *I2c;            ///< located at start; null until then
  //
  // Object table (controller/).
  //
  UINT8                           TableLoaded;
  INFO_BLOCK                      InfoBlock;
  UINT32                          ObjectCount;
  OBJECT_ENTRY                    ObjectTable[OBJECT_TABLE_CAPACITY];
  UINT16                          CommandAddress;
  UINT8                           CommandReportId;
  UINT8                           BlobReportId;
  UINT8                           VersionRead;      ///< the last version query succeeded
  UINT32                          Version;          ///< what it read (0 when it failed)
  //
  // Firmware update (update/).
  //
  UINT8                           SkipChgWaitOnce;
  UINT8                           BootloaderIdTraceArmed;  ///< starts set
  //
  // Firmware record (record/).
  //
  VOID                            *FirmwareRecord;
  UINT32                          FirmwareRecordSize;
  //
  // Package run driver (app/).
  //
  UINT8                           ThqaEnabled;
  UINT8                           CfgEnabled;
  UINT8                           FwEnabled;
  UINT32                          TargetVersion;
} UPDATER_STATE;

/// The state as the image is loaded: all zero but the armed identity trace.
inline constexpr UPDATER_STATE  UPDATER_STATE_AT_LOAD = {
  .BootloaderIdTraceArmed = 1,
};

/// The one instance, shared by every part of the updater. It is defined here,
/// with its type, so that each part links only with the parts below it.
inline constinit UPDATER_STATE  gUpdater = UPDATER_STATE_AT_LOAD;

#endif

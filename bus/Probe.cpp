/** @file
  Finding the controller: an SMBus block read of its HID descriptor, tried on
  every SMBus host controller in the order the firmware lists them.
**/

#include <Bus.h>
#include <UpdaterState.h>

extern "C" {
#include <Library/MemoryAllocationLib.h>
}

/// SMBus command that returns the HID descriptor.
#define HID_DESCRIPTOR_COMMAND  0

/**
  Reads the HID descriptor through one SMBus host controller.

  @param[in]  Smbus       The host controller to try.
  @param[out] Descriptor  Receives HID_DESCRIPTOR_LENGTH bytes.

  @return The status of Execute.
**/
STATIC
EFI_STATUS
ReadHidDescriptor (
  IN  EFI_SMBUS_HC_PROTOCOL  *Smbus,
  OUT UINT8                  *Descriptor
  )
{
  EFI_SMBUS_DEVICE_ADDRESS  Slave;
  UINTN                     Length;

  Slave.SmbusDeviceAddress = CONTROLLER_APP_ADDRESS;
  Length                   = HID_DESCRIPTOR_LENGTH;
  return Smbus->Execute (
                  Smbus,
                  Slave,
                  HID_DESCRIPTOR_COMMAND,
                  EfiSmbusReadBlock,
                  FALSE,
                  &Length,
                  Descriptor
                  );
}

STATIC
EFI_STATUS
ProbeControllerSteps (
  VOID
  )
{
  EFI_STATUS  Status;
  EFI_HANDLE  *Handles;
  UINTN       HandleCount;
  UINT8       Descriptor[HID_DESCRIPTOR_LENGTH];

  if (gUpdater.DeviceFound) {
    return EFI_SUCCESS;
  }

  // Without a list of buses, only bus 0 can be meant.
  gUpdater.BusUnknown = 0;
  Handles     = NULL;
  HandleCount = 0;
  Status      = gBS->LocateHandleBuffer (ByProtocol, &gEfiSmbusHcProtocolGuid, NULL, &HandleCount, &Handles);
  if (EFI_ERROR (Status)) {
    TracePoint ();
    return Status;
  }

  gUpdater.BusCount = (UINT8)((HandleCount > MAX_UINT8) ? MAX_UINT8 : HandleCount);
  // With one bus, or none, whatever answers is on bus 0.
  gUpdater.BusUnknown = (HandleCount > 1) ? 1 : 0;

  //
  // The position of the answering handle becomes the I2C bus number: the
  // platform numbers its I2C buses in the order of its SMBus host controllers.
  //
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    Status = gBS->HandleProtocol (Handles[Index], &gEfiSmbusHcProtocolGuid, (VOID **)&gUpdater.SmbusHc);
    if (EFI_ERROR (Status)) {
      continue;
    }

    Status = ReadHidDescriptor (gUpdater.SmbusHc, Descriptor);
    if (EFI_ERROR (Status)) {
      continue;
    }

    gUpdater.BusIndex       = (UINT8)Index;
    gUpdater.OutputRegister = (UINT16)(Descriptor[HID_DESCRIPTOR_OUTPUT_REGISTER] |
                                       (Descriptor[HID_DESCRIPTOR_OUTPUT_REGISTER + 1] << 8));
    gUpdater.DeviceFound = 1;
    gUpdater.BusUnknown  = 0;
    break;
  }

  //
  // A firmware may report an empty list with success and no buffer; freeing a
  // null pointer would trip the allocation library's assertion.
  //
  if (Handles != NULL) {
    FreePool (Handles);
  }

  return Status;
}

EFI_STATUS
ProbeController (
  VOID
  )
{
  return RunPhase (UpdatePhaseProbeController, [&] { return ProbeControllerSteps (); });
}

BOOLEAN
FindBootloaderOnBus (
  IN PLATFORM_I2C_ACCESS_PROTOCOL  *I2c,
  IN UINT8                         Bus
  )
{
  UINT8  Status;

  gUpdater.BusIndex        = Bus;
  gUpdater.BusUnknown      = 0;
  gUpdater.BootloaderFound = EFI_ERROR (ControllerI2cRead (I2c, CONTROLLER_BOOTLOADER_ADDRESS, &Status, sizeof (Status))) ? 0 : 1;
  return gUpdater.BootloaderFound != 0;
}

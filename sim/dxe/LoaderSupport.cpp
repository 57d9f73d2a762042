/** @file
  What the QEMU test loaders share: reading a file from their own volume,
  starting the simulator with the scenario file (\\touchsim.cfg, read by
  ScenarioFile.cpp), starting an image, and printing what crossed the
  simulated bus.
**/

#include "LoaderSupport.h"
#include "FirmwareMode.h"
#include "ScenarioFile.h"

extern "C" {
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>
#include <Guid/FileInfo.h>
}

namespace TouchLoader {

/// Transfers printed after a run; the count says how many there were.
constexpr UINTN  kMaxPrintedTransfers = 64;

// Reads at most MaxBytes of the file Path on the volume Device into a zeroed pool of MaxBytes + 1
// bytes, so the text always ends in a NUL. The caller frees *Text, which is left untouched when
// the volume or the file cannot be opened but stays allocated when the read itself fails.
EFI_STATUS
ReadFile (
  IN  EFI_HANDLE  Device,
  IN  CHAR16      *Path,
  OUT CHAR8       **Text,
  IN  UINTN       MaxBytes,
  OUT UINTN       *Length
  )
{
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *Fs;
  EFI_FILE_PROTOCOL                *Root;
  EFI_FILE_PROTOCOL                *File;
  EFI_STATUS                       Status;
  UINTN                            Size;

  Status = gBS->HandleProtocol (Device, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = Fs->OpenVolume (Fs, &Root);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = Root->Open (Root, &File, Path, EFI_FILE_MODE_READ, 0);
  // The root handle is no longer needed once Open has returned, so it is closed whether or not
  // Open succeeded.
  Root->Close (Root);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  *Text = (CHAR8 *)AllocateZeroPool (MaxBytes + 1);
  if (*Text == NULL) {
    File->Close (File);
    return EFI_OUT_OF_RESOURCES;
  }

  // Size goes in as the room in the buffer and comes back as the bytes read, so a file of exactly
  // MaxBytes and a longer one both give Length == MaxBytes.
  Size   = MaxBytes;
  Status = File->Read (File, &Size, *Text);
  File->Close (File);
  // Length is optional, and when given it is set even if Read failed.
  if (Length != NULL) {
    *Length = Size;
  }

  return Status;
}

// Loads Path from Device as a child of ParentImage and starts it. EFI_SUCCESS means only that
// StartImage was called; the image's own result goes to ExitStatus, which is left unset when
// loading fails.
EFI_STATUS
StartFile (
  IN  EFI_HANDLE  ParentImage,
  IN  EFI_HANDLE  Device,
  IN  CHAR16      *Path,
  OUT EFI_STATUS  *ExitStatus
  )
{
  EFI_DEVICE_PATH_PROTOCOL  *FilePath;
  EFI_HANDLE                Image;
  EFI_STATUS                Status;

  FilePath = FileDevicePath (Device, Path);
  if (FilePath == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Image  = NULL;
  Status = gBS->LoadImage (FALSE, ParentImage, FilePath, NULL, 0, &Image);
  // LoadImage is the only user of the device path, so it is freed before the result is examined.
  FreePool (FilePath);
  if (EFI_ERROR (Status)) {
    // An image that fails the Secure Boot check is denied (EFI_ACCESS_DENIED,
    // no handle) or, where the firmware defers it, loaded but not startable
    // (EFI_SECURITY_VIOLATION with a handle, which must be unloaded).
    if (Image != NULL) {
      gBS->UnloadImage (Image);
    }

    // Other load errors return without a line of their own here.
    if ((Status == EFI_SECURITY_VIOLATION) || (Status == EFI_ACCESS_DENIED)) {
      Print (TEXT ("touchsim: %s refused by the firmware's image check: 0x%08x (%r)\n"), Path, (UINT32)Status, Status);
    }

    return Status;
  }

  *ExitStatus = gBS->StartImage (Image, NULL, NULL);
  return EFI_SUCCESS;
}

// Any operation code other than the three named ones prints as smbus_other.
CONST CHAR16 *
OpName (
  IN UINT32  Op
  )
{
  switch (Op) {
    case TOUCH_SIM_OP_I2C_WRITE: return TEXT ("i2c_write");
    case TOUCH_SIM_OP_I2C_READ: return TEXT ("i2c_read");
    case TOUCH_SIM_OP_SMBUS_READ_BLOCK: return TEXT ("smbus_read_block");
    default: return TEXT ("smbus_other");
  }
}

/// Prints what crossed the bus, and which SMBus handle gave the descriptor.
VOID
PrintTrace (
  IN TOUCH_SIM_CONTROL_PROTOCOL  *Control
  )
{
  TOUCH_SIM_TRACE_ENTRY  Entry;
  UINTN                  Count = Control->TraceCount ();

  Print (TEXT ("touchsim: %u bus transfers\n"), (UINT32)Count);
  // The loop ends when GetTrace fails for an index, not at Count. At index 64 it prints how many
  // of Count remain instead of the entry; for example, 100 transfers give 64 lines and then "...
  // 36 more".
  for (UINTN Index = 0; !EFI_ERROR (Control->GetTrace (Index, &Entry)); Index++) {
    if (Index == kMaxPrintedTransfers) {
      Print (TEXT ("touchsim: ... %u more\n"), (UINT32)(Count - Index));
      break;
    }

    Print (
      TEXT ("touchsim: t=%lu us %s bus=%u addr=0x%02x len=%u status=0x%08x\n"),
      Entry.TimeUs,
      OpName (Entry.Op),
      Entry.Bus,
      Entry.Address,
      Entry.Length,
      Entry.Status
      );
    // A successful block read of at least 14 bytes is reported as the HID descriptor; bytes 12 and
    // 13 form the output register, low byte first, so 0x05 then 0x00 give 0x0005.
    if ((Entry.Op == TOUCH_SIM_OP_SMBUS_READ_BLOCK) && (Entry.Status == 0) && (Entry.Length >= 14)) {
      Print (
        TEXT ("touchsim: HID descriptor read through SMBus handle %u; output register 0x%04x\n"),
        Entry.Bus,
        (UINT32)(Entry.Data[12] | (Entry.Data[13] << 8))
        );
    }
  }
}

// Finds the loader's own volume, lays \touchsim.cfg over the default settings, prints them, finds
// or loads the simulator driver, starts it and loads the file's memory lines. *Control stays NULL
// until the control protocol is located, and *Device is set only after the loaded-image protocol
// is found.
EFI_STATUS
StartSimulator (
  IN  EFI_HANDLE                  ImageHandle,
  OUT EFI_HANDLE                  *Device,
  OUT TOUCH_SIM_CONTROL_PROTOCOL  **Control
  )
{
  // Settings is static, so the address handed to Start stays valid after this function returns.
  STATIC TOUCH_SIM_SETTINGS  Settings;
  EFI_LOADED_IMAGE_PROTOCOL  *Loaded;
  CHAR8                      *Text = NULL;
  UINTN                      Length = 0;
  EFI_STATUS                 Status;
  EFI_STATUS                 ExitStatus;

  *Control = NULL;
  Status   = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR (Status)) {
    Print (TEXT ("touchsim: the simulated platform did not start: %r\n"), Status);
    return Status;
  }

  *Device = Loaded->DeviceHandle;
  // Defaults are filled first, so a missing or unreadable file leaves them in place.
  DefaultSettings (&Settings);
  Status = ReadFile (*Device, TEXT ("\\touchsim.cfg"), &Text, TOUCH_SIM_MAX_SCENARIO_BYTES, &Length);
  // A read that fills the whole buffer cannot be told apart from a longer file, so a file of
  // exactly the limit is refused as well.
  if (!EFI_ERROR (Status) && (Length == TOUCH_SIM_MAX_SCENARIO_BYTES)) {
    // A longer file would lose its last keys: the controller would not be the one described.
    Print (TEXT ("touchsim: \\touchsim.cfg is longer than %u bytes\n"), (UINT32)TOUCH_SIM_MAX_SCENARIO_BYTES);
    FreePool (Text);
    return EFI_BAD_BUFFER_SIZE;
  }

  if (!EFI_ERROR (Status)) {
    ParseSettings (Text, &Settings);
  } else if (Text != NULL) {
    // Text is reset after the free so that the later frees skip it.
    FreePool (Text);
    Text = NULL;
  }

  Print (
    TEXT ("touchsim: %u SMBus handles, controller behind handle %d, output register 0x%04x\n"),
    Settings.SmbusHandles,
    (INT32)Settings.AnsweringHandle,
    Settings.OutputRegister
    );
  Print (
    TEXT ("touchsim: the controller starts in %s mode; bus %u Hz\n"),
    (Settings.BootloaderMode != 0) ? TEXT ("bootloader") : TEXT ("application"),
    (UINT32)Settings.BusRate
    );

  if (Settings.UnlockCommand != TOUCH_SIM_BUILT_IN) {
    Print (TEXT ("touchsim: the bootloader waits for unlock command 0x%04x\n"), Settings.UnlockCommand);
  }

  // ModeVariable returns 0xFF for a variable that cannot be read, so 255 here means absent, not a
  // value read.
  Print (
    TEXT ("touchsim: SecureBoot=%u SetupMode=%u\n"),
    ModeVariable (TEXT ("SecureBoot")),
    ModeVariable (TEXT ("SetupMode"))
    );

  // A platform firmware may carry the simulated platform itself (and may
  // have started it already); the driver on the drive is loaded otherwise.
  Status = gBS->LocateProtocol (&gTouchSimControlProtocolGuid, NULL, (VOID **)Control);
  if (EFI_ERROR (Status)) {
    // ExitStatus is not examined; success here depends only on the driver loading and then
    // publishing the control protocol.
    Status = StartFile (ImageHandle, *Device, TEXT ("\\TouchSimDxe.efi"), &ExitStatus);
    if (!EFI_ERROR (Status)) {
      Status = gBS->LocateProtocol (&gTouchSimControlProtocolGuid, NULL, (VOID **)Control);
    }
  } else {
    Print (TEXT ("touchsim: the firmware carries the simulated platform\n"));
  }

  if (!EFI_ERROR (Status)) {
    Status = (*Control)->Start (&Settings);
    if (Status == EFI_ALREADY_STARTED) {
      // Started by the firmware from its own copy of the scenario, memory lines included.
      Print (TEXT ("touchsim: the firmware started the simulated platform already\n"));
      if (Text != NULL) {
        FreePool (Text);
      }

      // This returns success without loading the file's memory lines or printing the flash state.
      return EFI_SUCCESS;
    }
  }

  if (!EFI_ERROR (Status) && (Text != NULL)) {
    // Memory lines are loaded only after a successful Start, and only when the file was read.
    Status = LoadMemoryLines (Text, *Control);
  }

  if (Text != NULL) {
    FreePool (Text);
  }

  // This one line covers every failure after the settings were printed: a driver not found or not
  // loaded, a failed Start, or failed memory lines.
  if (EFI_ERROR (Status)) {
    Print (TEXT ("touchsim: the simulated platform did not start: %r\n"), Status);
  } else {
    PrintFlash (*Control);
  }

  return Status;
}

// Prints nothing when the state cannot be read or the flash is TOUCH_SIM_FLASH_NOT_KEPT; any flash
// value other than TOUCH_SIM_FLASH_RESTORED is worded as newly described.
VOID
PrintFlash (
  IN TOUCH_SIM_CONTROL_PROTOCOL  *Control
  )
{
  TOUCH_SIM_STATE  State;

  if (EFI_ERROR (Control->GetState (&State)) || (State.Flash == TOUCH_SIM_FLASH_NOT_KEPT)) {
    return;
  }

  Print (
    TEXT ("touchsim: the controller's flash %s: firmware 0x%02x build 0x%02x %s, blob of %u bytes stored\n"),
    (State.Flash == TOUCH_SIM_FLASH_RESTORED) ? TEXT ("as an earlier boot left it") : TEXT ("as described, kept from this boot on"),
    State.FirmwareVersion,
    State.FirmwareBuild,
    State.Bootloader ? TEXT ("(the bootloader waits for a firmware)") : TEXT ("running"),
    State.BlobLength
    );
}

// Prints the controller's state after a run, adding a second line only when writes of the flash
// variable failed. A failed GetState prints nothing, and the store count takes a plural ending
// except for exactly 1, as in "1 time" and "0 times".
VOID
PrintState (
  IN TOUCH_SIM_CONTROL_PROTOCOL  *Control
  )
{
  TOUCH_SIM_STATE  State;

  if (!EFI_ERROR (Control->GetState (&State))) {
    Print (
      TEXT ("touchsim: firmware 0x%02x build 0x%02x %s, %u frames taken, configuration stored %u time%s, blob of %u bytes stored\n"),
      State.FirmwareVersion,
      State.FirmwareBuild,
      State.Bootloader ? TEXT ("in the bootloader") : TEXT ("running"),
      State.FramesAccepted,
      State.Stores,
      (State.Stores == 1) ? TEXT ("") : TEXT ("s"),
      State.BlobLength
      );
    if (State.FlashWriteErrors != 0) {
      Print (TEXT ("touchsim: %u writes of the controller's flash variable failed\n"), State.FlashWriteErrors);
    }
  }
}

}  // namespace TouchLoader

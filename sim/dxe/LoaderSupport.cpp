/** @file
  What the QEMU test loaders share: reading a file from their own volume, the
  scenario file (\\touchsim.cfg) into the simulator's settings and memory,
  starting an image, and printing what crossed the simulated bus.
**/

#include "LoaderSupport.h"
#include "FirmwareMode.h"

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
  Root->Close (Root);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  *Text = (CHAR8 *)AllocateZeroPool (MaxBytes + 1);
  if (*Text == NULL) {
    File->Close (File);
    return EFI_OUT_OF_RESOURCES;
  }

  Size   = MaxBytes;
  Status = File->Read (File, &Size, *Text);
  File->Close (File);
  if (Length != NULL) {
    *Length = Size;
  }

  return Status;
}

BOOLEAN
KeyIs (
  IN CONST CHAR8  *Line,
  IN CONST CHAR8  *Key
  )
{
  while ((*Key != '\0') && (*Line == *Key)) {
    Line++;
    Key++;
  }

  return (*Key == '\0') && (*Line == '=');
}

/// The value after '=': "none" is 0xFFFFFFFF, else decimal or 0x hex.
UINT32
ValueOf (
  IN CONST CHAR8  *Line
  )
{
  UINT32  Value = 0;
  UINT32  Base  = 10;

  while (*Line != '=') {
    Line++;
  }

  Line++;
  if ((Line[0] == 'n') && (Line[1] == 'o')) {
    return 0xFFFFFFFF;
  }

  if ((Line[0] == '0') && ((Line[1] == 'x') || (Line[1] == 'X'))) {
    Base  = 16;
    Line += 2;
  }

  for ( ; ; Line++) {
    UINT32  Digit;
    if ((*Line >= '0') && (*Line <= '9')) {
      Digit = *Line - '0';
    } else if ((Base == 16) && (*Line >= 'a') && (*Line <= 'f')) {
      Digit = *Line - 'a' + 10;
    } else if ((Base == 16) && (*Line >= 'A') && (*Line <= 'F')) {
      Digit = *Line - 'A' + 10;
    } else {
      return Value;
    }

    Value = Value * Base + Digit;
  }
}

/// Hex digit value, or -1.
INT32
HexDigit (
  IN CHAR8  Char
  )
{
  if ((Char >= '0') && (Char <= '9')) {
    return Char - '0';
  }

  if ((Char >= 'a') && (Char <= 'f')) {
    return Char - 'a' + 10;
  }

  if ((Char >= 'A') && (Char <= 'F')) {
    return Char - 'A' + 10;
  }

  return -1;
}

/// Applies every "memory=" line: a decimal address, then hex bytes.
EFI_STATUS
LoadMemoryLines (
  IN CONST CHAR8                 *Text,
  IN TOUCH_SIM_CONTROL_PROTOCOL  *Control
  )
{
  UINT8       Bytes[64];
  EFI_STATUS  Status;

  for ( ; *Text != '\0'; ) {
    if (KeyIs (Text, "memory")) {
      UINT32  Address = ValueOf (Text);
      UINTN   Count   = 0;
      CONST CHAR8  *Cursor = Text + sizeof ("memory=") - 1;
      while ((*Cursor >= '0') && (*Cursor <= '9')) {
        Cursor++;
      }

      while ((*Cursor == ' ') && (HexDigit (Cursor[1]) >= 0) && (HexDigit (Cursor[2]) >= 0) && (Count < sizeof (Bytes))) {
        Bytes[Count++] = (UINT8)(HexDigit (Cursor[1]) * 16 + HexDigit (Cursor[2]));
        Cursor        += 3;
      }

      Status = Control->LoadMemory ((UINT16)Address, Bytes, Count);
      if (EFI_ERROR (Status)) {
        return Status;
      }
    }

    while ((*Text != '\0') && (*Text != '\n')) {
      Text++;
    }

    while ((*Text == '\n') || (*Text == '\r')) {
      Text++;
    }
  }

  return EFI_SUCCESS;
}

/// Reads up to Count decimal numbers after the '='.
UINTN
DecimalList (
  IN  CONST CHAR8  *Line,
  OUT UINT32       *Values,
  IN  UINTN        Count
  )
{
  UINTN  Found = 0;

  while (*Line != '=') {
    Line++;
  }

  Line++;
  while ((Found < Count) && (*Line >= '0') && (*Line <= '9')) {
    Values[Found] = 0;
    while ((*Line >= '0') && (*Line <= '9')) {
      Values[Found] = Values[Found] * 10 + (UINT32)(*Line - '0');
      Line++;
    }

    Found++;
    while (*Line == ' ') {
      Line++;
    }
  }

  return Found;
}

VOID
ParseSettings (
  IN  CONST CHAR8         *Text,
  OUT TOUCH_SIM_SETTINGS  *Settings
  )
{
  while (*Text != '\0') {
    if (KeyIs (Text, "info")) {
      CONST CHAR8  *Cursor = Text + sizeof ("info=") - 1;
      Settings->HasDevice = 1;
      for (UINTN Index = 0; (Index < 6) && (HexDigit (Cursor[0]) >= 0) && (HexDigit (Cursor[1]) >= 0); Index++) {
        Settings->InfoBlock[Index] = (UINT8)(HexDigit (Cursor[0]) * 16 + HexDigit (Cursor[1]));
        Cursor                    += (Cursor[2] == ' ') ? 3 : 2;
      }
    } else if (KeyIs (Text, "object") && (Settings->ObjectCount < TOUCH_SIM_MAX_OBJECTS)) {
      UINT32  Fields[5];
      if (DecimalList (Text, Fields, 5) == 5) {
        TOUCH_SIM_OBJECT  &Object = Settings->Objects[Settings->ObjectCount++];
        Object.Type      = (UINT8)Fields[0];
        Object.Start     = (UINT16)Fields[1];
        Object.Size      = (UINT16)Fields[2];
        Object.Instances = (UINT16)Fields[3];
        Object.ReportIds = (UINT8)Fields[4];
      }
    }

    if (KeyIs (Text, "smbus_handles")) {
      Settings->SmbusHandles = ValueOf (Text);
    } else if (KeyIs (Text, "answering_handle")) {
      Settings->AnsweringHandle = ValueOf (Text);
    } else if (KeyIs (Text, "output_register")) {
      Settings->OutputRegister = ValueOf (Text);
    } else if (KeyIs (Text, "virtual_time")) {
      Settings->VirtualTime = ValueOf (Text);
    } else if (KeyIs (Text, "i2c_access")) {
      Settings->I2cAccess = ValueOf (Text);
    } else if (KeyIs (Text, "reject_frame")) {
      Settings->RejectFrame = ValueOf (Text);
    } else if (KeyIs (Text, "bootloader_mode")) {
      Settings->BootloaderMode = ValueOf (Text);
    } else if (KeyIs (Text, "bus_rate")) {
      Settings->BusRate = ValueOf (Text);
    } else if (KeyIs (Text, "frame_check")) {
      Settings->FrameCheck = ValueOf (Text);
    } else if (KeyIs (Text, "boots_version")) {
      Settings->BootsVersion = ValueOf (Text);
    } else if (KeyIs (Text, "boots_build")) {
      Settings->BootsBuild = ValueOf (Text);
    } else if (KeyIs (Text, "partial_frame_timeout_ms")) {
      Settings->PartialFrameTimeoutMs = ValueOf (Text);
    } else if (KeyIs (Text, "oversize_frames")) {
      Settings->OversizeFrames = ValueOf (Text);
    }

    while ((*Text != '\0') && (*Text != '\n')) {
      Text++;
    }

    while ((*Text == '\n') || (*Text == '\r')) {
      Text++;
    }
  }
}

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
  FreePool (FilePath);
  if (EFI_ERROR (Status)) {
    // An image that fails the Secure Boot check is denied (EFI_ACCESS_DENIED,
    // no handle) or, where the firmware defers it, loaded but not startable
    // (EFI_SECURITY_VIOLATION with a handle, which must be unloaded).
    if (Image != NULL) {
      gBS->UnloadImage (Image);
    }

    if ((Status == EFI_SECURITY_VIOLATION) || (Status == EFI_ACCESS_DENIED)) {
      Print (TEXT ("touchsim: %s refused by the firmware's image check: 0x%08x (%r)\n"), Path, (UINT32)Status, Status);
    }

    return Status;
  }

  *ExitStatus = gBS->StartImage (Image, NULL, NULL);
  return EFI_SUCCESS;
}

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
    if ((Entry.Op == TOUCH_SIM_OP_SMBUS_READ_BLOCK) && (Entry.Status == 0) && (Entry.Length >= 14)) {
      Print (
        TEXT ("touchsim: HID descriptor read through SMBus handle %u; output register 0x%04x\n"),
        Entry.Bus,
        (UINT32)(Entry.Data[12] | (Entry.Data[13] << 8))
        );
    }
  }
}

EFI_STATUS
StartSimulator (
  IN  EFI_HANDLE                  ImageHandle,
  OUT EFI_HANDLE                  *Device,
  OUT TOUCH_SIM_CONTROL_PROTOCOL  **Control
  )
{
  STATIC TOUCH_SIM_SETTINGS  Settings;
  EFI_LOADED_IMAGE_PROTOCOL  *Loaded;
  CHAR8                      *Text = NULL;
  EFI_STATUS                 Status;
  EFI_STATUS                 ExitStatus;

  *Control = NULL;
  Status   = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR (Status)) {
    Print (TEXT ("touchsim: the simulated platform did not start: %r\n"), Status);
    return Status;
  }

  *Device                 = Loaded->DeviceHandle;
  Settings.SmbusHandles   = 1;
  Settings.OutputRegister = 4;
  Settings.I2cAccess      = 1;
  if (!EFI_ERROR (ReadFile (*Device, TEXT ("\\touchsim.cfg"), &Text, kMaxConfigBytes, NULL))) {
    ParseSettings (Text, &Settings);
  }

  Print (
    TEXT ("touchsim: %u SMBus handles, controller behind handle %d, output register 0x%04x\n"),
    Settings.SmbusHandles,
    (INT32)Settings.AnsweringHandle,
    Settings.OutputRegister
    );

  Print (
    TEXT ("touchsim: SecureBoot=%u SetupMode=%u\n"),
    ModeVariable (TEXT ("SecureBoot")),
    ModeVariable (TEXT ("SetupMode"))
    );

  Status = StartFile (ImageHandle, *Device, TEXT ("\\TouchSimDxe.efi"), &ExitStatus);
  if (!EFI_ERROR (Status)) {
    Status = gBS->LocateProtocol (&gTouchSimControlProtocolGuid, NULL, (VOID **)Control);
  }

  if (!EFI_ERROR (Status)) {
    Status = (*Control)->Start (&Settings);
  }

  if (!EFI_ERROR (Status) && (Text != NULL)) {
    Status = LoadMemoryLines (Text, *Control);
  }

  if (Text != NULL) {
    FreePool (Text);
  }

  if (EFI_ERROR (Status)) {
    Print (TEXT ("touchsim: the simulated platform did not start: %r\n"), Status);
  }

  return Status;
}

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
  }
}

}  // namespace TouchLoader

/** @file
  SecureBootEnroll: the boot application that turns Secure Boot on in a QEMU
  test machine. On a firmware in setup mode it writes the signed variable
  updates \db.auth, \KEK.auth and \PK.auth from its own volume, in that order
  (the platform key last: writing it leaves setup mode), prints the outcome of
  each write and the firmware's mode after them, and shuts the machine down.

  Each file is an EFI_VARIABLE_AUTHENTICATION_2 descriptor followed by the
  signature list, as efitools' sign-efi-sig-list writes it; it is passed to
  SetVariable whole, with the time-based authenticated write attribute.
**/

extern "C" {
#include <Uefi.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>
#include <Guid/GlobalVariable.h>
#include <Guid/ImageAuthentication.h>
}

#include "FirmwareMode.h"

namespace {

#define TEXT(s)  ((CHAR16 *)(u ## s))

/// No signed key update of these tests comes near this size.
constexpr UINTN  kMaxAuthBytes = 64 * 1024;

constexpr UINT32  kKeyAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                   EFI_VARIABLE_RUNTIME_ACCESS |
                                   EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
static_assert (kKeyAttributes == 0x27, "NV, BS, RT and time-based authenticated write");

struct KEY_VARIABLE {
  CONST CHAR16    *File;
  CONST CHAR16    *Name;
  EFI_GUID        *Guid;
};

/// Reads a whole file from the volume Root into a pool buffer.
EFI_STATUS
ReadWholeFile (
  IN  EFI_FILE_PROTOCOL  *Root,
  IN  CONST CHAR16       *Path,
  OUT VOID               **Data,
  OUT UINTN              *Size
  )
{
  EFI_FILE_PROTOCOL  *File;
  EFI_STATUS         Status;

  *Data  = NULL;
  Status = Root->Open (Root, &File, const_cast<CHAR16 *>(Path), EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // One byte more than allowed: a file that fills it is too large.
  *Data = AllocatePool (kMaxAuthBytes + 1);
  if (*Data == NULL) {
    File->Close (File);
    return EFI_OUT_OF_RESOURCES;
  }

  *Size  = kMaxAuthBytes + 1;
  Status = File->Read (File, Size, *Data);
  File->Close (File);
  if (!EFI_ERROR (Status) && ((*Size == 0) || (*Size > kMaxAuthBytes))) {
    Status = EFI_BAD_BUFFER_SIZE;
  }

  if (EFI_ERROR (Status)) {
    FreePool (*Data);
    *Data = NULL;
  }

  return Status;
}

/// Writes every key variable; stops at the first failure.
EFI_STATUS
Enroll (
  IN EFI_FILE_PROTOCOL  *Root
  )
{
  // The database and the exchange key first: once the platform key is in,
  // the firmware leaves setup mode and checks every later write.
  const KEY_VARIABLE  Keys[] = {
    { TEXT ("\\db.auth"),  TEXT ("db"),  &gEfiImageSecurityDatabaseGuid },
    { TEXT ("\\KEK.auth"), TEXT ("KEK"), &gEfiGlobalVariableGuid        },
    { TEXT ("\\PK.auth"),  TEXT ("PK"),  &gEfiGlobalVariableGuid        },
  };

  for (const KEY_VARIABLE &Key : Keys) {
    VOID        *Data;
    UINTN       Size;
    EFI_STATUS  Status = ReadWholeFile (Root, Key.File, &Data, &Size);
    if (EFI_ERROR (Status)) {
      Print (TEXT ("touchsim: enroll %s: cannot read %s: %r\n"), Key.Name, Key.File, Status);
      return Status;
    }

    Status = gRT->SetVariable (const_cast<CHAR16 *>(Key.Name), Key.Guid, kKeyAttributes, Size, Data);
    FreePool (Data);
    Print (TEXT ("touchsim: enroll %s: %u bytes, SetVariable 0x%08x (%r)\n"), Key.Name, (UINT32)Size, (UINT32)Status, Status);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  return EFI_SUCCESS;
}

}  // namespace

extern "C"
EFI_STATUS
EFIAPI
SecureBootEnrollMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_LOADED_IMAGE_PROTOCOL        *Loaded;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *Fs;
  EFI_FILE_PROTOCOL                *Root = NULL;
  EFI_STATUS                       Status;

  (VOID)SystemTable;
  Print (
    TEXT ("touchsim: enroll: before: SetupMode=%u SecureBoot=%u\n"),
    ModeVariable (TEXT ("SetupMode")),
    ModeVariable (TEXT ("SecureBoot"))
    );

  Status = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (!EFI_ERROR (Status)) {
    Status = gBS->HandleProtocol (Loaded->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs);
  }

  if (!EFI_ERROR (Status)) {
    Status = Fs->OpenVolume (Fs, &Root);
  }

  if (EFI_ERROR (Status)) {
    Print (TEXT ("touchsim: enroll: cannot open the boot volume: %r\n"), Status);
  } else if (ModeVariable (TEXT ("SetupMode")) != SETUP_MODE) {
    Status = EFI_WRITE_PROTECTED;
    Print (TEXT ("touchsim: enroll: the firmware is not in setup mode; nothing written\n"));
  } else {
    Status = Enroll (Root);
  }

  if (Root != NULL) {
    Root->Close (Root);
  }

  // SecureBoot itself is set when the firmware starts: it turns 1 at the next boot.
  Print (
    TEXT ("touchsim: enroll: after: SetupMode=%u; %r\n"),
    ModeVariable (TEXT ("SetupMode")),
    Status
    );
  Print (TEXT ("touchsim: done\n"));
  gRT->ResetSystem (EfiResetShutdown, Status, 0, NULL);
  return Status;
}

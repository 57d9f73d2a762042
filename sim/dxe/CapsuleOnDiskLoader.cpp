/** @file
  CapsuleOnDiskLoader: the boot application of the QEMU capsule-on-disk runs,
  on a platform firmware that processes capsules on disk (the OVMF of
  scripts/ovmf-platform.sh). It plays the OS updater on one boot and reads
  what the firmware did on the next, on the same machine:

  - first boot (no staging mark): prints the controller and the ESRT, writes
    \touch.cap of its drive into \EFI\UpdateCapsule\ as an OS updater does,
    sets EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED in OsIndications
    and a staging mark (a variable of its own), and resets the machine (warm);
  - next boot (the mark found and deleted): prints what the controller holds,
    OsIndications, the files left in \EFI\UpdateCapsule\, CapsuleLast and
    the Capsule#### it names (the firmware's capsule report), and the ESRT
    this boot published, and shuts the machine down.
**/

#include "EsrtPrint.h"
#include "LoaderSupport.h"

extern "C" {
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BaseLib.h>
#include <Guid/GlobalVariable.h>
#include <Guid/CapsuleReport.h>
#include <Guid/FileInfo.h>
#include <Guid/SystemResourceTable.h>
#include <Protocol/SimpleFileSystem.h>
}

using namespace TouchLoader;

namespace {

/// Largest capsule file staged.
constexpr UINTN  kMaxCapsuleBytes = 4 * 1024 * 1024;

/// The staging mark's variable and its vendor GUID (the loader's own).
#define STAGE_MARK_NAME  TEXT ("TouchCapsuleOnDiskStaged")
EFI_GUID  mStageMarkGuid = {
  0x3b6f0d42, 0x8c1e, 0x4a57, { 0x9d, 0x24, 0x51, 0xe8, 0x7a, 0x0c, 0x36, 0xf9 }
};

constexpr UINT32  kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

/// Reads a UINT64 global variable (0 when missing).
UINT64
GlobalU64 (
  IN CHAR16  *Name
  )
{
  UINT64  Value = 0;
  UINTN   Size  = sizeof (Value);

  if (EFI_ERROR (gRT->GetVariable (Name, &gEfiGlobalVariableGuid, NULL, &Size, &Value)) || (Size != sizeof (Value))) {
    return 0;
  }

  return Value;
}

/// Opens the root of the volume Device.
EFI_STATUS
OpenRoot (
  IN  EFI_HANDLE         Device,
  OUT EFI_FILE_PROTOCOL  **Root
  )
{
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *Fs;
  EFI_STATUS                       Status;

  Status = gBS->HandleProtocol (Device, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs);
  if (!EFI_ERROR (Status)) {
    Status = Fs->OpenVolume (Fs, Root);
  }

  return Status;
}

/// Writes Size bytes of Data to \EFI\UpdateCapsule\Name, folders made as needed.
EFI_STATUS
WriteCapsuleFile (
  IN EFI_HANDLE  Device,
  IN CHAR16      *Name,
  IN VOID        *Data,
  IN UINTN       Size
  )
{
  EFI_FILE_PROTOCOL  *Root;
  EFI_FILE_PROTOCOL  *Folder;
  EFI_FILE_PROTOCOL  *File;
  EFI_STATUS         Status;
  CHAR16             *Folders[] = { TEXT ("\\EFI"), TEXT ("\\EFI\\UpdateCapsule") };

  Status = OpenRoot (Device, &Root);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  for (UINTN Index = 0; Index < ARRAY_SIZE (Folders); Index++) {
    Status = Root->Open (Root, &Folder, Folders[Index], EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, EFI_FILE_DIRECTORY);
    if (EFI_ERROR (Status)) {
      Root->Close (Root);
      return Status;
    }

    if (Index + 1 < ARRAY_SIZE (Folders)) {
      Folder->Close (Folder);
    }
  }

  Status = Folder->Open (Folder, &File, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
  Folder->Close (Folder);
  Root->Close (Root);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = File->Write (File, &Size, Data);
  EFI_STATUS  Flushed = File->Flush (File);
  File->Close (File);
  return EFI_ERROR (Status) ? Status : Flushed;
}

/// Prints each file left in \EFI\UpdateCapsule\ and how many there are.
VOID
PrintCapsuleFolder (
  IN EFI_HANDLE  Device
  )
{
  EFI_FILE_PROTOCOL  *Root;
  EFI_FILE_PROTOCOL  *Folder;
  UINT8              Buffer[SIZE_OF_EFI_FILE_INFO + 256 * sizeof (CHAR16)];
  EFI_FILE_INFO      *Info = (EFI_FILE_INFO *)Buffer;
  UINTN              Files = 0;

  if (EFI_ERROR (OpenRoot (Device, &Root))) {
    return;
  }

  if (EFI_ERROR (Root->Open (Root, &Folder, TEXT ("\\EFI\\UpdateCapsule"), EFI_FILE_MODE_READ, 0))) {
    Print (TEXT ("touchcod: \\EFI\\UpdateCapsule\\ is not there\n"));
    Root->Close (Root);
    return;
  }

  for ( ; ;) {
    UINTN  Size = sizeof (Buffer);
    if (EFI_ERROR (Folder->Read (Folder, &Size, Info)) || (Size == 0)) {
      break;
    }

    if ((Info->Attribute & EFI_FILE_DIRECTORY) == 0) {
      Print (TEXT ("touchcod: left in \\EFI\\UpdateCapsule\\: %s (%lu bytes)\n"), Info->FileName, Info->FileSize);
      Files++;
    }
  }

  Print (TEXT ("touchcod: %u file(s) in \\EFI\\UpdateCapsule\\\n"), (UINT32)Files);
  Folder->Close (Folder);
  Root->Close (Root);
}

/// Prints CapsuleLast and the capsule result it names.
VOID
PrintCapsuleReport (
  VOID
  )
{
  CHAR16  Last[sizeof ("Capsule####")] = { 0 };
  UINTN   Size                         = sizeof (Last) - sizeof (CHAR16);

  if (EFI_ERROR (gRT->GetVariable (TEXT ("CapsuleLast"), &gEfiCapsuleReportGuid, NULL, &Size, Last))) {
    Print (TEXT ("touchcod: CapsuleLast: none\n"));
    return;
  }

  Print (TEXT ("touchcod: CapsuleLast: %s\n"), Last);
  UINT8  Result[512];
  Size = sizeof (Result);
  if (EFI_ERROR (gRT->GetVariable (Last, &gEfiCapsuleReportGuid, NULL, &Size, Result)) ||
      (Size < sizeof (EFI_CAPSULE_RESULT_VARIABLE_HEADER)))
  {
    Print (TEXT ("touchcod: %s: not readable\n"), Last);
    return;
  }

  EFI_CAPSULE_RESULT_VARIABLE_HEADER  *Header = (EFI_CAPSULE_RESULT_VARIABLE_HEADER *)Result;
  Print (
    TEXT ("touchcod: %s: capsule %g status 0x%08x (%r)\n"),
    Last,
    &Header->CapsuleGuid,
    (UINT32)Header->CapsuleStatus,
    Header->CapsuleStatus
    );
  if (Size >= sizeof (EFI_CAPSULE_RESULT_VARIABLE_HEADER) + sizeof (EFI_CAPSULE_RESULT_VARIABLE_FMP)) {
    EFI_CAPSULE_RESULT_VARIABLE_FMP  *Fmp = (EFI_CAPSULE_RESULT_VARIABLE_FMP *)(Header + 1);
    Print (
      TEXT ("touchcod: %s: fmp payload %u image index %u image type %g\n"),
      Last,
      Fmp->PayloadIndex,
      Fmp->UpdateImageIndex,
      &Fmp->UpdateImageTypeId
      );
  }
}

/// First boot: stages \touch.cap as an OS updater does and resets.
VOID
StageCapsule (
  IN EFI_HANDLE  Device
  )
{
  CHAR8       *Capsule;
  UINTN       Size;
  EFI_STATUS  Status;
  UINT64      Supported = GlobalU64 (TEXT ("OsIndicationsSupported"));

  Print (TEXT ("touchcod: OsIndicationsSupported 0x%lx\n"), Supported);
  if ((Supported & EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED) == 0) {
    Print (TEXT ("touchcod: the firmware takes no capsule on disk\n"));
    return;
  }

  Status = ReadFile (Device, TEXT ("\\touch.cap"), &Capsule, kMaxCapsuleBytes, &Size);
  if (EFI_ERROR (Status)) {
    Print (TEXT ("touchcod: \\touch.cap not read: %r\n"), Status);
    return;
  }

  Status = WriteCapsuleFile (Device, TEXT ("touch-controller.cap"), Capsule, Size);
  FreePool (Capsule);
  if (EFI_ERROR (Status)) {
    Print (TEXT ("touchcod: capsule not written to \\EFI\\UpdateCapsule\\: %r\n"), Status);
    return;
  }

  UINT64  Indications = GlobalU64 (TEXT ("OsIndications")) | EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED;
  Status = gRT->SetVariable (TEXT ("OsIndications"), &gEfiGlobalVariableGuid, kNvBsRt, sizeof (Indications), &Indications);
  if (EFI_ERROR (Status)) {
    Print (TEXT ("touchcod: OsIndications not set: %r\n"), Status);
    return;
  }

  UINT8  Mark = 1;
  Status = gRT->SetVariable (STAGE_MARK_NAME, &mStageMarkGuid, kNvBsRt, sizeof (Mark), &Mark);
  if (EFI_ERROR (Status)) {
    Print (TEXT ("touchcod: staging mark not set: %r\n"), Status);
    return;
  }

  Print (
    TEXT ("touchcod: staged \\EFI\\UpdateCapsule\\touch-controller.cap (%u bytes), OsIndications 0x%lx; warm reset\n"),
    (UINT32)Size,
    Indications
    );
  gRT->ResetSystem (EfiResetWarm, EFI_SUCCESS, 0, NULL);
}

}  // namespace

extern "C"
EFI_STATUS
EFIAPI
CapsuleOnDiskLoaderMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_HANDLE                  Device = NULL;
  TOUCH_SIM_CONTROL_PROTOCOL  *Control;
  EFI_STATUS                  Status;
  UINT8                       Mark;
  UINTN                       Size = sizeof (Mark);

  (VOID)SystemTable;
  Status = StartSimulator (ImageHandle, &Device, &Control);
  if (!EFI_ERROR (Status)) {
    PrintState (Control);
    if (EFI_ERROR (gRT->GetVariable (STAGE_MARK_NAME, &mStageMarkGuid, NULL, &Size, &Mark))) {
      Print (TEXT ("touchcod: boot 1: staging the capsule\n"));
      PrintEsrt (TEXT ("touchcod"));
      StageCapsule (Device);
    } else {
      gRT->SetVariable (STAGE_MARK_NAME, &mStageMarkGuid, 0, 0, NULL);
      Print (TEXT ("touchcod: boot 2: after the firmware's capsule-on-disk step\n"));
      Print (TEXT ("touchcod: OsIndications 0x%lx\n"), GlobalU64 (TEXT ("OsIndications")));
      PrintCapsuleFolder (Device);
      PrintCapsuleReport ();
      PrintEsrt (TEXT ("touchcod"));
      Print (TEXT ("touchcod: %u bus transfers this boot\n"), (UINT32)Control->TraceCount ());
    }
  }

  Print (TEXT ("touchsim: done\n"));
  gRT->ResetSystem (EfiResetShutdown, EFI_SUCCESS, 0, NULL);
  return Status;
}

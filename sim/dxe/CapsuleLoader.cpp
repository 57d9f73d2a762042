/** @file
  CapsuleLoader: the boot application of the QEMU capsule runs. It starts
  the simulated platform (\touchsim.cfg, as SimLoader does), TouchFmpDxe and
  EsrtFmpDxe, signals ReadyToBoot so that the ESRT is published, and prints
  it. Then each capsule named in \capsules.txt (one file name a line; the
  line "!lock" signals the test build's FMP lock event instead) goes
  through EDK II's capsule library (DxeCapsuleLibFmp's ProcessCapsuleImage,
  which the firmware's own UpdateCapsule does not reach in Debian's OVMF):
  the loader prints its status, the progress FmpDxe reported (through this
  loader's DisplayUpdateProgressLib), the bus transfers the capsule cost,
  what the controller holds, and the ESRT as the next boot would publish it
  (EsrtFmpDxe started again and ReadyToBoot signalled again). On a platform
  firmware that carries the FMP driver and the ESRT itself (an FMP is there
  when the loader starts), neither is loaded: the loader prints the ESRT the
  firmware published at this boot's ReadyToBoot, processes the capsules it is
  given and signals nothing the firmware signalled already (ReadyToBoot, the
  lock event). Last, when the
  drive holds a Linux kernel (\vmlinuz), the loader hands the machine over to
  it, with \initrd.gz and the command line in \cmdline.txt, as a platform's
  boot manager starts the operating system after processing capsules: the
  kernel finds the ESRT this boot published. Without one it shuts the machine
  down.
**/

#include "LinuxBoot.h"
#include "EsrtPrint.h"
#include "LoaderSupport.h"

extern "C" {
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/CapsuleLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BaseLib.h>
#include <Guid/SystemResourceTable.h>
#include <Protocol/FirmwareManagement.h>
}

using namespace TouchLoader;

namespace {

/// Largest capsule file read.
constexpr UINTN  kMaxCapsuleBytes = 4 * 1024 * 1024;
/// Longest capsule file name in \capsules.txt.
constexpr UINTN  kMaxNameLength = 64;

/// TRUE on a firmware that carries the FMP driver and the ESRT: an FMP
/// is installed before the loader starts any.
BOOLEAN  mFirmwareFmp;

/// Publishes the ESRT as a boot would (EsrtFmpDxe builds it from every FMP
/// at ReadyToBoot, once) and prints its entries.
VOID
PublishAndPrintEsrt (
  IN EFI_HANDLE  ImageHandle,
  IN EFI_HANDLE  Device
  )
{
  EFI_STATUS  ExitStatus;
  EFI_STATUS  Status;

  if (mFirmwareFmp) {
    // The firmware published it at this boot's ReadyToBoot, once.
    return;
  }

  Status = StartFile (ImageHandle, Device, TEXT ("\\EsrtFmpDxe.efi"), &ExitStatus);
  if (EFI_ERROR (Status)) {
    Print (TEXT ("touchcap: EsrtFmpDxe.efi did not start: %r\n"), Status);
    return;
  }

  EfiSignalEventReadyToBoot ();
  PrintEsrt (TEXT ("touchcap"));
}

/// Processes the capsule in the file Name and prints what it did.
VOID
ProcessCapsuleFile (
  IN EFI_HANDLE                  Device,
  IN CHAR16                      *Name,
  IN TOUCH_SIM_CONTROL_PROTOCOL  *Control
  )
{
  CHAR8       *Capsule;
  UINTN       Size;
  UINTN       Before;
  EFI_STATUS  Status;

  Status = ReadFile (Device, Name, &Capsule, kMaxCapsuleBytes, &Size);
  if (EFI_ERROR (Status)) {
    Print (TEXT ("touchcap: capsule %s: not read: %r\n"), Name, Status);
    return;
  }

  Print (TEXT ("touchcap: capsule %s: %u bytes\n"), Name, (UINT32)Size);
  Before = Control->TraceCount ();
  Status = ProcessCapsuleImage ((EFI_CAPSULE_HEADER *)Capsule);
  Print (
    TEXT ("touchcap: capsule %s: processed: 0x%08x (%r), %u bus transfers\n"),
    Name,
    (UINT32)Status,
    Status,
    (UINT32)(Control->TraceCount () - Before)
    );
  FreePool (Capsule);
}

/// Processes each capsule \capsules.txt names, one file name a line, in
/// its order, and prints what the controller and the ESRT hold after each.
VOID
ProcessCapsuleList (
  IN EFI_HANDLE                  ImageHandle,
  IN EFI_HANDLE                  Device,
  IN TOUCH_SIM_CONTROL_PROTOCOL  *Control
  )
{
  CHAR8  *List;

  if (EFI_ERROR (ReadFile (Device, TEXT ("\\capsules.txt"), &List, kMaxConfigBytes, NULL))) {
    return;
  }

  CHAR8  *Line = List;
  while (*Line != '\0') {
    CHAR16  Name[kMaxNameLength + 2];
    UINTN   Length = 0;

    Name[Length++] = '\\';
    while ((*Line != '\0') && (*Line != '\n') && (*Line != '\r') && (Length <= kMaxNameLength)) {
      Name[Length++] = (CHAR16)*Line++;
    }

    Name[Length] = 0;
    while ((*Line != '\0') && (*Line != '\n')) {
      Line++;
    }

    if (*Line == '\n') {
      Line++;
    }

    if ((Length > 1) && (StrCmp (Name, TEXT ("\\!lock")) == 0) && mFirmwareFmp) {
      Print (TEXT ("touchcap: lock event signalled by the firmware already\n"));
    } else if ((Length > 1) && (StrCmp (Name, TEXT ("\\!lock")) == 0)) {
      // Where a platform signals EndOfDxe: FmpDxe locks the device, and
      // every capsule after this is refused before the device sees it.
      EfiEventGroupSignal (&gTouchSimFmpLockEventGuid);
      Print (TEXT ("touchcap: lock event signalled\n"));
    } else if (Length > 1) {
      ProcessCapsuleFile (Device, Name, Control);
      PrintState (Control);
      PublishAndPrintEsrt (ImageHandle, Device);
    }
  }

  FreePool (List);
}

}  // namespace

extern "C"
EFI_STATUS
EFIAPI
CapsuleLoaderMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_HANDLE                  Device = NULL;
  TOUCH_SIM_CONTROL_PROTOCOL  *Control;
  EFI_STATUS                  Status;
  EFI_STATUS                  ExitStatus;

  (VOID)SystemTable;
  UINTN       FmpCount = 0;
  EFI_HANDLE  *FmpHandles;
  if (!EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gEfiFirmwareManagementProtocolGuid, NULL, &FmpCount, &FmpHandles))) {
    FreePool (FmpHandles);
  }

  mFirmwareFmp = (FmpCount != 0);
  Status       = StartSimulator (ImageHandle, &Device, &Control);
  if (!EFI_ERROR (Status) && mFirmwareFmp) {
    Print (TEXT ("touchcap: the firmware carries %u FMP(s) and published the ESRT\n"), (UINT32)FmpCount);
    PrintEsrt (TEXT ("touchcap"));
    Print (TEXT ("touchcap: %u bus transfers before the first capsule\n"), (UINT32)Control->TraceCount ());
    ProcessCapsuleList (ImageHandle, Device, Control);
  } else if (!EFI_ERROR (Status)) {
    Status = StartFile (ImageHandle, Device, TEXT ("\\TouchFmpDxe.efi"), &ExitStatus);
    if (EFI_ERROR (Status)) {
      Print (TEXT ("touchcap: TouchFmpDxe.efi did not load: %r\n"), Status);
    } else {
      Print (TEXT ("touchcap: TouchFmpDxe started: 0x%08x (%r)\n"), (UINT32)ExitStatus, ExitStatus);
      PublishAndPrintEsrt (ImageHandle, Device);
      Print (TEXT ("touchcap: %u bus transfers before the first capsule\n"), (UINT32)Control->TraceCount ());

      ProcessCapsuleList (ImageHandle, Device, Control);
    }
  }

  Print (TEXT ("touchsim: done\n"));
  if (Device != NULL) {
    BootLinux (ImageHandle, Device, TEXT ("\\vmlinuz"), TEXT ("\\initrd.gz"), TEXT ("\\cmdline.txt"));
  }

  gRT->ResetSystem (EfiResetShutdown, EFI_SUCCESS, 0, NULL);
  return Status;
}

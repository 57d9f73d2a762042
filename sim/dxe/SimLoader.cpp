/** @file
  SimLoader: the boot application of the QEMU runs. It starts TouchSimDxe
  with the scenario in \touchsim.cfg, starts TouchUpdate, prints its exit
  status and what crossed the simulated bus, and shuts the machine down.
  It prints the firmware's Secure Boot state first; an image the firmware
  refuses to load gets a line of its own, and the loader goes on to shut down.

  \touchsim.cfg holds "key=value" lines (decimal, or hex with 0x):
    smbus_handles, answering_handle (or "none"), output_register, virtual_time,
    i2c_access (0 leaves the platform I2C access protocol out), reject_frame
    (N: the bootloader rejects the Nth frame it receives), keep_flash (1: the
    controller keeps its flash across boots, in the variable store),
    power_cut_at (N: the machine loses power at the Nth bus transfer, once per
    variable store), and the description's
    bootloader_mode, bus_rate, frame_check (1: any stream), boots_version,
    boots_build, partial_frame_timeout_ms and oversize_frames (1: taken in)
  "info=B0 B1 B2 B3 B4 B5" (hex) and one "object=TYPE START SIZE INSTANCES
  REPORT_IDS" line (decimal) per object describe the controller (without
  them a built-in one is used), and "memory=ADDRESS BYTE BYTE ..." lines
  (decimal address, hex bytes) set its object memory before the updater
  starts. `touchfw device DEVICE.json --qemu-config FILE` writes this file
  from a device description.
**/

#include "FirmwareMode.h"
#include "LoaderSupport.h"
#include <Protocol/TouchSimControl.h>

extern "C" {
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Guid/GlobalVariable.h>
}

using namespace TouchLoader;

extern "C"
EFI_STATUS
EFIAPI
SimLoaderMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_HANDLE                  Device;
  TOUCH_SIM_CONTROL_PROTOCOL  *Control;
  EFI_STATUS                  Status;
  UINT32                      Version;
  EFI_STATUS                  ExitStatus;

  (VOID)SystemTable;
  Status = StartSimulator (ImageHandle, &Device, &Control);
  if (!EFI_ERROR (Status)) {
    Status = StartFile (ImageHandle, Device, TEXT ("\\TouchUpdate.efi"), &ExitStatus);
    if (EFI_ERROR (Status)) {
      Print (TEXT ("touchsim: TouchUpdate.efi did not load: %r\n"), Status);
    } else {
      // The updater's own failure status has no name in UEFI's table: named
      // here, with where its cause is told.
      if (ExitStatus == (EFI_STATUS)MAX_BIT) {   // the updater's STATUS_UPDATER_FAILURE
        Print (TEXT ("TouchUpdate exit status: 0x%08x (STATUS_UPDATER_FAILURE: a step of the update failed; "
                     "the DEBUG build's messages name which)\n"), (UINT32)ExitStatus);
      } else {
        Print (TEXT ("TouchUpdate exit status: 0x%08x (%r)\n"), (UINT32)ExitStatus, ExitStatus);
      }
      if (!EFI_ERROR (Control->VersionRead (&Version))) {
        Print (TEXT ("touchsim: device version read by the updater: 0x%08x\n"), Version);
      } else {
        Print (TEXT ("touchsim: the updater read no device version\n"));
      }

      PrintState (Control);
      PrintTrace (Control);
    }
  }

  Print (TEXT ("touchsim: done\n"));
  gRT->ResetSystem (EfiResetShutdown, EFI_SUCCESS, 0, NULL);
  return Status;
}

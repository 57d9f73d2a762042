/** @file
  TouchSimDxe in a platform's firmware volume: at dispatch it installs the
  control protocol as the loaded driver does, reads the scenario QEMU passes
  in fw_cfg (opt/touchsim/scenario, the text of a touchsim.cfg) and starts
  the simulated platform with it. Without that item the platform is left for
  a loader to start, as when the driver is loaded from a drive.
**/

#include <Protocol/TouchSimControl.h>

#include "ScenarioFile.h"

extern "C" {
#include <Library/UefiBootServicesTableLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/DebugLib.h>
#include <Library/QemuFwCfgLib.h>

EFI_STATUS
EFIAPI
TouchSimDxeEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );
}

namespace {

/// The fw_cfg item holding the scenario.
constexpr CONST CHAR8  *kScenarioItem = "opt/touchsim/scenario";

/// Reads the scenario item into a NUL-terminated allocation, or returns NULL.
CHAR8 *
ReadScenario (
  VOID
  )
{
  FIRMWARE_CONFIG_ITEM  Item;
  UINTN                 Size;
  CHAR8                 *Text;

  if (!QemuFwCfgIsAvailable () || RETURN_ERROR (QemuFwCfgFindFile (kScenarioItem, &Item, &Size))) {
    return NULL;
  }

  if (Size >= TOUCH_SIM_MAX_SCENARIO_BYTES) {
    // A longer scenario would lose its last keys: the controller would not be the one described.
    DEBUG ((DEBUG_ERROR, "TouchSimPlatformDxe: fw_cfg %a is longer than %u bytes\n", kScenarioItem, (UINT32)TOUCH_SIM_MAX_SCENARIO_BYTES));
    return NULL;
  }

  Text = (CHAR8 *)AllocateZeroPool (Size + 1);
  if (Text != NULL) {
    QemuFwCfgSelectItem (Item);
    QemuFwCfgReadBytes (Size, Text);
  }

  return Text;
}

}  // namespace

extern "C"
EFI_STATUS
EFIAPI
TouchSimPlatformDxeEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  STATIC TOUCH_SIM_SETTINGS   Settings;
  TOUCH_SIM_CONTROL_PROTOCOL  *Control;
  CHAR8                       *Text;
  EFI_STATUS                  Status;

  Status = TouchSimDxeEntry (ImageHandle, SystemTable);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Text = ReadScenario ();
  if (Text == NULL) {
    DEBUG ((DEBUG_INFO, "TouchSimPlatformDxe: no fw_cfg %a; the simulated platform waits for a loader\n", kScenarioItem));
    return EFI_SUCCESS;
  }

  TouchLoader::DefaultSettings (&Settings);
  TouchLoader::ParseSettings (Text, &Settings);
  Status = gBS->LocateProtocol (&gTouchSimControlProtocolGuid, NULL, (VOID **)&Control);
  if (!EFI_ERROR (Status)) {
    Status = Control->Start (&Settings);
  }

  if (!EFI_ERROR (Status)) {
    Status = TouchLoader::LoadMemoryLines (Text, Control);
  }

  FreePool (Text);
  DEBUG ((
    EFI_ERROR (Status) ? DEBUG_ERROR : DEBUG_INFO,
    "TouchSimPlatformDxe: simulated platform started from fw_cfg %a: %r\n",
    kScenarioItem,
    Status
    ));
  // The control protocol stays for the loaders, whatever the start gave.
  return EFI_SUCCESS;
}

/** @file
  TouchSimDxe: installs the simulated platform inside real UEFI firmware. On
  Start it places the change-line register in a page it owns, installs the
  SMBus host controllers and the platform I2C access protocol, and wraps the
  firmware's Stall so that the controller model's clock follows the waits.
**/

#include "TouchSimControl.h"

#include <SimPlatform.h>

extern "C" {
#include <Library/UefiBootServicesTableLib.h>
#include <Library/PcdLib.h>
}

namespace {

/// Transfers the trace keeps; later ones are counted, not kept.
constexpr UINTN  kTraceCapacity = 256;

TouchSim::DEVICE_DESCRIPTION  mDevice;
TouchSim::TouchController  mController;
TouchSim::SimPlatform      mPlatform;
TOUCH_SIM_TRACE_ENTRY      mTrace[kTraceCapacity];
UINTN                      mTraceCount;
volatile UINT32            *mChangeLine;
BOOLEAN                    mVirtualTime;
BOOLEAN                    mStarted;
EFI_STALL                  mFirmwareStall;

/// The change-line register as the updater reads it: a plain memory word.
VOID
SyncChangeLine (
  VOID
  )
{
  if (mChangeLine != NULL) {
    *mChangeLine = mPlatform.ReadChangeLineRegister ();
  }
}

UINT32
Status32 (
  EFI_STATUS  Status
  )
{
  return EFI_ERROR (Status) ? (UINT32)(Status | 0x80000000u) : (UINT32)Status;
}

VOID
RecordTransfer (
  VOID                       *Context,
  const TouchSim::BUS_EVENT  &Event
  )
{
  (VOID)Context;
  if (mTraceCount < kTraceCapacity) {
    TOUCH_SIM_TRACE_ENTRY  &Entry = mTrace[mTraceCount];
    Entry.TimeUs  = Event.TimeUs;
    Entry.Op      = (UINT32)Event.Op;
    Entry.Bus     = (UINT32)Event.Bus;
    Entry.Address = Event.Address;
    Entry.Length  = (UINT32)Event.Length;
    Entry.Status  = Status32 (Event.Status);
    for (UINTN Index = 0; Index < TOUCH_SIM_TRACE_DATA_BYTES; Index++) {
      Entry.Data[Index] = (Index < Event.Length) ? Event.Data[Index] : 0;
    }
  }

  mTraceCount++;
  SyncChangeLine ();
}

EFI_STATUS
EFIAPI
SimStall (
  IN UINTN  Microseconds
  )
{
  EFI_STATUS  Status = EFI_SUCCESS;

  if (!mVirtualTime) {
    Status = mFirmwareStall (Microseconds);
  }

  mPlatform.AdvanceUs (Microseconds);
  SyncChangeLine ();
  return Status;
}

/// Puts Stall of the boot services table in the hands of the simulator.
VOID
HookStall (
  VOID
  )
{
  mFirmwareStall = gBS->Stall;
  gBS->Stall     = SimStall;
  gBS->Hdr.CRC32 = 0;
  gBS->CalculateCrc32 (gBS, gBS->Hdr.HeaderSize, &gBS->Hdr.CRC32);
}

EFI_STATUS
EFIAPI
SimStart (
  IN CONST TOUCH_SIM_SETTINGS  *Settings
  )
{
  EFI_STATUS                  Status;
  EFI_PHYSICAL_ADDRESS        Page;
  EFI_HANDLE                  Handle;
  TouchSim::PLATFORM_CONFIG    Platform;
  EFI_GUID                     SmbusGuid = EFI_SMBUS_HC_PROTOCOL_GUID;

  if (mStarted) {
    return EFI_ALREADY_STARTED;
  }

  if ((Settings == NULL) || (Settings->SmbusHandles > TouchSim::kMaxSmbusHandles)) {
    return EFI_INVALID_PARAMETER;
  }

  // The image reads the change line at a fixed address; this page holds it.
  Page   = FixedPcdGet32 (PcdChangeLineRegister) & ~(EFI_PHYSICAL_ADDRESS)EFI_PAGE_MASK;
  Status = gBS->AllocatePages (AllocateAddress, EfiBootServicesData, 1, &Page);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  mChangeLine = (volatile UINT32 *)(UINTN)FixedPcdGet32 (PcdChangeLineRegister);

  TouchSim::DefaultDevice (&mDevice);
  mDevice.OutputRegister = (UINT16)Settings->OutputRegister;
  Platform.SmbusHandles     = Settings->SmbusHandles;
  Platform.AnsweringHandle  = (Settings->AnsweringHandle == 0xFFFFFFFF) ? TouchSim::kNoController
                                                                         : Settings->AnsweringHandle;
  Platform.ChangeLineMask = FixedPcdGet32 (PcdChangeLineMask);
  if (!mController.Init (mDevice)) {
    return EFI_INVALID_PARAMETER;
  }

  mPlatform.Init (Platform, &mController);
  mPlatform.Observe (RecordTransfer, NULL);
  mVirtualTime = (Settings->VirtualTime != 0);
  SyncChangeLine ();

  for (UINTN Index = 0; Index < mPlatform.SmbusHandleCount (); Index++) {
    Handle = NULL;
    Status = gBS->InstallProtocolInterface (&Handle, &SmbusGuid, EFI_NATIVE_INTERFACE, mPlatform.Smbus (Index));
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  if (Settings->I2cAccess != 0) {
    Handle = NULL;
    Status = gBS->InstallProtocolInterface (&Handle, &gPlatformI2cAccessProtocolGuid, EFI_NATIVE_INTERFACE, mPlatform.I2cAccess ());
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  HookStall ();
  mStarted = TRUE;
  return EFI_SUCCESS;
}

UINTN
EFIAPI
SimTraceCount (
  VOID
  )
{
  return mTraceCount;
}

EFI_STATUS
EFIAPI
SimGetTrace (
  IN  UINTN                  Index,
  OUT TOUCH_SIM_TRACE_ENTRY  *Entry
  )
{
  if ((Entry == NULL) || (Index >= mTraceCount) || (Index >= kTraceCapacity)) {
    return EFI_NOT_FOUND;
  }

  *Entry = mTrace[Index];
  return EFI_SUCCESS;
}

TOUCH_SIM_CONTROL_PROTOCOL  mControl = { SimStart, SimTraceCount, SimGetTrace };

}  // namespace

extern "C"
EFI_STATUS
EFIAPI
TouchSimDxeEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_HANDLE  Handle = NULL;

  (VOID)ImageHandle;
  (VOID)SystemTable;
  return gBS->InstallProtocolInterface (&Handle, &gTouchSimControlProtocolGuid, EFI_NATIVE_INTERFACE, &mControl);
}

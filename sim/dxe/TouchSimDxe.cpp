/** @file
  TouchSimDxe: installs the simulated platform inside real UEFI firmware. On
  Start it places the change-line register in a page it owns, installs the
  SMBus host controllers and the platform I2C access protocol, and wraps the
  firmware's Stall so that the controller model's clock follows the waits.
**/

#include <Protocol/TouchSimControl.h>

#include <SimPlatform.h>

#include "SimSettings.h"

extern "C" {
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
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

/// The controller's flash as the variable holds it: the largest a
/// controller's can be (its header, the blob, every object's bytes).
UINT8                      mFlash[16 + TouchSim::kMaxBlobBytes + TouchSim::kMemorySize];
UINT32                     mFlashKept;
UINT32                     mFlashWriteErrors;
/// The transfer at which the machine loses power (0: none).
UINT32                     mPowerCutAt;

/// QEMU's debug console (isa-debugcon), where the host watches for the cut.
constexpr UINT16  kDebugConsolePort = 0x402;

/// What the host asked for last, and the version bytes it was given.
UINT16                     mAskedAddress;
UINT8                      mAskedCount;
UINT8                      mInfoBytes[2];
UINT8                      mVersionBytes[4];
UINT8                      mVersionSeen;   ///< bit 0: information block, bit 1: type 38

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

UINT16
ConfigVersionAddress (
  VOID
  )
{
  const TouchSim::DEVICE_DESCRIPTION  &Device = mController.Device ();

  for (UINTN Index = 0; Index < Device.ObjectCount; Index++) {
    if (Device.Objects[Index].Type == OBJECT_TYPE_CONFIG_VERSION) {
      return Device.Objects[Index].Start;
    }
  }

  return 0xFFFF;
}

/// Follows object-memory reads, to tell which version bytes the host read.
VOID
FollowVersionReads (
  const TouchSim::BUS_EVENT  &Event
  )
{
  const HID_OBJECT_REQUEST   *Request;
  const HID_OBJECT_RESPONSE  *Answer;

  if (EFI_ERROR (Event.Status) || (Event.Address != TouchSim::kApplicationAddress)) {
    return;
  }

  if ((Event.Op == TouchSim::BusOp::I2cWrite) && (Event.Length == sizeof (HID_OBJECT_REQUEST))) {
    Request       = (const HID_OBJECT_REQUEST *)Event.Data;
    mAskedAddress = (UINT16)(Request->AddressLow | (Request->AddressHigh << 8));
    mAskedCount   = Request->ReadCount;
    return;
  }

  if ((Event.Op != TouchSim::BusOp::I2cRead) || (Event.Length < sizeof (HID_OBJECT_RESPONSE)) || (mAskedCount == 0)) {
    return;
  }

  Answer = (const HID_OBJECT_RESPONSE *)Event.Data;
  if (Answer->Status != 0) {
    return;
  }

  // A version is read when its configuration half is, after the block.
  if ((mAskedAddress == INFO_BLOCK_ADDRESS) && (Answer->Count > INFO_BLOCK_FW_BUILD)) {
    mInfoBytes[0] = Answer->Data[INFO_BLOCK_FW_VERSION];
    mInfoBytes[1] = Answer->Data[INFO_BLOCK_FW_BUILD];
    mVersionSeen |= 1;
  } else if ((mAskedAddress == ConfigVersionAddress ()) && (Answer->Count >= 2) && ((mVersionSeen & 1) != 0)) {
    mVersionBytes[0] = mInfoBytes[0];
    mVersionBytes[1] = mInfoBytes[1];
    mVersionBytes[2] = Answer->Data[0];
    mVersionBytes[3] = Answer->Data[1];
    mVersionSeen    |= 2;
  }

  mAskedCount = 0;
}

/// The machine loses power: the cut is noted in the store, said on the debug
/// console, and nothing runs any more until the host ends the machine.
VOID
CutPower (
  VOID
  )
{
  CHAR8  Line[64];
  UINTN  Length = 0;
  CHAR8  Digits[10];
  UINTN  Count  = 0;

  gRT->SetVariable (
         (CHAR16 *)TOUCH_SIM_POWER_CUT_VARIABLE,
         &gTouchSimControlProtocolGuid,
         EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
         sizeof (mPowerCutAt),
         &mPowerCutAt
         );
  // On a line of its own, whatever the firmware wrote before it.
  Line[Length++] = '\n';
  for (const CHAR8 *Text = "touchsim: power cut at transfer "; *Text != '\0'; Text++) {
    Line[Length++] = *Text;
  }

  for (UINT32 Value = mPowerCutAt; Value != 0 || Count == 0; Value /= 10) {
    Digits[Count++] = (CHAR8)('0' + Value % 10);
  }

  while (Count > 0) {
    Line[Length++] = Digits[--Count];
  }

  Line[Length++] = '\n';
  for (UINTN Index = 0; Index < Length; Index++) {
    IoWrite8 (kDebugConsolePort, (UINT8)Line[Index]);
  }

  CpuDeadLoop ();
}

VOID
RecordTransfer (
  VOID                       *Context,
  const TouchSim::BUS_EVENT  &Event
  )
{
  (VOID)Context;
  // The platform failed this transfer, and the controller lost its power
  // with it: the rest of the machine follows.
  if ((mPowerCutAt != 0) && (mTraceCount + 1 == mPowerCutAt)) {
    CutPower ();
  }

  FollowVersionReads (Event);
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

/// Writes what the controller's flash holds now to its variable.
VOID
SaveFlash (
  VOID  *Context
  )
{
  EFI_STATUS  Status;
  UINTN       Length;

  (VOID)Context;
  Length = mController.SaveFlash (mFlash, sizeof (mFlash));
  Status = (Length == 0) ? EFI_BUFFER_TOO_SMALL
                         : gRT->SetVariable (
                                  (CHAR16 *)TOUCH_SIM_FLASH_VARIABLE,
                                  &gTouchSimControlProtocolGuid,
                                  EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                                  Length,
                                  mFlash
                                  );
  if (EFI_ERROR (Status)) {
    mFlashWriteErrors++;
  }
}

/// Powers the controller up from the flash an earlier boot kept, when it is
/// this controller's; from here on every change of it is written back.
VOID
KeepFlash (
  VOID
  )
{
  UINTN  Length = sizeof (mFlash);

  mFlashKept = TOUCH_SIM_FLASH_NEW;
  if (!EFI_ERROR (gRT->GetVariable ((CHAR16 *)TOUCH_SIM_FLASH_VARIABLE, &gTouchSimControlProtocolGuid, NULL, &Length, mFlash)) &&
      mController.RestoreFlash (mFlash, Length))
  {
    mFlashKept = TOUCH_SIM_FLASH_RESTORED;
  }

  mController.ObserveFlash (SaveFlash, NULL);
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

  if (Settings == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // Every key of the description the scenario carries, the bootloader's
  // unlock command among them: the controller's own, whatever value the
  // image under test was built to send.
  Status = TouchSimDxe::DescribeFromSettings (*Settings, &mDevice, &Platform);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Platform.ChangeLineMask = FixedPcdGet32 (PcdChangeLineMask);
  if (!mController.Init (mDevice)) {
    return EFI_INVALID_PARAMETER;
  }

  // The image reads the change line at a fixed address; this page holds it.
  Page   = FixedPcdGet32 (PcdChangeLineRegister) & ~(EFI_PHYSICAL_ADDRESS)EFI_PAGE_MASK;
  Status = gBS->AllocatePages (AllocateAddress, EfiBootServicesData, 1, &Page);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  mChangeLine = (volatile UINT32 *)(UINTN)FixedPcdGet32 (PcdChangeLineRegister);

  if (Settings->KeepFlash != 0) {
    KeepFlash ();
  }

  if (Settings->PowerCutAt != 0) {
    UINT32  Noted  = 0;
    UINTN   Length = sizeof (Noted);
    if (EFI_ERROR (gRT->GetVariable ((CHAR16 *)TOUCH_SIM_POWER_CUT_VARIABLE, &gTouchSimControlProtocolGuid, NULL, &Length, &Noted)) ||
        (Noted != Settings->PowerCutAt))
    {
      mPowerCutAt = Settings->PowerCutAt;
    }
  }

  mController.Knobs.RejectFrame = Settings->RejectFrame;
  mPlatform.Init (Platform, &mController);
  mPlatform.Observe (RecordTransfer, NULL);
  mPlatform.PowerCutAt (mPowerCutAt);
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

EFI_STATUS
EFIAPI
SimLoadMemory (
  IN UINT16       Address,
  IN CONST UINT8  *Bytes,
  IN UINTN        Length
  )
{
  if (!mStarted || (Bytes == NULL) || ((UINTN)Address + Length > TouchSim::kMemorySize)) {
    return EFI_INVALID_PARAMETER;
  }

  // A controller that powered up from its kept flash holds that flash's memory.
  if (mFlashKept != TOUCH_SIM_FLASH_RESTORED) {
    mController.LoadMemory (Address, Bytes, Length);
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SimVersionRead (
  OUT UINT32  *Version
  )
{
  if ((Version == NULL) || (mVersionSeen != 3)) {
    return EFI_NOT_FOUND;
  }

  *Version = ((UINT32)mVersionBytes[0] << 24) | ((UINT32)mVersionBytes[1] << 16) |
             ((UINT32)mVersionBytes[2] << 8) | mVersionBytes[3];
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SimGetState (
  OUT TOUCH_SIM_STATE  *State
  )
{
  if ((State == NULL) || !mStarted) {
    return EFI_INVALID_PARAMETER;
  }

  State->Bootloader      = (mController.Mode () == TouchSim::ControllerMode::Bootloader) ? 1 : 0;
  State->FirmwareVersion = mController.FirmwareVersion ();
  State->FirmwareBuild   = mController.FirmwareBuild ();
  State->FramesAccepted  = (UINT32)mController.FramesAccepted ();
  State->Stores          = (UINT32)mController.Stores ();
  State->Resets          = (UINT32)mController.Resets ();
  State->BlobLength      = (UINT32)mController.StoredBlobLength ();
  State->Flash           = mFlashKept;
  State->FlashWriteErrors = mFlashWriteErrors;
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

TOUCH_SIM_CONTROL_PROTOCOL  mControl = { SimStart, SimLoadMemory, SimVersionRead, SimGetState, SimTraceCount, SimGetTrace };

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

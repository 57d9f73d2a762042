/** @file
  The simulator driver's settings into the controller's description and the
  platform's set-up.
**/

#include "SimSettings.h"

namespace TouchSimDxe {

using namespace TouchSim;

namespace {

// The settings carry the model's limits and choices as plain numbers.
static_assert (TOUCH_SIM_MAX_OBJECTS == kMaxObjects, "one object table size");
static_assert (TOUCH_SIM_MAX_OTHER_DEVICES == kMaxOtherDevices, "one count of other devices");
static_assert (TOUCH_SIM_OTHER_REPLY_BYTES == sizeof (OTHER_DEVICE::Reply), "one reply size");
// TakeChoice casts a setting's number straight to the enum, so the scenario file's numbers keep
// their meaning only while these values hold.
static_assert ((UINT32)BlobCloseAck::Other == 1 && (UINT32)BlobCloseAck::None == 2, "BlobCloseAck as numbered");
static_assert ((UINT32)BlobFlagKeeping::Cleared == 1 && (UINT32)BlobFlagKeeping::OnStore == 2, "FlagKeeping as numbered");
static_assert ((UINT32)FrameRest::NextFrame == 1, "FrameRest as numbered");
static_assert ((UINT32)HeaderFrame::StartOnly == 1, "HeaderFrame as numbered");
static_assert ((UINT32)ZeroPairWhenReady::Ignored == 1, "ZeroPair as numbered");
static_assert ((UINT32)VerdictRead::Keeps == 1, "VerdictRead as numbered");
static_assert ((UINT32)LineWhileChecking::Asserted == 1, "LineWhileChecking as numbered");
static_assert ((UINT32)WriteAnswer::CountsBytes == 1, "WriteAnswer as numbered");
static_assert ((UINT32)CommandObjectChoice::First == 1, "CommandObjectChoice as numbered");
static_assert ((UINT32)TableWrites::Ignored == 1 && (UINT32)TableWrites::RestoredOnReset == 2, "TableWrites as numbered");
static_assert ((UINT32)ObjectBehaviour::Counter == 1 && (UINT32)ObjectBehaviour::Status == 2 &&
               (UINT32)ObjectBehaviour::ReadOnly == 3, "Behaviour as numbered");

/// Sets Choice from Value when it names one of the choices up to Last.
template <typename ENUM>
BOOLEAN
TakeChoice (
  UINT32  Value,
  ENUM    Last,
  ENUM    *Choice
  )
{
  // Values 0 through Last are accepted, and Choice is left untouched otherwise. With BlobCloseAck,
  // 2 gives None, while 3 gives FALSE, which DescribeFromSettings turns into
  // EFI_INVALID_PARAMETER.
  if (Value > (UINT32)Last) {
    return FALSE;
  }

  *Choice = (ENUM)Value;
  return TRUE;
}

/// The contract's open choices.
BOOLEAN
TakeContractChoices (
  const TOUCH_SIM_SETTINGS  &Settings,
  DEVICE_DESCRIPTION        *Device
  )
{
  // TOUCH_SIM_BUILT_IN keeps the unlock command that DefaultDevice set. Any other value is stored
  // high byte first: 0x1234 gives 0x12, then 0x34.
  if (Settings.UnlockCommand != TOUCH_SIM_BUILT_IN) {
    if (Settings.UnlockCommand > 0xFFFF) {
      return FALSE;
    }

    Device->UnlockCommand[0] = (UINT8)(Settings.UnlockCommand >> 8);
    Device->UnlockCommand[1] = (UINT8)(Settings.UnlockCommand & 0xFF);
  }

  if (Settings.RestartMs != TOUCH_SIM_BUILT_IN) {
    Device->RestartMs = Settings.RestartMs;
  }

  // Values up to 5000 are accepted, 0 included, which is what a file without a frame_check_ms line
  // gives.
  if (Settings.FrameCheckMs > 5000) {
    return FALSE;
  }

  Device->FrameCheckMs = Settings.FrameCheckMs;

  // Device->ObjectCount is the settings' count when the file described a device and the built-in
  // count otherwise. Behaviour is therefore read for as many entries as the device has objects.
  for (UINTN Index = 0; Index < Device->ObjectCount; Index++) {
    if (!TakeChoice (Settings.Behaviour[Index], ObjectBehaviour::ReadOnly, &Device->Behaviour[Index])) {
      return FALSE;
    }
  }

  // The && chain stops at the first choice out of range, and the choices after it keep
  // DefaultDevice's values. The caller then fails the whole call.
  return TakeChoice (Settings.BlobCloseAck, BlobCloseAck::None, &Device->CloseAck) &&
         TakeChoice (Settings.FlagKeeping, BlobFlagKeeping::OnStore, &Device->FlagKeeping) &&
         TakeChoice (Settings.FrameRest, FrameRest::NextFrame, &Device->Rest) &&
         TakeChoice (Settings.HeaderFrame, HeaderFrame::StartOnly, &Device->Header) &&
         TakeChoice (Settings.ZeroPair, ZeroPairWhenReady::Ignored, &Device->ZeroPair) &&
         TakeChoice (Settings.VerdictRead, VerdictRead::Keeps, &Device->Verdict) &&
         TakeChoice (Settings.CheckLine, LineWhileChecking::Asserted, &Device->CheckLine) &&
         TakeChoice (Settings.WriteAnswer, WriteAnswer::CountsBytes, &Device->WriteAnswers) &&
         TakeChoice (Settings.CommandObject, CommandObjectChoice::First, &Device->CommandObject) &&
         TakeChoice (Settings.TableWrites, TableWrites::RestoredOnReset, &Device->TableWriting);
}

}  // namespace

// Works from the built-in device and then lays the settings over it: bounds first, then the info
// block and objects, the fixed device fields, the open choices and finally the platform.
EFI_STATUS
DescribeFromSettings (
  IN  CONST TOUCH_SIM_SETTINGS      &Settings,
  OUT TouchSim::DEVICE_DESCRIPTION  *Device,
  OUT TouchSim::PLATFORM_CONFIG     *Platform
  )
{
  // Checked before anything is written, so this failure leaves Device and Platform as they were.
  if ((Settings.SmbusHandles > kMaxSmbusHandles) || (Settings.ObjectCount > TOUCH_SIM_MAX_OBJECTS) ||
      (Settings.OtherDeviceCount > TOUCH_SIM_MAX_OTHER_DEVICES))
  {
    return EFI_INVALID_PARAMETER;
  }

  DefaultDevice (Device);
  // Only an info line sets HasDevice. Without one, object lines do not reach the device, and the
  // built-in info block and objects stay.
  if (Settings.HasDevice != 0) {
    for (UINTN Index = 0; Index < sizeof (Device->InfoBlock); Index++) {
      Device->InfoBlock[Index] = Settings.InfoBlock[Index];
    }

    Device->ObjectCount = Settings.ObjectCount;
    for (UINTN Index = 0; Index < Settings.ObjectCount; Index++) {
      const TOUCH_SIM_OBJECT  &Object = Settings.Objects[Index];
      // Behaviour is not part of the object entry; TakeContractChoices copies it.
      Device->Objects[Index] = { Object.Type, Object.Start, Object.Size, Object.Instances, Object.ReportIds };
    }
  }

  Device->OutputRegister        = (UINT16)Settings.OutputRegister;
  Device->Mode                  = (Settings.BootloaderMode != 0) ? ControllerMode::Bootloader : ControllerMode::Application;
  // The mapping is inverted: a nonzero frame_check means no check, so any stream is taken, while 0
  // keeps the firmware check.
  Device->Check                 = (Settings.FrameCheck != 0) ? FrameCheck::None : FrameCheck::Firmware;
  Device->BootsVersion          = (UINT8)Settings.BootsVersion;
  Device->BootsBuild            = (UINT8)Settings.BootsBuild;
  Device->PartialFrameTimeoutMs = Settings.PartialFrameTimeoutMs;
  Device->TakesOversizeFrames   = (Settings.OversizeFrames != 0) ? TRUE : FALSE;
  if (!TakeContractChoices (Settings, Device)) {
    return EFI_INVALID_PARAMETER;
  }

  Platform->SmbusHandles    = Settings.SmbusHandles;
  // 0xFFFFFFFF, which is how ValueOf reads "none", means that no handle answers.
  Platform->AnsweringHandle = (Settings.AnsweringHandle == 0xFFFFFFFF) ? kNoController : Settings.AnsweringHandle;
  Platform->BusRateHz       = Settings.BusRate;
  // The platform's warm reboot time is left as it is: a QEMU boot is one run
  // of the updater, and the simulator starts afresh at the next boot.
  Platform->OtherDeviceCount = Settings.OtherDeviceCount;
  for (UINTN Index = 0; Index < Settings.OtherDeviceCount; Index++) {
    const TOUCH_SIM_OTHER_DEVICE  &Given = Settings.OtherDevices[Index];
    OTHER_DEVICE                  &Other = Platform->OtherDevices[Index];
    // ParseOtherDevice already caps ReplyLength at the reply's size, so this only matters for
    // settings filled some other way. A failure here leaves the earlier devices already written.
    if (Given.ReplyLength > sizeof (Other.Reply)) {
      return EFI_INVALID_PARAMETER;
    }

    Other.Handle       = Given.Handle;
    Other.Address      = Given.Address;
    Other.AnswersSmbus = (Given.AnswersSmbus != 0) ? TRUE : FALSE;
    Other.ReplyLength  = Given.ReplyLength;
    // Bytes past ReplyLength are zeroed, so the whole reply has a defined value.
    for (UINTN Byte = 0; Byte < sizeof (Other.Reply); Byte++) {
      Other.Reply[Byte] = (Byte < Given.ReplyLength) ? Given.Reply[Byte] : 0;
    }
  }

  return EFI_SUCCESS;
}

}  // namespace TouchSimDxe

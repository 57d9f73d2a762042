/** @file
  Behavioural model of the touch controller.
**/

#include "TouchController.h"

namespace TouchSim {

/// Nothing acknowledged the address: what a host controller reports for a NACK.
constexpr EFI_STATUS  kNoAcknowledge = EFI_DEVICE_ERROR;

VOID
TouchController::Init (
  const CONTROLLER_CONFIG  &Config
  )
{
  mMode           = Config.Mode;
  mOutputRegister = Config.OutputRegister;
  mLineScheduled  = FALSE;
  mLineAssertUs   = 0;
}

BOOLEAN
TouchController::Answers (
  UINT8  Address
  ) const
{
  return (mMode == ControllerMode::Application) ? (Address == kApplicationAddress)
                                                : (Address == kBootloaderAddress);
}

VOID
TouchController::HidDescriptor (
  UINT8  *Descriptor
  ) const
{
  // HID over I2C: wHIDDescLength, bcdVersion, then the registers; only the
  // length, the version and the output register carry values here.
  for (UINTN Index = 0; Index < kHidDescriptorLength; Index++) {
    Descriptor[Index] = 0;
  }

  Descriptor[0]                                 = (UINT8)kHidDescriptorLength;
  Descriptor[2]                                 = 0x00;
  Descriptor[3]                                 = 0x01;
  Descriptor[kHidDescriptorOutputRegister]      = (UINT8)(mOutputRegister & 0xFF);
  Descriptor[kHidDescriptorOutputRegister + 1]  = (UINT8)(mOutputRegister >> 8);
}

EFI_STATUS
TouchController::SmbusExecute (
  UINT8                Address,
  UINT8                Command,
  EFI_SMBUS_OPERATION  Operation,
  UINTN                *Length,
  UINT8                *Buffer,
  UINT64               NowUs
  )
{
  UINT8  Descriptor[kHidDescriptorLength];

  (VOID)NowUs;
  if (!Answers (Address) || (mMode != ControllerMode::Application)) {
    return kNoAcknowledge;
  }

  // Only the descriptor read is answered; any other command is not one the
  // controller knows.
  if ((Command != kHidDescriptorCommand) || (Operation != EfiSmbusReadBlock)) {
    return kNoAcknowledge;
  }

  if ((Length == NULL) || (Buffer == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (*Length < kHidDescriptorLength) {
    *Length = kHidDescriptorLength;
    return EFI_BUFFER_TOO_SMALL;
  }

  HidDescriptor (Descriptor);
  for (UINTN Index = 0; Index < kHidDescriptorLength; Index++) {
    Buffer[Index] = Descriptor[Index];
  }

  *Length = kHidDescriptorLength;
  return EFI_SUCCESS;
}

EFI_STATUS
TouchController::I2cRead (
  UINT8   Address,
  UINT8   *Buffer,
  UINTN   Length,
  UINT64  NowUs
  )
{
  (VOID)NowUs;
  if (!Answers (Address)) {
    return kNoAcknowledge;
  }

  // Nothing pending: the controller returns zeros and releases its line.
  for (UINTN Index = 0; Index < Length; Index++) {
    Buffer[Index] = 0;
  }

  mLineScheduled = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS
TouchController::I2cWrite (
  UINT8        Address,
  const UINT8  *Buffer,
  UINTN        Length,
  UINT64       NowUs
  )
{
  (VOID)Buffer;
  (VOID)Length;
  (VOID)NowUs;
  return Answers (Address) ? EFI_SUCCESS : kNoAcknowledge;
}

BOOLEAN
TouchController::ChangeLineAsserted (
  UINT64  NowUs
  ) const
{
  return mLineScheduled && (NowUs >= mLineAssertUs);
}

VOID
TouchController::AssertChangeLineAt (
  UINT64  Us
  )
{
  mLineScheduled = TRUE;
  mLineAssertUs  = Us;
}

}  // namespace TouchSim

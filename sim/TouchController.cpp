/** @file
  Behavioural model of the touch controller.
**/

#include "TouchController.h"

#include <Wire/CommandObject.h>
#include <Wire/ThqaFrame.h>

namespace TouchSim {

/// Bytes of the blob object around a frame's data: 6 before, 3 after.
constexpr UINTN  kBlobOverhead = THQA_FRAME_OVERHEAD;

namespace {

/// Nothing acknowledged the address: what a host controller reports for a NACK.
constexpr EFI_STATUS  kNoAcknowledge = EFI_DEVICE_ERROR;


/// Default time from the last frame's acceptance to application mode.
constexpr UINT32  kDefaultRestartMs = 100;
/// The bootloader's identity byte.
constexpr UINT8   kDefaultBootloaderIdentity = 0x25;

VOID
Fill (
  UINT8  *Bytes,
  UINTN  Length,
  UINT8  Value
  )
{
  for (UINTN Index = 0; Index < Length; Index++) {
    Bytes[Index] = Value;
  }
}

VOID
Copy (
  UINT8        *Destination,
  const UINT8  *Source,
  UINTN        Length
  )
{
  for (UINTN Index = 0; Index < Length; Index++) {
    Destination[Index] = Source[Index];
  }
}

UINTN
ObjectEnd (
  const OBJECT_DESCRIPTION  &Object
  )
{
  return (UINTN)Object.Start + (UINTN)Object.Size * Object.Instances;
}

}  // namespace

VOID
DefaultDevice (
  DEVICE_DESCRIPTION  *Device
  )
{
  static const OBJECT_DESCRIPTION  kObjects[] = {
    { 5,  300, 11, 1, 1 },   // messages
    { 6,  311, 6,  1, 1 },   // commands
    { 7,  317, 4,  1, 0 },
    { 35, 321, 10, 4, 1 },
    { 38, 361, 8,  1, 0 },   // configuration version
    { 43, 369, 4,  1, 0 },
    { 68, 373, 72, 1, 1 },   // blob receiver
  };
  static const UINT8  kInfo[6] = { 0x01, 0x02, 0x20, 0xAC, 0x10, 0x0A };
  static const UINT8  kUnlock[2] = { 0xDC, 0xAA };

  Fill ((UINT8 *)Device, sizeof (*Device), 0);
  Device->OutputRegister = 4;
  Copy (Device->InfoBlock, kInfo, sizeof (kInfo));
  Device->ObjectCount = sizeof (kObjects) / sizeof (kObjects[0]);
  for (UINTN Index = 0; Index < Device->ObjectCount; Index++) {
    Device->Objects[Index] = kObjects[Index];
  }

  Device->Mode = ControllerMode::Application;
  Copy (Device->UnlockCommand, kUnlock, sizeof (kUnlock));
  Device->Check     = FrameCheck::Firmware;
  Device->RestartMs = kDefaultRestartMs;
}

BOOLEAN
TouchController::Init (
  const DEVICE_DESCRIPTION  &Device
  )
{
  UINTN  TableEnd;

  if (Device.ObjectCount > kMaxObjects) {
    return FALSE;
  }

  TableEnd = OBJECT_TABLE_ADDRESS + sizeof (OBJECT_ENTRY) * Device.ObjectCount;
  for (UINTN Index = 0; Index < Device.ObjectCount; Index++) {
    const OBJECT_DESCRIPTION  &Object = Device.Objects[Index];
    if ((Object.Size < 1) || (Object.Size > 256) || (Object.Instances < 1) || (Object.Instances > 256) ||
        (Object.Start < TableEnd) || (ObjectEnd (Object) > kMemorySize))
    {
      return FALSE;
    }

    for (UINTN Other = 0; Other < Index; Other++) {
      const OBJECT_DESCRIPTION  &Before = Device.Objects[Other];
      if ((Object.Start < ObjectEnd (Before)) && (Before.Start < ObjectEnd (Object))) {
        return FALSE;
      }
    }
  }

  Copy ((UINT8 *)&mDevice, (const UINT8 *)&Device, sizeof (Device));
  Fill ((UINT8 *)&Knobs, sizeof (Knobs), 0);
  Knobs.CountOverride  = -1;
  Knobs.Identity       = kDefaultBootloaderIdentity;
  Knobs.FrameCheckUs   = (UINT64)Device.FrameCheckMs * 1000;
  mMode          = Device.Mode;
  mBoot               = BootState::WaitUnlock;
  mStatusFresh        = (Device.Mode == ControllerMode::Bootloader);
  mStateSinceUs       = 0;
  mFrameHave          = 0;
  mFrameTooLong       = FALSE;
  mLastFrameUs        = 0;
  mLastVerdictUs      = 0;
  mFramesSinceUnlock  = 0;
  mHeldLength         = 0;
  mBlobTurnedOn       = FALSE;
  mLastByteUs         = 0;
  mFirmwareValid      = (Device.Mode == ControllerMode::Application);
  mFirmwareStarted    = FALSE;
  mFramesExpected     = 0;
  mFramesAccepted     = 0;
  mFramesReceived     = 0;
  mNewVersion         = 0;
  mNewBuild           = 0;
  mBootloaderEntries  = 0;
  mBlobLength         = 0;
  mBlobCrc            = 0;
  mStoredBlobLength   = 0;
  mAnswerPending = FALSE;
  mMessageHead   = 0;
  mMessageCount  = 0;
  mLineScheduled = FALSE;
  mPrepared      = FALSE;
  mStores        = 0;
  mResets        = 0;
  mRequests      = 0;
  mFlashObserver = NULL;
  mFlashContext  = NULL;
  Fill (mMemory, kMemorySize, 0);
  BuildTable ();
  SetStatusObjects ();
  Copy (mStored, mMemory, kMemorySize);
  return TRUE;
}

VOID
TouchController::BuildTable (
  )
{
  Copy (mMemory + INFO_BLOCK_ADDRESS, mDevice.InfoBlock, sizeof (mDevice.InfoBlock));
  mMemory[INFO_BLOCK_ADDRESS + INFO_BLOCK_OBJECT_COUNT] = (UINT8)mDevice.ObjectCount;
  for (UINTN Index = 0; Index < mDevice.ObjectCount; Index++) {
    const OBJECT_DESCRIPTION  &Object = mDevice.Objects[Index];
    UINT8                     *Entry  = mMemory + OBJECT_TABLE_ADDRESS + sizeof (OBJECT_ENTRY) * Index;
    Entry[0] = Object.Type;
    Entry[1] = (UINT8)(Object.Start & 0xFF);
    Entry[2] = (UINT8)(Object.Start >> 8);
    Entry[3] = (UINT8)(Object.Size - 1);
    Entry[4] = (UINT8)(Object.Instances - 1);
    Entry[5] = Object.ReportIds;
  }
}

VOID
TouchController::SetStatusObjects (
  )
{
  for (UINTN Index = 0; Index < mDevice.ObjectCount; Index++) {
    if (mDevice.Behaviour[Index] == ObjectBehaviour::Status) {
      mMemory[mDevice.Objects[Index].Start] = kStatusObjectValue;
    }
  }
}

VOID
TouchController::LoadMemory (
  UINT16       Address,
  const UINT8  *Bytes,
  UINTN        Length
  )
{
  for (UINTN Index = 0; Index < Length; Index++) {
    mMemory[(Address + Index) & (kMemorySize - 1)] = Bytes[Index];
    mStored[(Address + Index) & (kMemorySize - 1)] = Bytes[Index];
  }
}

const OBJECT_DESCRIPTION *
TouchController::FindType (
  UINT8  Type
  ) const
{
  for (UINTN Index = 0; Index < mDevice.ObjectCount; Index++) {
    if (mDevice.Objects[Index].Type == Type) {
      return &mDevice.Objects[Index];
    }
  }

  return NULL;
}

const OBJECT_DESCRIPTION *
TouchController::CommandObject (
  ) const
{
  // Of several type-6 objects, the one this controller obeys (its choice).
  const OBJECT_DESCRIPTION  *Found = NULL;

  for (UINTN Index = 0; Index < mDevice.ObjectCount; Index++) {
    if (mDevice.Objects[Index].Type == kTypeCommand) {
      Found = &mDevice.Objects[Index];
      if (mDevice.CommandObject == CommandObjectChoice::First) {
        break;
      }
    }
  }

  return Found;
}

UINT8
TouchController::ReportIdOf (
  UINT8  Type
  ) const
{
  const OBJECT_DESCRIPTION  *Object = (Type == kTypeCommand) ? CommandObject () : FindType (Type);

  return (Object == NULL) ? 0 : ReportIdAt ((UINTN)(Object - mDevice.Objects));
}

UINT8
TouchController::ReportIdAt (
  UINTN  Index
  ) const
{
  // Report identifiers are numbered from 1 in table order, ReportIds of them
  // per instance. The controller's own numbering, kept apart from the
  // updater's (ObjectRules.h): the simulator stands for the controller.
  UINT8  Next = 1;

  for (UINTN Before = 0; Before < Index; Before++) {
    const OBJECT_DESCRIPTION  &Object = mDevice.Objects[Before];
    Next = (UINT8)(Next + Object.ReportIds * Object.Instances);
  }

  return (mDevice.Objects[Index].ReportIds == 0) ? 0 : Next;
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
  Fill (Descriptor, kHidDescriptorLength, 0);
  Descriptor[0]                                = (UINT8)kHidDescriptorLength;
  Descriptor[3]                                = 0x01;
  Descriptor[kHidDescriptorOutputRegister]     = (UINT8)(mDevice.OutputRegister & 0xFF);
  Descriptor[kHidDescriptorOutputRegister + 1] = (UINT8)(mDevice.OutputRegister >> 8);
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
  Advance (NowUs);
  if (!Answers (Address) || (mMode != ControllerMode::Application)) {
    return kNoAcknowledge;
  }

  // Only the descriptor read is answered.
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

  HidDescriptor (Buffer);
  *Length = kHidDescriptorLength;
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
  HID_OBJECT_REQUEST  Request;

  Advance (NowUs);
  if (!Answers (Address)) {
    return kNoAcknowledge;
  }

  if (mMode == ControllerMode::Bootloader) {
    BootloaderWrite (Buffer, Length, NowUs);
    return EFI_SUCCESS;
  }

  // Only a whole request for this controller's output register is carried
  // out; anything else is taken in and ignored.
  if (Length != sizeof (Request)) {
    return EFI_SUCCESS;
  }

  Copy ((UINT8 *)&Request, Buffer, sizeof (Request));
  if ((Request.OutputRegisterLow != (mDevice.OutputRegister & 0xFF)) ||
      (Request.OutputRegisterHigh != (mDevice.OutputRegister >> 8)) ||
      (Request.ReportLengthLow != HID_OBJECT_REPORT_LENGTH) || (Request.ReportLengthHigh != 0) ||
      (Request.ReportId != HID_OBJECT_REPORT_ID) || (Request.Command != HID_OBJECT_COMMAND) ||
      (Request.WriteCount < HID_OBJECT_ADDRESS_BYTES))
  {
    return EFI_SUCCESS;
  }

  // A request for more than an answer carries, or more than a report holds, is ignored.
  if ((Request.ReadCount > HID_OBJECT_MAX_READ) || (Request.WriteCount - HID_OBJECT_ADDRESS_BYTES > HID_OBJECT_MAX_WRITE)) {
    return EFI_SUCCESS;
  }

  CarryOut (Request, NowUs);
  return EFI_SUCCESS;
}

VOID
TouchController::CarryOut (
  const HID_OBJECT_REQUEST  &Request,
  UINT64                    NowUs
  )
{
  UINT16  Address = (UINT16)(Request.AddressLow | (Request.AddressHigh << 8));
  UINT8   Written = (UINT8)(Request.WriteCount - HID_OBJECT_ADDRESS_BYTES);

  mRequests++;
  Fill ((UINT8 *)&mAnswer, sizeof (mAnswer), 0);
  mAnswer.ReportLengthLow = sizeof (mAnswer);
  mAnswer.ReportId        = HID_OBJECT_REPORT_ID;
  mAnswerPending          = TRUE;
  mAnswerReadyUs          = NowUs + Knobs.AnswerLatencyUs;
  mBusyLeft               = Knobs.BusyReads;

  if (Request.ReadCount > 0) {
    ReadInto (Address, Request.ReadCount);
  } else {
    // The command object may reset or restart the controller, which then
    // has no answer to give.
    WriteFrom (Address, Request.Data, Written);
    if (mDevice.WriteAnswers == WriteAnswer::CountsBytes) {
      mAnswer.Count = Written;
    }
  }

  CountRequest ();

  if (Knobs.CountOverride >= 0) {
    mAnswer.Count = (UINT8)Knobs.CountOverride;
  }
}

VOID
TouchController::ReadInto (
  UINT16  Address,
  UINT8   Count
  )
{
  const OBJECT_DESCRIPTION  *Messages = FindType (kTypeMessage);

  if ((Knobs.MaxAnswerBytes != 0) && (Count > Knobs.MaxAnswerBytes)) {
    Count = Knobs.MaxAnswerBytes;
  }

  mAnswer.Count = Count;
  if ((Messages != NULL) && (Address == Messages->Start)) {
    // A read from the start of the message object brings up the oldest
    // pending message there (0xFF when none); the rest of the object is read
    // as memory.
    UINTN  Size = Messages->Size;
    Fill (mMemory + Messages->Start, Size, 0);
    if (mMessageCount == 0) {
      mMemory[Messages->Start] = 0xFF;
    } else {
      Copy (mMemory + Messages->Start, mMessages[mMessageHead], (Size < kMessageBytes) ? Size : kMessageBytes);
      mMessageHead = (mMessageHead + 1) % kMessageQueueDepth;
      mMessageCount--;
    }
  }

  for (UINT8 Index = 0; Index < Count; Index++) {
    mAnswer.Data[Index] = mMemory[(UINT16)(Address + Index)];
  }
}

VOID
TouchController::WriteFrom (
  UINT16       Address,
  const UINT8  *Data,
  UINT8        Count
  )
{
  const OBJECT_DESCRIPTION  *Commands = CommandObject ();
  const OBJECT_DESCRIPTION  *Blob     = FindType (kTypeBlob);
  const OBJECT_DESCRIPTION  *Flags    = FindType (kTypeBlobFlags);

  for (UINT8 Index = 0; Index < Count; Index++) {
    UINT16                    Target = (UINT16)(Address + Index);
    const OBJECT_DESCRIPTION  *Holder = ObjectAt (Target);
    const ObjectBehaviour     Kind    = (Holder == NULL) ? ObjectBehaviour::Plain : mDevice.Behaviour[Holder - mDevice.Objects];
    if (InTable (Target) && (mDevice.TableWriting == TableWrites::Ignored)) {
      continue;
    }

    if (Kind != ObjectBehaviour::ReadOnly) {
      mMemory[Target] = Data[Index];
    }

    if (Kind == ObjectBehaviour::Status) {
      mMemory[Holder->Start] = kStatusObjectValue;
    }

    if ((Flags != NULL) && (Target == Flags->Start)) {
      BlobFlagWritten (Target, Data[Index]);
    }

    if ((Commands != NULL) && (Target >= Commands->Start) && (Target < Commands->Start + 2)) {
      Command (Target - Commands->Start, Data[Index]);
    } else if ((Blob != NULL) && (Blob->Size >= kBlobOverhead) && (Target == Blob->Start + Blob->Size - THQA_FRAME_COMMAND_FROM_END)) {
      BlobCommand (Data[Index]);
    }
  }
}

BOOLEAN
TouchController::InTable (
  UINT16  Address
  ) const
{
  return (UINTN)Address < OBJECT_TABLE_ADDRESS + sizeof (OBJECT_ENTRY) * mDevice.ObjectCount;
}

const OBJECT_DESCRIPTION *
TouchController::ObjectAt (
  UINT16  Address
  ) const
{
  for (UINTN Index = 0; Index < mDevice.ObjectCount; Index++) {
    const OBJECT_DESCRIPTION  &Object = mDevice.Objects[Index];
    if ((Address >= Object.Start) && ((UINTN)Address < ObjectEnd (Object))) {
      return &Object;
    }
  }

  return NULL;
}

VOID
TouchController::BlobFlagWritten (
  UINT16  Address,
  UINT8   Value
  )
{
  //
  // Bit 7 turns the stored blob on. Kept: the byte is kept at once, across
  // resets, as the blob is. Cleared: the controller acts on the bit and
  // clears it again. On store: the byte stays in RAM until a store keeps it.
  //
  switch (mDevice.FlagKeeping) {
    case BlobFlagKeeping::Kept:
      mStored[Address] = Value;
      FlashChanged ();
      break;
    case BlobFlagKeeping::Cleared:
      if ((Value & kBlobFlagBit) != 0) {
        mBlobTurnedOn    = TRUE;
        mMemory[Address] = (UINT8)(Value & ~kBlobFlagBit);
      }

      mStored[Address] = mMemory[Address];
      FlashChanged ();
      break;
    case BlobFlagKeeping::OnStore:
      break;
  }
}

BOOLEAN
TouchController::BlobTurnedOn (
  ) const
{
  const OBJECT_DESCRIPTION  *Flags = FindType (kTypeBlobFlags);

  if (mDevice.FlagKeeping == BlobFlagKeeping::Cleared) {
    return mBlobTurnedOn;
  }

  return (Flags != NULL) && ((mStored[Flags->Start] & kBlobFlagBit) != 0);
}

VOID
TouchController::CountRequest (
  )
{
  // Counters count every request carried out, in their first two bytes.
  for (UINTN Index = 0; Index < mDevice.ObjectCount; Index++) {
    const OBJECT_DESCRIPTION  &Object = mDevice.Objects[Index];
    if ((mDevice.Behaviour[Index] == ObjectBehaviour::Counter) && (mMode == ControllerMode::Application)) {
      UINT8  *Count = mMemory + Object.Start;
      if (++Count[0] == 0 && Object.Size > 1) {
        Count[1]++;
      }
    }
  }
}

VOID
TouchController::Command (
  UINTN  Offset,
  UINT8  Value
  )
{
  const OBJECT_DESCRIPTION  *Commands = CommandObject ();

  // A command byte is taken and cleared again.
  mMemory[Commands->Start + Offset] = 0;
  if (Offset == COMMAND_RESET_OFFSET) {
    if (Value == COMMAND_RESET) {
      Reset ();
    } else if (Value == COMMAND_ENTER_BOOTLOADER) {
      EnterBootloader ();
    }
  } else if (Value == BACKUP_STORE_CONFIG) {
    StoreConfiguration ();
  } else if (Value == BACKUP_PREPARE_CONFIG) {
    mPrepared = TRUE;
  }
}

BOOLEAN
TouchController::Volatile (
  const OBJECT_DESCRIPTION  &Object
  ) const
{
  return (Object.Type == kTypeMessage) || (Object.Type == kTypeCommand);
}

VOID
TouchController::StoreConfiguration (
  )
{
  UINT8  Message[kMessageBytes];

  for (UINTN Index = 0; Index < mDevice.ObjectCount; Index++) {
    const OBJECT_DESCRIPTION  &Object = mDevice.Objects[Index];
    if (!Volatile (Object)) {
      Copy (mStored + Object.Start, mMemory + Object.Start, ObjectEnd (Object) - Object.Start);
    }
  }

  mStores++;
  mPrepared = FALSE;
  FlashChanged ();
  if (Knobs.NoStoreConfirmation) {
    return;
  }

  Fill (Message, sizeof (Message), 0);
  Message[0] = ReportIdOf (kTypeCommand);
  QueueMessage (Message, sizeof (Message));
}

VOID
TouchController::Reset (
  )
{
  // What is not stored is lost: objects come back from the stored copy, the
  // answer and the messages are gone.
  for (UINTN Index = 0; Index < mDevice.ObjectCount; Index++) {
    const OBJECT_DESCRIPTION  &Object = mDevice.Objects[Index];
    if (Volatile (Object)) {
      Fill (mMemory + Object.Start, ObjectEnd (Object) - Object.Start, 0);
    } else {
      Copy (mMemory + Object.Start, mStored + Object.Start, ObjectEnd (Object) - Object.Start);
    }
  }

  // The block and the table are the firmware's: a reset makes them again
  // when this controller keeps a write into them only until then.
  if (mDevice.TableWriting == TableWrites::RestoredOnReset) {
    BuildTable ();
  }

  SetStatusObjects ();
  mAnswerPending = FALSE;
  mMessageCount  = 0;
  mPrepared      = FALSE;
  mResets++;
}

VOID
TouchController::EnterBootloader (
  )
{
  mAnswerPending = FALSE;
  mMessageCount  = 0;
  mMode          = ControllerMode::Bootloader;
  mBoot          = BootState::WaitUnlock;
  mStatusFresh   = TRUE;
  mFrameHave     = 0;
  mFrameTooLong  = FALSE;
  mHeldLength    = 0;
  mBootloaderEntries++;
}

VOID
TouchController::StartApplication (
  )
{
  // The application starts from its stored configuration.
  mMode = ControllerMode::Application;
  BuildTable ();
  Reset ();
  mResets--;   // a start, not a reset the host asked for
}

VOID
TouchController::PowerCycle (
  UINT64  NowUs
  )
{
  (VOID)NowUs;
  // A firmware the bootloader took whole is the one in flash, though it had
  // not started when the power went.
  if (NewFirmwareWritten ()) {
    mDevice.InfoBlock[INFO_BLOCK_FW_VERSION] = mNewVersion;
    mDevice.InfoBlock[INFO_BLOCK_FW_BUILD]   = mNewBuild;
  }

  mAnswerPending     = FALSE;
  mMessageCount      = 0;
  mLineScheduled     = FALSE;
  mBlobLength        = 0;
  mBlobCrc           = 0;
  mFirmwareStarted   = FALSE;
  mFramesExpected    = 0;
  mFramesSinceUnlock = 0;
  mPrepared          = FALSE;
  if (mFirmwareValid) {
    StartApplication ();
  } else {
    // Nothing to run: the bootloader waits for a firmware.
    EnterBootloader ();
    mBootloaderEntries--;
  }
}

BOOLEAN
TouchController::NewFirmwareWritten (
  ) const
{
  return (mMode == ControllerMode::Bootloader) &&
         ((mBoot == BootState::Restarting) || ((mBoot == BootState::Accepted) && LastFrameAccepted ()));
}

VOID
TouchController::SetFirmwareValid (
  BOOLEAN  Valid
  )
{
  if (mFirmwareValid != Valid) {
    mFirmwareValid = Valid;
    FlashChanged ();
  }
}

VOID
TouchController::FlashChanged (
  )
{
  if (mFlashObserver != NULL) {
    mFlashObserver (mFlashContext);
  }
}

VOID
TouchController::ObserveFlash (
  VOID  (*Changed)(VOID *Context),
  VOID  *Context
  )
{
  mFlashObserver = Changed;
  mFlashContext  = Context;
}

namespace {

/// A flash image: "TSF1", the digest of the objects' layout, the firmware's
/// valid byte, version and build, the blob's turned-on byte, the blob's
/// length (two bytes, low first) and two zero bytes; then the stored blob,
/// then every object's stored bytes in the order of the object table.
constexpr UINT8  kFlashMagic[4]    = { 'T', 'S', 'F', '1' };
constexpr UINTN  kFlashHeaderBytes = 16;

VOID
PutWord32 (
  UINT8   *Bytes,
  UINT32  Value
  )
{
  for (UINTN Index = 0; Index < 4; Index++) {
    Bytes[Index] = (UINT8)(Value >> (8 * Index));
  }
}

UINT32
Word32 (
  const UINT8  *Bytes
  )
{
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}

}  // namespace

UINT32
TouchController::FlashLayoutDigest (
  ) const
{
  // FNV-1a over the object count and each object's type, start, size and
  // instances: a flash of a controller laid out otherwise is not this one's.
  UINT32  Digest = 2166136261u;
  auto    Mix    = [&Digest](UINT32 Value, UINTN Bytes) {
                     for (UINTN Index = 0; Index < Bytes; Index++) {
                       Digest = (Digest ^ ((Value >> (8 * Index)) & 0xFF)) * 16777619u;
                     }
                   };

  Mix ((UINT32)mDevice.ObjectCount, 1);
  for (UINTN Index = 0; Index < mDevice.ObjectCount; Index++) {
    const OBJECT_DESCRIPTION  &Object = mDevice.Objects[Index];
    Mix (Object.Type, 1);
    Mix (Object.Start, 2);
    Mix (Object.Size, 2);
    Mix (Object.Instances, 2);
  }

  return Digest;
}

UINTN
TouchController::FlashBytes (
  ) const
{
  UINTN  Length = kFlashHeaderBytes + mStoredBlobLength;

  for (UINTN Index = 0; Index < mDevice.ObjectCount; Index++) {
    Length += ObjectEnd (mDevice.Objects[Index]) - mDevice.Objects[Index].Start;
  }

  return Length;
}

UINTN
TouchController::SaveFlash (
  UINT8  *Buffer,
  UINTN  Capacity
  ) const
{
  const UINTN    Length   = FlashBytes ();
  const BOOLEAN  Written  = NewFirmwareWritten ();
  UINTN          At       = kFlashHeaderBytes;

  if ((Buffer == NULL) || (Capacity < Length)) {
    return 0;
  }

  Copy (Buffer, kFlashMagic, sizeof (kFlashMagic));
  PutWord32 (Buffer + 4, FlashLayoutDigest ());
  Buffer[8]  = mFirmwareValid ? 1 : 0;
  Buffer[9]  = Written ? mNewVersion : mDevice.InfoBlock[INFO_BLOCK_FW_VERSION];
  Buffer[10] = Written ? mNewBuild : mDevice.InfoBlock[INFO_BLOCK_FW_BUILD];
  Buffer[11] = mBlobTurnedOn ? 1 : 0;
  Buffer[12] = (UINT8)(mStoredBlobLength & 0xFF);
  Buffer[13] = (UINT8)(mStoredBlobLength >> 8);
  Buffer[14] = 0;
  Buffer[15] = 0;
  Copy (Buffer + At, mStoredBlob, mStoredBlobLength);
  At += mStoredBlobLength;
  for (UINTN Index = 0; Index < mDevice.ObjectCount; Index++) {
    const OBJECT_DESCRIPTION  &Object = mDevice.Objects[Index];
    const UINTN               Bytes   = ObjectEnd (Object) - Object.Start;
    Copy (Buffer + At, mStored + Object.Start, Bytes);
    At += Bytes;
  }

  return At;
}

BOOLEAN
TouchController::RestoreFlash (
  const UINT8  *Buffer,
  UINTN        Length
  )
{
  UINTN  BlobLength;
  UINTN  At = kFlashHeaderBytes;
  UINTN  Objects = 0;

  if ((Buffer == NULL) || (Length < kFlashHeaderBytes)) {
    return FALSE;
  }

  for (UINTN Index = 0; Index < sizeof (kFlashMagic); Index++) {
    if (Buffer[Index] != kFlashMagic[Index]) {
      return FALSE;
    }
  }

  BlobLength = (UINTN)Buffer[12] | ((UINTN)Buffer[13] << 8);
  for (UINTN Index = 0; Index < mDevice.ObjectCount; Index++) {
    Objects += ObjectEnd (mDevice.Objects[Index]) - mDevice.Objects[Index].Start;
  }

  if ((Word32 (Buffer + 4) != FlashLayoutDigest ()) || (Buffer[8] > 1) || (Buffer[11] > 1) ||
      (BlobLength > kMaxBlobBytes) || (Length != kFlashHeaderBytes + BlobLength + Objects))
  {
    return FALSE;
  }

  mFirmwareValid                           = (Buffer[8] != 0);
  mDevice.InfoBlock[INFO_BLOCK_FW_VERSION] = Buffer[9];
  mDevice.InfoBlock[INFO_BLOCK_FW_BUILD]   = Buffer[10];
  mBlobTurnedOn                            = (Buffer[11] != 0);
  mStoredBlobLength                        = BlobLength;
  Copy (mStoredBlob, Buffer + At, BlobLength);
  At += BlobLength;
  for (UINTN Index = 0; Index < mDevice.ObjectCount; Index++) {
    const OBJECT_DESCRIPTION  &Object = mDevice.Objects[Index];
    const UINTN               Bytes   = ObjectEnd (Object) - Object.Start;
    Copy (mStored + Object.Start, Buffer + At, Bytes);
    At += Bytes;
  }

  // Nothing of a bootloader's progress survives in flash.
  mBoot = BootState::WaitUnlock;
  PowerCycle (0);
  return TRUE;
}

VOID
TouchController::QueueMessage (
  const UINT8  *Bytes,
  UINTN        Length
  )
{
  UINTN  Slot;

  if (mMessageCount == kMessageQueueDepth) {
    // Full: the oldest message is dropped.
    mMessageHead = (mMessageHead + 1) % kMessageQueueDepth;
    mMessageCount--;
  }

  Slot = (mMessageHead + mMessageCount) % kMessageQueueDepth;
  Fill (mMessages[Slot], kMessageBytes, 0);
  Copy (mMessages[Slot], Bytes, (Length > kMessageBytes) ? kMessageBytes : Length);
  mMessageCount++;
}

EFI_STATUS
TouchController::I2cRead (
  UINT8   Address,
  UINT8   *Buffer,
  UINTN   Length,
  UINT64  NowUs
  )
{
  HID_OBJECT_RESPONSE  Busy;
  const UINT8          *Source = NULL;

  Advance (NowUs);
  if (!Answers (Address)) {
    return kNoAcknowledge;
  }

  mLineScheduled = FALSE;
  Fill (Buffer, Length, 0);
  if (mMode == ControllerMode::Bootloader) {
    return BootloaderRead (Buffer, Length, NowUs);
  }

  if (mAnswerPending) {
    if ((NowUs < mAnswerReadyUs) || (mBusyLeft > 0)) {
      // Not ready yet: the answer says so in its status byte.
      if (NowUs >= mAnswerReadyUs) {
        mBusyLeft--;
      }

      Fill ((UINT8 *)&Busy, sizeof (Busy), 0);
      Busy.ReportLengthLow = sizeof (Busy);
      Busy.ReportId        = HID_OBJECT_REPORT_ID;
      Busy.Status          = kAnswerBusy;
      Source               = (const UINT8 *)&Busy;
    } else {
      Source         = (const UINT8 *)&mAnswer;
      mAnswerPending = FALSE;
    }
  }

  // With nothing on offer the controller returns an empty report.
  if (Source != NULL) {
    Copy (Buffer, Source, (Length < sizeof (mAnswer)) ? Length : sizeof (mAnswer));
  }

  return EFI_SUCCESS;
}

BOOLEAN
TouchController::ChangeLineAsserted (
  UINT64  NowUs
  ) const
{
  if (mLineScheduled && (NowUs >= mLineAssertUs)) {
    return TRUE;
  }

  if (mMode == ControllerMode::Bootloader) {
    // A fresh status, or a frame check that has ended by now.
    return mStatusFresh ||
           ((mBoot == BootState::Checking) && !Knobs.StuckChecking && (NowUs >= mStateSinceUs + Knobs.FrameCheckUs));
  }

  return mAnswerPending && (NowUs >= mAnswerReadyUs);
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

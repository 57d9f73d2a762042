/** @file
  The simulated platform: SMBus host controllers, the platform I2C access
  protocol and the change-line register, routed to the controller model.
**/

#include "SimPlatform.h"

namespace TouchSim {

namespace {

/// The platform the I2C access protocol routes to: its functions take no
/// instance argument, so there is one active platform at a time.
SimPlatform  *mActive;

/// Values the updater passes as the I2C protocol's two constants.
constexpr UINTN  kNoRegisterPrefix = PLATFORM_I2C_NO_REGISTER_PREFIX;
constexpr UINTN  kFlags7BitStop    = PLATFORM_I2C_FLAGS_7BIT_STOP;

EFI_STATUS
EFIAPI
SmbusExecuteThunk (
  IN CONST  EFI_SMBUS_HC_PROTOCOL     *This,
  IN        EFI_SMBUS_DEVICE_ADDRESS  SlaveAddress,
  IN        EFI_SMBUS_DEVICE_COMMAND  Command,
  IN        EFI_SMBUS_OPERATION       Operation,
  IN        BOOLEAN                   PecCheck,
  IN OUT    UINTN                     *Length,
  IN OUT    VOID                      *Buffer
  )
{
  SIM_SMBUS_HC  *Hc;

  (VOID)PecCheck;
  Hc = (SIM_SMBUS_HC *)This;
  return Hc->Platform->SmbusExecute (
                         Hc,
                         (UINT8)SlaveAddress.SmbusDeviceAddress,
                         (UINT8)Command,
                         Operation,
                         Length,
                         Buffer
                         );
}

EFI_STATUS
EFIAPI
SmbusArpDevice (
  IN CONST  EFI_SMBUS_HC_PROTOCOL     *This,
  IN        BOOLEAN                   ArpAll,
  IN        EFI_SMBUS_UDID            *SmbusUdid,
  IN OUT    EFI_SMBUS_DEVICE_ADDRESS  *SlaveAddress
  )
{
  (VOID)This;
  (VOID)ArpAll;
  (VOID)SmbusUdid;
  (VOID)SlaveAddress;
  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
SmbusGetArpMap (
  IN CONST  EFI_SMBUS_HC_PROTOCOL  *This,
  IN OUT    UINTN                  *Length,
  IN OUT    EFI_SMBUS_DEVICE_MAP   **SmbusDeviceMap
  )
{
  (VOID)This;
  (VOID)Length;
  (VOID)SmbusDeviceMap;
  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
SmbusNotify (
  IN CONST  EFI_SMBUS_HC_PROTOCOL     *This,
  IN        EFI_SMBUS_DEVICE_ADDRESS  SlaveAddress,
  IN        UINTN                     Data,
  IN        EFI_SMBUS_NOTIFY_FUNCTION NotifyFunction
  )
{
  (VOID)This;
  (VOID)SlaveAddress;
  (VOID)Data;
  (VOID)NotifyFunction;
  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
I2cReserved (
  VOID
  )
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS
EFIAPI
I2cReadThunk (
  IN     UINTN  BusNumber,
  IN     UINTN  SlaveAddress,
  IN     UINTN  RegisterAddressLength,
  IN     UINTN  Flags,
  IN OUT VOID   *Buffer,
  IN     UINTN  Length
  )
{
  if (mActive == NULL) {
    return EFI_NOT_READY;
  }

  return mActive->I2cTransfer (BusOp::I2cRead, BusNumber, SlaveAddress, RegisterAddressLength, Flags, Buffer, Length);
}

EFI_STATUS
EFIAPI
I2cWriteThunk (
  IN     UINTN  BusNumber,
  IN     UINTN  SlaveAddress,
  IN     UINTN  RegisterAddressLength,
  IN     UINTN  Flags,
  IN OUT VOID   *Buffer,
  IN     UINTN  Length
  )
{
  if (mActive == NULL) {
    return EFI_NOT_READY;
  }

  return mActive->I2cTransfer (BusOp::I2cWrite, BusNumber, SlaveAddress, RegisterAddressLength, Flags, Buffer, Length);
}

}  // namespace

VOID
SimPlatform::Init (
  const PLATFORM_CONFIG  &Config,
  TouchController        *Controller
  )
{
  mSmbusCount     = (Config.SmbusHandles > kMaxSmbusHandles) ? kMaxSmbusHandles : Config.SmbusHandles;
  mControllerBus  = (Config.AnsweringHandle < mSmbusCount) ? Config.AnsweringHandle : kNoController;
  mChangeLineMask = Config.ChangeLineMask;
  mWarmRebootMs   = Config.WarmRebootMs;
  mOtherDeviceCount = (Config.OtherDeviceCount > kMaxOtherDevices) ? kMaxOtherDevices : Config.OtherDeviceCount;
  for (UINTN Index = 0; Index < mOtherDeviceCount; Index++) {
    mOtherDevices[Index] = Config.OtherDevices[Index];
  }
  mController     = Controller;
  mNowUs          = 0;
  mTransfers      = 0;
  mFailTransferAt = 0;
  mPowerCutAt     = 0;
  mCorruptAt      = 0;
  mCorruptSeed    = 0;
  mCorruptByte    = kCorruptChosenByte;
  mCorruptBit     = 0;
  mCorruptThis    = FALSE;
  mCorruption.Applied = FALSE;
  mCorruption.Byte    = 0;
  mCorruption.Bit     = 0;
  mBusRateHz      = Config.BusRateHz;
  mBusRemainder   = 0;
  mBusUs          = 0;
  mReadFilter        = NULL;
  mReadFilterContext = NULL;
  mObserver       = NULL;
  mObserverContext = NULL;

  for (UINTN Index = 0; Index < kMaxSmbusHandles; Index++) {
    SIM_SMBUS_HC  &Hc = mSmbus[Index];
    Hc.Protocol.Execute    = SmbusExecuteThunk;
    Hc.Protocol.ArpDevice  = SmbusArpDevice;
    Hc.Protocol.GetArpMap  = SmbusGetArpMap;
    Hc.Protocol.Notify     = SmbusNotify;
    Hc.Platform            = this;
    Hc.Index               = Index;
    Hc.FailStatus          = EFI_SUCCESS;
  }

  mI2cAccess.Reserved0 = I2cReserved;
  mI2cAccess.Reserved1 = I2cReserved;
  mI2cAccess.I2cRead   = I2cReadThunk;
  mI2cAccess.I2cWrite  = I2cWriteThunk;
  mActive              = this;
}

UINT32
SimPlatform::ReadChangeLineRegister (
  ) const
{
  // The pad reads high (bit set) while released; the other bits of the pad
  // register are configuration the updater does not look at.
  BOOLEAN  Asserted;

  Asserted = (mController != NULL) && (mControllerBus != kNoController) && mController->ChangeLineAsserted (mNowUs);
  return Asserted ? (UINT32) ~mChangeLineMask : 0xFFFFFFFFu;
}

/**
  Quotient and remainder of a 64-bit value by a 32-bit one, bit by bit: the
  IA-32 driver build has no compiler helper for 64-bit division.
**/
STATIC
UINT64
DivideU64 (
  UINT64  Dividend,
  UINT32  Divisor,
  UINT64  *Remainder
  )
{
  UINT64  Quotient = 0;
  UINT64  Rest     = 0;

  for (INTN Bit = 63; Bit >= 0; Bit--) {
    Rest = (Rest << 1) | ((Dividend >> Bit) & 1);
    if (Rest >= Divisor) {
      Rest     -= Divisor;
      Quotient |= (UINT64)1 << Bit;
    }
  }

  *Remainder = Rest;
  return Quotient;
}

VOID
SimPlatform::BusTime (
  UINTN  Bytes
  )
{
  UINT64  Scaled;

  if (mBusRateHz == 0) {
    return;
  }

  // Microseconds = bit times x 1,000,000 / rate; the remainder carries over.
  Scaled        = (9 * (UINT64)Bytes + 2) * 1000000 + mBusRemainder;
  // Most transfers fit 32 bits, which every build divides natively; the bit
  // by bit division is for the longer ones.
  UINT64  Us;
  if (Scaled <= MAX_UINT32) {
    Us            = (UINT32)Scaled / mBusRateHz;
    mBusRemainder = (UINT32)Scaled % mBusRateHz;
  } else {
    Us = DivideU64 (Scaled, mBusRateHz, &mBusRemainder);
  }

  mBusUs += Us;
  AdvanceUs (Us);
}

BOOLEAN
SimPlatform::NextTransferFails (
  )
{
  mTransfers++;
  mCorruptThis = (mCorruptAt != 0) && (mTransfers == mCorruptAt);
  if ((mPowerCutAt != 0) && (mTransfers == mPowerCutAt) && (mController != NULL)) {
    mController->PowerCycle (mNowUs);
    mCorruptThis = FALSE;
    return TRUE;
  }

  if ((mFailTransferAt != 0) && (mTransfers == mFailTransferAt)) {
    mCorruptThis = FALSE;
    return TRUE;
  }

  return FALSE;
}

VOID
SimPlatform::CorruptionOf (
  UINT64  N,
  UINTN   Length,
  UINTN   *Byte,
  UINT8   *Bit
  )
{
  UINT64  Mix;

  // splitmix64's finaliser: neighbouring transfer numbers land far apart.
  // The byte comes from the low 32 bits alone, so that both builds choose
  // the same one with the division they have natively.
  Mix  = N + 0x9E3779B97F4A7C15ull;
  Mix  = (Mix ^ (Mix >> 30)) * 0xBF58476D1CE4E5B9ull;
  Mix  = (Mix ^ (Mix >> 27)) * 0x94D049BB133111EBull;
  Mix ^= Mix >> 31;
  *Byte = (Length == 0) ? 0 : (UINTN)(UINT32)Mix % Length;
  *Bit  = (UINT8)((UINT32)(Mix >> 32) & 7);
}

BOOLEAN
SimPlatform::CorruptionHere (
  UINTN  Length,
  UINTN  *Byte,
  UINT8  *Bit
  )
{
  if (!mCorruptThis) {
    return FALSE;
  }

  mCorruptThis = FALSE;
  if (Length == 0) {
    return FALSE;
  }

  if (mCorruptByte == kCorruptChosenByte) {
    CorruptionOf (mCorruptSeed, Length, Byte, Bit);
  } else if (mCorruptByte < Length) {
    *Byte = mCorruptByte;
    *Bit  = mCorruptBit;
  } else {
    return FALSE;
  }

  mCorruption.Applied = TRUE;
  mCorruption.Byte    = *Byte;
  mCorruption.Bit     = *Bit;
  return TRUE;
}

VOID
SimPlatform::Notify (
  UINT64      StartUs,
  BusOp       Op,
  UINTN       Bus,
  UINT8       Address,
  const VOID  *Data,
  UINTN       Length,
  EFI_STATUS  Status,
  BOOLEAN     Corrupted
  )
{
  BUS_EVENT  Event;

  if (mObserver == NULL) {
    return;
  }

  Event.TimeUs  = StartUs;
  Event.Op      = Op;
  Event.Bus     = Bus;
  Event.Address = Address;
  Event.Length  = (Data == NULL) ? 0 : ((Length > kMaxObservedBytes) ? kMaxObservedBytes : Length);
  Event.Data    = (const UINT8 *)Data;
  Event.Status  = Status;
  Event.Corrupted   = Corrupted;
  Event.CorruptByte = Corrupted ? mCorruption.Byte : 0;
  Event.CorruptBit  = Corrupted ? mCorruption.Bit : 0;
  mObserver (mObserverContext, Event);
}

const OTHER_DEVICE *
SimPlatform::OtherDeviceAt (
  UINTN  Bus,
  UINT8  Address
  ) const
{
  for (UINTN Index = 0; Index < mOtherDeviceCount; Index++) {
    const OTHER_DEVICE  &Other = mOtherDevices[Index];
    if ((Other.Handle == Bus) && (Other.Address == Address)) {
      return &Other;
    }
  }

  return NULL;
}

EFI_STATUS
SimPlatform::OtherSmbusExecute (
  const OTHER_DEVICE   &Other,
  UINT8                Command,
  EFI_SMBUS_OPERATION  Operation,
  UINTN                *Length,
  UINT8                *Buffer
  )
{
  if (!Other.AnswersSmbus || (Command != 0) || (Operation != EfiSmbusReadBlock) || (Length == NULL) || (Buffer == NULL)) {
    return EFI_DEVICE_ERROR;
  }

  OtherReply (Other, Buffer, *Length);
  return EFI_SUCCESS;
}

EFI_STATUS
SimPlatform::OtherI2cTransfer (
  const OTHER_DEVICE  &Other,
  BusOp               Op,
  UINT8               *Buffer,
  UINTN               Length
  )
{
  // It acknowledges its address and takes whatever is written to it.
  if (Op == BusOp::I2cRead) {
    OtherReply (Other, Buffer, Length);
  }

  return EFI_SUCCESS;
}

VOID
SimPlatform::OtherReply (
  const OTHER_DEVICE  &Other,
  UINT8               *Buffer,
  UINTN               Length
  )
{
  for (UINTN Index = 0; Index < Length; Index++) {
    Buffer[Index] = (Index < Other.ReplyLength) ? Other.Reply[Index] : 0;
  }
}

EFI_STATUS
SimPlatform::SmbusExecute (
  SIM_SMBUS_HC         *Hc,
  UINT8                Address,
  UINT8                Command,
  EFI_SMBUS_OPERATION  Operation,
  UINTN                *Length,
  VOID                 *Buffer
  )
{
  EFI_STATUS  Status;
  BusOp       Op;
  BOOLEAN     Corrupted;
  UINTN       Byte = 0;
  UINT8       Bit  = 0;

  const UINT64  Start = mNowUs;

  const UINTN  Capacity = (Length == NULL) ? 0 : *Length;

  Op = (Operation == EfiSmbusReadBlock) ? BusOp::SmbusReadBlock : BusOp::SmbusOther;
  // Address, command, address again, count, then the block.
  BusTime (4 + ((Length == NULL) ? 0 : *Length));
  if (NextTransferFails ()) {
    Status = EFI_DEVICE_ERROR;
  } else if (EFI_ERROR (Hc->FailStatus)) {
    Status = Hc->FailStatus;
  } else if (const OTHER_DEVICE *Other = OtherDeviceAt (Hc->Index, Address)) {
    Status = OtherSmbusExecute (*Other, Command, Operation, Length, (UINT8 *)Buffer);
  } else if ((Hc->Index != mControllerBus) || (mController == NULL)) {
    Status = EFI_DEVICE_ERROR;   // nobody acknowledges the address
  } else {
    Status = mController->SmbusExecute (Address, Command, Operation, Length, (UINT8 *)Buffer, mNowUs);
  }

  // A block read that brought bytes back may bring one of them back wrong.
  Corrupted = FALSE;
  if ((Op == BusOp::SmbusReadBlock) && !EFI_ERROR (Status) && (Length != NULL) && (Buffer != NULL)) {
    Corrupted = CorruptionHere ((*Length < Capacity) ? *Length : Capacity, &Byte, &Bit);
    if (Corrupted) {
      ((UINT8 *)Buffer)[Byte] ^= (UINT8)(1u << Bit);
    }
  }

  mCorruptThis = FALSE;
  if ((mReadFilter != NULL) && (Op == BusOp::SmbusReadBlock) && (Length != NULL) && (Buffer != NULL)) {
    mReadFilter (mReadFilterContext, Op, Address, (UINT8 *)Buffer, Capacity, Length, &Status);
  }

  Notify (Start, Op, Hc->Index, Address, EFI_ERROR (Status) ? NULL : Buffer, (Length == NULL) ? 0 : *Length, Status, Corrupted);
  return Status;
}

EFI_STATUS
SimPlatform::I2cTransfer (
  BusOp  Op,
  UINTN  Bus,
  UINTN  Address,
  UINTN  RegisterAddressLength,
  UINTN  Flags,
  VOID   *Buffer,
  UINTN  Length
  )
{
  EFI_STATUS    Status;
  const UINT64  Start = mNowUs;
  const UINT8   *Sent = (const UINT8 *)Buffer;
  BOOLEAN       Corrupted = FALSE;
  UINTN         Byte      = 0;
  UINT8         Bit       = 0;

  //
  // The platform's I2C controller moves at most 255 bytes in one write: a
  // longer one is refused before anything reaches the bus.
  //
  if ((Op == BusOp::I2cWrite) && (Length > kMaxI2cWriteBytes)) {
    Notify (Start, Op, Bus, (UINT8)Address, NULL, 0, EFI_INVALID_PARAMETER, FALSE);
    return EFI_INVALID_PARAMETER;
  }

  BusTime (1 + Length);   // the address byte, then the bytes
  if ((RegisterAddressLength != kNoRegisterPrefix) || (Flags != kFlags7BitStop) ||
      (Address > 0x7F) || ((Buffer == NULL) && (Length != 0)))
  {
    Status = EFI_INVALID_PARAMETER;
  } else if (NextTransferFails ()) {
    Status = EFI_DEVICE_ERROR;
  } else {
    // A corrupted write goes out as a copy, the updater's bytes untouched.
    if ((Op == BusOp::I2cWrite) && (Length <= kMaxCorruptedWriteBytes) && CorruptionHere (Length, &Byte, &Bit)) {
      for (UINTN Index = 0; Index < Length; Index++) {
        mWriteCopy[Index] = Sent[Index];
      }

      mWriteCopy[Byte] ^= (UINT8)(1u << Bit);
      Sent              = mWriteCopy;
      Corrupted         = TRUE;
    }

    if (const OTHER_DEVICE *Other = OtherDeviceAt (Bus, (UINT8)Address)) {
      Status = OtherI2cTransfer (*Other, Op, (UINT8 *)Buffer, Length);
    } else if ((Bus != mControllerBus) || (mController == NULL)) {
      Status = EFI_DEVICE_ERROR;   // nobody acknowledges the address
    } else if (Op == BusOp::I2cRead) {
      Status = mController->I2cRead ((UINT8)Address, (UINT8 *)Buffer, Length, mNowUs);
    } else {
      Status = mController->I2cWrite ((UINT8)Address, Sent, Length, mNowUs);
    }

    // A read that brought bytes back may bring one of them back wrong.
    if ((Op == BusOp::I2cRead) && !EFI_ERROR (Status) && CorruptionHere (Length, &Byte, &Bit)) {
      ((UINT8 *)Buffer)[Byte] ^= (UINT8)(1u << Bit);
      Corrupted = TRUE;
    }

    mCorruptThis = FALSE;
  }

  if ((mReadFilter != NULL) && (Op == BusOp::I2cRead) && (Buffer != NULL) && (Status != EFI_INVALID_PARAMETER)) {
    UINTN  Got = Length;
    mReadFilter (mReadFilterContext, Op, (UINT8)Address, (UINT8 *)Buffer, Length, &Got, &Status);
  }

  // A write shows what the controller received; a read shows what came
  // back, if anything.
  Notify (Start, Op, Bus, (UINT8)Address, ((Op == BusOp::I2cRead) && EFI_ERROR (Status)) ? NULL : Sent, Length, Status, Corrupted);
  return Status;
}

}  // namespace TouchSim

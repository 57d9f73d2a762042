/** @file
  The simulated platform around the controller model: SMBus host controllers
  (any number, the controller behind one of them or none), the platform I2C
  access protocol, the change-line register and the virtual clock. Every call
  that reaches a bus can be observed, made to fail, or have one bit of its
  data flipped on the way.

  Freestanding, like the model: the same code serves the host tests, the host
  tools and the TouchSimDxe driver inside real firmware.
**/

#ifndef TOUCH_SIM_PLATFORM_H_
#define TOUCH_SIM_PLATFORM_H_

#include "TouchController.h"

extern "C" {
#include <Protocol/SmbusHc.h>
}
#include <Protocol/PlatformI2cAccess.h>

namespace TouchSim {

constexpr UINTN  kMaxSmbusHandles = 8;
/// No SMBus handle leads to the controller.
constexpr UINTN  kNoController = (UINTN)-1;
/// Largest single write the platform's I2C controller moves.
constexpr UINTN  kMaxI2cWriteBytes = 255;
/// Bytes of a transfer an observer sees at most.
constexpr UINTN  kMaxObservedBytes = 1024;
/// Longest write whose copy the platform can corrupt; a longer one is left
/// alone (the updater writes at most 255 bytes at a time).
constexpr UINTN  kMaxCorruptedWriteBytes = 4096;
/// The byte of a corrupted transfer is chosen from its number.
constexpr UINTN  kCorruptChosenByte = (UINTN)-1;

enum class BusOp : UINT8 {
  I2cWrite       = 0,
  I2cRead        = 1,
  SmbusReadBlock = 2,
  SmbusOther     = 3,
};

/// One platform call that reached a bus.
struct BUS_EVENT {
  UINT64         TimeUs;
  BusOp          Op;
  UINTN          Bus;      ///< I2C bus number, or SMBus handle index
  UINT8          Address;  ///< 7-bit slave address
  UINTN          Length;   ///< bytes written, or bytes the read returned
  const UINT8    *Data;    ///< those bytes: for a write, as the controller received them
  EFI_STATUS     Status;
  BOOLEAN        Corrupted;     ///< one bit of the data was flipped on the way
  UINTN          CorruptByte;   ///< which byte, when Corrupted
  UINT8          CorruptBit;    ///< which bit of it (0: least significant)
};

/// Where a corruption landed: one bit of one byte of a transfer's data.
struct BUS_CORRUPTION {
  BOOLEAN    Applied;   ///< FALSE while the transfer has not come, or carried no such byte
  UINTN      Byte;
  UINT8      Bit;
};

typedef VOID (*BUS_OBSERVER)(
  VOID             *Context,
  const BUS_EVENT  &Event
  );

/// Sees every read after the controller answered it and may change what the
/// updater gets: the bytes (at most Capacity), their count for an SMBus block
/// read, and the status. For fuzzing the updater against hostile answers.
typedef VOID (*READ_FILTER)(
  VOID        *Context,
  BusOp       Op,
  UINT8       Address,
  UINT8       *Buffer,
  UINTN       Capacity,
  UINTN       *Length,
  EFI_STATUS  *Status
  );

struct PLATFORM_CONFIG {
  UINTN     SmbusHandles     = 1;
  UINTN     AnsweringHandle  = 0;   ///< kNoController: the controller sits on no bus
  UINT32    ChangeLineMask   = 0x40000000;
  UINT32    BusRateHz        = 0;   ///< 0: transfers take no time; else bit rate of the bus
  /// Time a warm reboot of the platform takes before the updater runs again;
  /// the controller keeps its power and its clock runs on.
  UINT32    WarmRebootMs     = 2000;
  /// Devices behind other SMBus handles than the controller's.
  UINTN           OtherDeviceCount = 0;
  OTHER_DEVICE    OtherDevices[kMaxOtherDevices] = {};
};

class SimPlatform;

/// One simulated SMBus host controller; the protocol comes first so that the
/// protocol pointer the updater holds is the instance.
struct SIM_SMBUS_HC {
  EFI_SMBUS_HC_PROTOCOL    Protocol;
  SimPlatform              *Platform;
  UINTN                    Index;
  EFI_STATUS               FailStatus;   ///< knob: when an error, Execute returns it
};

class SimPlatform {
public:
  /// Sets the platform up and makes it the one the I2C access protocol,
  /// which takes no instance argument, routes to.
  VOID
  Init (
    const PLATFORM_CONFIG  &Config,
    TouchController        *Controller
    );

  UINTN
  SmbusHandleCount (
    ) const
  {
    return mSmbusCount;
  }

  EFI_SMBUS_HC_PROTOCOL *
  Smbus (
    UINTN  Index
    )
  {
    return &mSmbus[Index].Protocol;
  }

  /// Knob: Execute on this SMBus handle fails with Status (EFI_SUCCESS: works).
  VOID
  FailSmbusHandle (
    UINTN       Index,
    EFI_STATUS  Status
    )
  {
    mSmbus[Index].FailStatus = Status;
  }

  PLATFORM_I2C_ACCESS_PROTOCOL *
  I2cAccess (
    )
  {
    return &mI2cAccess;
  }

  /// The change-line register as a 32-bit read returns it.
  UINT32
  ReadChangeLineRegister (
    ) const;

  /// The virtual clock, in microseconds.
  UINT64
  NowUs (
    ) const
  {
    return mNowUs;
  }

  /// Lets time pass, for the controller too.
  VOID
  AdvanceUs (
    UINT64  Us
    )
  {
    mNowUs += Us;
    if (mController != NULL) {
      mController->Advance (mNowUs);
    }
  }

  /// Knob: the Nth bus transfer from now on (1 = the next) fails with
  /// EFI_DEVICE_ERROR without reaching the controller; 0 turns it off.
  VOID
  FailTransferAt (
    UINT64  N
    )
  {
    mFailTransferAt = (N == 0) ? 0 : mTransfers + N;
  }

  /// Knob: the controller loses power at the Nth bus transfer from now on
  /// (1 = the next), which fails; it comes back as it would. 0 turns it off.
  VOID
  PowerCutAt (
    UINT64  N
    )
  {
    mPowerCutAt = (N == 0) ? 0 : mTransfers + N;
  }

  /// Knob: the Nth bus transfer from now on (1 = the next) succeeds, but one
  /// bit of its data is flipped on the way. An I2C write reaches the
  /// controller as a copy with the bit flipped (the updater's buffer is never
  /// touched); an I2C read or an SMBus block read hands the updater what the
  /// controller answered with the bit flipped, before any read filter sees it.
  /// Byte is the byte's index in the data (kCorruptChosenByte: chosen from N
  /// with Bit, as CorruptionOf says); a transfer with no such byte, with no
  /// data, or of another SMBus operation is left alone, and so is a write
  /// longer than kMaxCorruptedWriteBytes. A transfer that fails or is cut
  /// carries nothing to corrupt. 0 turns it off.
  VOID
  CorruptTransferAt (
    UINT64  N,
    UINTN   Byte = kCorruptChosenByte,
    UINT8   Bit  = 0
    )
  {
    mCorruptAt      = (N == 0) ? 0 : mTransfers + N;
    mCorruptSeed    = N;
    mCorruptByte    = Byte;
    mCorruptBit     = (UINT8)(Bit & 7);
    mCorruption.Applied = FALSE;
    mCorruption.Byte    = 0;
    mCorruption.Bit     = 0;
  }

  /// The bit CorruptTransferAt (N) flips in a transfer of Length data bytes
  /// (Length above 0): byte and bit from a 64-bit mix of N, so that over the
  /// transfers of a run every byte position and every bit comes up.
  static
  VOID
  CorruptionOf (
    UINT64  N,
    UINTN   Length,
    UINTN   *Byte,
    UINT8   *Bit
    );

  /// What the last armed corruption did.
  BUS_CORRUPTION
  LastCorruption (
    ) const
  {
    return mCorruption;
  }

  /// Virtual time spent on the buses so far, at the bus rate.
  UINT64
  BusUs (
    ) const
  {
    return mBusUs;
  }

  /// Bus transfers made so far (SMBus executes and I2C reads and writes).
  UINT64
  Transfers (
    ) const
  {
    return mTransfers;
  }

  VOID
  FilterReads (
    READ_FILTER  Filter,
    VOID         *Context
    )
  {
    mReadFilter        = Filter;
    mReadFilterContext = Context;
  }

  VOID
  Observe (
    BUS_OBSERVER  Observer,
    VOID          *Context
    )
  {
    mObserver        = Observer;
    mObserverContext = Context;
  }

  TouchController *
  Controller (
    )
  {
    return mController;
  }

  /// Time a warm reboot of this platform takes, in milliseconds.
  UINT32
  WarmRebootMs (
    ) const
  {
    return mWarmRebootMs;
  }

  // Entry points of the protocol functions.
  EFI_STATUS
  SmbusExecute (
    SIM_SMBUS_HC         *Hc,
    UINT8                Address,
    UINT8                Command,
    EFI_SMBUS_OPERATION  Operation,
    UINTN                *Length,
    VOID                 *Buffer
    );

  EFI_STATUS
  I2cTransfer (
    BusOp  Op,
    UINTN  Bus,
    UINTN  Address,
    UINTN  RegisterAddressLength,
    UINTN  Flags,
    VOID   *Buffer,
    UINTN  Length
    );

private:
  BOOLEAN
  NextTransferFails (
    );

  /// The device other than the controller that answers at Address on Bus, if any.
  const OTHER_DEVICE *
  OtherDeviceAt (
    UINTN  Bus,
    UINT8  Address
    ) const;

  EFI_STATUS
  OtherSmbusExecute (
    const OTHER_DEVICE   &Other,
    UINT8                Command,
    EFI_SMBUS_OPERATION  Operation,
    UINTN                *Length,
    UINT8                *Buffer
    );

  EFI_STATUS
  OtherI2cTransfer (
    const OTHER_DEVICE  &Other,
    BusOp               Op,
    UINT8               *Buffer,
    UINTN               Length
    );

  VOID
  OtherReply (
    const OTHER_DEVICE  &Other,
    UINT8               *Buffer,
    UINTN               Length
    );

  /// When this transfer is the one to corrupt and carries byte Byte of its
  /// Length: where the flip goes. Records it as applied.
  BOOLEAN
  CorruptionHere (
    UINTN  Length,
    UINTN  *Byte,
    UINT8  *Bit
    );

  /// Lets the time of Bytes bytes on the wire pass: 9 bit times a byte,
  /// plus a start and a stop.
  VOID
  BusTime (
    UINTN  Bytes
    );

  VOID
  Notify (
    UINT64       StartUs,
    BusOp        Op,
    UINTN        Bus,
    UINT8        Address,
    const VOID   *Data,
    UINTN        Length,
    EFI_STATUS   Status,
    BOOLEAN      Corrupted
    );

  SIM_SMBUS_HC                    mSmbus[kMaxSmbusHandles];
  UINTN                           mSmbusCount;
  UINTN                           mControllerBus;
  UINT32                          mWarmRebootMs;
  UINTN                           mOtherDeviceCount;
  OTHER_DEVICE                    mOtherDevices[kMaxOtherDevices];
  UINT32                          mChangeLineMask;
  PLATFORM_I2C_ACCESS_PROTOCOL    mI2cAccess;
  TouchController                 *mController;
  UINT64                          mNowUs;
  UINT64                          mTransfers;
  UINT64                          mFailTransferAt;
  UINT64                          mPowerCutAt;
  UINT64                          mCorruptAt;
  UINT64                          mCorruptSeed;
  UINTN                           mCorruptByte;
  UINT8                           mCorruptBit;
  BOOLEAN                         mCorruptThis;   ///< the transfer under way is the one to corrupt
  BUS_CORRUPTION                  mCorruption;
  UINT8                           mWriteCopy[kMaxCorruptedWriteBytes];
  UINT32                          mBusRateHz;
  UINT64                          mBusRemainder;   ///< bit times not yet a whole microsecond
  UINT64                          mBusUs;          ///< virtual time the buses took so far
  READ_FILTER                     mReadFilter;
  VOID                            *mReadFilterContext;
  BUS_OBSERVER                    mObserver;
  VOID                            *mObserverContext;
};

}  // namespace TouchSim

#endif

/** @file
  Behavioural model of the touch controller, as the updater meets it on the
  bus.

  Application mode (0x4A): hands out its HID descriptor over SMBus; carries
  out object-memory requests written to its output register and offers a
  20-byte answer, pulling the change line low while the answer waits; keeps
  an information block at 0 and an object table at 7 describing its objects;
  queues messages read through its message object (type 5); obeys its command
  object (type 6): reset, restart into the bootloader, store the
  configuration (a stored copy survives a reset).

  Bootloader mode (0x26): silent at 0x4A; a 3-byte read returns its status
  first: 0xC0 (with its identity byte) while it waits for its unlock
  command, 0x80 when ready for a frame, 0x02 while checking one, 0x04 when
  it accepted it, 0x03 when it rejected it. Frames arrive in pieces; after
  the last frame of a complete firmware (sim/FirmwareFrame.h) it starts the
  new firmware in application mode.

  The blob receiver (type 68) takes the blob in frames, each acknowledged by
  a message carrying the running 24-bit checksum; the closing frame stores
  the blob. Bit 7 of the type-43 object's byte 0 turns the stored blob on;
  that byte is kept at once, across resets, as the blob is.

  Freestanding: no standard library, no exceptions, no allocation. Time comes
  from the caller as virtual microseconds.
**/

#ifndef TOUCH_SIM_CONTROLLER_H_
#define TOUCH_SIM_CONTROLLER_H_

extern "C" {
#include <Uefi.h>
#include <IndustryStandard/SmBus.h>
}
#include <Wire/HidObjectReport.h>
#include <Wire/ObjectTable.h>
#include <Wire/Bootloader.h>

namespace TouchSim {

/// 7-bit addresses the controller answers at, by mode.
constexpr UINT8  kApplicationAddress = 0x4A;
constexpr UINT8  kBootloaderAddress  = 0x26;

/// The HID-over-I2C descriptor the controller hands out.
constexpr UINTN  kHidDescriptorLength         = 30;
constexpr UINTN  kHidDescriptorOutputRegister = 12;
constexpr UINT8  kHidDescriptorCommand        = 0;

/// Object memory is a 16-bit address space.
constexpr UINTN  kMemorySize = 0x10000;
/// Objects a controller can describe (the count is one byte).
constexpr UINTN  kMaxObjects = 255;
/// Messages the controller holds before it drops the oldest.
constexpr UINTN  kMessageQueueDepth = 32;
constexpr UINTN  kMessageBytes      = 32;
/// Status byte of an answer that is not ready yet.
constexpr UINT8  kAnswerBusy = 0x01;
/// Object types with a role in the model.
constexpr UINT8  kTypeMessage   = 5;
constexpr UINT8  kTypeCommand   = 6;
constexpr UINT8  kTypeBlob      = 68;
/// Byte 0 bit 7 turns the stored blob on; the controller keeps that byte as
/// soon as it is written, as it keeps the blob, not only on a store command.
constexpr UINT8  kTypeBlobFlags = 43;
constexpr UINT8  kBlobFlagBit   = 0x80;
/// What byte 0 of a status object reads (ObjectBehaviour::Status).
constexpr UINT8  kStatusObjectValue = 0x01;
/// Bytes the blob receiver keeps.
constexpr UINTN  kMaxBlobBytes  = 512;
/// Longest frame (length bytes included) the bootloader takes.
constexpr UINTN  kMaxFrameBytes = 2 + 1023;

enum class ControllerMode : UINT8 {
  Application = 0,
  Bootloader  = 1,
};

struct OBJECT_DESCRIPTION {
  UINT8     Type;
  UINT16    Start;
  UINT16    Size;        ///< bytes of one instance, 1 to 256
  UINT16    Instances;   ///< 1 to 256
  UINT8     ReportIds;   ///< per instance
};

enum class FrameCheck : UINT8 {
  Firmware = 0,   ///< frames must form a valid firmware (sim/FirmwareFrame.h)
  None     = 1,   ///< any frame is taken; the stream ends after 1 s without one
};

//
// What the controller contract leaves open, each a choice of the description:
// the default is the first value, the one the reference controller makes.
//

/// How the blob receiver answers the closing frame.
enum class BlobCloseAck : UINT8 {
  Checksum = 0,   ///< a message carrying the whole blob's running sum
  Other    = 1,   ///< a message from the blob object whose bytes 2-4 are zeros
  None     = 2,   ///< no message at all
};

/// What becomes of bit 7 of the type-43 object's byte 0 once written.
enum class BlobFlagKeeping : UINT8 {
  Kept    = 0,   ///< kept as written, at once and across resets
  Cleared = 1,   ///< acted on (the blob turned on, for good) and cleared again
  OnStore = 2,   ///< kept in RAM; survives a reset only after a store (0x55)
};

/// What becomes of a write that lands in the information block or the object
/// table (addresses 0 to 7 + 6n - 1), which the firmware makes when it starts.
enum class TableWrites : UINT8 {
  KeptUntilNewFirmware = 0,   ///< kept in RAM until the firmware starts again (a new one, or a power cycle)
  Ignored              = 1,   ///< taken and ignored: the block and the table stay as the firmware made them
  RestoredOnReset      = 2,   ///< kept until the next reset, which makes them again
};

/// What the bootloader does with the bytes of a write after those that
/// completed a frame.
enum class FrameRest : UINT8 {
  Dropped   = 0,   ///< lost: it takes no bytes while it checks a frame
  NextFrame = 1,   ///< kept as the start of the next frame
};

/// Where a firmware's header frame is taken.
enum class HeaderFrame : UINT8 {
  AnyPoint  = 0,   ///< at any point: it starts the firmware over
  StartOnly = 1,   ///< only where no firmware is under way; else turned down
};

/// A zero pair written to a bootloader ready for a frame.
enum class ZeroPairWhenReady : UINT8 {
  EmptyFrame = 0,   ///< an empty frame: checked, and turned down
  Ignored    = 1,   ///< ignored
};

/// Whether reading a frame's verdict takes it.
enum class VerdictRead : UINT8 {
  Takes = 0,   ///< the next status is "ready for a frame"
  Keeps = 1,   ///< the verdict is read again until the next frame's bytes come
};

/// The change line while the bootloader checks a frame.
enum class LineWhileChecking : UINT8 {
  Released = 0,   ///< released once "checking" is read; asserted again when the verdict is ready
  Asserted = 1,   ///< kept asserted for the whole check: every status read says "checking" at once
};

/// What the answer to a write request carries.
enum class WriteAnswer : UINT8 {
  Empty       = 0,   ///< a complete answer with no bytes
  CountsBytes = 1,   ///< a complete answer whose count is the number of bytes written
};

/// Which of several type-6 objects the controller obeys.
enum class CommandObjectChoice : UINT8 {
  Last  = 0,   ///< the one listed last in the table
  First = 1,   ///< the one listed first
};

/// How an object's bytes behave besides holding what was written.
enum class ObjectBehaviour : UINT8 {
  Plain    = 0,   ///< holds what was written
  Counter  = 1,   ///< its first two bytes count on their own (each request carried out)
  Status   = 2,   ///< byte 0 is a status the controller sets: it reads back 0x01 whatever was written
  ReadOnly = 3,   ///< a diagnostic object: writes are taken and ignored
};

/// A device on another SMBus handle than the controller's.
struct OTHER_DEVICE {
  UINT8      Handle;            ///< the SMBus handle (I2C bus) it sits behind
  UINT8      Address;           ///< 7-bit address it answers at
  BOOLEAN    AnswersSmbus;      ///< answers an SMBus block read with command 0 too
  UINT8      ReplyLength;       ///< bytes of Reply; a read gets them, then zeros
  UINT8      Reply[16];
};

constexpr UINTN  kMaxOtherDevices = 4;

/// What a controller is: the device description of the host tools.
struct DEVICE_DESCRIPTION {
  UINT16                OutputRegister;
  UINT8                 InfoBlock[6];   ///< bytes 0-5; byte 6 is the object count
  UINTN                 ObjectCount;
  OBJECT_DESCRIPTION    Objects[kMaxObjects];
  ControllerMode        Mode;
  UINT8                 UnlockCommand[2];   ///< what the bootloader waits for
  FrameCheck            Check;
  UINT8                 BootsVersion;       ///< with FrameCheck::None: what then runs
  UINT8                 BootsBuild;
  /// 0: bytes of a frame whose rest never came wait for it, and the next
  /// bytes written complete it; else they are dropped once no byte has come
  /// for this many milliseconds.
  UINT32                PartialFrameTimeoutMs;
  /// FALSE: a frame whose length bytes claim more than the bootloader holds
  /// is turned down as soon as they are read; TRUE: the bytes it claims are
  /// taken in first, and then it is turned down.
  BOOLEAN               TakesOversizeFrames;
  BlobCloseAck          CloseAck;
  BlobFlagKeeping       FlagKeeping;
  TableWrites           TableWriting;
  FrameRest             Rest;
  HeaderFrame           Header;
  ZeroPairWhenReady     ZeroPair;
  VerdictRead           Verdict;
  /// Time from the last frame's acceptance to the new firmware in
  /// application mode, on the virtual clock (the contract allows 5 s).
  UINT32                RestartMs;
  /// Time the bootloader takes to check a frame, on the virtual clock (a
  /// flash write); 0: the verdict is ready as the frame's last byte arrives.
  UINT32                FrameCheckMs;
  LineWhileChecking     CheckLine;
  WriteAnswer           WriteAnswers;
  CommandObjectChoice   CommandObject;
  /// Behaviour of each object, by its index in Objects.
  ObjectBehaviour       Behaviour[kMaxObjects];
};

/// Misbehaviour and timing a test can ask for.
struct CONTROLLER_KNOBS {
  UINT64    AnswerLatencyUs;    ///< time from a request to its answer
  UINT32    BusyReads;          ///< reads of each answer that still say "busy"
  UINT8     MaxAnswerBytes;     ///< 0: off; else at most this many bytes per answer
  INT32     CountOverride;      ///< -1: off; else the count every answer claims
  UINT64    FrameCheckUs;       ///< time the bootloader takes to check a frame
  BOOLEAN   StuckChecking;      ///< the bootloader never gets past 0x02
  UINT32    RejectFrame;        ///< 0: off; else the Nth frame received is rejected
  BOOLEAN   NoStoreConfirmation;  ///< 0x55 stores but sends no message
  UINT8     StatusLowBits;      ///< OR-ed into the bootloader's 0xC0 and 0x80 statuses
  UINT8     Identity;           ///< byte 1 of a bootloader status read
  BOOLEAN   WrongBlobChecksum;    ///< acknowledgements carry a wrong checksum
};

/// A controller with the objects the updater relies on, for tests that need
/// no particular layout.
VOID
DefaultDevice (
  DEVICE_DESCRIPTION  *Device
  );

class TouchController {
public:
  /// Powers the controller up as described; its stored configuration is the
  /// memory it starts with. Returns FALSE when objects overlap each other or
  /// the table, or leave the address space.
  BOOLEAN
  Init (
    const DEVICE_DESCRIPTION  &Device
    );

  /// Sets initial object memory (before the first request), stored copy too.
  VOID
  LoadMemory (
    UINT16       Address,
    const UINT8  *Bytes,
    UINTN        Length
    );

  CONTROLLER_KNOBS    Knobs;

  // --- Bus side -------------------------------------------------------------

  EFI_STATUS
  SmbusExecute (
    UINT8                Address,
    UINT8                Command,
    EFI_SMBUS_OPERATION  Operation,
    UINTN                *Length,
    UINT8                *Buffer,
    UINT64               NowUs
    );

  EFI_STATUS
  I2cRead (
    UINT8   Address,
    UINT8   *Buffer,
    UINTN   Length,
    UINT64  NowUs
    );

  EFI_STATUS
  I2cWrite (
    UINT8        Address,
    const UINT8  *Buffer,
    UINTN        Length,
    UINT64       NowUs
    );

  /// TRUE while the controller pulls its change line low.
  BOOLEAN
  ChangeLineAsserted (
    UINT64  NowUs
    ) const;

  /// Lets virtual time pass: checks end, a new firmware starts.
  VOID
  Advance (
    UINT64  NowUs
    );

  /// What the command 0xA5 does: restart into the bootloader.
  VOID
  EnterBootloader (
    );

  /// The controller loses power and comes back: in its bootloader when its
  /// firmware is incomplete, else in application mode with its stored
  /// configuration. What it held in RAM is gone, the bootloader's progress
  /// through a firmware among it.
  VOID
  PowerCycle (
    UINT64  NowUs
    );

  // --- Flash ------------------------------------------------------------------

  /// What the controller keeps in its flash, as bytes: whether its firmware
  /// is whole, which firmware it is (version and build), every object's
  /// stored bytes, the stored blob and whether it is turned on. What it holds
  /// in RAM (the memory in use, a frame or a blob half taken in, the
  /// bootloader's state) is not kept. Returns the length written, 0 when
  /// Capacity is short of FlashBytes ().
  UINTN
  SaveFlash (
    UINT8  *Buffer,
    UINTN  Capacity
    ) const;

  /// The length SaveFlash writes now.
  UINTN
  FlashBytes (
    ) const;

  /// Powers the controller up from a flash SaveFlash wrote, as PowerCycle
  /// does. FALSE, and nothing changed, for bytes that are not the flash of a
  /// controller whose objects lie as this one's.
  BOOLEAN
  RestoreFlash (
    const UINT8  *Buffer,
    UINTN        Length
    );

  /// Changed (Context) is called whenever what the flash holds changes.
  VOID
  ObserveFlash (
    VOID  (*Changed)(VOID *Context),
    VOID  *Context
    );

  // --- Test side ------------------------------------------------------------

  /// Pulls the change line low from this virtual time until the next read.
  VOID  AssertChangeLineAt (UINT64 Us);
  /// Queues a message; Bytes[0] is the sender's report identifier.
  VOID  QueueMessage (const UINT8 *Bytes, UINTN Length);

  ControllerMode  Mode () const { return mMode; }
  /// What the controller holds in its flash and stores.
  BOOLEAN         FirmwareValid () const { return mFirmwareValid; }
  UINT8           FirmwareVersion () const { return mDevice.InfoBlock[INFO_BLOCK_FW_VERSION]; }
  UINT8           FirmwareBuild () const { return mDevice.InfoBlock[INFO_BLOCK_FW_BUILD]; }
  UINTN           FramesAccepted () const { return mFramesAccepted; }
  UINTN           FramesReceived () const { return mFramesReceived; }
  UINTN           StoredBlobLength () const { return mStoredBlobLength; }
  /// The stored blob is turned on (type-43 bit 7, as this controller keeps it).
  BOOLEAN         BlobTurnedOn () const;
  const UINT8     *StoredBlob () const { return mStoredBlob; }
  UINTN           BootloaderEntries () const { return mBootloaderEntries; }
  UINT16          OutputRegister () const { return mDevice.OutputRegister; }
  const UINT8     *Memory () const { return mMemory; }
  const UINT8     *StoredMemory () const { return mStored; }
  UINTN           Stores () const { return mStores; }
  UINTN           Resets () const { return mResets; }
  UINTN           Requests () const { return mRequests; }
  BOOLEAN         PreparedForConfiguration () const { return mPrepared; }
  const DEVICE_DESCRIPTION &Device () const { return mDevice; }
  /// First report identifier of an object's first instance (0: sends none).
  UINT8           ReportIdOf (UINT8 Type) const;
  /// First report identifier of the first instance of the object at Index.
  UINT8           ReportIdAt (UINTN Index) const;
  /// The type-6 object this controller obeys (null: none).
  const OBJECT_DESCRIPTION *CommandObject () const;
  VOID            HidDescriptor (UINT8 *Descriptor) const;

private:
  enum class BootState : UINT8 { WaitUnlock, ReadyForFrame, Checking, Accepted, Rejected, Restarting };

  BOOLEAN  Answers (UINT8 Address) const;
  EFI_STATUS BootloaderRead (UINT8 *Buffer, UINTN Length, UINT64 NowUs);
  VOID     BootloaderWrite (const UINT8 *Buffer, UINTN Length, UINT64 NowUs);
  VOID     FrameComplete (UINT64 NowUs);
  /// The bytes the frame being received claims, its length bytes included.
  UINTN    ClaimedFrameBytes () const
  {
    return BOOTLOADER_FRAME_LENGTH_BYTES + (UINTN)((mFrame[0] << 8) | mFrame[1]);
  }
  VOID     HoldRest (const UINT8 *Rest, UINTN Length);
  VOID     VerdictTaken (UINT64 NowUs);
  BOOLEAN  KeepsVerdict () const;
  BOOLEAN  FrameAcceptable ();
  BOOLEAN  LastFrameAccepted () const;
  VOID     StartApplication ();
  /// The bootloader has taken a whole new firmware, which has not started yet.
  BOOLEAN  NewFirmwareWritten () const;
  /// The firmware valid bit set or cleared: the flash changed when it did.
  VOID     SetFirmwareValid (BOOLEAN Valid);
  VOID     FlashChanged ();
  UINT32   FlashLayoutDigest () const;
  VOID     BlobCommand (UINT8 Value);
  VOID     QueueBlobAcknowledgement (BOOLEAN WithSum);
  const OBJECT_DESCRIPTION *FindType (UINT8 Type) const;
  const OBJECT_DESCRIPTION *ObjectAt (UINT16 Address) const;
  VOID     BlobFlagWritten (UINT16 Address, UINT8 Value);
  VOID     CountRequest ();
  VOID     SetStatusObjects ();
  VOID     BuildTable ();
  VOID     CarryOut (const HID_OBJECT_REQUEST &Request, UINT64 NowUs);
  VOID     ReadInto (UINT16 Address, UINT8 Count);
  VOID     WriteFrom (UINT16 Address, const UINT8 *Data, UINT8 Count);
  VOID     Command (UINTN Offset, UINT8 Value);
  VOID     StoreConfiguration ();
  VOID     Reset ();
  BOOLEAN  Volatile (const OBJECT_DESCRIPTION &Object) const;
  /// The address lies in the information block or the object table.
  BOOLEAN  InTable (UINT16 Address) const;

  DEVICE_DESCRIPTION    mDevice;
  ControllerMode        mMode;
  UINT8                 mMemory[kMemorySize];
  UINT8                 mStored[kMemorySize];
  // The answer on offer.
  BOOLEAN               mAnswerPending;
  UINT64                mAnswerReadyUs;
  UINT32                mBusyLeft;
  HID_OBJECT_RESPONSE   mAnswer;
  // Messages waiting to be read.
  UINT8                 mMessages[kMessageQueueDepth][kMessageBytes];
  UINTN                 mMessageHead;
  UINTN                 mMessageCount;
  BOOLEAN               mLineScheduled;
  UINT64                mLineAssertUs;
  BOOLEAN               mPrepared;
  // The bootloader.
  BootState             mBoot;
  BOOLEAN               mStatusFresh;   ///< a status the host has not read: line low
  UINT64                mStateSinceUs;
  UINT8                 mFrame[kMaxFrameBytes];
  UINTN                 mFrameHave;
  BOOLEAN               mFrameTooLong;
  BOOLEAN               mCheckAccepted;   ///< the verdict on the frame being checked
  UINT64                mLastFrameUs;
  UINT64                mLastVerdictUs;   ///< when the last frame of a firmware was accepted
  UINTN                 mFramesSinceUnlock;
  UINT8                 mHeld[kMaxFrameBytes];   ///< bytes kept as the next frame's start
  UINTN                 mHeldLength;
  UINT64                mLastByteUs;      ///< when the last frame byte came
  BOOLEAN               mFirmwareValid;
  BOOLEAN               mFirmwareStarted;
  UINT16                mFramesExpected;
  UINTN                 mFramesAccepted;
  UINTN                 mFramesReceived;
  UINT8                 mNewVersion;
  UINT8                 mNewBuild;
  UINTN                 mBootloaderEntries;
  // The blob receiver.
  UINT8                 mBlob[kMaxBlobBytes];
  UINTN                 mBlobLength;
  UINT32                mBlobCrc;
  UINT8                 mStoredBlob[kMaxBlobBytes];
  UINTN                 mStoredBlobLength;
  BOOLEAN               mBlobTurnedOn;   ///< with BlobFlagKeeping::Cleared: bit 7 was acted on
  UINTN                 mStores;
  UINTN                 mResets;
  UINTN                 mRequests;
  VOID                  (*mFlashObserver)(VOID *Context);
  VOID                  *mFlashContext;
};

}  // namespace TouchSim

#endif

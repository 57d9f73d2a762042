/** @file
  Control interface of the TouchSimDxe driver: the QEMU loader starts the
  simulated platform with a scenario and reads back what crossed the bus.
**/

#ifndef TOUCH_SIM_CONTROL_H_
#define TOUCH_SIM_CONTROL_H_

#include <Uefi.h>

#define TOUCH_SIM_CONTROL_PROTOCOL_GUID \
  { 0x5f3c8a21, 0x94d0, 0x4b6e, { 0xa1, 0x2f, 0x6c, 0x0e, 0x7b, 0x3d, 0x58, 0x94 } }

/// The event group the QEMU test build of TouchFmpDxe locks the device at
/// (its PcdFmpDeviceLockEventGuid; the DSC repeats the value): the capsule
/// loader signals it where a platform would signal EndOfDxe.
#define TOUCH_SIM_FMP_LOCK_EVENT_GUID \
  { 0x684fa786, 0x36c8, 0x4064, { 0x9c, 0x97, 0x1e, 0x2e, 0x82, 0x15, 0x53, 0x12 } }

/// Bytes of each transfer the trace keeps.
#define TOUCH_SIM_TRACE_DATA_BYTES  32

/// Most objects a scenario describes (the count is one byte).
#define TOUCH_SIM_MAX_OBJECTS  255

/// Most devices a scenario puts on other SMBus handles than the controller's,
/// and the bytes of the reply each gives.
#define TOUCH_SIM_MAX_OTHER_DEVICES  4
#define TOUCH_SIM_OTHER_REPLY_BYTES  16

/// A setting left to the built-in controller (where 0 is a value of its own).
#define TOUCH_SIM_BUILT_IN  0xFFFFFFFF

/// Longest scenario file the loaders read; touchfw refuses to write a longer one.
#define TOUCH_SIM_MAX_SCENARIO_BYTES  65536

typedef struct {
  UINT8     Type;
  UINT8     ReportIds;
  UINT16    Start;
  UINT16    Size;
  UINT16    Instances;
} TOUCH_SIM_OBJECT;

/// A device on another SMBus handle (I2C bus) than the controller's.
typedef struct {
  UINT8     Handle;
  UINT8     Address;        ///< 7-bit
  UINT8     AnswersSmbus;   ///< 1: answers an SMBus block read with command 0 too
  UINT8     ReplyLength;    ///< bytes of Reply a read gets, then zeros
  UINT8     Reply[TOUCH_SIM_OTHER_REPLY_BYTES];
} TOUCH_SIM_OTHER_DEVICE;

typedef struct {
  UINT32    SmbusHandles;     ///< SMBus host controllers to install
  UINT32    AnsweringHandle;  ///< the one the controller sits behind; 0xFFFFFFFF: none
  UINT32    OutputRegister;   ///< named in the controller's HID descriptor
  UINT32    VirtualTime;      ///< 1: Stall advances the simulated clock without waiting
  UINT32    I2cAccess;        ///< 0: leave the platform I2C access protocol out
  UINT32    RejectFrame;      ///< 0: off; else the bootloader rejects the Nth frame it receives
  UINT32    BootloaderMode;   ///< 1: the controller starts in its bootloader
  UINT32    BusRate;          ///< bit rate of the bus; 0: transfers take no simulated time
  UINT32    FrameCheck;       ///< 0: frames must form a firmware; 1: any stream is taken
  UINT32    BootsVersion;     ///< with FrameCheck 1: the firmware that then runs
  UINT32    BootsBuild;
  UINT32    PartialFrameTimeoutMs;  ///< 0: a cut frame's bytes wait for the rest
  UINT32    OversizeFrames;   ///< 1: an oversize frame's bytes are taken in first
  UINT32    HasDevice;        ///< 0: a built-in controller; 1: the one described below
  UINT8     InfoBlock[6];
  UINT32    ObjectCount;
  TOUCH_SIM_OBJECT  Objects[TOUCH_SIM_MAX_OBJECTS];
  //
  // What the controller contract leaves to the controller; 0 is the
  // reference controller's choice (sim/TouchController.h names them all).
  //
  UINT32    UnlockCommand;    ///< what the bootloader waits for, first byte high; TOUCH_SIM_BUILT_IN: 0xDCAA
  UINT32    BlobCloseAck;     ///< closing blob frame: 0 checksum message, 1 another message, 2 none
  UINT32    FlagKeeping;      ///< type-43 bit 7: 0 kept, 1 acted on and cleared, 2 kept on a store
  UINT32    FrameRest;        ///< bytes after a completed frame: 0 dropped, 1 the next frame's start
  UINT32    HeaderFrame;      ///< a header frame: 0 taken at any point, 1 only at the start
  UINT32    ZeroPair;         ///< a zero pair when ready: 0 an empty frame, 1 ignored
  UINT32    VerdictRead;      ///< reading a verdict: 0 takes it, 1 keeps it
  UINT32    RestartMs;        ///< last frame to the new firmware running; TOUCH_SIM_BUILT_IN: the built-in's
  UINT32    FrameCheckMs;     ///< time the bootloader takes to check a frame
  UINT32    CheckLine;        ///< the change line while a frame is checked: 0 released, 1 asserted
  UINT32    WriteAnswer;      ///< a write's answer: 0 no bytes, 1 counts the bytes written
  UINT32    CommandObject;    ///< of several type-6 objects: 0 the last obeyed, 1 the first
  UINT32    TableWrites;      ///< a write into the block or table: 0 kept until the firmware starts, 1 ignored, 2 undone by a reset
  /// How each object's bytes behave, by its index in Objects: 0 plain,
  /// 1 counter, 2 status, 3 read-only.
  UINT8     Behaviour[TOUCH_SIM_MAX_OBJECTS];
  UINT32    OtherDeviceCount;
  TOUCH_SIM_OTHER_DEVICE  OtherDevices[TOUCH_SIM_MAX_OTHER_DEVICES];
  /// 1: the controller keeps its flash across boots of the machine, in the
  /// variable TOUCH_SIM_FLASH_VARIABLE (non-volatile); 0: every boot powers
  /// up the controller as described.
  UINT32    KeepFlash;
  /// N: the machine loses power at the Nth bus transfer of a boot, which
  /// never reaches the controller: the simulator writes "touchsim: power cut
  /// at transfer N" to the debug console and stops the machine there, for
  /// the host to end it. Once per variable store: the store notes the cut
  /// (TOUCH_SIM_POWER_CUT_VARIABLE), and later boots with the same setting
  /// run on. 0: off.
  UINT32    PowerCutAt;
} TOUCH_SIM_SETTINGS;

/// The note of a power cut made (UINT32: its transfer), under
/// gTouchSimControlProtocolGuid.
#define TOUCH_SIM_POWER_CUT_VARIABLE  L"TouchSimPowerCut"


/// The variable (under gTouchSimControlProtocolGuid) that holds the
/// controller's flash when the settings keep it: written whenever what the
/// flash holds changes, as a controller writes its own flash, and read when
/// the simulator starts.
#define TOUCH_SIM_FLASH_VARIABLE  L"TouchSimFlash"

/// TOUCH_SIM_STATE.Flash
#define TOUCH_SIM_FLASH_NOT_KEPT  0   ///< the settings do not keep it
#define TOUCH_SIM_FLASH_NEW       1   ///< kept from this boot on: none was there, or another controller's
#define TOUCH_SIM_FLASH_RESTORED  2   ///< the controller powered up from the flash an earlier boot left

/// Operations in a trace entry.
#define TOUCH_SIM_OP_I2C_WRITE         0
#define TOUCH_SIM_OP_I2C_READ          1
#define TOUCH_SIM_OP_SMBUS_READ_BLOCK  2
#define TOUCH_SIM_OP_SMBUS_OTHER       3

typedef struct {
  UINT64    TimeUs;
  UINT32    Op;
  UINT32    Bus;
  UINT32    Address;
  UINT32    Length;       ///< bytes moved (the data below holds the first ones)
  UINT32    Status;       ///< EFI_STATUS in its 32-bit form
  UINT8     Data[TOUCH_SIM_TRACE_DATA_BYTES];
} TOUCH_SIM_TRACE_ENTRY;

typedef struct _TOUCH_SIM_CONTROL_PROTOCOL TOUCH_SIM_CONTROL_PROTOCOL;

typedef EFI_STATUS (EFIAPI *TOUCH_SIM_START)(
  IN CONST TOUCH_SIM_SETTINGS  *Settings
  );

/// Sets object memory before the first request (the stored copy too). A
/// controller that powered up from a kept flash holds its flash's memory:
/// then nothing changes (EFI_SUCCESS).
typedef EFI_STATUS (EFIAPI *TOUCH_SIM_LOAD_MEMORY)(
  IN UINT16       Address,
  IN CONST UINT8  *Bytes,
  IN UINTN        Length
  );

/// The device version as the host read it from object memory: firmware
/// version and build from the information block, the configuration version
/// from the type-38 object. EFI_NOT_FOUND until both were read.
typedef EFI_STATUS (EFIAPI *TOUCH_SIM_VERSION_READ)(
  OUT UINT32  *Version
  );

/// What the controller holds after a run.
typedef struct {
  UINT32    Bootloader;       ///< 1: in its bootloader
  UINT32    FirmwareVersion;
  UINT32    FirmwareBuild;
  UINT32    FramesAccepted;
  UINT32    Stores;           ///< configuration stores (0x55)
  UINT32    Resets;           ///< resets the host asked for
  UINT32    BlobLength;       ///< bytes of the stored blob
  UINT32    Flash;            ///< TOUCH_SIM_FLASH_*
  UINT32    FlashWriteErrors; ///< writes of the flash variable that failed
} TOUCH_SIM_STATE;

typedef EFI_STATUS (EFIAPI *TOUCH_SIM_GET_STATE)(
  OUT TOUCH_SIM_STATE  *State
  );

typedef UINTN (EFIAPI *TOUCH_SIM_TRACE_COUNT)(
  VOID
  );

typedef EFI_STATUS (EFIAPI *TOUCH_SIM_GET_TRACE)(
  IN  UINTN                  Index,
  OUT TOUCH_SIM_TRACE_ENTRY  *Entry
  );

struct _TOUCH_SIM_CONTROL_PROTOCOL {
  TOUCH_SIM_START          Start;
  TOUCH_SIM_LOAD_MEMORY    LoadMemory;
  TOUCH_SIM_VERSION_READ   VersionRead;
  TOUCH_SIM_GET_STATE      GetState;
  TOUCH_SIM_TRACE_COUNT    TraceCount;
  TOUCH_SIM_GET_TRACE      GetTrace;
};

extern EFI_GUID  gTouchSimControlProtocolGuid;
extern EFI_GUID  gTouchSimFmpLockEventGuid;

#endif

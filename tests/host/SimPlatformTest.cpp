// The simulated platform must catch what a real firmware would: the host
// tests' leak, double-free and task-priority checks are only worth what these
// detectors are. And a fault it injects must be the fault it claims to be.

#include "HostFixture.h"

#include <Wire/HidObjectReport.h>

#include <functional>
#include <set>

using TouchSim::Violation;

// Overriding TearDown with an empty body replaces HostFixture's own TearDown, so whatever it
// checks at the end of a test is skipped here; the tests below leave a block allocated, a raised
// priority and recorded violations behind.
class SimPlatformTest : public HostFixture {
protected:
  void TearDown () override {}   // these tests make violations on purpose
};

// The pool detector tracks each live block: freeing one lowers LiveAllocations, a second free of
// the same block and a free of memory the pool never handed out are both refused with
// EFI_INVALID_PARAMETER and counted as violations.
TEST_F (SimPlatformTest, PoolFindsLeaksAndDoubleFrees) {
  VOID  *A = nullptr;
  VOID  *B = nullptr;

  ASSERT_EQ (Machine->Boot.AllocatePool (40, &A), EFI_SUCCESS);
  ASSERT_EQ (Machine->Boot.AllocatePool (40, &B), EFI_SUCCESS);
  EXPECT_NE (A, B);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 2u);

  EXPECT_EQ (Machine->Boot.FreePool (A), EFI_SUCCESS);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 1u);
  // A was freed just above, so this free must be the double free, and it becomes the first
  // recorded violation.
  EXPECT_EQ (Machine->Boot.FreePool (A), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Machine->Boot.FirstViolation ().Kind, Violation::DoubleFree);

  // Only the address of this uninitialised stack byte is used; it never came from AllocatePool.
  UINT8  NotFromPool;
  EXPECT_EQ (Machine->Boot.FreePool (&NotFromPool), EFI_INVALID_PARAMETER);
  // Two violations, the double free and the foreign pointer; B is left live on purpose.
  EXPECT_EQ (Machine->Boot.ViolationCount (), 2u);
}

// At TPL_HIGH_LEVEL Stall passes unrecorded while AllocatePool still succeeds but is logged as
// TplTooHigh with the level in effect, so the detector reports without refusing the call.
TEST_F (SimPlatformTest, ServicesCalledAboveTheirLimitAreCaught) {
  VOID  *Buffer = nullptr;

  Machine->Boot.RaiseTpl (TPL_HIGH_LEVEL);
  EXPECT_EQ (Machine->Boot.Stall (10), EFI_SUCCESS);   // allowed at any level
  EXPECT_EQ (Machine->Boot.ViolationCount (), 0u);

  EXPECT_EQ (Machine->Boot.AllocatePool (8, &Buffer), EFI_SUCCESS);
  EXPECT_EQ (Machine->Boot.ViolationCount (), 1u);
  EXPECT_EQ (Machine->Boot.FirstViolation ().Kind, Violation::TplTooHigh);
  EXPECT_EQ (Machine->Boot.FirstViolation ().Tpl, (EFI_TPL)TPL_HIGH_LEVEL);
}

// GetVariable's return value is ignored; the test only needs the call at TPL_NOTIFY, above
// TPL_CALLBACK, to be logged as TplTooHigh.
TEST_F (SimPlatformTest, VariableServicesAreLimitedToCallback) {
  UINTN     Size = 0;
  EFI_GUID  Guid = {};
  CHAR16    Name[] = { 'V', 0 };

  Machine->Boot.RaiseTpl (TPL_NOTIFY);
  Machine->Runtime.GetVariable (Name, &Guid, nullptr, &Size, nullptr);
  EXPECT_EQ (Machine->Boot.FirstViolation ().Kind, Violation::TplTooHigh);
}

// Passing RaiseTpl a level below the current one (TPL_CALLBACK after TPL_NOTIFY) is its own
// violation kind rather than a silent lowering.
TEST_F (SimPlatformTest, LoweringWithRaiseTplIsCaught) {
  Machine->Boot.RaiseTpl (TPL_NOTIFY);
  Machine->Boot.RaiseTpl (TPL_CALLBACK);
  EXPECT_EQ (Machine->Boot.FirstViolation ().Kind, Violation::RaiseTplLower);
}

// A full round trip through the variable store: a missing name, a store of 40 bytes with
// attributes 7, a size query, a read-back, refused rewrites and a delete.
TEST_F (SimPlatformTest, VariableStoreBehavesAsFirmwareDoes) {
  EFI_GUID  Guid     = { 0x7fc22be2, 0x82be, 0x4b26, { 0x84, 0x03, 0xe8, 0xac, 0x53, 0x8c, 0xee, 0x9b } };
  CHAR16    Name[]   = { 'X', 0 };
  UINT8     Data[40] = { 1, 2, 3 };
  UINT8     Back[40] = {};
  UINTN     Size     = 0;
  UINT32    Attributes;

  // The variable does not exist yet, so even a size query finds nothing.
  EXPECT_EQ (Machine->Runtime.GetVariable (Name, &Guid, nullptr, &Size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ (Machine->Runtime.SetVariable (Name, &Guid, 7, sizeof (Data), Data), EFI_SUCCESS);
  // With Size 0 and no buffer the store answers EFI_BUFFER_TOO_SMALL and writes the needed size,
  // 40, into Size.
  EXPECT_EQ (Machine->Runtime.GetVariable (Name, &Guid, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Size, sizeof (Data));
  // Size now holds 40, so this read fits and also reports the stored attributes.
  EXPECT_EQ (Machine->Runtime.GetVariable (Name, &Guid, &Attributes, &Size, Back), EFI_SUCCESS);
  EXPECT_EQ (Attributes, 7u);
  EXPECT_EQ (0, memcmp (Data, Back, sizeof (Data)));
  // Runtime access without boot-service access is refused, as is a change of
  // attributes; a size of 0 deletes.
  EXPECT_EQ (Machine->Runtime.SetVariable (Name, &Guid, 5, sizeof (Data), Data), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Machine->Runtime.SetVariable (Name, &Guid, 3, sizeof (Data), Data), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Machine->Runtime.SetVariable (Name, &Guid, 7, 0, nullptr), EFI_SUCCESS);
  // Find looks straight into the store, so the delete is checked without going through
  // GetVariable.
  EXPECT_EQ (Machine->Runtime.Find (Name, Guid), nullptr);
}

// --- A transfer corrupted on the way ------------------------------------------
// One bit of one transfer's data flipped: the controller model, not the
// platform's own account, shows what a write delivered; the updater's side
// of a read shows what it was handed.

namespace {

/// The built-in controller's configuration version object (type 38).
constexpr UINT16  kVersionObject = 361;

// One observed bus event; Data is copied into a vector so the record does not depend on the
// event's buffer once See returns.
struct SeenEvent {
  TouchSim::BusOp     Op;
  std::vector<UINT8>  Data;
  BOOLEAN             Corrupted;
  UINTN               Byte;
  UINT8               Bit;
};

}  // namespace

// Each test boots the default machine and registers See with this fixture as context, so every
// transfer the platform reports is appended to Seen; the loops below re-register after each fresh
// Boot.
class CorruptTransferTest : public HostFixture {
protected:
  void SetUp () override
  {
    Boot ();
    Machine->Platform.Observe (&CorruptTransferTest::See, this);
  }

  // A static callback, so the fixture comes back through the untyped context pointer.
  static void See (VOID *Context, const TouchSim::BUS_EVENT &Event)
  {
    static_cast<CorruptTransferTest *>(Context)->Seen.push_back (
      { Event.Op, std::vector<UINT8>(Event.Data, Event.Data + Event.Length), Event.Corrupted, Event.CorruptByte, Event.CorruptBit });
  }

  /// An object-memory write of Data at Address, as the updater sends it.
  static HID_OBJECT_REQUEST WriteRequest (UINT16 Address, const std::vector<UINT8> &Data)
  {
    // WriteCount covers the two address bytes plus the data. The address is split low byte first:
    // 361 (0x0169) gives AddressLow 0x69 and AddressHigh 0x01.
    HID_OBJECT_REQUEST  Request = {};
    Request.OutputRegisterLow = 4;   // the built-in controller's output register
    Request.ReportLengthLow   = HID_OBJECT_REPORT_LENGTH;
    Request.ReportId          = HID_OBJECT_REPORT_ID;
    Request.Command           = HID_OBJECT_COMMAND;
    Request.WriteCount        = (UINT8)(HID_OBJECT_ADDRESS_BYTES + Data.size ());
    Request.AddressLow        = (UINT8)(Address & 0xFF);
    Request.AddressHigh       = (UINT8)(Address >> 8);
    std::copy (Data.begin (), Data.end (), Request.Data);
    return Request;
  }

  // Goes straight to the platform's I2C protocol on bus 0, 7-bit address with stop and no register
  // prefix, bypassing the updater.
  EFI_STATUS Write (UINT8 Address, VOID *Buffer, UINTN Length)
  {
    return Machine->Platform.I2cAccess ()->I2cWrite (0, Address, PLATFORM_I2C_NO_REGISTER_PREFIX, PLATFORM_I2C_FLAGS_7BIT_STOP,
                                                     Buffer, Length);
  }

  EFI_STATUS Read (UINT8 Address, VOID *Buffer, UINTN Length)
  {
    return Machine->Platform.I2cAccess ()->I2cRead (0, Address, PLATFORM_I2C_NO_REGISTER_PREFIX, PLATFORM_I2C_FLAGS_7BIT_STOP,
                                                    Buffer, Length);
  }

  // An SMBus block read of the HID descriptor from the application address on the first handle;
  // Length is the buffer size going in and the byte count coming out.
  EFI_STATUS ReadDescriptor (UINT8 *Buffer, UINTN *Length)
  {
    EFI_SMBUS_DEVICE_ADDRESS  Slave;
    Slave.SmbusDeviceAddress = TouchSim::kApplicationAddress;
    auto  *Smbus = Machine->Platform.Smbus (0);
    return Smbus->Execute (Smbus, Slave, TouchSim::kHidDescriptorCommand, EfiSmbusReadBlock, FALSE, Length, Buffer);
  }

  // Reads the controller model's memory directly, not over the bus, so it shows what a write
  // really delivered.
  std::vector<UINT8> Held (UINT16 Address, UINTN Length) const
  {
    return std::vector<UINT8>(Machine->Controller.Memory () + Address, Machine->Controller.Memory () + Address + Length);
  }

  std::vector<SeenEvent>  Seen;
};

// Byte 8 is AddressLow: flipping bit 4 turns 0x69 into 0x79, so the data lands at 0x0179 (377)
// instead of 361. Byte 10 bit 0 turns 0x10 into 0x11.
TEST_F (CorruptTransferTest, AWriteReachesTheControllerWithTheBitFlippedAndTheUpdatersBytesUntouched) {
  struct Case {
    UINTN               Byte;
    UINT8               Bit;
    UINT16              LandsAt;   ///< where the controller put the data
    std::vector<UINT8>  Data;      ///< what it put there
  };
  const Case  Cases[] = {
    { 11, 5, kVersionObject, { 0x10, 0x00, 0x30, 0x40 } },       // a data byte: 0x20 loses bit 5
    { 10, 0, kVersionObject, { 0x11, 0x20, 0x30, 0x40 } },       // the first data byte
    { 8, 4, kVersionObject ^ 0x10, { 0x10, 0x20, 0x30, 0x40 } },  // the address: the write goes astray
  };

  for (const auto &C : Cases) {
    Boot ();
    Seen.clear ();
    Machine->Platform.Observe (&CorruptTransferTest::See, this);
    HID_OBJECT_REQUEST        Request = WriteRequest (kVersionObject, { 0x10, 0x20, 0x30, 0x40 });
    const HID_OBJECT_REQUEST  Sent    = Request;

    // Arms the next transfer (number 1 from now) with an explicit byte and bit.
    Machine->Platform.CorruptTransferAt (1, C.Byte, C.Bit);
    ASSERT_EQ (Write (TouchSim::kApplicationAddress, &Request, sizeof (Request)), EFI_SUCCESS);

    EXPECT_EQ (Held (C.LandsAt, 4), C.Data) << "byte " << C.Byte << " bit " << (int)C.Bit;
    if (C.LandsAt != kVersionObject) {
      // After a fresh boot the version object still reads as zeros when the write went astray.
      EXPECT_EQ (Held (kVersionObject, 4), std::vector<UINT8>(4, 0));
    }

    // The caller's request buffer is unchanged; the flip exists only in what travelled.
    EXPECT_EQ (0, memcmp (&Request, &Sent, sizeof (Request)));
    // The trace shows the bytes the controller received, and the flip.
    ASSERT_EQ (Seen.size (), 1u);
    // The expected wire bytes are the sent request with that one bit flipped.
    std::vector<UINT8>  Received ((const UINT8 *)&Sent, (const UINT8 *)&Sent + sizeof (Sent));
    Received[C.Byte] ^= (UINT8)(1u << C.Bit);
    EXPECT_EQ (Seen[0].Data, Received);
    EXPECT_TRUE (Seen[0].Corrupted);
    EXPECT_EQ (Seen[0].Byte, C.Byte);
    EXPECT_EQ (Seen[0].Bit, C.Bit);
    const auto  Landed = Machine->Platform.LastCorruption ();
    EXPECT_TRUE (Landed.Applied);
    EXPECT_EQ (Landed.Byte, C.Byte);
    EXPECT_EQ (Landed.Bit, C.Bit);
  }
}

// The read request goes out clean; the corruption is armed only for the answer read that follows
// it.
TEST_F (CorruptTransferTest, AReadHandsTheUpdaterTheAnswerWithTheBitFlippedBeforeAnyReadFilter) {
  const std::vector<UINT8>  Version = { 0x03, 0x04, 0x05, 0x06 };
  Machine->Controller.LoadMemory (kVersionObject, Version.data (), Version.size ());

  // An object-memory read: the request, then its answer with byte 5 (the
  // first data byte) corrupted.
  HID_OBJECT_REQUEST  Request = WriteRequest (kVersionObject, {});
  Request.ReadCount = 4;
  ASSERT_EQ (Write (TouchSim::kApplicationAddress, &Request, sizeof (Request)), EFI_SUCCESS);

  // FilterReads takes a plain function with a context pointer (nullptr here), so the lambda cannot
  // capture and stores its copy in a static.
  static std::vector<UINT8>  Filtered;
  Machine->Platform.FilterReads (
    [](VOID *, TouchSim::BusOp, UINT8, UINT8 *Buffer, UINTN, UINTN *Length, EFI_STATUS *) { Filtered.assign (Buffer, Buffer + *Length); },
    nullptr);
  Machine->Platform.CorruptTransferAt (1, 5, 1);
  HID_OBJECT_RESPONSE  Answer = {};
  ASSERT_EQ (Read (TouchSim::kApplicationAddress, &Answer, sizeof (Answer)), EFI_SUCCESS);
  EXPECT_EQ (Answer.Status, 0);
  // Byte 5 bit 1 is the first data byte: 0x03 ^ 0x02 = 0x01, while the other three bytes arrive
  // intact.
  EXPECT_EQ (Answer.Data[0], 0x03 ^ 0x02);
  EXPECT_EQ (std::vector<UINT8>(Answer.Data + 1, Answer.Data + 4), std::vector<UINT8>(Version.begin () + 1, Version.end ()));
  // The filter saw the already-flipped answer, byte for byte what the caller received.
  EXPECT_EQ (Filtered, std::vector<UINT8>((UINT8 *)&Answer, (UINT8 *)&Answer + sizeof (Answer)));
  EXPECT_EQ (Held (kVersionObject, 4), Version);   // the controller's own bytes are what they were
  // Removed so the filter does not capture later reads.
  Machine->Platform.FilterReads (nullptr, nullptr);

  // The HID descriptor through SMBus: the output register's low byte.
  UINT8  Descriptor[TouchSim::kHidDescriptorLength];
  UINT8  Got[32]  = {};
  UINTN  Length   = sizeof (Got);
  Machine->Controller.HidDescriptor (Descriptor);
  // Bit 3 gives the mask 0x08 applied to the expected descriptor below.
  Machine->Platform.CorruptTransferAt (1, TouchSim::kHidDescriptorOutputRegister, 3);
  ASSERT_EQ (ReadDescriptor (Got, &Length), EFI_SUCCESS);
  ASSERT_EQ (Length, TouchSim::kHidDescriptorLength);
  Descriptor[TouchSim::kHidDescriptorOutputRegister] ^= 0x08;
  EXPECT_EQ (0, memcmp (Got, Descriptor, Length));
  // The last observed event is the SMBus read, flagged, carrying the corrupted bytes.
  EXPECT_TRUE (Seen.back ().Corrupted);
  EXPECT_EQ (Seen.back ().Data, std::vector<UINT8>(Got, Got + Length));
}

// CorruptionOf picks the byte and bit from the transfer number alone; over 3000 numbers every pair
// must come up, e.g. 22 bytes give 176 pairs, 1 byte gives 8.
TEST_F (CorruptTransferTest, TheBitChosenFromTheTransferNumberLiesInTheDataAndEveryOneComesUp) {
  // Over the transfers of a run every byte and every bit of a transfer's
  // data is hit: the choice spreads, it does not stick to a few places.
  for (const UINTN Length : { 1u, 3u, 20u, 22u }) {
    std::set<std::pair<UINTN, UINT8>>  Hit;
    for (UINT64 N = 1; N <= 3000; N++) {
      UINTN  Byte;
      UINT8  Bit;
      TouchSim::SimPlatform::CorruptionOf (N, Length, &Byte, &Bit);
      ASSERT_LT (Byte, Length);
      ASSERT_LT (Bit, 8);
      Hit.insert ({ Byte, Bit });
    }

    EXPECT_EQ (Hit.size (), Length * 8) << Length << " bytes";
  }

  // The platform flips the chosen bit of the Nth transfer from now, and
  // nothing before or after it.
  for (const UINT64 N : { 1u, 3u, 7u }) {
    Boot ();
    Seen.clear ();
    Machine->Platform.Observe (&CorruptTransferTest::See, this);
    Machine->Platform.CorruptTransferAt (N);
    for (UINT64 Index = 0; Index < 8; Index++) {
      HID_OBJECT_REQUEST  Request = WriteRequest (kVersionObject, { (UINT8)Index });
      ASSERT_EQ (Write (TouchSim::kApplicationAddress, &Request, sizeof (Request)), EFI_SUCCESS);
    }

    UINTN  Byte;
    UINT8  Bit;
    TouchSim::SimPlatform::CorruptionOf (N, sizeof (HID_OBJECT_REQUEST), &Byte, &Bit);
    for (UINT64 Index = 0; Index < 8; Index++) {
      EXPECT_EQ (Seen[Index].Corrupted, Index + 1 == N) << "N " << N << ", transfer " << Index + 1;
    }

    EXPECT_EQ (Seen[N - 1].Byte, Byte);
    EXPECT_EQ (Seen[N - 1].Bit, Bit);
    HID_OBJECT_REQUEST  Original = WriteRequest (kVersionObject, { (UINT8)(N - 1) });
    EXPECT_EQ (Seen[N - 1].Data[Byte], ((const UINT8 *)&Original)[Byte] ^ (1u << Bit));
  }
}

// Each case arms corruption for a transfer that cannot take it; the transfer must be observed
// once, unflagged, and the arming must not carry over to the write after it.
TEST_F (CorruptTransferTest, ATransferWithNothingToCorruptIsLeftAlone) {
  struct Case {
    const char  *What;
    std::function<void ()>  Make;
  };
  const Case  Cases[] = {
    { "a write of no bytes", [this] {
        Machine->Platform.CorruptTransferAt (1);
        EXPECT_EQ (Write (TouchSim::kApplicationAddress, nullptr, 0), EFI_SUCCESS);
      } },
    { "a read nobody answers", [this] {
        UINT8  Buffer[3] = {};
        Machine->Platform.CorruptTransferAt (1);
        // Nobody answers at the bootloader address, so the read fails and the buffer stays zeroed.
        EXPECT_EQ (Read (TouchSim::kBootloaderAddress, Buffer, sizeof (Buffer)), EFI_DEVICE_ERROR);
        EXPECT_EQ (Buffer[0], 0);
      } },
    { "a transfer that fails", [this] {
        HID_OBJECT_REQUEST  Request = WriteRequest (kVersionObject, { 0x42 });
        Machine->Platform.FailTransferAt (1);
        Machine->Platform.CorruptTransferAt (1);
        EXPECT_EQ (Write (TouchSim::kApplicationAddress, &Request, sizeof (Request)), EFI_DEVICE_ERROR);
        // Called with 0 before the loop's follow-up write, which must succeed.
        Machine->Platform.FailTransferAt (0);
      } },
    { "a byte past the data", [this] {
        HID_OBJECT_REQUEST  Request = WriteRequest (kVersionObject, { 0x42 });
        // sizeof (Request) is one past the last byte, so there is no byte to flip and 0x42 lands
        // unchanged.
        Machine->Platform.CorruptTransferAt (1, sizeof (Request), 0);
        EXPECT_EQ (Write (TouchSim::kApplicationAddress, &Request, sizeof (Request)), EFI_SUCCESS);
        EXPECT_EQ (Held (kVersionObject, 1), std::vector<UINT8>{ 0x42 });
      } },
    { "an SMBus read on a failing handle", [this] {
        UINT8  Buffer[32] = {};
        UINTN  Length     = sizeof (Buffer);
        Machine->Platform.FailSmbusHandle (0, EFI_DEVICE_ERROR);
        Machine->Platform.CorruptTransferAt (1);
        EXPECT_EQ (ReadDescriptor (Buffer, &Length), EFI_DEVICE_ERROR);
        // The handle is set back to EFI_SUCCESS, as the failing transfer was reset above.
        Machine->Platform.FailSmbusHandle (0, EFI_SUCCESS);
      } },
  };

  for (const auto &C : Cases) {
    Boot ();
    Seen.clear ();
    Machine->Platform.Observe (&CorruptTransferTest::See, this);
    C.Make ();
    EXPECT_FALSE (Machine->Platform.LastCorruption ().Applied) << C.What;
    ASSERT_EQ (Seen.size (), 1u) << C.What;
    EXPECT_FALSE (Seen[0].Corrupted) << C.What;

    // The corruption was for that transfer alone: the next goes through intact.
    HID_OBJECT_REQUEST  Request = WriteRequest (kVersionObject, { 0x24 });
    EXPECT_EQ (Write (TouchSim::kApplicationAddress, &Request, sizeof (Request)), EFI_SUCCESS);
    // The follow-up write lands intact and no corruption is reported, showing the armed flip ended
    // with the case's own transfer.
    EXPECT_EQ (Held (kVersionObject, 1), std::vector<UINT8>{ 0x24 }) << C.What;
    EXPECT_FALSE (Machine->Platform.LastCorruption ().Applied) << C.What;
  }
}

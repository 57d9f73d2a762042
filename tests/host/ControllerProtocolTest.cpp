// Object memory over HID reports, the object table, the version and the
// commands, against the simulated controller, including controllers whose
// answers are wrong on purpose.

#include "HostFixture.h"

#include <Bus.h>
#include <ObjectTable.h>

#include <cstring>

using TouchSim::BusOp;
using TouchSim::DEVICE_DESCRIPTION;
using TouchSim::HOST_CONFIG;
using TouchSim::OBJECT_DESCRIPTION;

namespace {

// One object-memory request as the controller received it. Equality compares all four fields, Data
// included, so a whole expected sequence can be compared in one check. Data holds only the bytes a
// write carries, so it is empty for a read.
struct SeenRequest {
  UINT8                 WriteCount;
  UINT8                 ReadCount;
  UINT16                Address;
  std::vector<UINT8>    Data;

  bool operator== (const SeenRequest &Other) const = default;
};

// Prints the counts and the address but not Data, so a failure caused only by differing data bytes
// prints two requests that look the same.
std::ostream &
operator<< (std::ostream &Out, const SeenRequest &Request)
{
  return Out << "{wc " << int(Request.WriteCount) << ", rc " << int(Request.ReadCount) << ", @" << Request.Address << "}";
}

}  // namespace

// Each test starts with a probed controller, the platform's I2C access, and an empty transfer log,
// so Requests and AnswerReads see only the traffic the test itself causes.
class ObjectMemoryTest : public HostFixture {
protected:
  void SetUp () override
  {
    HostFixture::SetUp ();
    ASSERT_EQ (ProbeController (), EFI_SUCCESS);
    I2c = Machine->Platform.I2cAccess ();
    // The probe's own traffic is dropped here; without this, every count of requests or answer
    // reads would include it.
    Transfers.clear ();
  }

  // Booting again with another configuration needs a new probe, a fresh I2c access and an empty
  // log, as in SetUp. Tests that call HostFixture::Boot directly must fetch the access themselves.
  void Boot (const HOST_CONFIG &Config)
  {
    HostFixture::Boot (Config);
    ASSERT_EQ (ProbeController (), EFI_SUCCESS);
    I2c = Machine->Platform.I2cAccess ();
    Transfers.clear ();
  }

  // The object-memory requests that went to the controller, decoded; every
  // one must be a well-formed 22-byte report for its output register.
  std::vector<SeenRequest> Requests () const
  {
    std::vector<SeenRequest>  Seen;
    for (const auto &Transfer : Transfers) {
      // Only writes to the application address count as requests. Reads are the answers, counted
      // by AnswerReads.
      if ((Transfer.Op != BusOp::I2cWrite) || (Transfer.Address != CONTROLLER_APP_ADDRESS)) {
        continue;
      }

      // A transfer that does not decode still has its length checked, then is skipped, so it fails
      // the test without being listed.
      const auto  Request = ObjectRequest::Of (Transfer.Data);
      EXPECT_EQ (Transfer.Data.size (), 22u);
      if (!Request) {
        continue;
      }

      const auto  &W = Request->Wire;
      // The output register goes low byte first; it must match the register the simulated
      // controller reports.
      EXPECT_EQ (W.OutputRegisterLow | (W.OutputRegisterHigh << 8), Machine->Controller.OutputRegister ());
      // The length field holds 20 (0x14), two less than the 22 bytes on the wire.
      EXPECT_EQ (W.ReportLengthLow, 0x14);
      EXPECT_EQ (W.ReportLengthHigh, 0x00);
      EXPECT_EQ (W.ReportId, 0x06);
      EXPECT_EQ (W.Command, 0x51);
      const auto  Data = Request->WrittenData ();
      // Every byte of the data field past what the request writes must be zero. A read writes
      // nothing, so its whole data field is checked.
      for (size_t Index = Data.size (); Index < sizeof (W.Data); Index++) {
        EXPECT_EQ (W.Data[Index], 0) << "byte " << OFFSET_OF (HID_OBJECT_REQUEST, Data) + Index << " past the data must stay 0";
      }

      Seen.push_back ({ W.WriteCount, W.ReadCount, Request->Address (), Data });
    }

    return Seen;
  }

  // Counts every I2C read, whatever its address. In these tests each read is one answer read.
  size_t AnswerReads () const
  {
    size_t  Count = 0;
    for (const auto &Transfer : Transfers) {
      Count += (Transfer.Op == BusOp::I2cRead) ? 1 : 0;
    }

    return Count;
  }

  // Object memory bytes as the controller holds them.
  std::vector<UINT8> Memory (UINT16 Address, size_t Length) const
  {
    const UINT8  *M = Machine->Controller.Memory ();
    return std::vector<UINT8>(M + Address, M + Address + Length);
  }

  // Loads bytes straight into the controller so that a read has known content to return.
  void Poke (UINT16 Address, std::vector<UINT8> Bytes)
  {
    Machine->Controller.LoadMemory (Address, Bytes.data (), Bytes.size ());
  }

  // Set in SetUp and in Boot; it stays null until the first of them runs.
  PLATFORM_I2C_ACCESS_PROTOCOL  *I2c = nullptr;
};

// --- Request formats and the split of reads and writes ---------------------

struct SplitCase {
  // Used as the instantiated test's name and by PrintTo.
  const char                  *Name;
  bool                        IsWrite;
  UINT16                      Length;
  // Write cases list only counts and addresses; the test fills in each request's data from its
  // offset.
  std::vector<SeenRequest>    Expected;   // data bytes filled in by the test
};

// Lets gtest print a case by its name instead of dumping its fields.
void
PrintTo (const SplitCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class SplitTest : public ObjectMemoryTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P (SplitTest, RequestsCarryTheRightCountsAddressesAndBytes) {
  const SplitCase     &Case = GetParam ();
  const UINT16        Address = 0x0400;
  // Each byte is 0x30 plus its index, so a chunk taken from the wrong offset fails the comparison.
  std::vector<UINT8>  Bytes (Case.Length);

  for (size_t Index = 0; Index < Bytes.size (); Index++) {
    Bytes[Index] = (UINT8)(0x30 + Index);
  }

  if (Case.IsWrite) {
    EXPECT_EQ (WriteObjectMemory (I2c, Address, Case.Length, Bytes.data ()), EFI_SUCCESS);
    EXPECT_EQ (Memory (Address, Case.Length), Bytes);
  } else {
    Poke (Address, Bytes);
    // Four guard bytes of 0xEE follow the requested length, to catch a copy that runs past the
    // caller's buffer.
    std::vector<UINT8>  Out (Case.Length + 4, 0xEE);
    EXPECT_EQ (ReadObjectMemory (I2c, Address, Case.Length, Out.data ()), EFI_SUCCESS);
    EXPECT_EQ (std::vector<UINT8>(Out.begin (), Out.begin () + Case.Length), Bytes);
    EXPECT_EQ (Out[Case.Length], 0xEE) << "nothing written past the caller's buffer";
  }

  std::vector<SeenRequest>  Expected = Case.Expected;
  // The data expected in a write request is the slice of Bytes at the request's offset from 0x400.
  // It is WriteCount minus 2 bytes long. For Write25's third request, that is offset 0x18 = 24 and
  // WriteCount 3, giving the single byte Bytes[24].
  for (auto &Request : Expected) {
    if (Case.IsWrite) {
      const size_t  Offset = Request.Address - Address;
      Request.Data.assign (Bytes.begin () + Offset, Bytes.begin () + Offset + Request.WriteCount - 2);
    }
  }

  EXPECT_EQ (Requests (), Expected);
  // In a clean run each request gets exactly one answer read.
  EXPECT_EQ (AnswerReads (), Expected.size ());
}

// Reads go out as chunks of at most 15 bytes: Read16 is 15 bytes at 0x400 plus 1 byte at 0x40F.
// Writes carry at most 12 bytes each (WriteCount 14): Write25 is 12 + 12 + 1 bytes at 0x400, 0x40C
// and 0x418. A zero length sends nothing at all.
INSTANTIATE_TEST_SUITE_P (
  Splits,
  SplitTest,
  ::testing::Values (
    SplitCase { "Read0", false, 0, {} },
    SplitCase { "Read7", false, 7, { { 2, 7, 0x400, {} } } },
    SplitCase { "Read15", false, 15, { { 2, 15, 0x400, {} } } },
    SplitCase { "Read16", false, 16, { { 2, 15, 0x400, {} }, { 2, 1, 0x40F, {} } } },
    SplitCase { "Read30", false, 30, { { 2, 15, 0x400, {} }, { 2, 15, 0x40F, {} } } },
    SplitCase { "Write0", true, 0, {} },
    SplitCase { "Write1", true, 1, { { 3, 0, 0x400, {} } } },
    SplitCase { "Write12", true, 12, { { 14, 0, 0x400, {} } } },
    SplitCase { "Write25", true, 25, { { 14, 0, 0x400, {} }, { 14, 0, 0x40C, {} }, { 3, 0, 0x418, {} } } }
    ),
  [] (const ::testing::TestParamInfo<SplitCase> &Info) { return std::string (Info.param.Name); }
  );

TEST_F (ObjectMemoryTest, AShortAnswerMovesTheNextRequestOnByWhatCameBack) {
  std::vector<UINT8>  Bytes (15);
  for (size_t Index = 0; Index < Bytes.size (); Index++) {
    Bytes[Index] = (UINT8)(0xA0 + Index);
  }

  Poke (0x500, Bytes);
  // The first request asks for 15 bytes but the answer carries 10. The next request therefore
  // starts at 0x50A and asks for the 5 that are left, not for another 15.
  Machine->Controller.Knobs.MaxAnswerBytes = 10;

  std::vector<UINT8>  Out (15, 0);
  EXPECT_EQ (ReadObjectMemory (I2c, 0x500, 15, Out.data ()), EFI_SUCCESS);

  EXPECT_EQ (Out, Bytes);
  EXPECT_EQ (Requests (), (std::vector<SeenRequest>{ { 2, 15, 0x500, {} }, { 2, 5, 0x50A, {} } }));
}

TEST_F (ObjectMemoryTest, AnAnswerBusyFor99ReadsCompletes) {
  Poke (0x500, { 0x42 });
  // 99 busy answers plus the real one make 100 answer reads, all for a single request.
  Machine->Controller.Knobs.BusyReads = 99;

  UINT8  Out = 0;
  EXPECT_EQ (ReadObjectMemory (I2c, 0x500, 1, &Out), EFI_SUCCESS);

  EXPECT_EQ (Out, 0x42);
  EXPECT_EQ (AnswerReads (), 100u);
  EXPECT_EQ (Machine->Boot.StallCalls (), 0u) << "busy answers are read again at once";
}

TEST_F (ObjectMemoryTest, AnAnswerBusyFor100ReadsFails) {
  // The limit is 100 answer reads: at exactly 100 busy answers the read fails and leaves one trace
  // point.
  Machine->Controller.Knobs.BusyReads = 100;

  UINT8  Out = 0;
  EXPECT_EQ (ReadObjectMemory (I2c, 0x500, 1, &Out), STATUS_UPDATER_FAILURE);

  EXPECT_EQ (AnswerReads (), 100u);
  EXPECT_EQ (Machine->Boot.TracePoints (), 1u);
}

TEST_F (ObjectMemoryTest, ASilentChangeLineCosts400MsAndFailsBothWays) {
  UINT8  Byte = 0;

  // An answer latency of 500 ms is longer than the 400 ms the waits add up to, so no answer
  // arrives in time.
  Machine->Controller.Knobs.AnswerLatencyUs = 500 * 1000;
  const UINT64  Start = Machine->Platform.NowUs ();
  EXPECT_EQ (ReadObjectMemory (I2c, 0x500, 1, &Byte), STATUS_UPDATER_FAILURE);
  EXPECT_EQ (Machine->Platform.NowUs () - Start, (400u + TRACE_POINT_DELAY_MS) * 1000) << "20 waits and the trace point";

  // The member I2c was taken before this boot, so the write below fetches the access again instead
  // of using it.
  HostFixture::Boot ();
  ASSERT_EQ (ProbeController (), EFI_SUCCESS);
  Machine->Controller.Knobs.AnswerLatencyUs = 500 * 1000;
  EXPECT_EQ (WriteObjectMemory (Machine->Platform.I2cAccess (), 0x500, 1, &Byte), STATUS_UPDATER_FAILURE);
}

TEST_F (ObjectMemoryTest, AnAnswerArrivingWithinTheWaitIsTaken) {
  Poke (0x500, { 0x17 });
  // 50 ms falls after the second 20 ms wait (40 ms) and within the third (60 ms), so the answer is
  // taken on the third.
  Machine->Controller.Knobs.AnswerLatencyUs = 50 * 1000;

  UINT8  Out = 0;
  EXPECT_EQ (ReadObjectMemory (I2c, 0x500, 1, &Out), EFI_SUCCESS);
  EXPECT_EQ (Out, 0x17);
  EXPECT_EQ (Machine->Platform.NowUs (), 60u * 1000) << "three 20 ms waits";
}

TEST_F (ObjectMemoryTest, AFailedAnswerReadFailsTheReadAndPassesItsStatusOnAWrite) {
  UINT8  Byte = 0;

  // Transfer 1 is the request, transfer 2 the answer read.
  Machine->Platform.FailTransferAt (2);
  // A failed answer read makes a read report STATUS_UPDATER_FAILURE; the write below instead
  // passes the bus's own EFI_DEVICE_ERROR through.
  EXPECT_EQ (ReadObjectMemory (I2c, 0x500, 1, &Byte), STATUS_UPDATER_FAILURE);

  Machine->Platform.FailTransferAt (2);
  EXPECT_EQ (WriteObjectMemory (I2c, 0x500, 1, &Byte), EFI_DEVICE_ERROR);
}

// --- Hostile answers ---------------------------------------------------------

TEST_F (ObjectMemoryTest, ACountAboveWhatWasAskedIsRefusedAndNeverCopied) {
  // This is checked for a full 15-byte chunk and for a shorter 7-byte read. Eight guard bytes
  // follow each, and every byte, including those inside the requested length, must keep 0xEE:
  // nothing from a refused answer is copied.
  for (const UINT16 Length : { 15, 7 }) {
    std::vector<UINT8>  Out (Length + 8, 0xEE);
    Machine->Controller.Knobs.CountOverride = 255;

    EXPECT_EQ (ReadObjectMemory (I2c, 0x500, Length, Out.data ()), STATUS_UPDATER_FAILURE) << Length;
    for (size_t Index = 0; Index < Out.size (); Index++) {
      EXPECT_EQ (Out[Index], 0xEE) << "byte " << Index << " of a " << Length << "-byte read";
    }
  }
}

TEST_F (ObjectMemoryTest, AnswersWithNoBytesEndTheReadAfterABoundedNumber) {
  std::vector<UINT8>  Out (20, 0);

  // Every answer carries no bytes. The read gives up after OBJECT_READ_MAX_EMPTY_ANSWERS requests
  // instead of asking forever.
  Machine->Controller.Knobs.CountOverride = 0;
  EXPECT_EQ (ReadObjectMemory (I2c, 0x500, 20, Out.data ()), STATUS_UPDATER_FAILURE);

  EXPECT_EQ (Requests ().size (), (size_t)OBJECT_READ_MAX_EMPTY_ANSWERS);
  EXPECT_EQ (Machine->Boot.TracePoints (), 1u);
}

TEST_F (ObjectMemoryTest, AShortAnswerToTheRemainderIsFollowedByARequestForTheRest) {
  Poke (0x500, { 1, 2, 3, 4, 5, 6, 7 });
  // Four bytes come back for the 7 asked. The next request starts at 0x504 and asks for the
  // remaining 3.
  Machine->Controller.Knobs.MaxAnswerBytes = 4;

  std::vector<UINT8>  Out (7, 0);
  EXPECT_EQ (ReadObjectMemory (I2c, 0x500, 7, Out.data ()), EFI_SUCCESS);

  EXPECT_EQ (Out, (std::vector<UINT8>{ 1, 2, 3, 4, 5, 6, 7 }));
  EXPECT_EQ (Requests (), (std::vector<SeenRequest>{ { 2, 7, 0x500, {} }, { 2, 3, 0x504, {} } }));
}

TEST_F (ObjectMemoryTest, OneByteAnswersStillReadEverything) {
  std::vector<UINT8>  Bytes (30);
  for (size_t Index = 0; Index < Bytes.size (); Index++) {
    Bytes[Index] = (UINT8)Index;
  }

  Poke (0x600, Bytes);
  // Each answer carries one byte, so each request moves the address on by one. No answer is empty,
  // so the empty-answer limit never ends the read.
  Machine->Controller.Knobs.MaxAnswerBytes = 1;   // one byte an answer: slow, but progress
  std::vector<UINT8>  Out (30, 0);
  EXPECT_EQ (ReadObjectMemory (I2c, 0x600, 30, Out.data ()), EFI_SUCCESS);
  EXPECT_EQ (Out, Bytes);
}

// --- The object table --------------------------------------------------------

namespace {

// Builds a configuration whose objects follow the object table. Placement starts 6 bytes per entry
// plus 16 past OBJECT_TABLE_ADDRESS, so three objects start at OBJECT_TABLE_ADDRESS + 34. Each
// object with Start 0 is placed where the one before it ends: its start plus Size times Instances.
// An object given an explicit Start keeps it, and the next one follows from there.
HOST_CONFIG
WithObjects (std::vector<OBJECT_DESCRIPTION> Objects)
{
  HOST_CONFIG  Config;

  Config.Device.ObjectCount = Objects.size ();
  UINT16  Start = (UINT16)(OBJECT_TABLE_ADDRESS + 6 * Objects.size () + 16);
  for (size_t Index = 0; Index < Objects.size (); Index++) {
    OBJECT_DESCRIPTION  Object = Objects[Index];
    if (Object.Start == 0) {
      Object.Start = Start;
    }

    Start                          = (UINT16)(Object.Start + Object.Size * Object.Instances);
    Config.Device.Objects[Index]   = Object;
  }

  return Config;
}

}  // namespace

// Objects, plus the report identifiers expected for the type-6 (command) and type-68 (blob)
// objects. Zero is expected where that object is missing or has no identifiers.
struct ReportIdCase {
  const char                         *Name;
  std::vector<OBJECT_DESCRIPTION>    Objects;   // Start 0: placed after the one before
  UINT8                              CommandReportId;
  UINT8                              BlobReportId;
};

void
PrintTo (const ReportIdCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class ReportIdTest : public ObjectMemoryTest, public ::testing::WithParamInterface<ReportIdCase> {};

// An object's identifier is 1 plus the identifiers of every object before it, instances times
// identifiers per instance, taken modulo 256. In WrapsAt256, type 6 gets 1 + 1 + 200 + 60 = 262,
// which wraps to 6. In ManyIdentifiersPerInstance it gets 1 + 1 + 3 × 4 = 14.
TEST_P (ReportIdTest, IdentifiersAreTheRunningTotalUpToTheObject) {
  Boot (WithObjects (GetParam ().Objects));
  // What an earlier table gave (the firmware before an update) is never kept.
  gUpdater.CommandReportId = 0xA5;
  // 0xA5 matches no expected value, so each check shows the load overwrote the identifier, zero
  // included.
  gUpdater.BlobReportId    = 0xA5;

  EXPECT_EQ (LoadObjectTable (I2c), EFI_SUCCESS);

  EXPECT_EQ (gUpdater.CommandReportId, GetParam ().CommandReportId);
  EXPECT_EQ (gUpdater.BlobReportId, GetParam ().BlobReportId);
}

INSTANTIATE_TEST_SUITE_P (
  Tables,
  ReportIdTest,
  ::testing::Values (
    ReportIdCase { "OneEach", { { 5, 0, 11, 1, 1 }, { 6, 0, 6, 1, 1 }, { 68, 0, 72, 1, 1 } }, 2, 3 },
    ReportIdCase { "TwoInstancesCountTwice", { { 5, 0, 11, 1, 1 }, { 9, 0, 4, 2, 1 }, { 6, 0, 6, 1, 1 }, { 68, 0, 72, 1, 1 } }, 4, 5 },
    ReportIdCase { "WrapsAt256", { { 5, 0, 11, 1, 1 }, { 9, 0, 1, 200, 1 }, { 10, 0, 1, 60, 1 }, { 6, 0, 6, 1, 1 }, { 68, 0, 72, 1, 1 } }, 6, 7 },
    ReportIdCase { "BlobWithoutIdentifiers", { { 5, 0, 11, 1, 1 }, { 6, 0, 6, 1, 1 }, { 68, 0, 72, 1, 0 } }, 2, 0 },
    ReportIdCase { "NoCommandObject", { { 5, 0, 11, 1, 1 }, { 68, 0, 72, 1, 1 } }, 0, 2 },
    ReportIdCase { "ManyIdentifiersPerInstance", { { 5, 0, 11, 1, 1 }, { 100, 0, 8, 3, 4 }, { 6, 0, 6, 1, 1 } }, 14, 0 }
    ),
  [] (const ::testing::TestParamInfo<ReportIdCase> &Info) { return std::string (Info.param.Name); }
  );

TEST_F (ObjectMemoryTest, TheTableIsReadOnceUntilItIsInvalidated) {
  EXPECT_EQ (LoadObjectTable (I2c), EFI_SUCCESS);
  const size_t  AfterFirst = Transfers.size ();
  EXPECT_GT (AfterFirst, 0u);

  EXPECT_EQ (LoadObjectTable (I2c), EFI_SUCCESS);
  EXPECT_EQ (Transfers.size (), AfterFirst);

  // Clearing the flag is what forces the table to be read from the controller again.
  gUpdater.TableLoaded = 0;
  EXPECT_EQ (LoadObjectTable (I2c), EFI_SUCCESS);
  EXPECT_GT (Transfers.size (), AfterFirst);
}

TEST_F (ObjectMemoryTest, TheTableMatchesWhatTheControllerDescribes) {
  EXPECT_EQ (LoadObjectTable (I2c), EFI_SUCCESS);

  const DEVICE_DESCRIPTION  &Device = Machine->Controller.Device ();
  ASSERT_EQ (gUpdater.ObjectCount, Device.ObjectCount);
  // The stored information block must match the controller's first 6 bytes.
  EXPECT_EQ (0, std::memcmp (gUpdater.InfoBlock.Bytes, Device.InfoBlock, 6));
  for (size_t Index = 0; Index < Device.ObjectCount; Index++) {
    const OBJECT_ENTRY  &Entry = gUpdater.ObjectTable[Index];
    EXPECT_EQ (Entry.Type, Device.Objects[Index].Type);
    EXPECT_EQ (ObjectStart (&Entry), Device.Objects[Index].Start);
    EXPECT_EQ (Entry.SizeMinusOne + 1, Device.Objects[Index].Size);
    EXPECT_EQ (Entry.InstancesMinusOne + 1, Device.Objects[Index].Instances);
  }

  UINT8  Index = 0xEE;
  EXPECT_TRUE (FindObject (68, &Index));
  EXPECT_EQ (gUpdater.ObjectTable[Index].Type, 68);
  Index = 0xEE;
  // A type that is not present returns false and leaves the index untouched.
  EXPECT_FALSE (FindObject (99, &Index));
  EXPECT_EQ (Index, 0xEE);
}

TEST_F (ObjectMemoryTest, AFailedEntryReadLeavesTheTableToBeReadAgain) {
  // The first entry is already read when this fails, yet FindObject for its type 5 finds nothing
  // below: a partly read table is not used.
  Machine->Platform.FailTransferAt (6);   // the second entry's answer read
  EXPECT_EQ (LoadObjectTable (I2c), STATUS_UPDATER_FAILURE);
  EXPECT_EQ (gUpdater.TableLoaded, 0);

  // Nothing is found in the part that was read: no command goes by it.
  UINT8   Index;
  UINT16  Address;
  EXPECT_FALSE (FindObject (5, &Index));
  EXPECT_FALSE (CommandObjectAddress (&Address));

  EXPECT_EQ (LoadObjectTable (I2c), EFI_SUCCESS);
  EXPECT_EQ (gUpdater.TableLoaded, 1);
}

// What a write's answer carries is the controller's own: a controller that
// counts the bytes it took there has its writes carried out and succeed as
// one whose answers carry none.
TEST_F (ObjectMemoryTest, AWriteSucceedsWhateverCountItsAnswerCarries) {
  // The same write must succeed whether the controller's answers carry nothing or a count of the
  // bytes it took.
  for (const auto Answers : { TouchSim::WriteAnswer::Empty, TouchSim::WriteAnswer::CountsBytes }) {
    HOST_CONFIG  Config;
    Config.Device.WriteAnswers = Answers;
    Boot (Config);
    const UINT8  Data[14] = { 0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xA5 };

    EXPECT_EQ (WriteObjectMemory (I2c, 336, sizeof (Data), Data), EFI_SUCCESS) << (int)Answers;
    EXPECT_EQ (Machine->Controller.Memory ()[336], 0x5A) << (int)Answers;
    EXPECT_EQ (Machine->Controller.Memory ()[336 + 13], 0xA5) << (int)Answers;
  }
}

// A load whose information block cannot be read after an earlier load
// succeeded: the earlier table is gone too, for the controller may have
// changed since (new firmware), and nothing goes by it.
TEST_F (ObjectMemoryTest, AFailedBlockReadAfterALoadLeavesNothingToFind) {
  ASSERT_EQ (LoadObjectTable (I2c), EFI_SUCCESS);
  UINT8   Index;
  UINT16  Address;
  ASSERT_TRUE (FindObject (5, &Index));

  // Clearing the flag makes the next call read the controller again instead of keeping the loaded
  // table.
  gUpdater.TableLoaded = 0;
  Machine->Platform.FailTransferAt (2);   // the block's answer read
  EXPECT_TRUE (EFI_ERROR (LoadObjectTable (I2c)));
  EXPECT_EQ (gUpdater.TableLoaded, 0);
  EXPECT_FALSE (FindObject (5, &Index));
  EXPECT_FALSE (CommandObjectAddress (&Address));
}

// Later writes go where the table says: a byte the bus changed in any of its
// reads fails the load, and nothing is taken from it. The default controller
// has 7 objects: the block's request and answer are transfers 1 and 2, each
// entry's are the next two, then the second read of block and table (49
// bytes: four requests, 15, 15, 15 and 4 bytes, answered in transfers 18,
// 20, 22 and 24). An answer's data bytes start at its byte 5.
struct CorruptedTableCase {
  // The transfer to corrupt, counted from 1, and the byte within it. Byte 5 is an answer's first
  // data byte.
  const char  *Name;
  UINT64      Transfer;
  UINTN       Byte;
};

void
PrintTo (const CorruptedTableCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class CorruptedTableTest : public ObjectMemoryTest, public ::testing::WithParamInterface<CorruptedTableCase> {};

TEST_P (CorruptedTableTest, FailsTheLoadAndIsReadAgainWhole) {
  // A marker value that the failed load must leave in place.
  gUpdater.CommandAddress = 0x1234;
  Machine->Platform.CorruptTransferAt (GetParam ().Transfer, GetParam ().Byte, 1);

  EXPECT_EQ (LoadObjectTable (I2c), STATUS_UPDATER_FAILURE);
  ASSERT_TRUE (Machine->Platform.LastCorruption ().Applied) << "the byte is one the answer carries";

  UINT8  Index;
  EXPECT_EQ (gUpdater.TableLoaded, 0);
  EXPECT_FALSE (FindObject (6, &Index));
  EXPECT_EQ (gUpdater.CommandAddress, 0x1234) << "a failed load leaves the command object's address";
  EXPECT_EQ (gUpdater.BlobReportId, 0);

  EXPECT_EQ (LoadObjectTable (I2c), EFI_SUCCESS);
  // After a clean reload the default controller's command object is at 311, among its 7 objects.
  EXPECT_EQ (gUpdater.CommandAddress, 311);
  EXPECT_EQ (gUpdater.ObjectCount, 7u);
}

// The second reading is 7 block bytes plus 7 entries of 6 bytes, 49 in all, read as 15, 15, 15 and
// 4. Its last answer's final data byte is therefore at 5 + 3.
INSTANTIATE_TEST_SUITE_P (
  ObjectMemoryTest,
  CorruptedTableTest,
  ::testing::Values (
    CorruptedTableCase { "Transfer2", 2, 5 },     // the information block
    CorruptedTableCase { "Transfer4", 4, 5 },     // the first entry: its type
    CorruptedTableCase { "Transfer6", 6, 5 },     // the command object's entry
    CorruptedTableCase { "Transfer18", 18, 5 },   // the second read's first answer
    CorruptedTableCase { "Transfer22", 22, 5 },   // the second read, the last entries
    // The second reading of the information block must match all seven
    // bytes: its last one is the object count.
    CorruptedTableCase { "TheSecondReadingsObjectCount", 18, 5 + INFO_BLOCK_OBJECT_COUNT },
    // And the table's every byte, to the last entry's last.
    CorruptedTableCase { "TheSecondReadingsLastByte", 24, 5 + 3 }),
  [](const auto &Info) { return std::string (Info.param.Name); });

// The configuration version goes on record: a reading the bus changed on
// its way is outvoted by a third, and the version the controller holds is
// taken; a version that counts on its own holds no one value, and the last
// reading is taken rather than the query failed.
TEST_F (ObjectMemoryTest, AConfigurationVersionReadingChangedOnTheBusIsOutvoted) {
  ASSERT_EQ (LoadObjectTable (I2c), EFI_SUCCESS);
  // The default device's type-38 object, whose two bytes become the low half of the version.
  Poke (361, { 0x03, 0x07 });
  // The first data byte of answer 2 and then of answer 4 is corrupted. Each time the remaining
  // readings agree and give the true value.
  for (const UINT64 Answer : { 2, 4 }) {
    Machine->Platform.CorruptTransferAt (Answer, 5, 0);

    UINT32  Version = 0;
    EXPECT_EQ (ReadDeviceVersion (I2c, &Version), EFI_SUCCESS) << "answer " << Answer;
    EXPECT_EQ (Version, 0x20AC0307u) << "answer " << Answer;
  }

  // A read with no corruption gives the same value, so the earlier corrupted readings left nothing
  // behind.
  UINT32  Version = 0;
  EXPECT_EQ (ReadDeviceVersion (I2c, &Version), EFI_SUCCESS);
  EXPECT_EQ (Version, 0x20AC0307u);

  HOST_CONFIG  Counting;
  // With the type-38 object counting, no two readings match. Only the upper half, which comes from
  // elsewhere, is checked.
  Counting.Device.Behaviour[4] = TouchSim::ObjectBehaviour::Counter;   // type 38
  Boot (Counting);
  UINT32  Counted = 0;
  EXPECT_EQ (ReadDeviceVersion (I2c, &Counted), EFI_SUCCESS);
  EXPECT_EQ (Counted >> 16, 0x20ACu);
}

TEST_F (ObjectMemoryTest, AControllerWithNoObjectsLoadsAndFindsNothing) {
  Boot (WithObjects ({}));

  EXPECT_EQ (LoadObjectTable (I2c), EFI_SUCCESS);

  UINT8  Index;
  EXPECT_EQ (gUpdater.ObjectCount, 0u);
  EXPECT_FALSE (FindObject (6, &Index));
  EXPECT_FALSE (FindObject (5, &Index));
}

TEST_F (ObjectMemoryTest, AControllerWithMoreObjectsThanTheTableHoldsIsRefused) {
  std::vector<OBJECT_DESCRIPTION>  Objects;
  for (int Index = 0; Index < 101; Index++) {
    // Object 101, a type-6 command object, lies past the hundred that the table holds. The load is
    // refused before any entry is read.
    Objects.push_back ({ (UINT8)(Index == 100 ? 6 : 100 + (Index % 50)), 0, 4, 1, 0 });
  }

  Boot (WithObjects (Objects));

  EXPECT_EQ (LoadObjectTable (I2c), STATUS_UPDATER_FAILURE);

  UINT8  Index;
  EXPECT_EQ (gUpdater.TableLoaded, 0);
  EXPECT_FALSE (FindObject (100, &Index));
  EXPECT_EQ (Requests ().size (), 1u) << "only the information block is read";
}

TEST_F (ObjectMemoryTest, ExactlyAHundredObjectsLoad) {
  std::vector<OBJECT_DESCRIPTION>  Objects;
  for (int Index = 0; Index < 100; Index++) {
    // Exactly 100 objects load, and the command object in the last slot is still found.
    Objects.push_back ({ (UINT8)(Index == 99 ? 6 : 100), 0, 4, 1, 0 });
  }

  Boot (WithObjects (Objects));

  EXPECT_EQ (LoadObjectTable (I2c), EFI_SUCCESS);
  EXPECT_EQ (gUpdater.CommandAddress, Machine->Controller.Device ().Objects[99].Start);
}

// --- Version, commands, messages --------------------------------------------

TEST_F (ObjectMemoryTest, TheVersionIsFirmwareVersionBuildAndTheConfigurationVersion) {
  Poke (361, { 0x03, 0x07 });   // the type-38 object of the default device

  UINT32  Version = 0;
  EXPECT_EQ (ReadDeviceVersion (I2c, &Version), EFI_SUCCESS);
  EXPECT_EQ (Version, 0x20AC0307u);
}

TEST_F (ObjectMemoryTest, WithoutAType38ObjectTheVersionEndsIn0000) {
  // With no type-38 object the low half is 0000, and the lookup leaves a second trace point.
  Boot (WithObjects ({ { 5, 0, 11, 1, 1 }, { 6, 0, 6, 1, 1 } }));

  UINT32  Version = 0;
  EXPECT_EQ (ReadDeviceVersion (I2c, &Version), EFI_SUCCESS);
  EXPECT_EQ (Version, 0x20AC0000u);
  EXPECT_EQ (Machine->Boot.TracePoints (), 2u);
}

TEST_F (ObjectMemoryTest, AFailedConfigurationVersionReadStillStoresTheVersion) {
  ASSERT_EQ (LoadObjectTable (I2c), EFI_SUCCESS);
  Poke (361, { 0x03, 0x07 });
  // The table is already loaded, so transfer 2 fails within the version read. The firmware half is
  // still stored, with a low half of 0000.
  Machine->Platform.FailTransferAt (2);

  UINT32  Version = 0;
  EXPECT_EQ (ReadDeviceVersion (I2c, &Version), STATUS_UPDATER_FAILURE);
  EXPECT_EQ (Version, 0x20AC0000u);
}

TEST_F (ObjectMemoryTest, AFailedLoadStoresNoVersion) {
  // The very first transfer fails, so the table never loads and the caller's value is left as it
  // was.
  Machine->Platform.FailTransferAt (1);

  UINT32  Version = 0x12345678;
  EXPECT_NE (ReadDeviceVersion (I2c, &Version), EFI_SUCCESS);
  EXPECT_EQ (Version, 0x12345678u);
}

TEST_F (ObjectMemoryTest, TheStoreCommandIsConfirmedByAMessageWithTheCommandIdentifier) {
  ASSERT_EQ (LoadObjectTable (I2c), EFI_SUCCESS);
  UINT8  Index;
  ASSERT_TRUE (FindObject (5, &Index));

  UINT8  Message[MESSAGE_BUFFER_SIZE];
  EXPECT_EQ (ReadMessage (I2c, &gUpdater.ObjectTable[Index], Message), EFI_SUCCESS);
  // Before any command the message object holds MESSAGE_NONE.
  EXPECT_EQ (Message[0], MESSAGE_NONE);

  EXPECT_EQ (WriteBackupCommand (I2c, BACKUP_STORE_CONFIG), EFI_SUCCESS);
  EXPECT_EQ (Machine->Controller.Stores (), 1u);
  // The store command writes 0x55 to the byte after the command object's start; WriteCount 3 means
  // a single data byte.
  EXPECT_EQ (Requests ().back (), (SeenRequest{ 3, 0, (UINT16)(gUpdater.CommandAddress + 1), { 0x55 } }));

  EXPECT_EQ (ReadMessage (I2c, &gUpdater.ObjectTable[Index], Message), EFI_SUCCESS);
  // The confirming message starts with the command object's report identifier.
  EXPECT_EQ (Message[0], gUpdater.CommandReportId);
}

TEST_F (ObjectMemoryTest, TheResetCommandReadsNoAnswer) {
  ASSERT_EQ (LoadObjectTable (I2c), EFI_SUCCESS);
  Transfers.clear ();

  EXPECT_EQ (SendResetCommand (I2c), EFI_SUCCESS);

  EXPECT_EQ (Machine->Controller.Resets (), 1u);
  // Reset writes 0x01 at the command object's start itself and reads no answer.
  EXPECT_EQ (Requests (), (std::vector<SeenRequest>{ { 3, 0, gUpdater.CommandAddress, { 0x01 } } }));
  EXPECT_EQ (AnswerReads (), 0u);
  EXPECT_EQ (Machine->Boot.StallCalls (), 0u) << "no change-line wait";
}

TEST_F (ObjectMemoryTest, WithoutACommandObjectNoCommandReachesTheInformationBlock) {
  // This table has no type-6 object, so both commands must fail without writing anything.
  Boot (WithObjects ({ { 5, 0, 11, 1, 1 }, { 38, 0, 2, 1, 0 } }));
  const std::vector<UINT8>  InfoBefore = Memory (0, 7);

  EXPECT_EQ (WriteBackupCommand (I2c, BACKUP_STORE_CONFIG), STATUS_UPDATER_FAILURE);
  EXPECT_EQ (SendResetCommand (I2c), STATUS_UPDATER_FAILURE);

  EXPECT_EQ (Memory (0, 7), InfoBefore);
  for (const auto &Request : Requests ()) {
    // WriteCount 2 marks a read request; no write request may appear here.
    EXPECT_EQ (Request.WriteCount, 2) << "only reads went out";
  }
}

TEST_F (ObjectMemoryTest, AMessageObjectLargerThanTheBufferIsReadOnlyAsFarAsItHolds) {
  // A 40-byte message object. Reading stops at MESSAGE_BUFFER_SIZE, which the two requests of 15
  // and 1 bytes show to be 16.
  Boot (WithObjects ({ { 5, 0, 40, 1, 1 }, { 6, 0, 6, 1, 1 } }));
  ASSERT_EQ (LoadObjectTable (I2c), EFI_SUCCESS);
  std::vector<UINT8>  Long (32);
  for (size_t Index = 0; Index < Long.size (); Index++) {
    Long[Index] = (UINT8)(0x80 + Index);
  }

  Machine->Controller.QueueMessage (Long.data (), Long.size ());
  Transfers.clear ();

  UINT8  Buffer[MESSAGE_BUFFER_SIZE + 8];
  std::memset (Buffer, 0xEE, sizeof (Buffer));
  EXPECT_EQ (ReadMessage (I2c, &gUpdater.ObjectTable[0], Buffer), EFI_SUCCESS);

  EXPECT_EQ (std::vector<UINT8>(Buffer, Buffer + MESSAGE_BUFFER_SIZE), std::vector<UINT8>(Long.begin (), Long.begin () + MESSAGE_BUFFER_SIZE));
  // The byte right after the buffer's size must keep 0xEE.
  EXPECT_EQ (Buffer[MESSAGE_BUFFER_SIZE], 0xEE);
  const UINT16  Start = ObjectStart (&gUpdater.ObjectTable[0]);
  EXPECT_EQ (Requests (), (std::vector<SeenRequest>{ { 2, 15, Start, {} }, { 2, 1, (UINT16)(Start + 15), {} } }));
}

TEST_F (ObjectMemoryTest, AMessageIsReadAsSizeMinusOneBytes) {
  ASSERT_EQ (LoadObjectTable (I2c), EFI_SUCCESS);
  UINT8  Index;
  ASSERT_TRUE (FindObject (5, &Index));
  Transfers.clear ();

  UINT8  Message[MESSAGE_BUFFER_SIZE];
  EXPECT_EQ (ReadMessage (I2c, &gUpdater.ObjectTable[Index], Message), EFI_SUCCESS);
  // The default type-5 object is read as 10 bytes, one less than its size.
  EXPECT_EQ (Requests (), (std::vector<SeenRequest>{ { 2, 10, ObjectStart (&gUpdater.ObjectTable[Index]), {} } }));
}

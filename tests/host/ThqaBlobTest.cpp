// The THQA blob transfer, judged by the frames on the bus and by the blob the
// controller stores.

#include "UpdateFixture.h"

#include <cstring>

using TouchSim::HOST_CONFIG;
using TouchSim::OBJECT_DESCRIPTION;

// --- The checksum -------------------------------------------------------------

struct CrcCase {
  const char    *Data;
  UINT32        Seed;
  UINT32        Expected;
};

class Crc24Test : public ::testing::TestWithParam<CrcCase> {};

TEST_P (Crc24Test, MatchesTheReferenceValues) {
  UINT8   Buffer[64] = {};
  size_t  Length = std::strlen (GetParam ().Data);

  std::memcpy (Buffer, GetParam ().Data, Length);
  EXPECT_EQ (Crc24 (GetParam ().Seed, Buffer, Length), GetParam ().Expected);
}

// Words are taken first byte low: "ab" is 0x6261. Worked by hand from the
// definition: (crc << 1) ^ word, folded with 0x80001B past bit 24.
INSTANTIATE_TEST_SUITE_P (
  Vectors,
  Crc24Test,
  ::testing::Values (
    CrcCase { "abc", 0, 0x00C4A1 },
    CrcCase { "ab", 0, 0x006261 },
    CrcCase { "ab", 0x800000, 0x80627A }   // the shift reaches bit 24: folded with 0x80001B
    )
  );

TEST (Crc24OddTest, AnOddLengthIsSummedWithAZeroByteStoredAfterTheData) {
  UINT8  Buffer[4] = { 'a', 'b', 'c', 0xEE };

  EXPECT_EQ (Crc24 (0, Buffer, 3), 0x00C4A1u);
  EXPECT_EQ (Buffer[3], 0);
}

TEST (Crc24OddTest, TheSumRunsOnAcrossCalls) {
  UINT8  Whole[4] = { 1, 2, 3, 4 };
  UINT8  First[2] = { 1, 2 };
  UINT8  Second[2] = { 3, 4 };

  EXPECT_EQ (Crc24 (Crc24 (0, First, 2), Second, 2), Crc24 (0, Whole, 4));
}

// --- The transfer -------------------------------------------------------------

namespace {

const std::vector<UINT8>  kHeader = { 0x84, 0x50, 0x03, 0x01, 0x05 };

std::vector<UINT8>
Body (size_t Length)
{
  std::vector<UINT8>  Data (Length);
  for (size_t Index = 0; Index < Length; Index++) {
    Data[Index] = (UINT8)(Index * 13 + 7);
  }

  return Data;
}

HOST_CONFIG
BlobController (UINT16 BlobSize = 72, UINT8 BlobReportIds = 1, bool WithFlags = true)
{
  HOST_CONFIG  Config;
  Config.Device.ObjectCount = 0;
  Config.Device.Objects[Config.Device.ObjectCount++] = { 5, 100, 11, 1, 0 };
  Config.Device.Objects[Config.Device.ObjectCount++] = { 6, 111, 6, 1, 1 };
  if (WithFlags) {
    Config.Device.Objects[Config.Device.ObjectCount++] = { 43, 117, 4, 1, 0 };
  }

  Config.Device.Objects[Config.Device.ObjectCount++] = { 68, 200, BlobSize, 1, BlobReportIds };
  return Config;
}

}  // namespace

class ThqaBlobTest : public UpdateFixture {
protected:
  void SetUp () override { Boot (BlobController ()); }

  /// The type-43 object's first byte, with bits of its own set before the
  /// transfer: setting bit 7 must keep them.
  static constexpr UINT8  kFlagsBefore = 0x15;
  static constexpr UINT8  kFlagsAfter  = 0x95;

  void Boot (const HOST_CONFIG &Config)
  {
    UpdateFixture::Boot (Config);
    const auto  &Device = Machine->Controller.Device ();
    for (size_t Index = 0; Index < Device.ObjectCount; Index++) {
      if (Device.Objects[Index].Type == 43) {
        Machine->Controller.LoadMemory (Device.Objects[Index].Start, &kFlagsBefore, 1);
      }
    }
  }

  EFI_STATUS Transfer (const std::string &Section)
  {
    mSection = Section;
    return WriteThqaBlob (I2c, mSection.data (), (UINT32)mSection.size ());
  }

  /// The blob object's frames as written: (data count byte, command byte), and
  /// the frames' bytes.
  struct Frame {
    std::vector<UINT8>    Bytes;
    UINT8                 Command;
  };

  std::vector<Frame> Frames () const
  {
    const auto               &Blob = Object (68);
    std::vector<Frame>       Seen;
    std::vector<UINT8>       Current;
    for (const auto &[Address, Data] : ObjectWrites ()) {
      if (Address == Blob.Start + Blob.Size - 3) {
        Seen.push_back ({ Current, Data[0] });
        Current.clear ();
      } else if ((Address >= Blob.Start) && (Address < Blob.Start + Blob.Size) && !((Address == Blob.Start) && (Data.size () == 1))) {
        Current.insert (Current.end (), Data.begin (), Data.end ());
      }
    }

    return Seen;
  }

  std::string  mSection;
};

TEST_F (ThqaBlobTest, A256ByteBodyGoesOutInFramesOf63WithTheirCommandBytesAndIsStored) {
  const auto  Section = ThqaSection (kHeader, Body (256));

  EXPECT_EQ (Transfer (Section), EFI_SUCCESS);

  const auto           Seen = Frames ();
  std::vector<size_t>  Counts;
  std::vector<UINT8>   Commands;
  for (const auto &Frame : Seen) {
    Counts.push_back (Frame.Bytes[5]);
    Commands.push_back (Frame.Command);
    EXPECT_EQ (Frame.Bytes[0], 3);
    EXPECT_EQ (Frame.Bytes[3], 1);
  }

  EXPECT_EQ (Counts, (std::vector<size_t>{ 63, 63, 63, 63, 9, 0 }));
  EXPECT_EQ (Commands, (std::vector<UINT8>{ 1, 2, 2, 2, 2, 3 }));
  // The first frame carries the 5 header bytes, then 58 body bytes.
  EXPECT_EQ (std::vector<UINT8>(Seen[0].Bytes.begin () + 6, Seen[0].Bytes.begin () + 11), kHeader);

  std::vector<UINT8>  Blob = kHeader;
  const auto          Data = Body (256);
  Blob.insert (Blob.end (), Data.begin (), Data.end ());
  EXPECT_EQ (std::vector<UINT8>(Machine->Controller.StoredBlob (), Machine->Controller.StoredBlob () + Machine->Controller.StoredBlobLength ()), Blob);
  EXPECT_EQ (Memory (117, 1), std::vector<UINT8>{ kFlagsAfter }) << "bit 7 of the type-43 object set, its other bits kept";
  EXPECT_EQ (Stored (117, 1), std::vector<UINT8>{ kFlagsAfter }) << "and kept at once";
}

TEST_F (ThqaBlobTest, TheClosingFrameCarriesTheLastFramesBytesAndTheZeroAfterAnOddOne) {
  EXPECT_EQ (Transfer (ThqaSection (kHeader, Body (256))), EFI_SUCCESS);

  const auto  Seen    = Frames ();
  const auto  &Last   = Seen[Seen.size () - 2];
  const auto  &Closing = Seen.back ();
  ASSERT_EQ (Closing.Bytes.size (), 63u + 6);
  // The last frame's 9 data bytes, then the zero its odd length added, then
  // zeros: the header bytes put back at 6-10 were overwritten by the data.
  std::vector<UINT8>  Expected (Last.Bytes.begin () + 6, Last.Bytes.begin () + 15);
  Expected.resize (63, 0);
  EXPECT_EQ (std::vector<UINT8>(Closing.Bytes.begin () + 6, Closing.Bytes.end ()), Expected);
}

TEST_F (ThqaBlobTest, WithoutAType43ObjectTheBlobIsStillTransferredAndClosed) {
  Boot (BlobController (72, 1, false));

  EXPECT_EQ (Transfer (ThqaSection (kHeader, Body (64))), EFI_SUCCESS);
  EXPECT_EQ (Machine->Controller.StoredBlobLength (), 69u);
  EXPECT_EQ (Frames ().back ().Command, 3);
}

TEST_F (ThqaBlobTest, AChecksumMismatchEndsTheTransferAsAFailure) {
  Machine->Controller.Knobs.WrongBlobChecksum = TRUE;

  EXPECT_EQ (Transfer (ThqaSection (kHeader, Body (256))), STATUS_UPDATER_FAILURE);

  EXPECT_EQ (Frames ().size (), 1u) << "nothing after the first frame";
  EXPECT_EQ (Machine->Controller.StoredBlobLength (), 0u);
  EXPECT_EQ (Memory (117, 1), std::vector<UINT8>{ kFlagsBefore });
}

// The acknowledged sum is 24 bits: a controller that took something else
// than was sent differs in one of its three bytes, and a difference in any of
// them, the highest bit of the sum included, ends the transfer before the
// next frame. The acknowledgements are changed on their way back, one bit of
// one sum byte in each.
class AcknowledgedSumTest : public ThqaBlobTest, public ::testing::WithParamInterface<UINTN> {
protected:
  /// From now on, every acknowledgement of the blob object comes back with
  /// the top bit of byte SumByte (0: the lowest) of its sum flipped.
  void ChangeAcknowledgedSums (UINTN SumByte)
  {
    mSumByte      = SumByte;
    mMessageStart = Object (5).Start;
    mBlobReportId = Machine->Controller.ReportIdOf (68);
    Machine->Platform.FilterReads (&AcknowledgedSumTest::ChangeSum, this);
  }

private:
  static VOID ChangeSum (VOID *Context, TouchSim::BusOp Op, UINT8 Address, UINT8 *Buffer, UINTN Capacity, UINTN *Length,
                         EFI_STATUS *Status)
  {
    auto         *Self = static_cast<AcknowledgedSumTest *>(Context);
    const UINTN  Data  = 5;   // an answer's first data byte
    if ((Op != TouchSim::BusOp::I2cRead) || (Address != CONTROLLER_APP_ADDRESS) || EFI_ERROR (*Status) ||
        Self->Transfers.empty () || (Capacity < Data + THQA_ACK_MESSAGE_BYTES))
    {
      return;
    }

    // The request this read answers is the last write the bus saw: a read of the message object.
    const auto  Request = ObjectRequest::Of (Self->Transfers.back ().Data);
    if (Request && Request->IsRead () && (Request->Address () == Self->mMessageStart) &&
        (Buffer[4] >= THQA_ACK_MESSAGE_BYTES) && (Buffer[Data] == Self->mBlobReportId))
    {
      Buffer[Data + THQA_ACK_SUM_OFFSET + Self->mSumByte] ^= 0x80;
    }
  }

  UINTN   mSumByte      = 0;
  UINT16  mMessageStart = 0;
  UINT8   mBlobReportId = 0;
};

TEST_P (AcknowledgedSumTest, ASumDifferingInAnyOfItsThreeBytesEndsTheTransfer) {
  ChangeAcknowledgedSums (GetParam ());

  EXPECT_EQ (Transfer (ThqaSection (kHeader, Body (256))), STATUS_UPDATER_FAILURE);

  EXPECT_EQ (Frames ().size (), 1u) << "nothing after the first frame";
  EXPECT_EQ (Machine->Controller.StoredBlobLength (), 0u);
  EXPECT_FALSE (Machine->Controller.BlobTurnedOn ());
  EXPECT_EQ (Memory (117, 1), std::vector<UINT8>{ kFlagsBefore }) << "the type-43 flag stays clear";
}

INSTANTIATE_TEST_SUITE_P (
  ThqaBlobTest,
  AcknowledgedSumTest,
  ::testing::Values (0, 1, 2),
  [](const auto &Info) { return "SumByte" + std::to_string (Info.param); });

TEST_F (ThqaBlobTest, MessagesFromOtherObjectsAreReadWithoutAPause) {
  for (UINT8 Sender : { 9, 9, 9 }) {
    Machine->Controller.QueueMessage (&Sender, 1);
  }

  const UINT64  Start = Machine->Platform.NowUs ();
  EXPECT_EQ (Transfer (ThqaSection (kHeader, Body (40))), EFI_SUCCESS);
  // Two frames (5 + 35 bytes, then 5) and the closing one: a 300 ms wait
  // before each acknowledgement, and no pause for the other messages.
  EXPECT_LT (Machine->Platform.NowUs () - Start, (3u * 300 + 300) * 1000);
}

TEST_F (ThqaBlobTest, NoAcknowledgementTimesOutAfter90Reads) {
  Boot (BlobController (72, 0));
  gUpdater.BlobReportId = 0x3F;   // an identifier no message will carry

  EXPECT_EQ (Transfer (ThqaSection (kHeader, Body (40))), EFI_TIMEOUT);
}

// Without an identifier for the acknowledgements, or without a message
// object that can carry one, the blob the package asks for cannot go over:
// the update fails rather than report a blob that never went.
TEST_F (ThqaBlobTest, WithoutReportIdentifiersTheTransferFails) {
  Boot (BlobController (72, 0));

  EXPECT_EQ (Transfer (ThqaSection (kHeader, Body (40))), STATUS_UPDATER_FAILURE);

  const auto  Writes = ObjectWrites ();
  ASSERT_EQ (Writes.size (), 1u) << "the control byte alone";
  EXPECT_EQ (Writes[0].second, (std::vector<UINT8>{ 3 }));
  EXPECT_EQ (Machine->Controller.StoredBlobLength (), 0u);
}

// The type-43 byte goes back whole and is kept at once: it is read twice,
// written, and read back, the last eight transfers of a clean blob transfer.
// A byte the bus changes on any of them is put right: a changed reading is
// outvoted by a third, a changed write is written again as the byte was
// (never as the changed write left it), a changed read-back is shown up by a
// reading that disagrees with it. The transfer succeeds with the byte as it
// must be, configuration bits and all.
TEST_F (ThqaBlobTest, AType43ByteChangedOnTheWayIsPutRight) {
  const std::string  Section = ThqaSection (kHeader, Body (40));
  ASSERT_EQ (Transfer (Section), EFI_SUCCESS);
  ASSERT_EQ (Memory (117, 1), std::vector<UINT8>{ kFlagsAfter });
  const size_t  Clean = Transfers.size ();   // 1-based: the read-back's answer

  struct Case {
    const char  *What;
    size_t      Transfer;
    size_t      Byte;
  };
  // Each read and the write are a request and its answer.
  for (const Case &C : { Case { "the first read's answer", Clean - 6, 5 }, Case { "the second read's answer", Clean - 4, 5 },
                         Case { "the write's data", Clean - 3, 10 }, Case { "the read-back's answer", Clean, 5 } })
  {
    // Bit 7 of the write's data is the flag itself, which the read-back
    // cannot judge (a named case of the fault campaign).
    for (const UINT8 Bit : { 0, 2 }) {
      Boot (BlobController ());
      Machine->Platform.CorruptTransferAt (C.Transfer, C.Byte, Bit);

      EXPECT_EQ (Transfer (Section), EFI_SUCCESS) << C.What << ", bit " << (int)Bit;
      EXPECT_EQ (Memory (117, 1), std::vector<UINT8>{ kFlagsAfter }) << C.What << ", bit " << (int)Bit;
    }
  }
}

// How a controller answers the closing frame is its own: with the whole
// blob's sum, with other bytes, or not at all. The transfer waits for the
// answer and goes on whatever it is; the blob is stored and turned on.
struct CloseCase {
  const char               *Name;
  TouchSim::BlobCloseAck   Ack;
};

void
PrintTo (const CloseCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class ClosingFrameTest : public ThqaBlobTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P (ClosingFrameTest, TheBlobIsStoredAndTurnedOnWhateverTheCloseIsAnsweredWith) {
  HOST_CONFIG  Config = BlobController ();
  Config.Device.CloseAck = GetParam ().Ack;
  Boot (Config);
  const std::string  Section = ThqaSection (kHeader, Body (40));

  EXPECT_EQ (Transfer (Section), EFI_SUCCESS);

  std::vector<UINT8>  Blob = kHeader;
  const auto          Data = Body (40);
  Blob.insert (Blob.end (), Data.begin (), Data.end ());
  EXPECT_EQ (std::vector<UINT8>(Machine->Controller.StoredBlob (), Machine->Controller.StoredBlob () + Machine->Controller.StoredBlobLength ()),
             Blob);
  EXPECT_EQ (Memory (117, 1), std::vector<UINT8>{ kFlagsAfter }) << "turned on";
  EXPECT_TRUE (Machine->Controller.BlobTurnedOn ());
}

// Unanswered, the close costs the whole wait for an answer: 90 reads, each
// "no message" followed by its pause.
TEST_F (ThqaBlobTest, AnUnansweredCloseIsWaitedForThroughAllNinetyReads) {
  HOST_CONFIG  Config = BlobController ();
  Config.Device.CloseAck = TouchSim::BlobCloseAck::None;
  Boot (Config);
  const std::string  Section = ThqaSection (kHeader, Body (40));

  const UINT64  Start = Machine->Platform.NowUs ();
  ASSERT_EQ (Transfer (Section), EFI_SUCCESS);
  const UINT64  Unanswered = Machine->Platform.NowUs () - Start;

  Boot (BlobController ());
  const UINT64  Again = Machine->Platform.NowUs ();
  ASSERT_EQ (Transfer (Section), EFI_SUCCESS);
  const UINT64  Answered = Machine->Platform.NowUs () - Again;

  // One read answered at once against 90 reads, each after a pause.
  EXPECT_GE (Unanswered - Answered, (UINT64)(THQA_ACK_MAX_READS - 1) * THQA_ACK_DELAY_MS * 1000);
}

INSTANTIATE_TEST_SUITE_P (
  Answers,
  ClosingFrameTest,
  ::testing::Values (
    CloseCase { "WithTheWholeSum", TouchSim::BlobCloseAck::Checksum },
    CloseCase { "WithOtherBytes", TouchSim::BlobCloseAck::Other },
    CloseCase { "NotAtAll", TouchSim::BlobCloseAck::None }),
  [](const auto &Info) { return std::string (Info.param.Name); });

// Bit 7 of the type-43 byte is the controller's to act on: kept as written,
// or cleared once the blob is turned on. Either way the transfer succeeds,
// the byte's other bits are as they were, and the blob is on.
TEST_F (ThqaBlobTest, AControllerThatClearsTheFlagOnceActedOnHasItsBlobOn) {
  for (const auto Keeping : { TouchSim::BlobFlagKeeping::Kept, TouchSim::BlobFlagKeeping::Cleared }) {
    HOST_CONFIG  Config = BlobController ();
    Config.Device.FlagKeeping = Keeping;
    Boot (Config);

    EXPECT_EQ (Transfer (ThqaSection (kHeader, Body (40))), EFI_SUCCESS);
    EXPECT_TRUE (Machine->Controller.BlobTurnedOn ());
    EXPECT_EQ (Memory (117, 1)[0] & 0x7F, kFlagsBefore);
  }
}

struct NoAcknowledgementCase {
  const char  *Name;
  UINT16      MessageSize;    ///< 0: no message object
  UINT8       BlobReportIds;
};

void
PrintTo (const NoAcknowledgementCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class NoAcknowledgementTest : public ThqaBlobTest, public ::testing::WithParamInterface<NoAcknowledgementCase> {};

TEST_P (NoAcknowledgementTest, TheTransferFailsWithNoFrameSent) {
  HOST_CONFIG  Config = BlobController (72, GetParam ().BlobReportIds);
  if (GetParam ().MessageSize == 0) {
    Config.Device.Objects[0].Type = 9;   // the message object becomes an ordinary one
  } else {
    Config.Device.Objects[0].Size = GetParam ().MessageSize;
  }

  Boot (Config);

  EXPECT_EQ (Transfer (ThqaSection (kHeader, Body (40))), STATUS_UPDATER_FAILURE);
  for (const auto &[Address, Data] : ObjectWrites ()) {
    EXPECT_FALSE ((Address > 200) && (Address < 272)) << "no frame and no command byte";
  }

  EXPECT_EQ (Machine->Controller.StoredBlobLength (), 0u);
  EXPECT_EQ (Memory (117, 1), std::vector<UINT8>{ kFlagsBefore }) << "the type-43 flag stays clear";
}

INSTANTIATE_TEST_SUITE_P (
  ThqaBlobTest,
  NoAcknowledgementTest,
  ::testing::Values (
    NoAcknowledgementCase { "NoMessageObject", 0, 1 },
    // Five bytes are compared: the sender and the three checksum bytes after one other.
    NoAcknowledgementCase { "AMessageObjectOfFiveBytesReadsFourOfThem", 5, 1 },
    NoAcknowledgementCase { "AMessageObjectOfOneByteReadsNone", 1, 1 },
    NoAcknowledgementCase { "NoReportIdentifierForTheBlobObject", 11, 0 }),
  [](const auto &Info) { return std::string (Info.param.Name); });

TEST_F (ThqaBlobTest, AMessageObjectOfSixBytesCarriesTheAcknowledgement) {
  HOST_CONFIG  Config = BlobController ();
  Config.Device.Objects[0].Size = 6;
  Boot (Config);

  EXPECT_EQ (Transfer (ThqaSection (kHeader, Body (40))), EFI_SUCCESS);
  EXPECT_EQ (Machine->Controller.StoredBlobLength (), 45u);
}

struct RefusedCase {
  const char    *Name;
  UINT16        BlobSize;
  size_t        BodyLength;
  bool          TrimBodyLine;
};

void
PrintTo (const RefusedCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class ThqaRefusedTest : public ThqaBlobTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P (ThqaRefusedTest, IsRefusedBeforeAnythingIsWritten) {
  Boot (BlobController (GetParam ().BlobSize));
  std::string  Section = ThqaSection (kHeader, Body (GetParam ().BodyLength));
  if (GetParam ().TrimBodyLine) {
    Section.replace (Section.rfind ("\r\n", Section.size () - 3) + 2 + 20, 3, "");   // last body line: 7 bytes
  }

  EXPECT_EQ (Transfer (Section), STATUS_UPDATER_FAILURE);
  EXPECT_TRUE (ObjectWrites ().empty ());
}

INSTANTIATE_TEST_SUITE_P (
  Blobs,
  ThqaRefusedTest,
  ::testing::Values (
    RefusedCase { "ObjectTooSmallForTheHeader", 13, 64, false },
    RefusedCase { "NoBodyLines", 72, 0, false },
    RefusedCase { "MoreBodyLinesThanTheBlobHolds", 72, 64 * 8, false },
    RefusedCase { "AShortBodyLine", 72, 64, true }
    ),
  [] (const ::testing::TestParamInfo<RefusedCase> &Info) { return std::string (Info.param.Name); }
  );

TEST_F (ThqaBlobTest, SixtyThreeBodyLinesFit) {
  EXPECT_EQ (Transfer (ThqaSection (kHeader, Body (63 * 8))), EFI_SUCCESS);
  EXPECT_EQ (Machine->Controller.StoredBlobLength (), 5u + 63 * 8);
}

TEST_F (ThqaBlobTest, AFourteenByteObjectCarriesTheHeaderAloneInItsFirstFrame) {
  Boot (BlobController (14));

  EXPECT_EQ (Transfer (ThqaSection (kHeader, Body (16))), EFI_SUCCESS);

  std::vector<size_t>  Counts;
  for (const auto &Frame : Frames ()) {
    Counts.push_back (Frame.Bytes[5]);
  }

  EXPECT_EQ (Counts, (std::vector<size_t>{ 5, 5, 5, 5, 1, 0 }));
  EXPECT_EQ (Machine->Controller.StoredBlobLength (), 21u);
}

// The waits and the bounded message reads the controller protocol
// prescribes, read off the bus trace. The controller answers at once and the
// transfers take no time, so the virtual time between the two transfers
// around a wait is the wait itself, plus a millisecond for each trace point
// passed on the way. The figures are the protocol's, written here as it
// gives them.

#include "ConfigurationFixture.h"

#include <limits>

using TouchSim::BusOp;
using TouchSim::HOST_CONFIG;

namespace {

/// Trace points cost a millisecond each; a few may pass between the two
/// transfers around a wait.
constexpr UINT64  kTracePointSlackMs = 10;

/// A held message that never comes.
constexpr UINT32  kNever = std::numeric_limits<UINT32>::max ();

const std::vector<UINT8>  kHeader = { 0x84, 0x50, 0x03, 0x01, 0x05 };

std::vector<UINT8>
Body (size_t Length)
{
  std::vector<UINT8>  Data (Length);
  for (size_t Index = 0; Index < Length; Index++) {
    Data[Index] = (UINT8)(Index * 29 + 3);
  }

  return Data;
}

}  // namespace

// The configuration controller with a type-43 object at 180 and a 72-byte
// blob object at 200 besides.
class PrescribedWaitTest : public ConfigurationFixture {
protected:
  static HOST_CONFIG Layout ()
  {
    HOST_CONFIG  Config = ConfigurationFixture::Controller ();
    Config.Device.Objects[Config.Device.ObjectCount++] = { 43, 180, 4, 1, 0 };
    Config.Device.Objects[Config.Device.ObjectCount++] = { 68, 200, 72, 1, 1 };
    return Config;
  }

  void SetUp () override { Boot (Layout ()); }

  static constexpr UINT16  kStoreCommandAddress = 111 + 1;   ///< byte 1 of the command object
  static constexpr UINT16  kBlobCommandAddress  = 200 + 72 - 3;

  const std::string  kLine = CfgLine (20, 1, { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA });

  EFI_STATUS Blob (const std::string &Section)
  {
    mSection = Section;
    return WriteThqaBlob (I2c, mSection.data (), (UINT32)mSection.size ());
  }

  EFI_STATUS UpdateTheFirmware (const std::string &Section)
  {
    mSection = Section;
    return UpdateFirmware (I2c, mSection.data (), (UINT32)mSection.size ());
  }

  /// From now on the controller's message from Sender is held back until
  /// Reads reads of the message object have found no message (kNever: it
  /// never comes); only the first such message when FirstOnly.
  void HoldMessages (UINT8 Sender, UINT32 Reads, bool FirstOnly)
  {
    mSender    = Sender;
    mHoldReads = Reads;
    mFirstOnly = FirstOnly;
    Machine->Platform.FilterReads (&PrescribedWaitTest::HoldBack, this);
  }

  // --- The bus trace --------------------------------------------------------

  /// The transfer as an object request to the controller, when it is one.
  static std::optional<ObjectRequest> RequestOf (const RecordedTransfer &T)
  {
    if ((T.Op != BusOp::I2cWrite) || (T.Address != CONTROLLER_APP_ADDRESS)) {
      return std::nullopt;
    }

    return ObjectRequest::Of (T.Data);
  }

  static bool IsRequest (const RecordedTransfer &T) { return RequestOf (T).has_value (); }

  /// The address of a transfer that IsRequest.
  static UINT16 RequestAddress (const RecordedTransfer &T) { return RequestOf (T)->Address (); }

  static bool IsMessageRead (const RecordedTransfer &T)
  {
    const auto  Request = RequestOf (T);
    return Request && Request->IsRead () && (Request->Address () == 100);
  }

  static bool IsWriteOf (const RecordedTransfer &T, UINT16 Address, UINT8 Value)
  {
    const auto  Request = RequestOf (T);
    return Request && !Request->IsRead () && (Request->Address () == Address) && (Request->Wire.Data[0] == Value);
  }

  /// A message read whose answer said "no message".
  bool FoundNoMessage (size_t Index) const
  {
    return IsMessageRead (Transfers[Index]) && (Index + 1 < Transfers.size ()) &&
           (Transfers[Index + 1].Op == BusOp::I2cRead) && (Transfers[Index + 1].Data.size () > 5) &&
           (Transfers[Index + 1].Data[5] == MESSAGE_NONE);
  }

  size_t Next (size_t From, bool (*What)(const RecordedTransfer &)) const
  {
    for (size_t Index = From + 1; Index < Transfers.size (); Index++) {
      if (What (Transfers[Index])) {
        return Index;
      }
    }

    return Transfers.size ();
  }

  size_t First (UINT16 Address, UINT8 Value, size_t From = 0) const
  {
    for (size_t Index = From; Index < Transfers.size (); Index++) {
      if (IsWriteOf (Transfers[Index], Address, Value)) {
        return Index;
      }
    }

    return Transfers.size ();
  }

  /// Message reads from transfer From up to (not including) transfer To.
  size_t MessageReads (size_t From, size_t To) const
  {
    size_t  Count = 0;
    for (size_t Index = From; (Index < To) && (Index < Transfers.size ()); Index++) {
      Count += IsMessageRead (Transfers[Index]) ? 1 : 0;
    }

    return Count;
  }

  /// Every message read that found no message, with the message read after it.
  std::vector<std::pair<size_t, size_t>> NoMessagePauses (size_t From) const
  {
    std::vector<std::pair<size_t, size_t>>  Pairs;
    for (size_t Index = From; Index < Transfers.size (); Index++) {
      const size_t  After = Next (Index, IsMessageRead);
      if (FoundNoMessage (Index) && (After < Transfers.size ())) {
        Pairs.push_back ({ Index, After });
      }
    }

    return Pairs;
  }

  std::string  mSection;

private:
  static VOID HoldBack (VOID *Context, BusOp Op, UINT8 Address, UINT8 *Buffer, UINTN Capacity, UINTN *Length, EFI_STATUS *Status)
  {
    auto  *Self = static_cast<PrescribedWaitTest *>(Context);
    if ((Op != BusOp::I2cRead) || (Address != CONTROLLER_APP_ADDRESS) || Self->Transfers.empty () || (Capacity < 6) ||
        !IsMessageRead (Self->Transfers.back ()) || (Buffer[3] != 0) || (Buffer[4] == 0))
    {
      return;
    }

    const size_t  Count = Buffer[4];
    if (!Self->mHeld.empty ()) {
      if (Self->mGiven < Self->mHoldReads) {
        Self->mGiven += (Buffer[5] == MESSAGE_NONE) ? 1 : 0;
        return;
      }

      std::copy (Self->mHeld.begin (), Self->mHeld.end (), Buffer + 5);
      Self->mHeld.clear ();
      Self->mDone = Self->mFirstOnly;
      return;
    }

    if ((Buffer[5] == Self->mSender) && !Self->mDone && (Self->mHoldReads > 0)) {
      Self->mHeld.assign (Buffer + 5, Buffer + 5 + Count);
      std::fill (Buffer + 5, Buffer + 5 + Count, 0);
      Buffer[5]     = MESSAGE_NONE;
      Self->mGiven = 1;
    }
  }

  UINT8               mSender    = 0;
  UINT32              mHoldReads = 0;
  bool                mFirstOnly = true;
  bool                mDone      = false;
  UINT32              mGiven     = 0;
  std::vector<UINT8>  mHeld;
};

// --- The waits ----------------------------------------------------------------

class PrescribedWaitCaseTest;

struct WaitCase {
  const char    *Name;
  /// Runs the update, checking its outcome.
  void          (*Run)(PrescribedWaitCaseTest &);
  /// The transfers around each occurrence of the wait: (before, after).
  std::vector<std::pair<size_t, size_t>>  (*Around)(const PrescribedWaitCaseTest &);
  UINT64        Ms;   ///< what the protocol prescribes
};

void
PrintTo (const WaitCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class PrescribedWaitCaseTest : public PrescribedWaitTest, public ::testing::WithParamInterface<WaitCase> {
public:
  // The cases reach into the fixture through these.
  using PrescribedWaitTest::Blob;
  using PrescribedWaitTest::First;
  using PrescribedWaitTest::UpdateTheFirmware;
  using UpdateFixture::Firmware;
  using UpdateFixture::FwSection;
  using UpdateFixture::ThqaSection;
  using PrescribedWaitTest::HoldMessages;
  using PrescribedWaitTest::IsMessageRead;
  using PrescribedWaitTest::IsRequest;
  using PrescribedWaitTest::kBlobCommandAddress;
  using PrescribedWaitTest::kLine;
  using PrescribedWaitTest::kStoreCommandAddress;
  using PrescribedWaitTest::Layout;
  using PrescribedWaitTest::Machine;
  using PrescribedWaitTest::Next;
  using PrescribedWaitTest::NoMessagePauses;
  using PrescribedWaitTest::RequestAddress;
  using PrescribedWaitTest::RequestOf;
  using PrescribedWaitTest::Transfers;
  using PrescribedWaitTest::Update;

  void BootWithoutCommandObject ()
  {
    HOST_CONFIG  Config = Layout ();
    Config.Device.Objects[1].Type = 9;   // the command object becomes an ordinary one
    Boot (Config);
  }
};

TEST_P (PrescribedWaitCaseTest, SeparatesItsTwoTransfersOnTheBus) {
  GetParam ().Run (*this);
  ASSERT_FALSE (HasFatalFailure ());

  const auto  Pairs = GetParam ().Around (*this);
  ASSERT_FALSE (Pairs.empty ()) << "the wait never came";
  for (const auto &[Before, After] : Pairs) {
    SCOPED_TRACE (fmt::format ("transfers {} and {}", Before, After));
    ASSERT_LT (Before, After);
    ASSERT_LT (After, Transfers.size ());
    const UINT64  Gap = Transfers[After].TimeUs - Transfers[Before].TimeUs;
    EXPECT_GE (Gap, GetParam ().Ms * 1000);
    EXPECT_LT (Gap, (GetParam ().Ms + kTracePointSlackMs) * 1000);
  }
}

INSTANTIATE_TEST_SUITE_P (
  Protocol,
  PrescribedWaitCaseTest,
  ::testing::Values (
    // 5000 ms between the last configuration transfer and the store command.
    WaitCase { "StoreCommandAfterTheConfiguration",
               [] (PrescribedWaitCaseTest &F) {
                 EXPECT_EQ (F.Update (F.kLine), EFI_SUCCESS);
               },
               [] (const PrescribedWaitCaseTest &F) {
                 const auto  Store  = F.First (F.kStoreCommandAddress, BACKUP_STORE_CONFIG);
                 size_t      Before = F.Transfers.size ();
                 for (size_t Index = 0; Index < Store; Index++) {
                   const auto  &Each = F.Transfers[Index];
                   if (F.IsRequest (Each) && (F.RequestAddress (Each) >= 120) && (F.RequestAddress (Each) < 180)) {
                     Before = Index;
                   }
                 }

                 return std::vector<std::pair<size_t, size_t>>{ { Before, Store } };
               },
               5000 },
    // 2000 ms from the store command to the first read of its confirmation.
    WaitCase { "ConfirmationReadAfterTheStoreCommand",
               [] (PrescribedWaitCaseTest &F) {
                 EXPECT_EQ (F.Update (F.kLine), EFI_SUCCESS);
               },
               [] (const PrescribedWaitCaseTest &F) {
                 const auto  Store = F.First (F.kStoreCommandAddress, BACKUP_STORE_CONFIG);
                 return std::vector<std::pair<size_t, size_t>>{ { Store, F.Next (Store, &PrescribedWaitCaseTest::IsMessageRead) } };
               },
               2000 },
    // 300 ms after each "no message" while the store confirmation is awaited.
    WaitCase { "NoMessageWhileAwaitingTheStoreConfirmation",
               [] (PrescribedWaitCaseTest &F) {
                 F.HoldMessages (F.Machine->Controller.ReportIdOf (6), 4, true);
                 EXPECT_EQ (F.Update (F.kLine), EFI_SUCCESS);
               },
               [] (const PrescribedWaitCaseTest &F) {
                 return F.NoMessagePauses (F.First (F.kStoreCommandAddress, BACKUP_STORE_CONFIG));
               },
               300 },
    // 300 ms from each blob frame's command byte to the read of its acknowledgement.
    WaitCase { "AcknowledgementReadAfterEachBlobFrame",
               [] (PrescribedWaitCaseTest &F) {
                 EXPECT_EQ (F.Blob (F.ThqaSection (kHeader, Body (96))), EFI_SUCCESS);
               },
               [] (const PrescribedWaitCaseTest &F) {
                 std::vector<std::pair<size_t, size_t>>  Pairs;
                 for (size_t Index = 0; Index < F.Transfers.size (); Index++) {
                   const auto  Request = F.RequestOf (F.Transfers[Index]);
                   if (Request && !Request->IsRead () && (Request->Address () == F.kBlobCommandAddress))
                   {
                     Pairs.push_back ({ Index, F.Next (Index, &PrescribedWaitCaseTest::IsMessageRead) });
                   }
                 }

                 return Pairs;
               },
               300 },
    // 300 ms after each "no message" while a blob frame's acknowledgement is awaited.
    WaitCase { "NoMessageWhileAwaitingABlobAcknowledgement",
               [] (PrescribedWaitCaseTest &F) {
                 F.HoldMessages (F.Machine->Controller.ReportIdOf (68), 4, true);
                 EXPECT_EQ (F.Blob (F.ThqaSection (kHeader, Body (40))), EFI_SUCCESS);
               },
               [] (const PrescribedWaitCaseTest &F) {
                 return F.NoMessagePauses (0);
               },
               300 },
    // 50 ms between one readiness check of the bootloader and the next: from
    // the zero pair after a check to the next status read. This controller
    // is never sent into its bootloader, so every check fails.
    WaitCase { "BetweenBootloaderReadinessChecks",
               [] (PrescribedWaitCaseTest &F) {
                 F.BootWithoutCommandObject ();
                 EXPECT_EQ (F.UpdateTheFirmware (F.FwSection (F.Firmware (0x22, 0x01, 2, 40))),
                            STATUS_UPDATER_FAILURE);
               },
               [] (const PrescribedWaitCaseTest &F) {
                 std::vector<std::pair<size_t, size_t>>  Pairs;
                 auto                                    StatusRead = [] (const RecordedTransfer &Each) {
                   return (Each.Op == BusOp::I2cRead) && (Each.Address == CONTROLLER_BOOTLOADER_ADDRESS);
                 };
                 for (size_t Index = 0; Index < F.Transfers.size (); Index++) {
                   const auto  &Each = F.Transfers[Index];
                   if ((Each.Op == BusOp::I2cWrite) && (Each.Address == CONTROLLER_BOOTLOADER_ADDRESS) &&
                       (Each.Data == std::vector<UINT8>{ 0, 0 }))
                   {
                     for (size_t After = Index + 1; After < F.Transfers.size (); After++) {
                       if (StatusRead (F.Transfers[After])) {
                         Pairs.push_back ({ Index, After });
                         break;
                       }
                     }
                   }
                 }

                 return Pairs;
               },
               50 }),
  [](const ::testing::TestParamInfo<WaitCase> &Info) { return std::string (Info.param.Name); });

// --- How often a message is read before the wait is given up ------------------

enum class Awaited { StoreConfirmation, BlobAcknowledgement };

struct ReadLimitCase {
  const char    *Name;
  Awaited       What;
  UINT32        NoMessageReads;   ///< reads that find no message before it comes; kNever: it never does
  EFI_STATUS    Expected;
  size_t        Reads;            ///< message reads the updater makes for it
};

void
PrintTo (const ReadLimitCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class MessageReadLimitTest : public PrescribedWaitTest, public ::testing::WithParamInterface<ReadLimitCase> {};

TEST_P (MessageReadLimitTest, TheMessageIsWaitedForAsOftenAsTheProtocolSaysAndNoLonger) {
  const ReadLimitCase  &Case = GetParam ();

  if (Case.What == Awaited::StoreConfirmation) {
    if (Case.NoMessageReads == kNever) {
      Machine->Controller.Knobs.NoStoreConfirmation = TRUE;
    } else {
      HoldMessages (Machine->Controller.ReportIdOf (6), Case.NoMessageReads, true);
    }

    EXPECT_EQ (Update (kLine), Case.Expected);

    const size_t  Store = First (kStoreCommandAddress, BACKUP_STORE_CONFIG);
    ASSERT_LT (Store, Transfers.size ());
    EXPECT_EQ (MessageReads (Store, Transfers.size ()), Case.Reads);
    // The store command went either way; the line is what the controller keeps.
    EXPECT_EQ (Machine->Controller.Stores (), 1u);
    EXPECT_EQ (Stored (130, 10), (std::vector<UINT8>{ 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA }));
    return;
  }

  HoldMessages (Machine->Controller.ReportIdOf (68), Case.NoMessageReads, true);
  const auto  BodyBytes = Body (40);
  EXPECT_EQ (Blob (ThqaSection (kHeader, BodyBytes)), Case.Expected);

  // The first frame's acknowledgement: the reads before the second frame's command byte.
  const size_t  FirstFrame  = First (kBlobCommandAddress, 1);
  const size_t  SecondFrame = First (kBlobCommandAddress, 2, FirstFrame + 1);
  ASSERT_LT (FirstFrame, Transfers.size ());
  EXPECT_EQ (MessageReads (FirstFrame, SecondFrame), Case.Reads);

  std::vector<UINT8>  Whole = kHeader;
  Whole.insert (Whole.end (), BodyBytes.begin (), BodyBytes.end ());
  const std::vector<UINT8>  Kept (Machine->Controller.StoredBlob (), Machine->Controller.StoredBlob () + Machine->Controller.StoredBlobLength ());
  const UINT8               Flags = Filled (180, 1)[0];
  if (Case.Expected == EFI_SUCCESS) {
    EXPECT_EQ (Kept, Whole);
    EXPECT_EQ (Memory (180, 1), std::vector<UINT8>{ (UINT8)(Flags | 0x80) }) << "the blob is turned on";
  } else {
    EXPECT_TRUE (Kept.empty ());
    EXPECT_EQ (SecondFrame, Transfers.size ()) << "no frame after the one never acknowledged";
    EXPECT_EQ (Memory (180, 1), std::vector<UINT8>{ Flags }) << "the blob stays off";
  }
}

INSTANTIATE_TEST_SUITE_P (
  Protocol,
  MessageReadLimitTest,
  ::testing::Values (
    // The store confirmation is read at most 500 times.
    ReadLimitCase { "ConfirmationAtOnce", Awaited::StoreConfirmation, 0, EFI_SUCCESS, 1 },
    ReadLimitCase { "ConfirmationAtTheLastRead", Awaited::StoreConfirmation, 499, EFI_SUCCESS, 500 },
    ReadLimitCase { "ConfirmationOneReadTooLate", Awaited::StoreConfirmation, 500, STATUS_UPDATER_FAILURE, 500 },
    ReadLimitCase { "NoConfirmation", Awaited::StoreConfirmation, kNever, STATUS_UPDATER_FAILURE, 500 },
    // A blob frame's acknowledgement is read at most 90 times.
    ReadLimitCase { "AcknowledgementAtOnce", Awaited::BlobAcknowledgement, 0, EFI_SUCCESS, 1 },
    ReadLimitCase { "AcknowledgementAfterSixtyReads", Awaited::BlobAcknowledgement, 60, EFI_SUCCESS, 61 },
    ReadLimitCase { "AcknowledgementAtTheLastRead", Awaited::BlobAcknowledgement, 89, EFI_SUCCESS, 90 },
    ReadLimitCase { "AcknowledgementOneReadTooLate", Awaited::BlobAcknowledgement, 90, EFI_TIMEOUT, 90 },
    ReadLimitCase { "NoAcknowledgement", Awaited::BlobAcknowledgement, kNever, EFI_TIMEOUT, 90 }),
  [](const ::testing::TestParamInfo<ReadLimitCase> &Info) { return std::string (Info.param.Name); });

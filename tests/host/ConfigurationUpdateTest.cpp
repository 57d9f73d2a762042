// Replacing the configuration, judged by what the controller holds and stores.

#include "ConfigurationFixture.h"

using TouchSim::HOST_CONFIG;

namespace {

std::vector<UINT8>
Bytes (size_t Count, UINT8 First)
{
  std::vector<UINT8>  Data (Count);
  for (size_t Index = 0; Index < Count; Index++) {
    Data[Index] = (UINT8)(First + Index);
  }

  return Data;
}

}  // namespace

class ConfigurationUpdateTest : public ConfigurationFixture {};

TEST_F (ConfigurationUpdateTest, LinesLandOnTheirInstancesAndTheConfigurationIsStored) {
  EXPECT_EQ (Update (CfgLine (20, 2, Bytes (10, 0x10)) + CfgLine (20, 0, Bytes (10, 0x40))), EFI_SUCCESS);

  EXPECT_EQ (Memory (120 + 20, 10), Bytes (10, 0x10)) << "instance 2 of a 10-byte object at Start + 20";
  EXPECT_EQ (Memory (120, 10), Bytes (10, 0x40));
  EXPECT_EQ (Memory (130, 10), Filled (130, 10)) << "instance 1: no line, and only first instances are cleared";
  EXPECT_EQ (Memory (160, 4), std::vector<UINT8>(4, 0)) << "the type-35 object's first instance, cleared";
  EXPECT_EQ (Memory (164, 12), Filled (164, 12));
  EXPECT_EQ (Machine->Controller.Stores (), 1u);
  EXPECT_EQ (Stored (120, 56), Memory (120, 56));
  EXPECT_FALSE (Machine->Controller.PreparedForConfiguration ()) << "0x33 came before, 0x55 after";
  EXPECT_EQ (gUpdater.TableLoaded, 1);
  EXPECT_EQ (gUpdater.DeviceFound, 1);

  // What was stored survives a reset.
  ASSERT_EQ (SendResetCommand (I2c), EFI_SUCCESS);
  EXPECT_EQ (Memory (120 + 20, 10), Bytes (10, 0x10));
}

TEST_F (ConfigurationUpdateTest, Type35LinesArePlacedOneAfterAnother) {
  EXPECT_EQ (Update (CfgLine (35, 0, { 1, 1, 1, 1 }) + CfgLine (35, 0, { 2, 2, 2, 2 }) + CfgLine (35, 1, { 3, 3, 3, 3 })),
             EFI_SUCCESS);

  EXPECT_EQ (Memory (160, 4), (std::vector<UINT8>{ 1, 1, 1, 1 }));
  EXPECT_EQ (Memory (164, 4), (std::vector<UINT8>{ 2, 2, 2, 2 }));
  EXPECT_EQ (Memory (172, 4), (std::vector<UINT8>{ 3, 3, 3, 3 })) << "instance 1 after two earlier lines: Start + 3 x size";
  EXPECT_EQ (Memory (168, 4), Filled (168, 4)) << "instance 2: no line fills it";
}

TEST_F (ConfigurationUpdateTest, ASectionOf8BytesOrLessStillClearsAndStores) {
  const std::vector<UINT8>  Before (10, 0x5A);
  Machine->Controller.LoadMemory (120, Before.data (), Before.size ());

  EXPECT_EQ (Update ("\r\n\r\n\r\n\r\n"), EFI_SUCCESS);

  EXPECT_EQ (Memory (120, 10), std::vector<UINT8>(10, 0)) << "first instance cleared";
  EXPECT_EQ (Machine->Controller.Stores (), 1u);
}

TEST_F (ConfigurationUpdateTest, OnlyTheFirstInstanceIsCleared) {
  const std::vector<UINT8>  Before (30, 0x5A);
  Machine->Controller.LoadMemory (120, Before.data (), Before.size ());

  EXPECT_EQ (Update (""), EFI_SUCCESS);

  EXPECT_EQ (Memory (120, 10), std::vector<UINT8>(10, 0));
  EXPECT_EQ (Memory (130, 20), std::vector<UINT8>(20, 0x5A));
}

TEST_F (ConfigurationUpdateTest, BytesALineDoesNotGiveAreWrittenAsZerosNotLeftOversOfTheLineBefore) {
  EXPECT_EQ (Update (CfgLine (20, 0, Bytes (10, 0xA0)) + CfgLine (20, 1, { 0x01, 0x02 })), EFI_SUCCESS);

  EXPECT_EQ (Memory (130, 10), (std::vector<UINT8>{ 1, 2, 0, 0, 0, 0, 0, 0, 0, 0 }));
}

TEST_F (ConfigurationUpdateTest, ALineLongerThanTheInstanceWritesOnlyTheInstance) {
  EXPECT_EQ (Update (CfgLine (20, 0, Bytes (14, 0x10))), EFI_SUCCESS);

  EXPECT_EQ (Memory (120, 10), Bytes (10, 0x10));
  EXPECT_EQ (Memory (130, 10), Filled (130, 10)) << "instance 1 untouched";
}

// A line that cannot be read or has no object fails the update before the
// store: the lines before it are written, nothing of it is, and the
// controller keeps the configuration it had stored.
struct RefusedLineCase {
  const char    *Name;
  std::string   Text;
  size_t        SectionLength;   ///< the section is the text's first this many characters
  size_t        LinesWritten;    ///< lines before the refused one
};

void
PrintTo (const RefusedLineCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

RefusedLineCase
Refused (const char *Name, const std::string &Text, size_t LinesWritten, size_t SectionLength = std::string::npos)
{
  return { Name, Text, (SectionLength == std::string::npos) ? Text.size () : SectionLength, LinesWritten };
}

class RefusedLineTest : public ConfigurationUpdateTest, public ::testing::WithParamInterface<RefusedLineCase> {
public:
  using UpdateFixture::CfgLine;
};

/// A line whose count is 0x101, with more bytes than that following it.
std::string
CountAbove256 ()
{
  std::string  Line = RefusedLineTest::CfgLine (20, 0, Bytes (10, 1));
  Line.replace (10, 4, "0101");
  for (int Extra = 0; Extra < 260; Extra++) {
    Line += "00 ";
  }

  return Line + "\r\n";
}

TEST_P (RefusedLineTest, FailsTheUpdateBeforeTheStore) {
  const auto  &Case        = GetParam ();
  const auto  StoredBefore = Stored (100, 80);

  mSection = Case.Text;
  EXPECT_EQ (UpdateConfiguration (I2c, mSection.data (), (UINT32)Case.SectionLength), STATUS_UPDATER_FAILURE);

  EXPECT_EQ (Machine->Controller.Stores (), 0u);
  EXPECT_EQ (Stored (100, 80), StoredBefore) << "the controller keeps its stored configuration";
  size_t  LineWrites = 0;
  for (const auto &[Address, Data] : ObjectWrites ()) {
    LineWrites += ((Address >= 120) && (Data != std::vector<UINT8>(Data.size (), 0))) ? 1 : 0;
  }

  // A 10-byte instance goes out in one write.
  EXPECT_EQ (LineWrites, Case.LinesWritten) << "writes of anything but the clearing zeros";
}

INSTANTIATE_TEST_SUITE_P (
  ConfigurationUpdateTest,
  RefusedLineTest,
  ::testing::Values (
    Refused ("ATypeTheControllerLacks", RefusedLineTest::CfgLine (20, 0, Bytes (10, 1)) + RefusedLineTest::CfgLine (99, 0, { 1 }), 1),
    Refused ("ATypeAbove255NeverMatchesItsLowByte", RefusedLineTest::CfgLine (0x0114, 0, Bytes (10, 1)), 0),
    Refused ("ACountAbove256", CountAbove256 (), 0),
    // The section ends in the middle of the line's bytes; what follows in the
    // text would complete it.
    Refused ("ALineRunningPastTheSection", RefusedLineTest::CfgLine (20, 0, Bytes (10, 1)) + RefusedLineTest::CfgLine (20, 0, Bytes (10, 1)), 0, 30)),
  [](const auto &Info) { return std::string (Info.param.Name); });

// A line whose instance lies past its object's last one would be written
// over whatever follows the object, and stored with it.
struct LineSpec {
  UINT16              Type;
  UINT16              Instance;
  std::vector<UINT8>  Data;
};

LineSpec
L (UINT16 Type, UINT16 Instance, std::vector<UINT8> Data)
{
  return { Type, Instance, std::move (Data) };
}

struct MisplacedCase {
  const char             *Name;
  std::vector<LineSpec>  Lines;
};

void
PrintTo (const MisplacedCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class MisplacedLineTest : public ConfigurationUpdateTest, public ::testing::WithParamInterface<MisplacedCase> {};

TEST_P (MisplacedLineTest, IsRefusedBeforeAnythingOfItIsWrittenOrStored) {
  const auto  StoredBefore = Stored (100, 80);

  std::string  Section;
  for (const auto &Line : GetParam ().Lines) {
    Section += CfgLine (Line.Type, Line.Instance, Line.Data);
  }

  EXPECT_EQ (Update (Section), STATUS_UPDATER_FAILURE);

  EXPECT_EQ (Machine->Controller.Stores (), 0u);
  EXPECT_EQ (Stored (100, 80), StoredBefore) << "the controller keeps its stored configuration";
  for (const auto &[Address, Data] : ObjectWrites ()) {
    const size_t  End = Address + Data.size ();
    EXPECT_TRUE ((End <= 150) || ((Address >= 160) && (End <= 176))) << "a write outside the objects, at " << Address;
  }

  EXPECT_EQ (Memory (150, 10), std::vector<UINT8>(10, 0)) << "nothing between the objects";
  EXPECT_EQ (Memory (176, 4), std::vector<UINT8>(4, 0)) << "nothing past the type-35 object";
}

INSTANTIATE_TEST_SUITE_P (
  ConfigurationUpdateTest,
  MisplacedLineTest,
  ::testing::Values (
    MisplacedCase { "InstanceOneBeyondTheLast", { L (20, 3, Bytes (10, 0x70)) } },
    MisplacedCase { "InstanceFarBeyondTheLast", { L (20, 0x1000, Bytes (10, 0x70)) } },
    MisplacedCase { "AFifthType35LineInFourInstances",
                    { L (35, 0, { 1 }), L (35, 0, { 2 }), L (35, 0, { 3 }), L (35, 0, { 4 }), L (35, 0, { 5 }) } },
    MisplacedCase { "AType35InstanceThatTheCounterPushesPastTheEnd",
                    { L (35, 0, { 1 }), L (35, 0, { 2 }), L (35, 2, { 3 }) } }),
  [](const auto &Info) { return std::string (Info.param.Name); });

TEST_F (ConfigurationUpdateTest, TheLastInstancesOfAnObjectAreStillWritten) {
  EXPECT_EQ (Update (CfgLine (20, 2, Bytes (10, 0x70)) + CfgLine (35, 0, { 1 }) + CfgLine (35, 2, { 3 })), EFI_SUCCESS);
  EXPECT_EQ (Stored (140, 10), Bytes (10, 0x70));
  EXPECT_EQ (Stored (172, 4), (std::vector<UINT8>{ 3, 0, 0, 0 })) << "instance 2 after one earlier line: the last one";
}

TEST_F (ConfigurationUpdateTest, WithoutConfirmationTheStoreFailsAfter500Reads) {
  Machine->Controller.Knobs.NoStoreConfirmation = TRUE;

  const UINT64  Start = Machine->Platform.NowUs ();
  EXPECT_EQ (Update (CfgLine (20, 0, Bytes (10, 1))), STATUS_UPDATER_FAILURE);

  EXPECT_EQ (Machine->Controller.Stores (), 1u);
  // 500 reads of "no message", each followed by 300 ms.
  EXPECT_GE (Machine->Platform.NowUs () - Start, 500u * 300 * 1000);
}

TEST_F (ConfigurationUpdateTest, AMessageObjectOfOneByteCarriesNoConfirmation) {
  // The message object reads one byte less than its size: none here.
  HOST_CONFIG  Config = ConfigurationFixture::Controller ();
  Config.Device.Objects[0].Size = 1;
  Boot (Config);

  EXPECT_EQ (Update (CfgLine (20, 0, Bytes (10, 1))), STATUS_UPDATER_FAILURE);
  EXPECT_EQ (Machine->Controller.Stores (), 1u) << "the store command went; its confirmation cannot come";
  const auto  Requests = Machine->Controller.Requests ();
  EXPECT_EQ (BackupAndWaitReport (I2c), STATUS_UPDATER_FAILURE);
  EXPECT_EQ (Machine->Controller.Requests () - Requests, 1u) << "the store command alone, no message read";
}

TEST_F (ConfigurationUpdateTest, OtherMessagesAreReadBackToBack) {
  for (UINT8 Sender : { 7, 8, 9 }) {
    Machine->Controller.QueueMessage (&Sender, 1);
  }

  const UINT64  Start = Machine->Platform.NowUs ();
  EXPECT_EQ (Update (""), EFI_SUCCESS);
  const UINT64  Waits = 100 + 5000 + 2000 + 1000 + 1000;   // no 300 ms pause for any of them

  EXPECT_LT (Machine->Platform.NowUs () - Start, (Waits + 300) * 1000);
}

TEST_F (ConfigurationUpdateTest, AControllerThatDoesNotAnswerFailsInItsProbe) {
  HOST_CONFIG  Config = ConfigurationFixture::Controller ();
  Config.Platform.AnsweringHandle = TouchSim::kNoController;
  HostFixture::Boot (Config);
  I2c = Machine->Platform.I2cAccess ();

  EXPECT_TRUE (EFI_ERROR (Update (CfgLine (20, 0, Bytes (10, 1)))));
  EXPECT_EQ (Machine->Controller.Stores (), 0u);
}

// The configuration is read back before it is stored: an instance that does
// not hold what was written is written once more and read again. Bytes that
// still read otherwise (as a status or a counter the controller keeps there
// would) are the controller's own: the update goes on and stores, where
// failing would fail every update of such a controller.
class ReadBackTest : public ConfigurationFixture, public ::testing::WithParamInterface<UINT16> {};

TEST_P (ReadBackTest, AnInstanceThatReadsBackOtherwiseIsWrittenAgainThenLeftToTheController) {
  const std::string  Lines  = CfgLine (20, 0, Bytes (10, 0x10)) + CfgLine (20, 2, Bytes (10, 0x20));
  const auto         Writes = [&] {
    std::size_t  Count = 0;
    for (const auto &Transfer : Transfers) {
      const auto  Request = ObjectRequest::Of (Transfer.Data);
      Count += ((Transfer.Op == TouchSim::BusOp::I2cWrite) && Request && !Request->IsRead ()) ? 1 : 0;
    }

    return Count;
  };
  ASSERT_EQ (Update (Lines), EFI_SUCCESS);
  const std::size_t  Clean = Writes ();

  Boot (ConfigurationFixture::Controller ());
  ReadsBackOtherwiseAt (GetParam ());
  EXPECT_EQ (Update (Lines), EFI_SUCCESS);

  EXPECT_EQ (Machine->Controller.Stores (), 1u);
  EXPECT_GT (Writes (), Clean) << "the instance is written once more";
}

INSTANTIATE_TEST_SUITE_P (
  ConfigurationUpdateTest,
  ReadBackTest,
  ::testing::Values (120,    // a line's instance
                     140),   // another line's, instance 2
  [](const auto &Info) { return std::to_string (Info.param); });

// The first instance of an object no line fills was cleared, and is read
// back. A clearing write the bus changed on its way is put right with the
// zeros once more; bytes that read back otherwise all the same are the
// controller's own (a counter, a status), and the update goes on.
TEST_F (ConfigurationUpdateTest, AClearGoneAstrayIsPutRightAndBytesOfTheControllersOwnAreLeftToIt) {
  const std::string  Section = CfgLine (20, 0, Bytes (10, 0x10));
  ASSERT_EQ (Update (Section), EFI_SUCCESS);
  size_t  Clear = 0;   // 1-based: the request that clears the type-35 object's first instance
  for (size_t Index = 0; (Clear == 0) && (Index < Transfers.size ()); Index++) {
    const auto  Request = ObjectRequest::Of (Transfers[Index].Data);
    if ((Transfers[Index].Op == TouchSim::BusOp::I2cWrite) && Request && !Request->IsRead () && (Request->Address () == 160)) {
      Clear = Index + 1;
    }
  }

  ASSERT_NE (Clear, 0u);
  Boot (Controller ());
  Machine->Platform.CorruptTransferAt (Clear, 11, 4);   // the clear's second zero becomes 0x10
  EXPECT_EQ (Update (Section), EFI_SUCCESS);
  EXPECT_EQ (Stored (160, 4), std::vector<UINT8>(4, 0)) << "put right before the store";

  Boot (Controller ());
  ReadsBackOtherwiseAt (160);
  EXPECT_EQ (Update (Section), EFI_SUCCESS);
  EXPECT_EQ (Machine->Controller.Stores (), 1u);
}

TEST_F (ConfigurationUpdateTest, EveryInstanceWrittenIsReadBackAndNothingElse) {
  // Two lines fill instance 0 of type 20: it holds the second.
  EXPECT_EQ (Update (CfgLine (20, 0, Bytes (10, 0x10)) + CfgLine (20, 0, Bytes (10, 0x30)) + CfgLine (35, 1, { 7 })), EFI_SUCCESS);
  EXPECT_EQ (Stored (120, 10), Bytes (10, 0x30));

  const auto  Read = ReadAddresses ();
  EXPECT_TRUE (Read.count (120)) << "the instance two lines filled";
  EXPECT_TRUE (Read.count (164)) << "the type-35 line's instance";
  EXPECT_TRUE (Read.count (160)) << "the type-35 object's first instance, cleared";
  EXPECT_FALSE (Read.count (130)) << "an instance nothing wrote";
  EXPECT_FALSE (Read.count (111)) << "the command object is no configuration";
}

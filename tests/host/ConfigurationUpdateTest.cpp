// Replacing the configuration, judged by what the controller holds and stores.

#include "UpdateFixture.h"

using TouchSim::HOST_CONFIG;

namespace {

// A controller with a 10-byte object of 3 instances (type 20), a 4-byte
// type-35 object of 4 instances, and the message and command objects.
HOST_CONFIG
ConfigController ()
{
  HOST_CONFIG  Config;
  Config.Device.ObjectCount = 4;
  Config.Device.Objects[0]  = { 5, 100, 11, 1, 0 };
  Config.Device.Objects[1]  = { 6, 111, 6, 1, 1 };
  Config.Device.Objects[2]  = { 20, 120, 10, 3, 0 };
  Config.Device.Objects[3]  = { 35, 160, 4, 4, 0 };
  return Config;
}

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

class ConfigurationUpdateTest : public UpdateFixture {
protected:
  void SetUp () override { Boot (ConfigController ()); }

  EFI_STATUS Update (const std::string &Section)
  {
    mSection = Section;
    return UpdateConfiguration (I2c, mSection.data (), (UINT32)mSection.size ());
  }

  std::string  mSection;
};

TEST_F (ConfigurationUpdateTest, LinesLandOnTheirInstancesAndTheConfigurationIsStored) {
  EXPECT_EQ (Update (CfgLine (20, 2, Bytes (10, 0x10)) + CfgLine (20, 0, Bytes (10, 0x40))), EFI_SUCCESS);

  EXPECT_EQ (Memory (120 + 20, 10), Bytes (10, 0x10)) << "instance 2 of a 10-byte object at Start + 20";
  EXPECT_EQ (Memory (120, 10), Bytes (10, 0x40));
  EXPECT_EQ (Machine->Controller.Stores (), 1u);
  EXPECT_EQ (Stored (120, 30), Memory (120, 30));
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
  EXPECT_EQ (Memory (168, 4), (std::vector<UINT8>{ 0, 0, 0, 0 }));
}

TEST_F (ConfigurationUpdateTest, ALineForATypeTheControllerLacksFailsBeforeTheStore) {
  EXPECT_EQ (Update (CfgLine (20, 0, Bytes (10, 1)) + CfgLine (99, 0, { 1 })), STATUS_UPDATER_FAILURE);
  EXPECT_EQ (Machine->Controller.Stores (), 0u);
}

TEST_F (ConfigurationUpdateTest, ATypeAbove255NeverMatches) {
  EXPECT_EQ (Update (CfgLine (0x0114, 0, Bytes (10, 1))), STATUS_UPDATER_FAILURE) << "0x114 is not type 0x14";
  EXPECT_EQ (Machine->Controller.Stores (), 0u);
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
  EXPECT_EQ (Memory (130, 4), std::vector<UINT8>(4, 0)) << "instance 1 untouched";
}

TEST_F (ConfigurationUpdateTest, ALineCountAbove256IsRefusedWithoutWritingIt) {
  std::string  Line = CfgLine (20, 0, Bytes (10, 1));
  Line.replace (10, 4, "0101");   // count 0x101, with more bytes than that following
  for (int Extra = 0; Extra < 260; Extra++) {
    Line += "00 ";
  }

  EXPECT_EQ (Update (Line + "\r\n"), STATUS_UPDATER_FAILURE);
  EXPECT_EQ (Machine->Controller.Stores (), 0u);
  for (const auto &[Address, Data] : ObjectWrites ()) {
    EXPECT_FALSE ((Address >= 120) && (Data != std::vector<UINT8>(Data.size (), 0))) << "only the clearing writes";
  }
}

TEST_F (ConfigurationUpdateTest, ALineRunningPastTheSectionIsRefused) {
  const std::string  Line = CfgLine (20, 0, Bytes (10, 1));
  // The section ends in the middle of the line's bytes; what follows in the
  // text would complete it.
  mSection = Line + Line;
  EXPECT_EQ (UpdateConfiguration (I2c, mSection.data (), 30), STATUS_UPDATER_FAILURE);
  EXPECT_EQ (Machine->Controller.Stores (), 0u);
}

TEST_F (ConfigurationUpdateTest, AnInstanceBeyondTheObjectIsWrittenWhereItPoints) {
  EXPECT_EQ (Update (CfgLine (20, 3, Bytes (10, 0x70))), EFI_SUCCESS);
  EXPECT_EQ (Memory (150, 10), Bytes (10, 0x70));
}

TEST_F (ConfigurationUpdateTest, WithoutConfirmationTheStoreFailsAfter500Reads) {
  Machine->Controller.Knobs.NoStoreConfirmation = TRUE;

  const UINT64  Start = Machine->Platform.NowUs ();
  EXPECT_EQ (Update (CfgLine (20, 0, Bytes (10, 1))), STATUS_UPDATER_FAILURE);

  EXPECT_EQ (Machine->Controller.Stores (), 1u);
  // 500 reads of "no message", each followed by 300 ms.
  EXPECT_GE (Machine->Platform.NowUs () - Start, 500u * 300 * 1000);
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
  HOST_CONFIG  Config = ConfigController ();
  Config.Platform.AnsweringHandle = TouchSim::kNoController;
  HostFixture::Boot (Config);
  I2c = Machine->Platform.I2cAccess ();

  EXPECT_TRUE (EFI_ERROR (Update (CfgLine (20, 0, Bytes (10, 1)))));
  EXPECT_EQ (Machine->Controller.Stores (), 0u);
}

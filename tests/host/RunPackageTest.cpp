// The package run driver on packages made to measure, and the whole
// reference update, judged by what the controller and the record end up
// holding.

#include "UpdateFixture.h"

#include <FirmwareRecord.h>
#include <PackageBlock.h>
#include <RunPackage.h>
#include <host/DeviceJson.h>

#include <fstream>
#include <sstream>

using TouchSim::ControllerMode;
using TouchSim::HOST_CONFIG;

namespace {

TouchSim::DEVICE_FILE
Reference ()
{
  return TouchSim::LoadDeviceFile (TOUCH_SOURCE_DIR "/packages/reference-controller.json");
}

std::string
ReadText (const std::string &Path)
{
  std::ifstream      In (Path, std::ios::binary);
  std::stringstream  Text;
  Text << In.rdbuf ();
  return Text.str ();
}

}  // namespace

class RunPackageTest : public UpdateFixture {
protected:
  void SetUp () override
  {
    auto  File = Reference ();
    Boot (File.Config);
    TouchSim::ApplyMemory (*Machine, File.Memory);
    gUpdater.I2c = I2c;
  }

  /// A package text: header, date, version, the three lengths, the sections.
  static std::string Package (const std::string &Header, const std::string &Thqa, const std::string &Cfg,
                              const std::string &Fw, const std::string &Version = "21AB0304")
  {
    return Header + "\r\n20240611\r\n" + Version + "\r\n" + fmt::format ("{:X}\r\n{:X}\r\n{:X}\r\n", Thqa.size (), Cfg.size (), Fw.size ()) +
           Thqa + Cfg + Fw;
  }

  EFI_STATUS Run (const std::string &Text)
  {
    mText = Text;
    mText.resize (Text.size () + 1, '\0');   // the text ends at its first zero byte
    return RunPackage (mText.data (), mText.size ());
  }

  std::string  mText;
};

TEST_F (RunPackageTest, TheReferenceUpdateBringsTheControllerToThePackagesState) {
  const UINT64  Start = Machine->Platform.NowUs ();
  EXPECT_EQ (Run (ReadText (TOUCH_SOURCE_DIR "/packages/reference/reference.pkg")), EFI_SUCCESS);

  // The firmware of the package runs.
  EXPECT_EQ (Machine->Controller.Mode (), ControllerMode::Application);
  EXPECT_EQ (Machine->Controller.FirmwareVersion (), 0x20);
  EXPECT_EQ (Machine->Controller.FirmwareBuild (), 0xAD);
  EXPECT_EQ (Machine->Controller.FramesAccepted (), 834u);
  // Its configuration is stored: the type-38 object holds version 0x0304.
  EXPECT_EQ (Machine->Controller.Stores (), 1u);
  const auto  &T38 = Object (38);
  EXPECT_EQ (Stored (T38.Start, 2), (std::vector<UINT8>{ 0x03, 0x04 }));
  // The blob: 5 header bytes and a 256-byte body.
  const std::string  Blob = ReadText (TOUCH_SOURCE_DIR "/packages/reference/thqa.bin");
  EXPECT_EQ (std::string ((const char *)Machine->Controller.StoredBlob (), Machine->Controller.StoredBlobLength ()), Blob);
  // Reset at the end, and the record says what runs now.
  EXPECT_EQ (Machine->Controller.Resets (), 1u);
  const auto  *Record = StoredRecord ();
  ASSERT_NE (Record, nullptr);
  EXPECT_EQ (Record->FwVersion, 0x20AD0304u);
  EXPECT_EQ (Record->LastAttemptVersion, 0x20AD0304u);
  EXPECT_EQ (Record->LastAttemptStatus, 0u);
  EXPECT_EQ (Record->LowestSupportedFwVersion, 0x10000000u);
  EXPECT_EQ (gUpdater.FirmwareRecord, nullptr);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
  // About 25 s of device time: the prescribed waits dominate it.
  EXPECT_GT (Machine->Platform.NowUs () - Start, 20u * 1000 * 1000);
}

TEST_F (RunPackageTest, TheImageRunsTheEmbeddedReferencePackage) {
  gUpdater = UPDATER_STATE_AT_LOAD;   // as the image is loaded
  EXPECT_EQ (Machine->RunImage (), EFI_SUCCESS);
  EXPECT_EQ (StoredRecord ()->FwVersion, 0x20AD0304u);
  EXPECT_EQ (Machine->Controller.FirmwareBuild (), 0xAD);
}

TEST_F (RunPackageTest, OnlyTheBlobWhenOnlyThqaIsOn) {
  const std::vector<UINT8>  Header = { 0x84, 0x50, 0x03, 0x01, 0x05 };
  const std::vector<UINT8>  Body (64, 0x5A);

  const UINT64  Start = Machine->Platform.NowUs ();
  EXPECT_EQ (Run (Package ("<THQA=ON CFG=OFF FW=OFF>", ThqaSection (Header, Body), CfgLine (7, 0, { 1, 2, 3, 4 }),
                           FwSection (Firmware (0x30, 1, 2, 40)))),
             EFI_SUCCESS);

  EXPECT_EQ (Machine->Controller.StoredBlobLength (), 69u);
  EXPECT_EQ (Machine->Controller.Stores (), 0u);
  EXPECT_EQ (Machine->Controller.BootloaderEntries (), 0u);
  EXPECT_EQ (Machine->Controller.Resets (), 0u) << "no reset on this path";
  EXPECT_EQ (Machine->Runtime.GetVariableCalls () + Machine->Runtime.SetVariableCalls (), 0u) << "no record";
  EXPECT_LT (Machine->Platform.NowUs () - Start, 1000u * 1000) << "none of the waits around the reset";
}

TEST_F (RunPackageTest, AZeroFirmwareLengthSkipsTheFirmwareButNotTheRest) {
  const std::vector<UINT8>  Header = { 0x84, 0x50, 0x03, 0x01, 0x05 };
  const auto                &T7    = Object (7);

  EXPECT_EQ (Run (Package ("<THQA=ON CFG=ON FW=ON>", ThqaSection (Header, std::vector<UINT8>(16, 1)),
                           CfgLine (7, 0, { 9, 8, 7, 6 }) + CfgLine (38, 0, { 0x05, 0x06, 0, 0, 0, 0, 0, 0 }), "")),
             EFI_SUCCESS);

  EXPECT_EQ (Machine->Controller.BootloaderEntries (), 0u);
  EXPECT_EQ (Stored (T7.Start, 4), (std::vector<UINT8>{ 9, 8, 7, 6 }));
  EXPECT_EQ (Machine->Controller.StoredBlobLength (), 21u);
  EXPECT_EQ (Machine->Controller.Resets (), 1u);
  // The record's version is refreshed; no attempt was made.
  EXPECT_EQ (StoredRecord ()->FwVersion, 0x20AC0506u);
  EXPECT_EQ (StoredRecord ()->LastAttemptVersion, 0u);
  EXPECT_EQ (StoredRecord ()->LastAttemptStatus, 0u);
}

TEST_F (RunPackageTest, ExtraHeaderLinesAreSkipped) {
  const std::string  Text = Package ("<THQA=OFF CFG=ON FW=OFF>\r\n<NOTE=THIS IS SKIPPED>\r\n<AND THIS>", "", CfgLine (7, 0, { 1, 1, 1, 1 }), "");

  EXPECT_EQ (Run (Text), EFI_SUCCESS);
  EXPECT_EQ (Machine->Controller.Stores (), 1u);
}

TEST_F (RunPackageTest, WithoutAHeaderNothingHappens) {
  EXPECT_EQ (Run ("20240611\r\n21AB0304\r\n0\r\n0\r\n0\r\n"), EFI_SUCCESS);
  EXPECT_TRUE (Transfers.empty ());
  EXPECT_EQ (Machine->Runtime.SetVariableCalls (), 0u);
}

TEST_F (RunPackageTest, AnEightCharacterDateCostsTenTracePoints) {
  // No header: nothing but the header reading passes trace points (the date's
  // ten and the version's one).
  EXPECT_EQ (Run ("20240611\r\n21AB0304\r\n0\r\n0\r\n0\r\n"), EFI_SUCCESS);
  EXPECT_EQ (Machine->Boot.TracePoints (), 10u + 1u);
}

TEST_F (RunPackageTest, AFailedFirmwareUpdateEndsTheRunWithTheAttemptOnRecord) {
  Machine->Controller.Knobs.RejectFrame = 2;

  EXPECT_EQ (Run (Package ("<THQA=ON CFG=ON FW=ON>", ThqaSection ({ 1, 2, 3, 4, 5 }, std::vector<UINT8>(8, 0)),
                           CfgLine (7, 0, { 1, 2, 3, 4 }), FwSection (Firmware (0x30, 1, 4, 40)))),
             STATUS_UPDATER_FAILURE);

  EXPECT_EQ (Machine->Controller.Stores (), 0u) << "no configuration after it";
  EXPECT_EQ (Machine->Controller.StoredBlobLength (), 0u) << "no blob";
  EXPECT_EQ (Machine->Controller.Resets (), 0u) << "no reset";
  EXPECT_EQ (StoredRecord ()->LastAttemptStatus, 1u);
  EXPECT_EQ (StoredRecord ()->LastAttemptVersion, 0x21AB0304u);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u) << "the record's buffer is given back";
}

TEST_F (RunPackageTest, AFailedConfigurationEndsTheRunBeforeTheBlob) {
  EXPECT_EQ (Run (Package ("<THQA=ON CFG=ON FW=OFF>", ThqaSection ({ 1, 2, 3, 4, 5 }, std::vector<UINT8>(8, 0)),
                           CfgLine (99, 0, { 1 }), "")),
             STATUS_UPDATER_FAILURE);

  EXPECT_EQ (Machine->Controller.StoredBlobLength (), 0u);
  EXPECT_EQ (Machine->Controller.Resets (), 0u);
  EXPECT_EQ (StoredRecord ()->LastAttemptStatus, 0u) << "the configuration alone makes no attempt";
}

namespace {

/// Fails the answer to the first read of the type-38 object made after the
/// configuration was stored: the version query's.
struct VersionQueryBreaker {
  TouchSim::SimPlatform  *Platform;
  UINT16                 T38Start;
  bool                   Armed = true;

  static void Observe (VOID *Context, const TouchSim::BUS_EVENT &Event)
  {
    auto  *Self = static_cast<VersionQueryBreaker *>(Context);
    if (Self->Armed && (Self->Platform->Controller ()->Stores () == 1) && (Event.Op == TouchSim::BusOp::I2cWrite) &&
        (Event.Length == 22) && (Event.Data[7] != 0) && ((Event.Data[8] | (Event.Data[9] << 8)) == Self->T38Start))
    {
      Self->Platform->FailTransferAt (1);
      Self->Armed = false;
    }
  }
};

}  // namespace

TEST_F (RunPackageTest, AFailedVersionQueryIsTheStatusButTheResetStillHappens) {
  VersionQueryBreaker  Breaker { &Machine->Platform, Object (38).Start };
  Machine->Platform.Observe (&VersionQueryBreaker::Observe, &Breaker);

  EXPECT_EQ (Run (Package ("<THQA=OFF CFG=ON FW=OFF>", "", CfgLine (7, 0, { 1, 2, 3, 4 }), "")), STATUS_UPDATER_FAILURE);

  EXPECT_FALSE (Breaker.Armed);
  EXPECT_EQ (Machine->Controller.Resets (), 1u);
  EXPECT_EQ (StoredRecord ()->FwVersion, 0u) << "no version to put on record";
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
}

TEST_F (RunPackageTest, AfterAFailedVersionQueryTheBlobStillGoesAndItsStatusIsTheRuns) {
  VersionQueryBreaker  Breaker { &Machine->Platform, Object (38).Start };
  Machine->Platform.Observe (&VersionQueryBreaker::Observe, &Breaker);

  EXPECT_EQ (Run (Package ("<THQA=ON CFG=ON FW=OFF>", ThqaSection ({ 1, 2, 3, 4, 5 }, std::vector<UINT8>(8, 7)),
                           CfgLine (7, 0, { 1, 2, 3, 4 }), "")),
             EFI_SUCCESS);

  EXPECT_FALSE (Breaker.Armed);
  EXPECT_EQ (Machine->Controller.StoredBlobLength (), 13u);
  EXPECT_EQ (Machine->Controller.Resets (), 1u);
}

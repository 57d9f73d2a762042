// The package run driver on packages made to measure, and the whole
// reference update, judged by what the controller and the record end up
// holding.

#include "SimulationSupport.h"
#include "ToolSupport.h"
#include "UpdateFixture.h"

#include <FirmwareRecord.h>
#include <PackageBlock.h>
#include <RunPackage.h>
#include <host/DeviceJson.h>

#include <cstring>
#include <fstream>
#include <sstream>

extern "C" {
#include <Library/PcdLib.h>
}

using TouchSim::ControllerMode;
using TouchSim::HOST_CONFIG;

using simtest::Reference;
using tooltest::ReadText;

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

  /// The blob a THQA section of these header and body bytes carries.
  static std::vector<UINT8> Blob (const std::vector<UINT8> &Header, const std::vector<UINT8> &Body)
  {
    std::vector<UINT8>  Whole = Header;
    Whole.insert (Whole.end (), Body.begin (), Body.end ());
    return Whole;
  }

  std::vector<UINT8> StoredBlob () const
  {
    return std::vector<UINT8>(Machine->Controller.StoredBlob (), Machine->Controller.StoredBlob () + Machine->Controller.StoredBlobLength ());
  }

  std::string  mText;
};

TEST_F (RunPackageTest, TheReferenceUpdateBringsTheControllerToThePackagesState) {
  const UINT64  Start = Machine->Platform.NowUs ();
  EXPECT_EQ (Run (ReadText (tooltest::kReferencePackage)), EFI_SUCCESS);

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
  EXPECT_EQ (Stored (Object (38).Start, 2), (std::vector<UINT8>{ 0x03, 0x04 }));
  EXPECT_EQ (std::string ((const char *)Machine->Controller.StoredBlob (), Machine->Controller.StoredBlobLength ()),
             ReadText (TOUCH_SOURCE_DIR "/packages/reference/thqa.bin"));
}

TEST_F (RunPackageTest, OnlyTheBlobWhenOnlyThqaIsOn) {
  const std::vector<UINT8>  Header = { 0x84, 0x50, 0x03, 0x01, 0x05 };
  std::vector<UINT8>        Body (64);
  for (size_t Index = 0; Index < Body.size (); Index++) {
    Body[Index] = (UINT8)(0x5A + Index * 3);
  }

  const UINT64  Start = Machine->Platform.NowUs ();
  EXPECT_EQ (Run (Package ("<THQA=ON CFG=OFF FW=OFF>", ThqaSection (Header, Body), CfgLine (7, 0, { 1, 2, 3, 4 }),
                           FwSection (Firmware (0x30, 1, 2, 40)))),
             EFI_SUCCESS);

  EXPECT_EQ (StoredBlob (), Blob (Header, Body));
  EXPECT_EQ (Memory (Object (43).Start, 1), std::vector<UINT8>{ 0x80 }) << "and turned on";
  EXPECT_EQ (Machine->Controller.Stores (), 0u);
  EXPECT_EQ (Machine->Controller.BootloaderEntries (), 0u);
  EXPECT_EQ (Machine->Controller.Resets (), 0u) << "no reset on this path";
  EXPECT_EQ (Machine->Runtime.GetVariableCalls () + Machine->Runtime.SetVariableCalls (), 0u) << "no record";
  EXPECT_LT (Machine->Platform.NowUs () - Start, 1000u * 1000) << "none of the waits around the reset";
}

TEST_F (RunPackageTest, AZeroFirmwareLengthSkipsTheFirmwareButNotTheRest) {
  const std::vector<UINT8>  Header = { 0x84, 0x50, 0x03, 0x01, 0x05 };
  const std::vector<UINT8>  Body   = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
  const auto                &T7    = Object (7);

  EXPECT_EQ (Run (Package ("<THQA=ON CFG=ON FW=ON>", ThqaSection (Header, Body),
                           CfgLine (7, 0, { 9, 8, 7, 6 }) + CfgLine (38, 0, { 0x05, 0x06, 0, 0, 0, 0, 0, 0 }), "")),
             EFI_SUCCESS);

  EXPECT_EQ (Machine->Controller.BootloaderEntries (), 0u);
  EXPECT_EQ (Stored (T7.Start, 4), (std::vector<UINT8>{ 9, 8, 7, 6 }));
  EXPECT_EQ (StoredBlob (), Blob (Header, Body));
  EXPECT_EQ (Machine->Controller.Resets (), 1u);
  // The record's version is refreshed; the configuration's attempt, marked
  // before it changed the controller, ended a success.
  EXPECT_EQ (StoredRecord ()->FwVersion, 0x20AC0506u);
  EXPECT_EQ (StoredRecord ()->LastAttemptVersion, 0x21AB0304u);
  EXPECT_EQ (StoredRecord ()->LastAttemptStatus, 0u);
}

TEST_F (RunPackageTest, ExtraHeaderLinesAreSkipped) {
  const std::string  Text = Package ("<THQA=OFF CFG=ON FW=OFF>\r\n<NOTE=THIS IS SKIPPED>\r\n<AND THIS>", "",
                                     CfgLine (7, 0, { 0x1A, 0x2B, 0x3C, 0x4D }), "");

  EXPECT_EQ (Run (Text), EFI_SUCCESS);
  EXPECT_EQ (Machine->Controller.Stores (), 1u);
  EXPECT_EQ (Stored (Object (7).Start, 4), (std::vector<UINT8>{ 0x1A, 0x2B, 0x3C, 0x4D }));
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
  // A record just created says "success": the configuration's own attempt
  // is on record before it changes the controller, and stays there.
  EXPECT_EQ (StoredRecord ()->LastAttemptStatus, 1u) << "the configuration's attempt stays on record";
  EXPECT_EQ (StoredRecord ()->LastAttemptVersion, 0x21AB0304u);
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
    auto        *Self   = static_cast<VersionQueryBreaker *>(Context);
    const auto  Request = ObjectRequest::Of (Event.Data, Event.Length);
    if (Self->Armed && (Self->Platform->Controller ()->Stores () == 1) && (Event.Op == TouchSim::BusOp::I2cWrite) && Request &&
        Request->IsRead () && (Request->Address () == Self->T38Start))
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
  EXPECT_EQ (StoredBlob (), Blob ({ 1, 2, 3, 4, 5 }, std::vector<UINT8>(8, 7)));
  EXPECT_EQ (Machine->Controller.Resets (), 1u);
}

// The record is opened before anything reaches the controller: a record that
// cannot be opened ends the run there, with the variable services' verdict,
// the controller as it was and the variable as it was.
struct RecordOpenCase {
  const char    *Name;
  bool          Existing;   ///< a record from an earlier run is in the store
  UINTN         FailGetAt;  ///< 0: GetVariable never fails
  UINTN         FailSetAt;  ///< 0: SetVariable never fails
  EFI_STATUS    Expected;
};

void
PrintTo (const RecordOpenCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class RunRecordOpenTest : public RunPackageTest, public ::testing::WithParamInterface<RecordOpenCase> {};

TEST_P (RunRecordOpenTest, AFailedOpenEndsTheRunBeforeTheControllerIsTouched) {
  const RecordOpenCase       &Case   = GetParam ();
  EFI_SYSTEM_RESOURCE_ENTRY  Earlier = {};
  Earlier.FwVersion                = 0x20AC0304;
  Earlier.LowestSupportedFwVersion = 0x10000000;
  Earlier.LastAttemptVersion       = 0x20AC0304;
  const auto  *Guid = (const EFI_GUID *)FixedPcdGetPtr (PcdFirmwareRecordGuid);
  if (Case.Existing) {
    ASSERT_EQ (Machine->Runtime.Put (FIRMWARE_RECORD_NAME, *Guid, FIRMWARE_RECORD_ATTRIBUTES, &Earlier, sizeof (Earlier)), EFI_SUCCESS);
  }

  Machine->Runtime.FailGetVariableAt (Case.FailGetAt, EFI_DEVICE_ERROR);
  Machine->Runtime.FailSetVariableAt (Case.FailSetAt, EFI_WRITE_PROTECTED);

  EXPECT_EQ (Run (Package ("<THQA=ON CFG=ON FW=ON>", ThqaSection ({ 1, 2, 3, 4, 5 }, std::vector<UINT8>(8, 7)),
                           CfgLine (7, 0, { 1, 2, 3, 4 }), FwSection (Firmware (0x30, 1, 4, 40)))),
             Case.Expected);

  EXPECT_TRUE (Transfers.empty ()) << "nothing reached the controller";
  EXPECT_EQ (Machine->Controller.FirmwareVersion (), 0x20);
  EXPECT_EQ (Machine->Controller.FirmwareBuild (), 0xAC);
  EXPECT_EQ (Machine->Controller.Stores (), 0u);
  EXPECT_EQ (Machine->Controller.StoredBlobLength (), 0u);
  if (Case.Existing) {
    ASSERT_NE (StoredRecord (), nullptr);
    EXPECT_EQ (std::memcmp (StoredRecord (), &Earlier, sizeof (Earlier)), 0) << "the record as the earlier run left it";
  } else {
    EXPECT_EQ (StoredRecord (), nullptr);
  }

  EXPECT_EQ (gUpdater.FirmwareRecord, nullptr);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
}

INSTANTIATE_TEST_SUITE_P (
  RunPackageTest,
  RunRecordOpenTest,
  ::testing::Values (
    RecordOpenCase { "TheRecordCannotBeLookedFor", false, 1, 0, EFI_DEVICE_ERROR },
    RecordOpenCase { "TheNewRecordCannotBeWritten", false, 0, 1, EFI_WRITE_PROTECTED },
    RecordOpenCase { "TheEarlierRecordCannotBeRead", true, 2, 0, EFI_INVALID_PARAMETER }),
  [](const auto &Info) { return std::string (Info.param.Name); });

// The success mark that cannot be written is the run's status: the updates
// were applied, but the record keeps what it held before, and the run does
// not claim a success the record does not show.
struct SuccessMarkCase {
  const char    *Name;
  bool          WithFirmware;
  UINTN         FailSetAt;   ///< the success mark's SetVariable: after the controller's bus and the attempt mark
};

void
PrintTo (const SuccessMarkCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class RunSuccessMarkTest : public RunPackageTest, public ::testing::WithParamInterface<SuccessMarkCase> {};

TEST_P (RunSuccessMarkTest, AFailedSuccessMarkFailsTheRun) {
  const SuccessMarkCase      &Case   = GetParam ();
  EFI_SYSTEM_RESOURCE_ENTRY  Earlier = {};
  Earlier.FwVersion                = 0x20AC0304;
  Earlier.LowestSupportedFwVersion = 0x10000000;
  Earlier.LastAttemptVersion       = 0x20AC0304;
  ASSERT_EQ (Machine->Runtime.Put (FIRMWARE_RECORD_NAME, *(const EFI_GUID *)FixedPcdGetPtr (PcdFirmwareRecordGuid),
                                   FIRMWARE_RECORD_ATTRIBUTES, &Earlier, sizeof (Earlier)),
             EFI_SUCCESS);
  Machine->Runtime.FailSetVariableAt (Case.FailSetAt, EFI_DEVICE_ERROR);

  EXPECT_EQ (Run (Package (Case.WithFirmware ? "<THQA=OFF CFG=ON FW=ON>" : "<THQA=OFF CFG=ON FW=OFF>", "",
                           CfgLine (7, 0, { 0x71, 0x72, 0x73, 0x74 }), FwSection (Firmware (0x30, 1, 4, 40)))),
             EFI_DEVICE_ERROR);

  // What the package asked for is in the controller.
  EXPECT_EQ (Stored (Object (7).Start, 4), (std::vector<UINT8>{ 0x71, 0x72, 0x73, 0x74 }));
  EXPECT_EQ (Machine->Controller.FirmwareVersion (), Case.WithFirmware ? 0x30 : 0x20);
  // The record shows no success.
  const auto  *Record = StoredRecord ();
  ASSERT_NE (Record, nullptr);
  // The firmware's attempt, or the configuration's own, stays on record.
  EXPECT_EQ (Record->FwVersion, 0x20AC0304u) << "the version from before the run";
  EXPECT_EQ (Record->LastAttemptStatus, 1u) << "the attempt stays on record";
  EXPECT_EQ (Record->LastAttemptVersion, 0x21AB0304u);

  EXPECT_EQ (gUpdater.FirmwareRecord, nullptr);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
}

INSTANTIATE_TEST_SUITE_P (
  RunPackageTest,
  RunSuccessMarkTest,
  ::testing::Values (
    SuccessMarkCase { "AfterTheConfiguration", false, 3 },
    SuccessMarkCase { "AfterTheFirmwareAndTheConfiguration", true, 3 }),
  [](const auto &Info) { return std::string (Info.param.Name); });

// The blob goes last of the updates; a blob that fails ends the run there:
// no reset command, none of the waits around it, and no record write.
TEST_F (RunPackageTest, AFailedBlobEndsTheRunAtOnce) {
  Machine->Controller.Knobs.WrongBlobChecksum = TRUE;
  const auto  &Commands = Object (6);

  EXPECT_EQ (Run (Package ("<THQA=ON CFG=ON FW=OFF>", ThqaSection ({ 1, 2, 3, 4, 5 }, std::vector<UINT8>(80, 9)),
                           CfgLine (7, 0, { 1, 2, 3, 4 }), "")),
             STATUS_UPDATER_FAILURE);

  EXPECT_EQ (Machine->Controller.StoredBlobLength (), 0u);
  EXPECT_EQ (Memory (Object (43).Start, 1)[0] & 0x80, 0) << "the blob is not turned on";
  EXPECT_EQ (Machine->Controller.Resets (), 0u);
  for (const auto &[Address, Data] : ObjectWrites ()) {
    EXPECT_FALSE ((Address == Commands.Start) && (Data[0] == COMMAND_RESET)) << "no reset command";
  }

  ASSERT_FALSE (Transfers.empty ());
  EXPECT_LT (Machine->Platform.NowUs () - Transfers.back ().TimeUs, 1000u * 1000) << "no wait after the blob's last transfer";
  EXPECT_EQ (Machine->Runtime.SetVariableCalls (), Transfers.back ().VariableWrites) << "no record write after it";
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
}

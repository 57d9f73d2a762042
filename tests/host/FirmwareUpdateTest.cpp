// New firmware through the bootloader, judged by what the controller ends up
// running.

#include "UpdateFixture.h"

#include <FirmwareRecord.h>

using TouchSim::ControllerMode;
using TouchSim::FrameCheck;
using TouchSim::HOST_CONFIG;

class FirmwareUpdateTest : public UpdateFixture {
protected:
  EFI_STATUS Update (const std::string &Section)
  {
    mSection = Section;
    return UpdateFirmware (I2c, mSection.data (), (UINT32)mSection.size ());
  }

  EFI_STATUS Frames (const std::string &Section)
  {
    mSection = Section;
    return SendFirmwareFrames (I2c, mSection.data (), (UINT32)mSection.size (), CONTROLLER_BOOTLOADER_ADDRESS);
  }

  /// Puts the controller in its bootloader, unlocked, ready for frames.
  void Unlock ()
  {
    Machine->Controller.EnterBootloader ();
    const UINT8  Unlock[2] = { (UINT8)(FixedPcdGet16 (PcdBootloaderUnlockCommand) >> 8),
                               (UINT8)(FixedPcdGet16 (PcdBootloaderUnlockCommand) & 0xFF) };
    ASSERT_EQ (ControllerI2cWrite (I2c, CONTROLLER_BOOTLOADER_ADDRESS, Unlock, 2), EFI_SUCCESS);
    Transfers.clear ();
  }

  /// Opens the record and marks an attempt of Version, as an earlier run
  /// whose transfer stopped part-way leaves it.
  void AttemptOnRecord (UINT32 Version)
  {
    gUpdater.TargetVersion = Version;
    ASSERT_EQ (OpenFirmwareRecord (), EFI_SUCCESS);
    MarkAttempt (Version);
  }

  static HOST_CONFIG InBootloader ()
  {
    HOST_CONFIG  Config;
    Config.Device.Mode = ControllerMode::Bootloader;
    return Config;
  }

  static HOST_CONFIG Unchecked ()
  {
    HOST_CONFIG  Config;
    Config.Device.Check        = FrameCheck::None;
    Config.Device.BootsVersion = 0x33;
    Config.Device.BootsBuild   = 0x01;
    return Config;
  }

  std::string  mSection;
};

TEST_F (FirmwareUpdateTest, TheFirmwareIsInstalledAndTheControllerRunsTheNewVersion) {
  const auto  Fw = Firmware (0x21, 0x07, 12, 120);

  const UINT64  Start = Machine->Platform.NowUs ();
  EXPECT_EQ (Update (FwSection (Fw)), EFI_SUCCESS);

  EXPECT_EQ (Machine->Controller.Mode (), ControllerMode::Application);
  EXPECT_TRUE (Machine->Controller.FirmwareValid ());
  EXPECT_EQ (Machine->Controller.FirmwareVersion (), 0x21);
  EXPECT_EQ (Machine->Controller.FirmwareBuild (), 0x07);
  EXPECT_EQ (Machine->Controller.FramesAccepted (), 12u);
  EXPECT_EQ (Machine->Controller.BootloaderEntries (), 1u);
  // The next user probes the controller and reads its table afresh.
  EXPECT_EQ (gUpdater.TableLoaded, 0);
  EXPECT_EQ (gUpdater.DeviceFound, 0);
  // The restart pause, the unlock pause and the pause for the new firmware.
  EXPECT_GE (Machine->Platform.NowUs () - Start, (2000u + 200u + 5000u) * 1000);

  // And the new version is what the controller now reports.
  ASSERT_EQ (ProbeController (), EFI_SUCCESS);
  UINT32  Version = 0;
  EXPECT_EQ (ReadDeviceVersion (I2c, &Version), EFI_SUCCESS);
  EXPECT_EQ (Version >> 16, 0x2107u);
}

TEST_F (FirmwareUpdateTest, TheAttemptIsOnRecordBeforeTheControllerIsTouched) {
  gUpdater.TargetVersion = 0x2107AAAA;
  ASSERT_EQ (OpenFirmwareRecord (), EFI_SUCCESS);
  const size_t  SetsBefore = Machine->Runtime.SetVariableCalls ();

  EXPECT_EQ (Update (FwSection (Firmware (0x21, 0x07, 3, 40))), EFI_SUCCESS);

  ASSERT_FALSE (Transfers.empty ());
  EXPECT_EQ (Transfers.front ().VariableWrites, SetsBefore + 1) << "written before the first transfer";
  EXPECT_EQ (Machine->Runtime.SetVariableCalls (), SetsBefore + 1);
  const auto  *Record = (const EFI_SYSTEM_RESOURCE_ENTRY *)gUpdater.FirmwareRecord;
  EXPECT_EQ (Record->LastAttemptStatus, 1u);
  EXPECT_EQ (Record->LastAttemptVersion, 0x2107AAAAu);
  ReleaseFirmwareRecord ();
}

TEST_F (FirmwareUpdateTest, AControllerAlreadyInItsBootloaderIsNotRestarted) {
  Boot (InBootloader ());

  const UINT64  Start = Machine->Platform.NowUs ();
  EXPECT_EQ (Update (FwSection (Firmware (0x22, 0x01, 4, 60))), EFI_SUCCESS);

  EXPECT_EQ (WritesTo (CONTROLLER_APP_ADDRESS), 0u) << "no 0xA5 through the command object";
  EXPECT_LT (Machine->Platform.NowUs () - Start, (2000u + 200u + 5000u) * 1000) << "no 2000 ms restart pause";
  EXPECT_EQ (Machine->Controller.FirmwareVersion (), 0x22);
}

TEST_F (FirmwareUpdateTest, ABootloaderThatNeverComesFailsAfterTwentyChecks) {
  // A controller without a command object is never sent into its bootloader.
  HOST_CONFIG  Config;
  Config.Device.ObjectCount = 1;
  Config.Device.Objects[0]  = { 5, 300, 11, 1, 0 };
  Boot (Config);

  EXPECT_EQ (Update (FwSection (Firmware (0x22, 0x01, 2, 40))), STATUS_UPDATER_FAILURE);

  EXPECT_EQ (WritesTo (CONTROLLER_BOOTLOADER_ADDRESS), 20u) << "a zero pair after each failed check";
  EXPECT_EQ (Machine->Controller.Mode (), ControllerMode::Application);
}

// A controller found in application mode at the start that never comes up
// in its bootloader, with an unfinished attempt on record: it did not start
// a new firmware in this run's place, and gets one round of readiness checks
// and no wait for a firmware, as with nothing on record.
TEST_F (FirmwareUpdateTest, AControllerFoundInApplicationModeIsNotWaitedForAsANewFirmware) {
  HOST_CONFIG  Config;
  Config.Device.ObjectCount = 1;
  Config.Device.Objects[0]  = { 5, 300, 11, 1, 0 };
  Boot (Config);
  ASSERT_EQ (ProbeController (), EFI_SUCCESS);
  ASSERT_EQ (gUpdater.DeviceFound, 1);
  AttemptOnRecord (0x22010000);

  const UINT64  Start = Machine->Platform.NowUs ();
  EXPECT_EQ (Update (FwSection (Firmware (0x22, 0x01, 2, 40))), STATUS_UPDATER_FAILURE);

  EXPECT_EQ (WritesTo (CONTROLLER_BOOTLOADER_ADDRESS), 20u) << "one round of readiness checks";
  EXPECT_LT (Machine->Platform.NowUs () - Start, (2000u + BOOTLOADER_RESTART_DELAY_MS) * 1000ull) << "no wait for a new firmware";
  ReleaseFirmwareRecord ();
}

TEST_F (FirmwareUpdateTest, CheckingThenAcceptedPassesAndRejectedFails) {
  Unlock ();
  Machine->Controller.Knobs.FrameCheckUs = 30 * 1000;
  EXPECT_EQ (Frames (FwSection (Firmware (0x23, 0x02, 3, 50))), EFI_SUCCESS);
  EXPECT_EQ (Machine->Controller.FramesAccepted (), 3u);

  Boot (HOST_CONFIG ());
  Unlock ();
  Machine->Controller.Knobs.RejectFrame = 2;
  EXPECT_EQ (Frames (FwSection (Firmware (0x23, 0x02, 3, 50))), STATUS_UPDATER_FAILURE);
  EXPECT_EQ (Machine->Controller.FramesReceived (), 2u) << "nothing after the rejected frame";
}

// A bootloader stuck saying "checking" with its line asserted answers every
// read at once: the check is given up after BOOTLOADER_MAX_CHECKING_MS of
// it, however many reads that takes, and not before.
TEST_F (FirmwareUpdateTest, ABootloaderStuckCheckingIsGivenUpAfterItsTimeNotAfterANumberOfReads) {
  Unlock ();
  Machine->Controller.Knobs.StuckChecking = TRUE;

  const UINT64  Start = Machine->Platform.NowUs ();
  EXPECT_EQ (Frames (FwSection (Firmware (0x23, 0x02, 3, 50))), STATUS_UPDATER_FAILURE);
  const UINT64  Elapsed = Machine->Platform.NowUs () - Start;

  EXPECT_GE (Elapsed, BOOTLOADER_MAX_CHECKING_MS * 1000ull) << "not given up before its time";
  EXPECT_LT (Elapsed, (BOOTLOADER_MAX_CHECKING_MS + 1000ull) * 1000) << "given up once its time has passed";
  EXPECT_EQ (Machine->Controller.FramesReceived (), 1u) << "nothing after the frame still being checked";
}

// Bootloaders whose frame check (a flash write) takes its time, with the
// change line released or kept asserted meanwhile: every one takes the
// whole firmware.
struct SlowCheckCase {
  const char                   *Name;
  UINT32                       CheckMs;
  TouchSim::LineWhileChecking  Line;
};

class SlowFrameCheckTest : public FirmwareUpdateTest, public ::testing::WithParamInterface<SlowCheckCase> {};

TEST_P (SlowFrameCheckTest, EveryFrameIsTakenWhateverTheCheckTakes) {
  HOST_CONFIG  Config;
  Config.Device.FrameCheckMs = GetParam ().CheckMs;
  Config.Device.CheckLine    = GetParam ().Line;
  Boot (Config);
  Unlock ();

  EXPECT_EQ (Frames (FwSection (Firmware (0x23, 0x02, 4, 50))), EFI_SUCCESS);
  EXPECT_EQ (Machine->Controller.FramesAccepted (), 4u);
  EXPECT_EQ (Machine->Controller.FramesReceived (), 4u) << "no frame sent twice";
}

INSTANTIATE_TEST_SUITE_P (
  FlashWrites,
  SlowFrameCheckTest,
  ::testing::Values (
    SlowCheckCase { "TwelveMsLineAsserted", 12, TouchSim::LineWhileChecking::Asserted },
    SlowCheckCase { "HalfASecondLineAsserted", 500, TouchSim::LineWhileChecking::Asserted },
    SlowCheckCase { "FiveSecondsLineAsserted", 5000, TouchSim::LineWhileChecking::Asserted },
    SlowCheckCase { "TwelveMsLineReleased", 12, TouchSim::LineWhileChecking::Released },
    SlowCheckCase { "FiveSecondsLineReleased", 5000, TouchSim::LineWhileChecking::Released }
    ),
  [](const ::testing::TestParamInfo<SlowCheckCase> &Info) { return std::string (Info.param.Name); }
  );

struct StatusBitsCase {
  UINT8         LowBits;
  UINT8         Awaited;
  EFI_STATUS    Expected;
};

// A run that starts while an unlocked bootloader is still checking a frame an
// earlier run sent: the readiness checks read "checking", then "accepted",
// then "ready for a frame". None of them is answered with a zero pair, which
// that bootloader would take as an empty frame, turn down, and so never be
// ready for a frame within the checks.
TEST_F (FirmwareUpdateTest, AnUnlockedBootloaderStillCheckingAFrameGetsNoZeroPairs) {
  const auto  Fw = Firmware (0x21, 0x07, 4, 40);
  AttemptOnRecord (0x21070000);
  Unlock ();
  Machine->Controller.Knobs.FrameCheckUs = 120 * 1000;
  std::vector<UINT8>  First = { 0, (UINT8)Fw[0].size () };
  First.insert (First.end (), Fw[0].begin (), Fw[0].end ());
  ASSERT_EQ (ControllerI2cWrite (I2c, CONTROLLER_BOOTLOADER_ADDRESS, First.data (), First.size ()), EFI_SUCCESS);
  Transfers.clear ();

  EXPECT_EQ (Update (FwSection (Fw)), EFI_SUCCESS);

  EXPECT_TRUE (Machine->Controller.FirmwareValid ());
  EXPECT_EQ (Machine->Controller.FirmwareVersion (), 0x21);
  for (const auto &Transfer : Transfers) {
    if ((Transfer.Op == TouchSim::BusOp::I2cWrite) && (Transfer.Address == CONTROLLER_BOOTLOADER_ADDRESS)) {
      EXPECT_GT (Transfer.Data.size (), 2u) << "frames only: no zero pair, no second unlock";
    }
  }

  ReleaseFirmwareRecord ();
}

// Something ready for a frame at the bootloader address, with no unfinished
// transfer of this firmware on record: it may be another device that shares
// the address, or a bootloader some other tool unlocked. It is sent no frame
// without the unlock command; the readiness checks go on with their zero
// pairs and fail.
TEST_F (FirmwareUpdateTest, ABootloaderReadyForAFrameWithNoUnfinishedTransferOnRecordIsSentNoFrame) {
  const auto  Fw = Firmware (0x21, 0x07, 4, 40);
  AttemptOnRecord (0x21070000);
  ASSERT_NE (MarkSuccess (0x20AC0000), EFI_NOT_STARTED);
  Unlock ();

  EXPECT_EQ (Update (FwSection (Fw)), STATUS_UPDATER_FAILURE);

  EXPECT_EQ (Machine->Controller.FramesAccepted (), 0u);
  size_t  ZeroPairs = 0;
  for (const auto &Transfer : Transfers) {
    if ((Transfer.Op == TouchSim::BusOp::I2cWrite) && (Transfer.Address == CONTROLLER_BOOTLOADER_ADDRESS)) {
      EXPECT_EQ (Transfer.Data, (std::vector<UINT8>{ 0, 0 })) << "nothing but zero pairs";
      ZeroPairs++;
    }
  }

  EXPECT_EQ (ZeroPairs, (size_t)BOOTLOADER_READY_CHECKS);
  ReleaseFirmwareRecord ();
}

// An unfinished attempt on record, but of another firmware than this
// package's: the bootloader ready for a frame was not left so by a transfer
// of these frames, and is sent none of them without the unlock command.
TEST_F (FirmwareUpdateTest, AnUnfinishedAttemptOfAnotherFirmwareIsNotTakenUp) {
  const auto  Fw = Firmware (0x21, 0x07, 4, 40);
  AttemptOnRecord (0x21060000);
  gUpdater.TargetVersion = 0x21070000;
  Unlock ();

  EXPECT_EQ (Update (FwSection (Fw)), STATUS_UPDATER_FAILURE);

  EXPECT_EQ (Machine->Controller.FramesAccepted (), 0u);
  for (const auto &Transfer : Transfers) {
    if ((Transfer.Op == TouchSim::BusOp::I2cWrite) && (Transfer.Address == CONTROLLER_BOOTLOADER_ADDRESS)) {
      EXPECT_EQ (Transfer.Data, (std::vector<UINT8>{ 0, 0 })) << "nothing but zero pairs";
    }
  }

  ReleaseFirmwareRecord ();
}

void
PrintTo (const StatusBitsCase &Case, std::ostream *Out)
{
  *Out << "low bits 0x" << std::hex << int(Case.LowBits) << ", awaiting 0x" << int(Case.Awaited);
}

class StatusMaskTest : public FirmwareUpdateTest, public ::testing::WithParamInterface<StatusBitsCase> {};

TEST_P (StatusMaskTest, ReadinessIsJudgedByTheTopTwoBits) {
  Unlock ();
  if (GetParam ().Awaited == BOOTLOADER_WAITING_UNLOCK) {
    Machine->Controller.EnterBootloader ();   // back to waiting for the unlock command
  }

  Machine->Controller.Knobs.StatusLowBits = GetParam ().LowBits;
  EXPECT_EQ (WaitBootloaderState (I2c, CONTROLLER_BOOTLOADER_ADDRESS, GetParam ().Awaited), GetParam ().Expected);
}

INSTANTIATE_TEST_SUITE_P (
  Statuses,
  StatusMaskTest,
  ::testing::Values (
    StatusBitsCase { 0x25, BOOTLOADER_WAITING_UNLOCK, EFI_SUCCESS },    // 0xE5
    StatusBitsCase { 0x05, BOOTLOADER_READY_FOR_FRAME, EFI_SUCCESS },   // 0x85
    StatusBitsCase { 0x00, BOOTLOADER_WAITING_UNLOCK, EFI_SUCCESS },
    StatusBitsCase { 0x00, BOOTLOADER_FRAME_ACCEPTED, STATUS_UPDATER_FAILURE },   // 0x80 is not 0x04
    StatusBitsCase { 0x00, 0x55, STATUS_UPDATER_FAILURE }                          // no such state
    )
  );

TEST_F (FirmwareUpdateTest, TheIdentityTracePointIsPassedOnceARun) {
  Boot (InBootloader ());

  for (int Check = 0; Check < 3; Check++) {
    const UINT64  Before = Machine->Boot.TracePoints ();
    gUpdater.SkipChgWaitOnce = 1;
    EXPECT_EQ (WaitBootloaderState (I2c, CONTROLLER_BOOTLOADER_ADDRESS, BOOTLOADER_WAITING_UNLOCK), EFI_SUCCESS);
    EXPECT_EQ (Machine->Boot.TracePoints () - Before, Check == 0 ? 1u : 0u) << "check " << Check;
  }
}

TEST_F (FirmwareUpdateTest, AnUnknownIdentityPassesNoTracePointButDisarmsIt) {
  Boot (InBootloader ());
  Machine->Controller.Knobs.Identity = 0x77;

  gUpdater.SkipChgWaitOnce = 1;
  EXPECT_EQ (WaitBootloaderState (I2c, CONTROLLER_BOOTLOADER_ADDRESS, BOOTLOADER_WAITING_UNLOCK), EFI_SUCCESS);
  EXPECT_EQ (Machine->Boot.TracePoints (), 0u);
  EXPECT_EQ (gUpdater.BootloaderIdTraceArmed, 0);
}

TEST_F (FirmwareUpdateTest, A275ByteFrameIsSentWithAnExtraTracePointAndA601ByteFrameIsSkipped) {
  Boot (Unchecked ());
  Unlock ();
  const std::vector<UINT8>  Long (275, 0x11), TooLong (599, 0x22), Short (20, 0x33);

  EXPECT_EQ (Frames (FwSection ({ Long, TooLong, Short })), EFI_SUCCESS);

  std::vector<size_t>  Sent;
  size_t               Pending = 0;
  for (const auto &Transfer : Transfers) {
    if ((Transfer.Op == TouchSim::BusOp::I2cWrite) && (Transfer.Address == CONTROLLER_BOOTLOADER_ADDRESS)) {
      Pending += Transfer.Data.size ();
    } else if (Pending != 0) {
      Sent.push_back (Pending);
      Pending = 0;
    }
  }

  EXPECT_EQ (Sent, (std::vector<size_t>{ 277, 22 }));
  // 275: over 274 and the frame's own; 601 bytes: over 274, skipped and the
  // frame's own; 20: the frame's own; the end.
  EXPECT_EQ (Machine->Boot.TracePoints (), 2u + 3u + 1u + 1u);
}

TEST_F (FirmwareUpdateTest, ASectionStartingWith0000SendsNoFrame) {
  Unlock ();

  EXPECT_EQ (Frames ("0000" + FwSection (Firmware (0x24, 0x01, 2, 40))), EFI_SUCCESS);
  EXPECT_EQ (WritesTo (CONTROLLER_BOOTLOADER_ADDRESS), 0u);
}

TEST_F (FirmwareUpdateTest, AFrameCutByTheSectionEndIsNeitherDecodedFromBeyondNorSent) {
  Unlock ();
  const std::string  Whole = FwSection (Firmware (0x24, 0x01, 2, 40));
  // The section ends 10 digits into the second frame; what follows it in the
  // text would complete the frame.
  const size_t       Cut   = 4 + 80 + 14;

  mSection = Whole;
  EXPECT_EQ (SendFirmwareFrames (I2c, mSection.data (), (UINT32)Cut, CONTROLLER_BOOTLOADER_ADDRESS), STATUS_UPDATER_FAILURE);
  EXPECT_EQ (Machine->Controller.FramesReceived (), 1u);

  Boot (HOST_CONFIG ());
  Unlock ();
  mSection = Whole;
  EXPECT_EQ (SendFirmwareFrames (I2c, mSection.data (), 4 + 80 + 2, CONTROLLER_BOOTLOADER_ADDRESS), STATUS_UPDATER_FAILURE)
    << "a length field cut short";
  EXPECT_EQ (Machine->Controller.FramesReceived (), 1u);
}

// A frame the section's end cuts, wherever the cut falls in its digits,
// fails the update; the frames before it went out whole, and nothing of the
// cut one reaches the bootloader, though the text past the section's end
// would complete it.
class CutFrameTest : public FirmwareUpdateTest, public ::testing::WithParamInterface<size_t> {};

TEST_P (CutFrameTest, IsNeitherDecodedFromBeyondTheSectionNorSent) {
  const auto         Fw    = Firmware (0x24, 0x01, 3, 40);
  const std::string  Whole = FwSection (Fw);
  // The second frame's digits start after the first frame's 4 + 80 and its own 4.
  const size_t       Cut   = 4 + 80 + 4 + GetParam ();
  ASSERT_LT (Cut, 4 + 80 + 4 + 80);
  Unlock ();

  mSection = Whole;
  EXPECT_EQ (SendFirmwareFrames (I2c, mSection.data (), (UINT32)Cut, CONTROLLER_BOOTLOADER_ADDRESS), STATUS_UPDATER_FAILURE);

  EXPECT_EQ (Machine->Controller.FramesReceived (), 1u);
  EXPECT_EQ (Machine->Controller.FramesAccepted (), 1u);
  std::vector<UINT8>  Written;
  for (const auto &Transfer : Transfers) {
    if ((Transfer.Op == TouchSim::BusOp::I2cWrite) && (Transfer.Address == CONTROLLER_BOOTLOADER_ADDRESS)) {
      Written.insert (Written.end (), Transfer.Data.begin (), Transfer.Data.end ());
    }
  }

  std::vector<UINT8>  FirstFrame = { 0, 40 };
  FirstFrame.insert (FirstFrame.end (), Fw[0].begin (), Fw[0].end ());
  EXPECT_EQ (Written, FirstFrame) << "the first frame, and nothing after it";
}

// Digits of the second frame's 80 left inside the section: none, a few, half,
// one past half, one short of all.
INSTANTIATE_TEST_SUITE_P (DigitsKept, CutFrameTest, ::testing::Values (0, 10, 40, 41, 79),
                          [](const ::testing::TestParamInfo<size_t> &Info) { return fmt::format ("Of80Kept{}", Info.param); });

TEST_F (FirmwareUpdateTest, PowerLostMidwayLeavesTheBootloaderAndTheNextUpdateFinishesTheJob) {
  const std::string  Section = FwSection (Firmware (0x25, 0x03, 8, 90));

  // Power goes at the 15th transfer, with part of the new firmware written.
  Machine->Platform.PowerCutAt (15);
  EXPECT_NE (Update (Section), EFI_SUCCESS);
  EXPECT_GT (Machine->Controller.FramesAccepted (), 0u);
  EXPECT_EQ (Machine->Controller.Mode (), ControllerMode::Bootloader) << "an incomplete firmware does not run";

  // The next boot's update finds it in its bootloader and completes it.
  gUpdater = UPDATER_STATE_AT_LOAD;
  EXPECT_EQ (Update (Section), EFI_SUCCESS);
  EXPECT_EQ (Machine->Controller.Mode (), ControllerMode::Application);
  EXPECT_EQ (Machine->Controller.FirmwareVersion (), 0x25);
}

TEST_F (FirmwareUpdateTest, PowerLostBeforeAnyFrameLeavesTheOldFirmwareRunning) {
  Machine->Platform.PowerCutAt (3);   // during the wait for the bootloader

  EXPECT_NE (Update (FwSection (Firmware (0x25, 0x03, 8, 90))), EFI_SUCCESS);

  EXPECT_EQ (Machine->Controller.Mode (), ControllerMode::Application);
  EXPECT_EQ (Machine->Controller.FirmwareVersion (), 0x20);
}

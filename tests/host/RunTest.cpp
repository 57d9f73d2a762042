// The run sequence, started as the firmware starts the image.

#include "HostFixture.h"

#include <Bus.h>

extern "C" {
#include <Library/PcdLib.h>
}

using TouchSim::HOST_CONFIG;

class RunTest : public HostFixture {};

TEST_F (RunTest, ARunFindsTheControllerAndTheI2cProtocolAndRestoresThePriority) {
  HOST_CONFIG  Config;
  Config.Platform.SmbusHandles    = 2;
  Config.Platform.AnsweringHandle = 1;
  Config.Device.OutputRegister     = 0x0031;
  Boot (Config);

  EXPECT_EQ (Machine->RunImage (), EFI_SUCCESS);

  EXPECT_EQ (gUpdater.DeviceFound, 1);
  EXPECT_EQ (gUpdater.BusIndex, 1);
  EXPECT_EQ (gUpdater.OutputRegister, 0x0031);
  EXPECT_EQ (gUpdater.I2c, Machine->Platform.I2cAccess ());
  // Raised once for the run, restored once at its end.
  ASSERT_EQ (Machine->Boot.TplLogCount (), 2u);
  EXPECT_EQ (Machine->Boot.TplLog (0), (EFI_TPL)FixedPcdGet32 (PcdUpdaterRunTpl));
  EXPECT_EQ (Machine->Boot.TplLog (1), (EFI_TPL)TPL_APPLICATION);
  EXPECT_EQ (Machine->Boot.CurrentTpl (), (EFI_TPL)TPL_APPLICATION);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
  // The start's and the version query's: a zero status passes no final one.
  EXPECT_EQ (Machine->Boot.TracePoints (), 2u);
}

TEST_F (RunTest, TheVersionQueryLoadsTheObjectTableBeforeThePackageRuns) {
  EXPECT_EQ (Machine->RunImage (), EFI_SUCCESS);

  EXPECT_EQ (gUpdater.TableLoaded, 1);
  EXPECT_EQ (gUpdater.ObjectCount, Machine->Controller.Device ().ObjectCount);
  EXPECT_EQ (gUpdater.CommandAddress, 311);
  EXPECT_EQ (gUpdater.CommandReportId, Machine->Controller.ReportIdOf (6));
  EXPECT_EQ (gUpdater.BlobReportId, Machine->Controller.ReportIdOf (68));
}

TEST_F (RunTest, TheRunHoldsOffFirmwareEventsAtALevelEveryServiceItCallsAllows) {
  EXPECT_EQ (Machine->RunImage (), EFI_SUCCESS);

  // Above TPL_CALLBACK, so no timer or event notification of the firmware
  // runs between two steps of a bus sequence; the fixture checks that no
  // service was called above the level UEFI allows for it.
  EXPECT_GT (Machine->Boot.TplLog (0), (EFI_TPL)TPL_CALLBACK);
  EXPECT_GT (Machine->Boot.Calls ("LocateHandleBuffer"), 0u);
  EXPECT_GT (Machine->Boot.Calls ("FreePool"), 0u);
}

TEST_F (RunTest, TheRunStartsFromAStateClearedOfAnEarlierRun) {
  gUpdater.BusIndex       = 5;
  gUpdater.I2c            = (PLATFORM_I2C_ACCESS_PROTOCOL *)0x1234;
  gUpdater.FirmwareRecord = (VOID *)0x5678;
  Machine->Platform.FailSmbusHandle (0, EFI_DEVICE_ERROR);

  Machine->RunImage ();

  EXPECT_EQ (gUpdater.BusIndex, 0);
  EXPECT_EQ (gUpdater.FirmwareRecord, nullptr);
  EXPECT_EQ (gUpdater.I2c, Machine->Platform.I2cAccess ());
}

struct OutcomeCase {
  const char    *Name;
  UINTN         SmbusHandles;
  UINTN         AnsweringHandle;
  BOOLEAN       WithI2cAccess;
  EFI_TPL       EntryTpl;
  EFI_STATUS    Expected;
};

void
PrintTo (const OutcomeCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class RunOutcomeTest : public HostFixture, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P (RunOutcomeTest, PriorityIsRestoredAndNothingLeaksWhateverTheOutcome) {
  const OutcomeCase  &Case = GetParam ();
  HOST_CONFIG        Config;

  Config.Platform.SmbusHandles    = Case.SmbusHandles;
  Config.Platform.AnsweringHandle = Case.AnsweringHandle;
  Config.WithI2cAccess            = Case.WithI2cAccess;
  Boot (Config);
  Machine->Boot.RaiseTpl (Case.EntryTpl);

  EXPECT_EQ (Machine->RunImage (), Case.Expected);

  EXPECT_EQ (Machine->Boot.CurrentTpl (), Case.EntryTpl);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
}

INSTANTIATE_TEST_SUITE_P (
  Outcomes,
  RunOutcomeTest,
  ::testing::Values (
    OutcomeCase { "Found", 1, 0, TRUE, TPL_APPLICATION, EFI_SUCCESS },
    OutcomeCase { "FoundFromCallback", 1, 0, TRUE, TPL_CALLBACK, EFI_SUCCESS },
    OutcomeCase { "ControllerSilent", 2, TouchSim::kNoController, TRUE, TPL_APPLICATION, EFI_SUCCESS },
    OutcomeCase { "NoSmbusAtAll", 0, TouchSim::kNoController, TRUE, TPL_APPLICATION, EFI_SUCCESS },
    OutcomeCase { "NoI2cProtocol", 1, 0, FALSE, TPL_APPLICATION, EFI_NOT_FOUND },
    OutcomeCase { "NoI2cProtocolFromCallback", 1, 0, FALSE, TPL_CALLBACK, EFI_NOT_FOUND }
    ),
  [] (const ::testing::TestParamInfo<OutcomeCase> &Info) { return std::string (Info.param.Name); }
  );

TEST_F (RunTest, WithoutAnI2cProtocolTheRunEndsBeforeAnyI2cTransfer) {
  HOST_CONFIG  Config;
  Config.WithI2cAccess = FALSE;
  Boot (Config);

  EXPECT_EQ (Machine->RunImage (), EFI_NOT_FOUND);

  EXPECT_EQ (gUpdater.I2c, nullptr);
  for (const auto &Transfer : Transfers) {
    EXPECT_NE (Transfer.Op, TouchSim::BusOp::I2cRead);
    EXPECT_NE (Transfer.Op, TouchSim::BusOp::I2cWrite);
  }

  // Start, the missing protocol, and the final one for a non-zero status.
  EXPECT_EQ (Machine->Boot.TracePoints (), 3u);
  EXPECT_EQ (Machine->Runtime.GetVariableCalls () + Machine->Runtime.SetVariableCalls (), 0u);
}

TEST_F (RunTest, AFailedProbePassesATracePointAndTheRunGoesOn) {
  HOST_CONFIG  Config;
  Config.Platform.SmbusHandles    = 1;
  Config.Platform.AnsweringHandle = TouchSim::kNoController;
  Boot (Config);

  EXPECT_EQ (Machine->RunImage (), EFI_SUCCESS);

  EXPECT_EQ (gUpdater.DeviceFound, 0);
  EXPECT_EQ (gUpdater.I2c, Machine->Platform.I2cAccess ());
  EXPECT_EQ (gUpdater.TableLoaded, 0);            // no version query without the controller
  EXPECT_EQ (Machine->Boot.TracePoints (), 2u);   // start, failed probe
}

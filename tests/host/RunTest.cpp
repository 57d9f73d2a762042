// The run sequence, started as the firmware starts the image.

#include "HostFixture.h"
#include "SimulationSupport.h"

#include <Bus.h>
#include <FirmwareRecord.h>
#include <ObjectTable.h>
#include <host/DeviceJson.h>

extern "C" {
#include <Library/PcdLib.h>
}

using TouchSim::HOST_CONFIG;

// The reference controller, which the image's embedded reference package is for.
using simtest::Reference;

class RunTest : public HostFixture {
protected:
  void SetUp () override { BootReference (); }

  void BootReference (void (*Change)(HOST_CONFIG &) = nullptr)
  {
    auto  File = Reference ();
    if (Change != nullptr) {
      Change (File.Config);
    }

    Boot (File.Config);
    TouchSim::ApplyMemory (*Machine, File.Memory);
  }
};

TEST_F (RunTest, ARunFindsTheControllerAndTheI2cProtocolAndRestoresThePriority) {
  BootReference ([] (HOST_CONFIG &Config) { Config.Device.OutputRegister = 0x0031; });

  EXPECT_EQ (Machine->RunImage (), EFI_SUCCESS);

  EXPECT_EQ (gUpdater.BusIndex, 1);
  EXPECT_EQ (gUpdater.OutputRegister, 0x0031);
  EXPECT_EQ (gUpdater.I2c, Machine->Platform.I2cAccess ());
  // Raised for the run, restored at its end; in between only the variable
  // calls step down to TPL_CALLBACK and back.
  ASSERT_GE (Machine->Boot.TplLogCount (), 2u);
  EXPECT_EQ (Machine->Boot.TplLog (0), (EFI_TPL)FixedPcdGet32 (PcdUpdaterRunTpl));
  EXPECT_EQ (Machine->Boot.TplLog (Machine->Boot.TplLogCount () - 1), (EFI_TPL)TPL_APPLICATION);
  for (UINTN Index = 1; Index + 1 < Machine->Boot.TplLogCount (); Index++) {
    EXPECT_GE (Machine->Boot.TplLog (Index), (EFI_TPL)TPL_CALLBACK) << "entry " << Index;
  }

  EXPECT_EQ (Machine->Boot.CurrentTpl (), (EFI_TPL)TPL_APPLICATION);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
}

TEST_F (RunTest, TheVersionQueryLoadsTheObjectTableBeforeThePackageRuns) {
  EXPECT_EQ (Machine->RunImage (), EFI_SUCCESS);

  EXPECT_EQ (gUpdater.TableLoaded, 1);
  EXPECT_EQ (gUpdater.ObjectCount, Machine->Controller.Device ().ObjectCount);
  EXPECT_EQ (gUpdater.CommandAddress, Machine->Controller.Device ().Objects[1].Start);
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
  BootReference ([] (HOST_CONFIG &Config) {
    Config.Platform.SmbusHandles    = 1;
    Config.Platform.AnsweringHandle = TouchSim::kNoController;
  });
  gUpdater.BusIndex       = 5;
  gUpdater.I2c            = (PLATFORM_I2C_ACCESS_PROTOCOL *)0x1234;
  gUpdater.FirmwareRecord = (VOID *)0x5678;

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
  auto               File  = Reference ();

  File.Config.Platform.SmbusHandles    = Case.SmbusHandles;
  File.Config.Platform.AnsweringHandle = Case.AnsweringHandle;
  File.Config.WithI2cAccess            = Case.WithI2cAccess;
  Boot (File.Config);
  TouchSim::ApplyMemory (*Machine, File.Memory);
  Machine->Boot.RaiseTpl (Case.EntryTpl);

  EXPECT_EQ (Machine->RunImage (), Case.Expected);

  EXPECT_EQ (Machine->Boot.CurrentTpl (), Case.EntryTpl);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);

  // A run that succeeds leaves what the reference package carries: its
  // firmware 0x20 build 0xAD, configuration version 0x0304 in the type-38
  // object, its blob; one that fails before the package runs leaves the
  // controller's own firmware (build 0xAC) and stores nothing.
  const auto  &Device = Machine->Controller.Device ();
  UINT16      T38     = 0;
  for (size_t Index = 0; Index < Device.ObjectCount; Index++) {
    T38 = (Device.Objects[Index].Type == OBJECT_TYPE_CONFIG_VERSION) ? Device.Objects[Index].Start : T38;
  }

  ASSERT_NE (T38, 0);
  const UINT8  *Stored = Machine->Controller.StoredMemory ();
  if (Case.Expected == EFI_SUCCESS) {
    EXPECT_EQ (Machine->Controller.FirmwareVersion (), 0x20);
    EXPECT_EQ (Machine->Controller.FirmwareBuild (), 0xAD);
    EXPECT_EQ (Stored[T38], 0x03);
    EXPECT_EQ (Stored[T38 + 1], 0x04);
    EXPECT_EQ (Machine->Controller.StoredBlobLength (), 5u + 256);
    ASSERT_NE (StoredRecord (), nullptr);
    EXPECT_EQ (StoredRecord ()->FwVersion, 0x20AD0304u);
    EXPECT_EQ (StoredRecord ()->LastAttemptStatus, 0u);
  } else {
    EXPECT_EQ (Machine->Controller.FirmwareBuild (), 0xAC);
    EXPECT_EQ (Machine->Controller.Stores (), 0u);
    EXPECT_EQ (Machine->Controller.StoredBlobLength (), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P (
  Outcomes,
  RunOutcomeTest,
  ::testing::Values (
    OutcomeCase { "Found", 1, 0, TRUE, TPL_APPLICATION, EFI_SUCCESS },
    OutcomeCase { "FoundFromCallback", 1, 0, TRUE, TPL_CALLBACK, EFI_SUCCESS },
    OutcomeCase { "ControllerSilent", 2, TouchSim::kNoController, TRUE, TPL_APPLICATION, STATUS_UPDATER_FAILURE },
    OutcomeCase { "NoSmbusAtAll", 0, TouchSim::kNoController, TRUE, TPL_APPLICATION, STATUS_UPDATER_FAILURE },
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

TEST_F (RunTest, WithNoSmbusHostControllerThePackageRunsAndTheFirmwareUpdateFailsOnRecord) {
  BootReference ([] (HOST_CONFIG &Config) {
    Config.Platform.SmbusHandles    = 0;
    Config.Platform.AnsweringHandle = TouchSim::kNoController;
  });

  EXPECT_EQ (Machine->RunImage (), STATUS_UPDATER_FAILURE);

  EXPECT_EQ (gUpdater.DeviceFound, 0);
  EXPECT_EQ (gUpdater.TableLoaded, 0) << "no version query without the controller";
  const auto  *Record = StoredRecord ();
  ASSERT_NE (Record, nullptr);
  EXPECT_EQ (Record->LastAttemptStatus, 1u) << "the attempt stays on record";
  EXPECT_EQ (Record->LastAttemptVersion, 0x20AD0304u);
}

// The platform's I2C access protocol is asked for no longer a transfer than
// its header promises, in a whole update or in one that fails half-way.
TEST_F (RunTest, NoTransferIsLongerThanThePlatformsProtocolIsToldToCarry) {
  for (const bool Failing : { false, true }) {
    BootReference ();
    if (Failing) {
      Machine->Platform.FailTransferAt (1500);
    }

    Transfers.clear ();
    Machine->RunImage ();

    size_t  LongestRead = 0, LongestWrite = 0;
    for (const auto &Transfer : Transfers) {
      if (Transfer.Op == TouchSim::BusOp::I2cRead) {
        LongestRead = std::max (LongestRead, Transfer.Data.size ());
      } else if (Transfer.Op == TouchSim::BusOp::I2cWrite) {
        LongestWrite = std::max (LongestWrite, Transfer.Data.size ());
      }
    }

    EXPECT_EQ (LongestRead, (size_t)PLATFORM_I2C_MOST_BYTES_READ) << (Failing ? "failing" : "whole");
    EXPECT_EQ (LongestWrite, (size_t)PLATFORM_I2C_MOST_BYTES_WRITTEN) << (Failing ? "failing" : "whole");
  }
}

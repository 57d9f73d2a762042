// Finding the controller, raw transfers and the change line, run against the
// simulated platform.

#include "HostFixture.h"

#include <Bus.h>

using TouchSim::BusOp;
using TouchSim::HOST_CONFIG;

namespace {

HOST_CONFIG
ControllerBehind (UINTN Handles, UINTN Answering, UINT16 OutputRegister = 4)
{
  HOST_CONFIG  Config;

  Config.Platform.SmbusHandles       = Handles;
  Config.Platform.AnsweringHandle    = Answering;
  Config.Device.OutputRegister       = OutputRegister;
  return Config;
}

}  // namespace

class ProbeTest : public HostFixture {};

TEST_F (ProbeTest, FindsTheControllerBehindTheSecondOfTwoHandles) {
  Boot (ControllerBehind (2, 1, 0x0123));

  EXPECT_EQ (ProbeController (), EFI_SUCCESS);

  EXPECT_EQ (gUpdater.DeviceFound, 1);
  EXPECT_EQ (gUpdater.BusIndex, 1);
  EXPECT_EQ (gUpdater.OutputRegister, 0x0123);
  // Handle 0 was asked first and did not answer; handle 1 gave the descriptor.
  ASSERT_EQ (Transfers.size (), 2u);
  EXPECT_EQ (Transfers[0].Bus, 0u);
  EXPECT_TRUE (EFI_ERROR (Transfers[0].Status));
  EXPECT_EQ (Transfers[1].Op, BusOp::SmbusReadBlock);
  EXPECT_EQ (Transfers[1].Bus, 1u);
  EXPECT_EQ (Transfers[1].Address, CONTROLLER_APP_ADDRESS);
  EXPECT_EQ (Transfers[1].Data.size (), (size_t)HID_DESCRIPTOR_LENGTH);
  // The handle buffer went back to the pool.
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
}

TEST_F (ProbeTest, LaterTransfersGoToTheAnsweringBus) {
  Boot (ControllerBehind (3, 2));
  ASSERT_EQ (ProbeController (), EFI_SUCCESS);
  Transfers.clear ();

  UINT8  Byte = 0x5A;
  EXPECT_EQ (ControllerI2cWrite (Machine->Platform.I2cAccess (), CONTROLLER_APP_ADDRESS, &Byte, 1), EFI_SUCCESS);

  ASSERT_EQ (Transfers.size (), 1u);
  EXPECT_EQ (Transfers[0].Bus, 2u);
}

TEST_F (ProbeTest, SecondProbeMakesNoBusTrafficUntilTheControllerIsForgotten) {
  ASSERT_EQ (ProbeController (), EFI_SUCCESS);
  const UINT64  AfterFirst = Machine->Platform.Transfers ();

  EXPECT_EQ (ProbeController (), EFI_SUCCESS);
  EXPECT_EQ (Machine->Platform.Transfers (), AfterFirst);
  EXPECT_EQ (Machine->Boot.Calls ("LocateHandleBuffer"), 1u);

  gUpdater.DeviceFound = 0;   // as after new firmware is in place
  EXPECT_EQ (ProbeController (), EFI_SUCCESS);
  EXPECT_GT (Machine->Platform.Transfers (), AfterFirst);
}

TEST_F (ProbeTest, NoSmbusHostControllerIsLocateHandleBuffersFailure) {
  Boot (ControllerBehind (0, TouchSim::kNoController));

  EXPECT_EQ (ProbeController (), EFI_NOT_FOUND);
  EXPECT_EQ (gUpdater.DeviceFound, 0);
  EXPECT_EQ (Machine->Boot.TracePoints (), 1u);
  EXPECT_TRUE (Transfers.empty ());
}

TEST_F (ProbeTest, NoHandleAnsweringReturnsTheLastFailureWithoutTracePoint) {
  Boot (ControllerBehind (2, 0));
  Machine->Platform.FailSmbusHandle (0, EFI_TIMEOUT);
  Machine->Platform.FailSmbusHandle (1, EFI_NO_RESPONSE);

  EXPECT_EQ (ProbeController (), EFI_NO_RESPONSE);
  EXPECT_EQ (gUpdater.DeviceFound, 0);
  EXPECT_EQ (gUpdater.BusIndex, 0);
  EXPECT_EQ (gUpdater.OutputRegister, 0);
  EXPECT_EQ (Machine->Boot.TracePoints (), 0u);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
}

TEST_F (ProbeTest, AFailingFirstHandleDoesNotHideTheControllerBehindTheNext) {
  Boot (ControllerBehind (2, 1));
  Machine->Platform.FailSmbusHandle (0, EFI_DEVICE_ERROR);

  EXPECT_EQ (ProbeController (), EFI_SUCCESS);
  EXPECT_EQ (gUpdater.BusIndex, 1);
}

TEST_F (ProbeTest, ALostHandleBufferIsReported) {
  Machine->Boot.FailAllocationAt (1);

  EXPECT_EQ (ProbeController (), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (gUpdater.DeviceFound, 0);
  EXPECT_EQ (Machine->Boot.TracePoints (), 1u);
}

// --- The bootloader's bus -----------------------------------------------------

// A controller waiting in its bootloader does not answer the probe; it is
// looked for at the bootloader address on the bus where it answered before,
// and on no other: a device answering there elsewhere is never asked. The
// bus is taken whether or not anything answers on it (a controller starting
// its new firmware answers nowhere for a while).
struct BootloaderBusCase {
  const char    *Name;
  UINTN         Handles;
  UINTN         Controller;     ///< its bus, kNoController: none
  UINTN         OtherBus;       ///< a bus where another device answers at the bootloader address, kNoController: none
  UINT8         Known;          ///< the bus where the controller answered before
  bool          Found;
};

void
PrintTo (const BootloaderBusCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class BootloaderBusTest : public HostFixture, public ::testing::WithParamInterface<BootloaderBusCase> {};

TEST_P (BootloaderBusTest, OnlyTheKnownBusIsAskedAndTaken) {
  const BootloaderBusCase  &Case  = GetParam ();
  HOST_CONFIG              Config = ControllerBehind (Case.Handles, Case.Controller);
  Config.Device.Mode = TouchSim::ControllerMode::Bootloader;
  if (Case.OtherBus != TouchSim::kNoController) {
    Config.Platform.OtherDeviceCount = 1;
    Config.Platform.OtherDevices[0]  = { (UINT8)Case.OtherBus, CONTROLLER_BOOTLOADER_ADDRESS, FALSE, 1, { 0x80 } };
  }

  Boot (Config);
  EXPECT_TRUE (EFI_ERROR (ProbeController ())) << "nothing answers in application mode";
  ASSERT_EQ ((UINTN)gUpdater.BusCount, Case.Handles);
  EXPECT_EQ (gUpdater.BusUnknown, 1) << "several buses, and none answered";
  Transfers.clear ();

  EXPECT_EQ ((bool)FindBootloaderOnBus (Machine->Platform.I2cAccess (), Case.Known), Case.Found);

  EXPECT_EQ (gUpdater.BusIndex, Case.Known);
  EXPECT_EQ (gUpdater.BusUnknown, 0);
  EXPECT_EQ (gUpdater.BootloaderFound, Case.Found ? 1 : 0);
  EXPECT_EQ (gUpdater.DeviceFound, 0) << "probed again once it runs its firmware";
  ASSERT_EQ (Transfers.size (), 1u) << "one read, on the known bus alone";
  EXPECT_EQ (Transfers[0].Op, BusOp::I2cRead);
  EXPECT_EQ (Transfers[0].Bus, Case.Known);
  EXPECT_EQ (Transfers[0].Address, CONTROLLER_BOOTLOADER_ADDRESS);
}

INSTANTIATE_TEST_SUITE_P (
  Buses,
  BootloaderBusTest,
  ::testing::Values (
    BootloaderBusCase { "TheBootloaderOnTheLastBus", 3, 2, TouchSim::kNoController, 2, true },
    BootloaderBusCase { "TheBootloaderOnTheFirstBus", 3, 0, TouchSim::kNoController, 0, true },
    BootloaderBusCase { "AnotherDeviceAnswersOnAnotherBus", 3, 1, 2, 1, true },
    BootloaderBusCase { "OnlyAnotherDeviceAnswersAndTheKnownBusIsSilent", 3, TouchSim::kNoController, 2, 1, false }),
  [](const auto &Info) { return std::string (Info.param.Name); });

// With one bus the controller's bus is known whether or not it answers; with
// several, only once it answered.
TEST_F (ProbeTest, TheBusIsKnownWithOneBusOrWhereTheControllerAnswered) {
  struct Case {
    UINTN  Handles;
    UINTN  Answering;
    UINT8  Unknown;
  };
  for (const Case &Each : { Case { 1, 0, 0 }, Case { 1, TouchSim::kNoController, 0 }, Case { 3, 2, 0 },
                            Case { 3, TouchSim::kNoController, 1 } })
  {
    HOST_CONFIG  Config = ControllerBehind (Each.Handles, Each.Answering);
    Boot (Config);
    (void)ProbeController ();
    EXPECT_EQ (gUpdater.BusUnknown, Each.Unknown) << Each.Handles << " buses, controller on " << (int)Each.Answering;
  }
}

// --- Raw transfers ---------------------------------------------------------

struct WriteCase {
  UINT16                 Length;
  std::vector<size_t>    Pieces;
};

void
PrintTo (const WriteCase &Case, std::ostream *Out)
{
  *Out << Case.Length << " bytes";
}

class WriteSplitTest : public HostFixture, public ::testing::WithParamInterface<WriteCase> {};

TEST_P (WriteSplitTest, LongWritesGoOutInPiecesOf255) {
  const WriteCase     &Case = GetParam ();
  std::vector<UINT8>  Bytes (Case.Length);

  for (size_t Index = 0; Index < Bytes.size (); Index++) {
    Bytes[Index] = (UINT8)(Index * 7 + 1);
  }

  EXPECT_EQ (ControllerI2cWrite (Machine->Platform.I2cAccess (), CONTROLLER_APP_ADDRESS, Bytes.data (), Case.Length), EFI_SUCCESS);

  std::vector<size_t>  Pieces;
  std::vector<UINT8>   Sent;
  for (const auto &Transfer : Transfers) {
    EXPECT_EQ (Transfer.Op, BusOp::I2cWrite);
    Pieces.push_back (Transfer.Data.size ());
    Sent.insert (Sent.end (), Transfer.Data.begin (), Transfer.Data.end ());
  }

  EXPECT_EQ (Pieces, Case.Pieces);
  EXPECT_EQ (Sent, Bytes);   // in order, nothing lost or repeated
  EXPECT_EQ (Machine->Boot.TracePoints (), 0u);
}

INSTANTIATE_TEST_SUITE_P (
  Lengths,
  WriteSplitTest,
  ::testing::Values (
    WriteCase { 1, { 1 } },
    WriteCase { 255, { 255 } },
    WriteCase { 256, { 255, 1 } },
    WriteCase { 510, { 255, 255 } },
    WriteCase { 600, { 255, 255, 90 } }
    )
  );

class TransferTest : public HostFixture {};

TEST_F (TransferTest, AFailedPieceEndsTheWriteWithItsStatusAndATracePoint) {
  std::vector<UINT8>  Bytes (600, 0xEE);

  Machine->Platform.FailTransferAt (2);
  EXPECT_EQ (ControllerI2cWrite (Machine->Platform.I2cAccess (), CONTROLLER_APP_ADDRESS, Bytes.data (), 600), EFI_DEVICE_ERROR);

  EXPECT_EQ (Transfers.size (), 2u);   // the third piece is never sent
  EXPECT_EQ (Machine->Boot.TracePoints (), 1u);
}

TEST_F (TransferTest, AFailedSingleWritePassesNoTracePoint) {
  UINT8  Byte = 0;

  Machine->Platform.FailTransferAt (1);
  EXPECT_EQ (ControllerI2cWrite (Machine->Platform.I2cAccess (), CONTROLLER_APP_ADDRESS, &Byte, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ (Machine->Boot.TracePoints (), 0u);
}

TEST_F (TransferTest, ReadsGoToTheGivenAddressAndPassTheStatusThrough) {
  UINT8  Buffer[3];

  gUpdater.BusIndex = 0;
  EXPECT_EQ (ControllerI2cRead (Machine->Platform.I2cAccess (), CONTROLLER_APP_ADDRESS, Buffer, 3), EFI_SUCCESS);
  // The bootloader address is silent while the controller runs its application.
  EXPECT_EQ (ControllerI2cRead (Machine->Platform.I2cAccess (), CONTROLLER_BOOTLOADER_ADDRESS, Buffer, 3), EFI_DEVICE_ERROR);

  ASSERT_EQ (Transfers.size (), 2u);
  EXPECT_EQ (Transfers[0].Op, BusOp::I2cRead);
  EXPECT_EQ (Transfers[0].Address, CONTROLLER_APP_ADDRESS);
  EXPECT_EQ (Transfers[0].Data.size (), 3u);
  EXPECT_EQ (Transfers[1].Address, CONTROLLER_BOOTLOADER_ADDRESS);
}

// --- The change line -------------------------------------------------------

class ChangeLineTest : public HostFixture {};

TEST_F (ChangeLineTest, AnAssertedLineReturnsAtOnce) {
  Machine->Controller.AssertChangeLineAt (0);

  EXPECT_TRUE (WaitForChg ());
  EXPECT_EQ (Machine->Platform.NowUs (), 0u);
  EXPECT_EQ (Machine->Boot.StallCalls (), 0u);
}

TEST_F (ChangeLineTest, ALineAssertingDuringTheSeventhWaitCosts140Ms) {
  // The seventh wait runs from 120 ms to 140 ms.
  Machine->Controller.AssertChangeLineAt (130 * 1000);

  EXPECT_TRUE (WaitForChg ());
  EXPECT_EQ (Machine->Platform.NowUs (), 140u * 1000);
  EXPECT_EQ (Machine->Boot.StallCalls (), 7u);
}

TEST_F (ChangeLineTest, ALineThatNeverAssertsCostsExactlyTwentyWaits) {
  EXPECT_FALSE (WaitForChg ());
  EXPECT_EQ (Machine->Platform.NowUs (), 400u * 1000);
  EXPECT_EQ (Machine->Boot.StallCalls (), 20u);
}

TEST_F (ChangeLineTest, ALineAssertingJustAfterTheLastWaitIsNotSeen) {
  // The line goes low at 400 ms, as the 20th wait ends: the updater gives up
  // there without reading the line again.
  Machine->Controller.AssertChangeLineAt (400 * 1000);

  EXPECT_FALSE (WaitForChg ());
  EXPECT_EQ (Machine->Boot.StallCalls (), 20u);
}

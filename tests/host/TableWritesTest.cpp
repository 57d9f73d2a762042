// Writes that land in the information block or the object table: what the
// controller does with them is its own choice (table_writes), and whole
// updates show where a write the bus sent there leaves the controller: warm,
// cold, and for each choice.

#include "HostFixture.h"
#include "SimulationSupport.h"
#include "ToolSupport.h"

#include <Campaign.h>
#include <Simulation.h>

#include <Wire/CommandObject.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <memory>

using tooltest::ReadText;

namespace {

using tooltest::kReferencePackage;

constexpr UINT8  kApplication = 0x4A;

/// What a byte of the block or the table reads at each point of a
/// controller's life after the host wrote another value there.
struct TableWriteCase {
  const char            *Name;
  TouchSim::TableWrites  Writes;
  bool                   ReadsWrittenAtOnce;
  bool                   ReadsWrittenAfterReset;
};

void
PrintTo (const TableWriteCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class TableWritesModelTest : public ::testing::TestWithParam<TableWriteCase> {
protected:
  void SetUp () override
  {
    TouchSim::DEVICE_DESCRIPTION  Device;
    TouchSim::DefaultDevice (&Device);
    Device.TableWriting = GetParam ().Writes;
    ASSERT_TRUE (Controller->Init (Device));
    Command = Device.Objects[1].Start;   // the default controller's type-6 object
    ASSERT_EQ (Device.Objects[1].Type, TouchSim::kTypeCommand);
  }

  /// An object-memory write request as the host sends it.
  void Write (UINT16 Address, std::vector<UINT8> Data)
  {
    HID_OBJECT_REQUEST  Request {};
    Request.OutputRegisterLow = (UINT8)Controller->OutputRegister ();
    Request.ReportLengthLow   = HID_OBJECT_REPORT_LENGTH;
    Request.ReportId          = HID_OBJECT_REPORT_ID;
    Request.Command           = HID_OBJECT_COMMAND;
    Request.WriteCount        = (UINT8)(HID_OBJECT_ADDRESS_BYTES + Data.size ());
    Request.AddressLow        = (UINT8)(Address & 0xFF);
    Request.AddressHigh       = (UINT8)(Address >> 8);
    std::copy (Data.begin (), Data.end (), Request.Data);
    ASSERT_EQ (Controller->I2cWrite (kApplication, (const UINT8 *)&Request, sizeof (Request), Now += 1000), EFI_SUCCESS);
  }

  std::vector<UINT8> Bytes (UINT16 Address, std::size_t Count) const
  {
    return std::vector<UINT8>(Controller->Memory () + Address, Controller->Memory () + Address + Count);
  }

  std::unique_ptr<TouchSim::TouchController>  Controller = std::make_unique<TouchSim::TouchController>();
  UINT16                                      Command    = 0;
  UINT64                                      Now        = 0;
};

TEST_P (TableWritesModelTest, AWriteIntoTheBlockOrTheTableLastsAsTheControllerChooses) {
  const auto  &Case = GetParam ();
  // The information block's version bytes and count, and the second entry
  // (the command object's) whole, as the firmware made them.
  const auto  Block = Bytes (0, 7);
  const auto  Entry = Bytes (13, 6);
  const std::vector<UINT8>  Changed = { 0x99, 0x99, 0x99, 0x99, 0x99, 0x99 };

  Write (2, { 0x55, 0x66 });
  Write (13, Changed);
  Write (321, { 0x42 });   // an instance of an object, past the table
  EXPECT_EQ (Bytes (2, 2) == std::vector<UINT8>({ 0x55, 0x66 }), Case.ReadsWrittenAtOnce) << "block";
  if (!Case.ReadsWrittenAtOnce) {
    EXPECT_EQ (Bytes (0, 7), Block);
    EXPECT_EQ (Bytes (13, 6), Entry);
  }

  EXPECT_EQ (Bytes (13, 6) == Changed, Case.ReadsWrittenAtOnce) << "table";
  EXPECT_EQ (Bytes (321, 1), std::vector<UINT8>({ 0x42 })) << "an object's byte is written whatever the choice";

  // A reset from the command object, whose address the controller knows as
  // its firmware made the table.
  Write (Command, { COMMAND_RESET });
  EXPECT_EQ (Controller->Resets (), 1u);
  EXPECT_EQ (Bytes (2, 2) == std::vector<UINT8>({ 0x55, 0x66 }), Case.ReadsWrittenAfterReset) << "block after a reset";
  EXPECT_EQ (Bytes (13, 6) == Changed, Case.ReadsWrittenAfterReset) << "table after a reset";
  if (!Case.ReadsWrittenAfterReset) {
    EXPECT_EQ (Bytes (0, 7), Block);
    EXPECT_EQ (Bytes (13, 6), Entry);
  }

  // A power cycle starts the firmware again, which makes them anew.
  Controller->PowerCycle (Now += 1000);
  EXPECT_EQ (Bytes (0, 7), Block) << "block after a power cycle";
  EXPECT_EQ (Bytes (13, 6), Entry) << "table after a power cycle";
}

INSTANTIATE_TEST_SUITE_P (
  Choices,
  TableWritesModelTest,
  ::testing::Values (
    TableWriteCase { "KeptUntilNewFirmware", TouchSim::TableWrites::KeptUntilNewFirmware, true, true },
    TableWriteCase { "Ignored", TouchSim::TableWrites::Ignored, false, false },
    TableWriteCase { "RestoredOnReset", TouchSim::TableWrites::RestoredOnReset, true, false }
  ),
  [](const ::testing::TestParamInfo<TableWriteCase> &Info) { return std::string (Info.param.Name); }
);

// --- A write the bus sent into the table, in a whole update -----------------

/// The clean run's write that clears the message object's first instance: at
/// 256 (0x100) on the reference controller, it lands at 0 when bit 0 of its
/// high address byte is flipped, over the information block (the object
/// count among it) and the first entries.
std::uint64_t
MessageClearingWrite (const TouchSim::DEVICE_FILE &Device, const std::vector<touchfw::TraceEntry> &Trace)
{
  const auto  &D = Device.Config.Device;
  unsigned    Messages = 0;
  for (std::size_t Index = 0; Index < D.ObjectCount; Index++) {
    Messages = (D.Objects[Index].Type == TouchSim::kTypeMessage) ? D.Objects[Index].Start : Messages;
  }

  for (std::size_t Index = 0; Index < Trace.size (); Index++) {
    const auto  Request = ObjectRequest::Of (Trace[Index].Data);
    if ((std::string (Trace[Index].Op) == "i2c_write") && Request && !Request->IsRead () && (Request->Address () == Messages)) {
      const auto  Data = Request->WrittenData ();
      if (!Data.empty () && std::all_of (Data.begin (), Data.end (), [](UINT8 B) { return B == 0; })) {
        return Index + 1;
      }
    }
  }

  return 0;
}

struct StrayWriteCase {
  const char            *Name;
  TouchSim::TableWrites  Writes;
  bool                   Cold;
  bool                   Lands;      ///< the stray write changes the table, and the faulty run fails on it
  bool                   Recovers;   ///< the run after the fault ends with the package held
  bool                   Named;      ///< NamedTableWriteAt names the flip
};

void
PrintTo (const StrayWriteCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class StrayTableWriteTest : public ::testing::TestWithParam<StrayWriteCase> {};

TEST_P (StrayTableWriteTest, TheRunAfterItRecoversWhereTheControllerLetsIt) {
  const auto  &Case  = GetParam ();
  const auto  Device = simtest::Reference ([&](TouchSim::DEVICE_FILE &D) { D.Config.Device.TableWriting = Case.Writes; });
  const auto  Text   = ReadText (kReferencePackage);
  std::vector<touchfw::TraceEntry>  Clean;
  {
    touchfw::Simulation  Sim (Device, Text);
    Clean = Sim.Run ({}, true).Trace;
  }

  const std::uint64_t  At = MessageClearingWrite (Device, Clean);
  ASSERT_NE (At, 0u);
  const touchfw::BitFlip  Flip { OFFSET_OF (HID_OBJECT_REQUEST, AddressHigh), 0 };

  touchfw::Simulation  Sim (Device, Text);
  const auto           O = touchfw::JudgeFault (Sim, touchfw::FaultKind::CorruptTransfer, At, Case.Cold, Flip);
  ASSERT_EQ (O.Flip, Flip);
  // Where the write lands, the faulty run reads a table that is not the
  // controller's own and fails; where the controller drops it, the run
  // never misses the clearing it lost (the message object keeps nothing).
  EXPECT_EQ (O.FaultStatus != 0, Case.Lands);
  EXPECT_EQ (O.FaultHolds, !Case.Lands);
  EXPECT_FALSE (O.FalseSuccess);
  EXPECT_FALSE (O.CorruptedStateKept) << O.Detail;
  EXPECT_FALSE (O.RecordLie);
  EXPECT_EQ (O.NotRecovered, !Case.Recovers) << touchfw::StatusName (O.SecondStatus);
  EXPECT_EQ (O.SecondStatus == 0, Case.Recovers);
  EXPECT_EQ (!touchfw::NamedTableWriteAt (Device.Config.Device, Clean, At, Flip).empty (), Case.Named);

  // Warm and unrecovered, the controller goes on showing the block the stray
  // write left: more runs do not help, a power cycle does.
  if (!Case.Recovers) {
    EXPECT_NE (Sim.Run ().Status, 0u);
    Sim.PowerCycle ();
    const auto  After = Sim.Run ();
    EXPECT_EQ (After.Status, 0u);
    EXPECT_TRUE (After.Holds.All ());
  }
}

INSTANTIATE_TEST_SUITE_P (
  Choices,
  StrayTableWriteTest,
  ::testing::Values (
    StrayWriteCase { "KeptWarm", TouchSim::TableWrites::KeptUntilNewFirmware, false, true, false, true },
    StrayWriteCase { "KeptCold", TouchSim::TableWrites::KeptUntilNewFirmware, true, true, true, true },
    StrayWriteCase { "RestoredOnResetWarm", TouchSim::TableWrites::RestoredOnReset, false, true, false, true },
    StrayWriteCase { "RestoredOnResetCold", TouchSim::TableWrites::RestoredOnReset, true, true, true, true },
    StrayWriteCase { "IgnoredWarm", TouchSim::TableWrites::Ignored, false, false, true, false },
    StrayWriteCase { "IgnoredCold", TouchSim::TableWrites::Ignored, true, false, true, false }
  ),
  [](const ::testing::TestParamInfo<StrayWriteCase> &Info) { return std::string (Info.param.Name); }
);

}  // namespace

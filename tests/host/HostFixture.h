// A fresh simulated machine per test, with the updater's state as at load and
// the library globals bound to the machine. Every test ends by checking what
// a careful firmware would catch: no service called above its task-priority
// limit, no bad free, no library assertion.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <host/HostSystem.h>
#include <UpdaterState.h>
#include <Wire/FirmwareRecord.h>

extern "C" {
#include <Library/PcdLib.h>
}

struct RecordedTransfer {
  TouchSim::BusOp         Op;
  UINTN                   Bus;
  UINT8                   Address;
  std::vector<UINT8>      Data;
  EFI_STATUS              Status;
  UINT64                  TimeUs;
  UINTN                   VariableWrites;   ///< SetVariable calls made before this transfer
};

class HostFixture : public ::testing::Test {
protected:
  void Boot (const TouchSim::HOST_CONFIG &Config = TouchSim::HOST_CONFIG ())
  {
    Machine = std::make_unique<TouchSim::HostSystem>(Config);
    Machine->Platform.Observe (&HostFixture::Record, this);
    Machine->BindLibraries ();
    gUpdater = UPDATER_STATE_AT_LOAD;
  }

  void SetUp () override { Boot (); }

  void TearDown () override
  {
    EXPECT_EQ (Machine->Boot.ViolationCount (), 0u)
      << "first violation: " << (Machine->Boot.FirstViolation ().Service ? Machine->Boot.FirstViolation ().Service : "")
      << " at TPL " << Machine->Boot.FirstViolation ().Tpl;
    EXPECT_EQ (TouchSim::HostSystem::Assertions (), 0u);
  }

  /// The firmware record as the variable store holds it, or null.
  const EFI_SYSTEM_RESOURCE_ENTRY *StoredRecord () const
  {
    const auto  *Variable = Machine->Runtime.Find (FIRMWARE_RECORD_NAME, *(const EFI_GUID *)FixedPcdGetPtr (PcdFirmwareRecordGuid));
    return (Variable == nullptr) ? nullptr : (const EFI_SYSTEM_RESOURCE_ENTRY *)Variable->Data;
  }

  static void Record (VOID *Context, const TouchSim::BUS_EVENT &Event)
  {
    auto  *Self = static_cast<HostFixture *>(Context);
    Self->Transfers.push_back ({ Event.Op, Event.Bus, Event.Address,
                                 std::vector<UINT8>(Event.Data, Event.Data + Event.Length), Event.Status, Event.TimeUs,
                                 Self->Machine->Runtime.SetVariableCalls () });
  }

  std::unique_ptr<TouchSim::HostSystem>    Machine;
  std::vector<RecordedTransfer>            Transfers;
};

// A fresh simulated machine per test, with the updater's state as at load and
// the library globals bound to the machine. Every test ends by checking what
// a careful firmware would catch: no service called above its task-priority
// limit, no bad free, no library assertion.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <host/HostSystem.h>
#include <UpdaterState.h>
#include <Wire/FirmwareRecord.h>
#include <Wire/HidObjectReport.h>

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

/// A recorded transfer read as an object request: its bytes through the
/// request's wire layout, when the transfer is exactly a request long.
struct ObjectRequest {
  HID_OBJECT_REQUEST  Wire;

  static std::optional<ObjectRequest> Of (const UINT8 *Bytes, std::size_t Length)
  {
    if ((Bytes == nullptr) || (Length != sizeof (HID_OBJECT_REQUEST))) {
      return std::nullopt;
    }

    ObjectRequest  Request;
    std::memcpy (&Request.Wire, Bytes, sizeof (Request.Wire));
    return Request;
  }

  static std::optional<ObjectRequest> Of (const std::vector<UINT8> &Bytes) { return Of (Bytes.data (), Bytes.size ()); }

  /// The object-memory address the request names.
  UINT16 Address () const { return (UINT16)(Wire.AddressLow | (Wire.AddressHigh << 8)); }

  /// A read asks for bytes back; a write asks for none.
  bool IsRead () const { return Wire.ReadCount != 0; }

  /// The data a write carries: its write count less the address bytes.
  std::vector<UINT8> WrittenData () const
  {
    const std::size_t  Count = (Wire.WriteCount >= HID_OBJECT_ADDRESS_BYTES) ? Wire.WriteCount - HID_OBJECT_ADDRESS_BYTES : 0;
    return std::vector<UINT8>(Wire.Data, Wire.Data + std::min<std::size_t>(Count, sizeof (Wire.Data)));
  }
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

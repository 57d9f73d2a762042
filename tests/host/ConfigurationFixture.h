// The configuration update against a small controller: a 10-byte object of 3
// instances (type 20) at 120, a 4-byte type-35 object of 4 instances at 160,
// and the message and command objects, the configuration objects filled with
// a non-zero pattern. Shared by the suite built with the configuration
// read-back and the one built without it.
#pragma once

#include "UpdateFixture.h"

#include <set>

class ConfigurationFixture : public UpdateFixture {
protected:
  static TouchSim::HOST_CONFIG Controller ()
  {
    TouchSim::HOST_CONFIG  Config;
    Config.Device.ObjectCount = 4;
    Config.Device.Objects[0]  = { 5, 100, 11, 1, 0 };
    Config.Device.Objects[1]  = { 6, 111, 6, 1, 1 };
    Config.Device.Objects[2]  = { 20, 120, 10, 3, 0 };
    Config.Device.Objects[3]  = { 35, 160, 4, 4, 0 };
    return Config;
  }

  void SetUp () override { Boot (Controller ()); }

  /// Boots the controller with every configuration object (all but the
  /// message and command objects), and its stored copy, holding Filled ():
  /// zeros written there show as a change, and a write that never happened
  /// leaves the pattern behind.
  void Boot (const TouchSim::HOST_CONFIG &Config)
  {
    UpdateFixture::Boot (Config);
    const auto  &Device = Machine->Controller.Device ();
    for (size_t Index = 0; Index < Device.ObjectCount; Index++) {
      const auto  &Each = Device.Objects[Index];
      if ((Each.Type != 5) && (Each.Type != 6)) {
        const auto  Bytes = Filled (Each.Start, (size_t)Each.Size * Each.Instances);
        Machine->Controller.LoadMemory (Each.Start, Bytes.data (), Bytes.size ());
      }
    }
  }

  /// What a configuration object holds at Address before the update: never
  /// zero, bit 7 clear, and different from its neighbours.
  static std::vector<UINT8> Filled (UINT16 Address, size_t Length)
  {
    std::vector<UINT8>  Bytes (Length);
    for (size_t Index = 0; Index < Length; Index++) {
      Bytes[Index] = (UINT8)(0x40 | ((Address + Index) & 0x3F));
    }

    return Bytes;
  }

  EFI_STATUS Update (const std::string &Section)
  {
    mSection = Section;
    return UpdateConfiguration (I2c, mSection.data (), (UINT32)mSection.size ());
  }

  /// From now on, every read of object memory at Address comes back with its
  /// first byte changed, as from a controller whose bytes there change on
  /// their own (or a bus that changes them on the way back).
  void ReadsBackOtherwiseAt (UINT16 Address)
  {
    mChangedAddress = Address;
    Machine->Platform.FilterReads (&ConfigurationFixture::ChangeAnswer, this);
  }

  /// Addresses of object memory the updater asked to read.
  std::set<UINT16> ReadAddresses () const
  {
    std::set<UINT16>  Addresses;
    for (const auto &Transfer : Transfers) {
      const auto  Request = ObjectRequest::Of (Transfer.Data);
      if ((Transfer.Op == TouchSim::BusOp::I2cWrite) && (Transfer.Address == CONTROLLER_APP_ADDRESS) && Request && Request->IsRead ()) {
        Addresses.insert (Request->Address ());
      }
    }

    return Addresses;
  }

  std::string  mSection;

private:
  static VOID ChangeAnswer (VOID *Context, TouchSim::BusOp Op, UINT8 Address, UINT8 *Buffer, UINTN Capacity, UINTN *Length,
                            EFI_STATUS *Status)
  {
    auto  *Self = static_cast<ConfigurationFixture *>(Context);
    if ((Op != TouchSim::BusOp::I2cRead) || (Address != CONTROLLER_APP_ADDRESS) || Self->Transfers.empty () || (Capacity < 6)) {
      return;
    }

    // The request this read answers is the last write the bus saw.
    const auto  Request = ObjectRequest::Of (Self->Transfers.back ().Data);
    if (Request && Request->IsRead () && (Request->Address () == Self->mChangedAddress) && (Buffer[4] > 0))
    {
      Buffer[5] ^= 0x01;
    }
  }

  UINT16  mChangedAddress = 0;
};

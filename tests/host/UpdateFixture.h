// Whole update operations against the simulated controller: a probed
// controller with its table loaded, and package sections made to measure.
#pragma once

#include "HostFixture.h"

#include <Bus.h>
#include <FirmwareFrame.h>
#include <ObjectTable.h>
#include <Updates.h>

#include <fmt/core.h>

#include <string>
#include <vector>

class UpdateFixture : public HostFixture {
protected:
  void SetUp () override { Boot (TouchSim::HOST_CONFIG ()); }

  void Boot (const TouchSim::HOST_CONFIG &Config)
  {
    HostFixture::Boot (Config);
    I2c = Machine->Platform.I2cAccess ();
    if (Config.Device.Mode == TouchSim::ControllerMode::Application) {
      ASSERT_EQ (ProbeController (), EFI_SUCCESS);
      ASSERT_EQ (LoadObjectTable (I2c), EFI_SUCCESS);
    }

    Transfers.clear ();
  }

  static std::string Hex (const std::vector<UINT8> &Bytes, const char *Separator = "")
  {
    std::string  Text;
    for (size_t Index = 0; Index < Bytes.size (); Index++) {
      Text += fmt::format ("{}{:02X}", (Index == 0) ? "" : Separator, Bytes[Index]);
    }

    return Text;
  }

  /// One frame's data: payload bytes, then the CRC of what comes before it.
  static std::vector<UINT8> SealFrame (std::vector<UINT8> Data)
  {
    const UINT16  Crc = TouchSim::FrameCrc16 (Data.data (), Data.size ());
    Data.push_back ((UINT8)(Crc >> 8));
    Data.push_back ((UINT8)(Crc & 0xFF));
    return Data;
  }

  /// The data of a valid firmware of Count frames of DataLength bytes each.
  static std::vector<std::vector<UINT8>> Firmware (UINT8 Version, UINT8 Build, UINT16 Count, UINT16 DataLength)
  {
    std::vector<std::vector<UINT8>>  Frames;
    for (UINT16 Index = 0; Index < Count; Index++) {
      std::vector<UINT8>  Data;
      if (Index == 0) {
        Data = { 0x54, 0x46, Version, Build, (UINT8)(Count >> 8), (UINT8)(Count & 0xFF) };
      }

      while (Data.size () + 2 < DataLength) {
        Data.push_back ((UINT8)(Index * 31 + Data.size ()));
      }

      Frames.push_back (SealFrame (Data));
    }

    return Frames;
  }

  /// A FW section: each frame as 4 digits of length and its data in hex.
  static std::string FwSection (const std::vector<std::vector<UINT8>> &Frames)
  {
    std::string  Text;
    for (const auto &Data : Frames) {
      Text += fmt::format ("{:04X}", Data.size ()) + Hex (Data);
    }

    return Text;
  }

  /// A CFG line: "TTTT IIII CCCC DD DD ...\r\n".
  static std::string CfgLine (UINT16 Type, UINT16 Instance, const std::vector<UINT8> &Data)
  {
    std::string  Line = fmt::format ("{:04X} {:04X} {:04X}", Type, Instance, Data.size ());
    for (const UINT8 Byte : Data) {
      Line += fmt::format (" {:02X}", Byte);
    }

    return Line + "\r\n";
  }

  /// A THQA section: the 5 header bytes over three lines, then 8 body bytes a line.
  static std::string ThqaSection (const std::vector<UINT8> &Header, const std::vector<UINT8> &Body)
  {
    std::string  Text = Hex ({ Header[0], Header[1] }, " ") + "\r\n" + Hex ({ Header[2], Header[3] }, " ") + "\r\n" +
                        Hex ({ Header[4] }) + "\r\n";
    for (size_t Offset = 0; Offset < Body.size (); Offset += 8) {
      Text += Hex (std::vector<UINT8>(Body.begin () + Offset, Body.begin () + Offset + 8), " ") + "\r\n";
    }

    return Text;
  }

  const TouchSim::OBJECT_DESCRIPTION &Object (UINT8 Type) const
  {
    const auto  &Device = Machine->Controller.Device ();
    for (size_t Index = 0; Index < Device.ObjectCount; Index++) {
      if (Device.Objects[Index].Type == Type) {
        return Device.Objects[Index];
      }
    }

    throw std::runtime_error (fmt::format ("no type {} object", Type));
  }

  std::vector<UINT8> Memory (UINT16 Address, size_t Length) const
  {
    const UINT8  *M = Machine->Controller.Memory ();
    return std::vector<UINT8>(M + Address, M + Address + Length);
  }

  std::vector<UINT8> Stored (UINT16 Address, size_t Length) const
  {
    const UINT8  *M = Machine->Controller.StoredMemory ();
    return std::vector<UINT8>(M + Address, M + Address + Length);
  }

  /// Writes to the application address, as (address in object memory, data).
  std::vector<std::pair<UINT16, std::vector<UINT8>>> ObjectWrites () const
  {
    std::vector<std::pair<UINT16, std::vector<UINT8>>>  Writes;
    for (const auto &Transfer : Transfers) {
      const auto  Request = ObjectRequest::Of (Transfer.Data);
      if ((Transfer.Op == TouchSim::BusOp::I2cWrite) && (Transfer.Address == CONTROLLER_APP_ADDRESS) && Request && !Request->IsRead () &&
          (Request->Wire.WriteCount >= HID_OBJECT_ADDRESS_BYTES))
      {
        Writes.push_back ({ Request->Address (), Request->WrittenData () });
      }
    }

    return Writes;
  }

  size_t WritesTo (UINT8 Address) const
  {
    size_t  Count = 0;
    for (const auto &Transfer : Transfers) {
      Count += ((Transfer.Op == TouchSim::BusOp::I2cWrite) && (Transfer.Address == Address)) ? 1 : 0;
    }

    return Count;
  }

  PLATFORM_I2C_ACCESS_PROTOCOL  *I2c = nullptr;
};

// Device descriptions (JSON) for the simulated controller.

#include "DeviceJson.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace TouchSim {

namespace {

using Json = nlohmann::json;

/// A whole number within [Low, High] at Key, else a DeviceError naming Key.
long long
Integer (const Json &Value, const std::string &Key, long long Low, long long High)
{
  if (!Value.is_number_integer ()) {
    throw DeviceError (fmt::format ("{}: expected a whole number, got {}", Key, Value.dump ()));
  }

  const long long  Number = Value.get<long long>();
  if ((Number < Low) || (Number > High)) {
    throw DeviceError (fmt::format ("{}: {} is out of range ({} to {})", Key, Number, Low, High));
  }

  return Number;
}

void
OnlyKeys (const Json &Object, const std::string &Where, const std::set<std::string> &Known)
{
  if (!Object.is_object ()) {
    throw DeviceError (fmt::format ("{}: expected an object", Where.empty () ? "description" : Where));
  }

  for (const auto &Item : Object.items ()) {
    if (Known.count (Item.key ()) == 0) {
      throw DeviceError (fmt::format ("{}{}: unknown key", Where.empty () ? "" : Where + ".", Item.key ()));
    }
  }
}

const Json &
Required (const Json &Object, const std::string &Where, const std::string &Key)
{
  if (!Object.contains (Key)) {
    throw DeviceError (fmt::format ("{}{}: missing", Where.empty () ? "" : Where + ".", Key));
  }

  return Object.at (Key);
}

std::vector<UINT8>
HexBytes (const Json &Value, const std::string &Key)
{
  if (!Value.is_string ()) {
    throw DeviceError (fmt::format ("{}: expected a string of hex bytes", Key));
  }

  std::vector<UINT8>   Bytes;
  std::istringstream   Words (Value.get<std::string>());
  std::string          Word;
  while (Words >> Word) {
    if ((Word.size () != 2) || !std::isxdigit ((unsigned char)Word[0]) || !std::isxdigit ((unsigned char)Word[1])) {
      throw DeviceError (fmt::format ("{}: '{}' is not a two-digit hex byte", Key, Word));
    }

    Bytes.push_back ((UINT8)std::stoul (Word, nullptr, 16));
  }

  return Bytes;
}

void
ParseObjects (const Json &Objects, DEVICE_DESCRIPTION &Device)
{
  if (!Objects.is_array ()) {
    throw DeviceError ("objects: expected a list");
  }

  if (Objects.size () > kMaxObjects) {
    throw DeviceError (fmt::format ("objects: {} objects, at most {} fit the count byte", Objects.size (), kMaxObjects));
  }

  Device.ObjectCount = Objects.size ();
  const long long  TableEnd = OBJECT_TABLE_ADDRESS + 6 * (long long)Objects.size ();
  for (size_t Index = 0; Index < Objects.size (); Index++) {
    const std::string  Where  = fmt::format ("objects[{}]", Index);
    const Json         &Entry = Objects[Index];
    OnlyKeys (Entry, Where, { "type", "start", "size", "instances", "report_ids" });
    OBJECT_DESCRIPTION  &Object = Device.Objects[Index];
    Object.Type      = (UINT8)Integer (Required (Entry, Where, "type"), Where + ".type", 0, 255);
    Object.Start     = (UINT16)Integer (Required (Entry, Where, "start"), Where + ".start", TableEnd, 0xFFFF);
    Object.Size      = (UINT16)Integer (Required (Entry, Where, "size"), Where + ".size", 1, 256);
    Object.Instances = (UINT16)Integer (Required (Entry, Where, "instances"), Where + ".instances", 1, 256);
    Object.ReportIds = (UINT8)Integer (Required (Entry, Where, "report_ids"), Where + ".report_ids", 0, 255);
    const long long  End = (long long)Object.Start + (long long)Object.Size * Object.Instances;
    if (End > (long long)kMemorySize) {
      throw DeviceError (fmt::format ("{}: ends at {}, past the 16-bit object memory", Where, End));
    }

    for (size_t Other = 0; Other < Index; Other++) {
      const OBJECT_DESCRIPTION  &Before    = Device.Objects[Other];
      const long long           BeforeEnd = (long long)Before.Start + (long long)Before.Size * Before.Instances;
      if ((Object.Start < BeforeEnd) && (Before.Start < End)) {
        throw DeviceError (fmt::format ("{}: bytes {} to {} overlap objects[{}] (bytes {} to {})",
                                        Where, Object.Start, End - 1, Other, Before.Start, BeforeEnd - 1));
      }
    }
  }
}

}  // namespace

DEVICE_FILE
ParseDeviceJson (
  const std::string  &Text
  )
{
  Json  Root;

  try {
    Root = Json::parse (Text);
  } catch (const Json::parse_error &Error) {
    throw DeviceError (fmt::format ("not valid JSON: {}", Error.what ()));
  }

  OnlyKeys (Root, "", { "output_register", "info_block", "objects", "memory", "mode", "smbus_handles", "answering_handle",
                        "bus_rate", "frame_check", "boots", "partial_frame_timeout_ms", "oversize_frame" });

  DEVICE_FILE         File;
  DEVICE_DESCRIPTION  &Device = File.Config.Device;
  const UINT8         Unlock[2] = { Device.UnlockCommand[0], Device.UnlockCommand[1] };
  std::memset (&Device, 0, sizeof (Device));
  Device.UnlockCommand[0] = Unlock[0];
  Device.UnlockCommand[1] = Unlock[1];
  Device.OutputRegister = (UINT16)Integer (Required (Root, "", "output_register"), "output_register", 0, 0xFFFF);

  const Json  &Info = Required (Root, "", "info_block");
  if (!Info.is_array () || (Info.size () != 6)) {
    throw DeviceError ("info_block: expected a list of 6 bytes (bytes 0 to 5; byte 6 is the object count)");
  }

  for (size_t Index = 0; Index < 6; Index++) {
    Device.InfoBlock[Index] = (UINT8)Integer (Info[Index], fmt::format ("info_block[{}]", Index), 0, 255);
  }

  ParseObjects (Required (Root, "", "objects"), Device);

  Device.Mode = ControllerMode::Application;
  if (Root.contains ("mode")) {
    const Json  &Mode = Root.at ("mode");
    if (Mode == "bootloader") {
      Device.Mode = ControllerMode::Bootloader;
    } else if (Mode != "application") {
      throw DeviceError (fmt::format ("mode: {} is neither \"application\" nor \"bootloader\"", Mode.dump ()));
    }
  }

  // The simulated bootloader checks frames as a firmware, unless told to take
  // any stream (a dry run of a real package) and what then boots.
  Device.Check = FrameCheck::Firmware;
  if (Root.contains ("frame_check")) {
    const Json  &Check = Root.at ("frame_check");
    if (Check == "none") {
      Device.Check = FrameCheck::None;
    } else if (Check != "firmware") {
      throw DeviceError (fmt::format ("frame_check: {} is neither \"firmware\" nor \"none\"", Check.dump ()));
    }
  }

  if (Root.contains ("boots")) {
    const Json  &Boots = Root.at ("boots");
    OnlyKeys (Boots, "boots", { "version", "build" });
    Device.BootsVersion = (UINT8)Integer (Required (Boots, "boots", "version"), "boots.version", 0, 255);
    Device.BootsBuild   = (UINT8)Integer (Required (Boots, "boots", "build"), "boots.build", 0, 255);
  } else if (Device.Check == FrameCheck::None) {
    throw DeviceError ("boots: missing; with \"frame_check\": \"none\" it says what runs after the stream");
  }

  //
  // What the bootloader does with bytes of a frame whose rest never came (a
  // transfer that failed part-way): by default they wait for the rest.
  //
  if (Root.contains ("partial_frame_timeout_ms")) {
    Device.PartialFrameTimeoutMs = (UINT32)Integer (Root.at ("partial_frame_timeout_ms"), "partial_frame_timeout_ms", 0, 60000);
  }

  // A length the bootloader cannot hold: turned down at once, or taken in first.
  if (Root.contains ("oversize_frame")) {
    const Json  &Oversize = Root.at ("oversize_frame");
    if (Oversize == "take") {
      Device.TakesOversizeFrames = TRUE;
    } else if (Oversize != "refuse") {
      throw DeviceError (fmt::format ("oversize_frame: {} is neither \"refuse\" nor \"take\"", Oversize.dump ()));
    }
  }

  PLATFORM_CONFIG  &Platform = File.Config.Platform;
  // Every byte takes its time on the bus: 400 kHz unless the description says.
  Platform.BusRateHz = (UINT32)(Root.contains ("bus_rate") ? Integer (Root.at ("bus_rate"), "bus_rate", 1000, 10000000) : 400000);
  if (Root.contains ("smbus_handles")) {
    Platform.SmbusHandles = (UINTN)Integer (Root.at ("smbus_handles"), "smbus_handles", 0, kMaxSmbusHandles);
  }

  if (Root.contains ("answering_handle")) {
    const Json  &Answering = Root.at ("answering_handle");
    if (!Answering.is_null () && (Platform.SmbusHandles == 0)) {
      throw DeviceError ("answering_handle: smbus_handles is 0, so no handle can answer (use null)");
    }

    Platform.AnsweringHandle = Answering.is_null () ? kNoController
                             : (UINTN)Integer (Answering, "answering_handle", 0, (long long)Platform.SmbusHandles - 1);
  } else if (Platform.SmbusHandles == 0) {
    Platform.AnsweringHandle = kNoController;
  }

  if (Root.contains ("memory")) {
    const Json  &Memory = Root.at ("memory");
    if (!Memory.is_object ()) {
      throw DeviceError ("memory: expected an object of \"address\": \"hex bytes\"");
    }

    for (const auto &Item : Memory.items ()) {
      const std::string  Key = "memory." + Item.key ();
      size_t             Used = 0;
      unsigned long      Address = 0;
      try {
        Address = std::stoul (Item.key (), &Used, 10);
      } catch (const std::exception &) {
        Used = 0;
      }

      if ((Used != Item.key ().size ()) || Item.key ().empty ()) {
        throw DeviceError (fmt::format ("{}: the address must be a decimal number", Key));
      }

      MEMORY_PATCH  Patch { (UINT16)Address, HexBytes (Item.value (), Key) };
      if (Address + Patch.Bytes.size () > kMemorySize) {
        throw DeviceError (fmt::format ("{}: runs past the 16-bit object memory", Key));
      }

      File.Memory.push_back (Patch);
    }
  }

  return File;
}

DEVICE_FILE
LoadDeviceFile (
  const std::string  &Path
  )
{
  std::error_code  Error;
  if (std::filesystem::is_directory (Path, Error)) {
    throw DeviceError (fmt::format ("{}: is a directory, not a device description", Path));
  }

  std::ifstream  In (Path, std::ios::binary);
  if (!In) {
    throw DeviceError (fmt::format ("{}: cannot be read", Path));
  }

  std::stringstream  Text;
  Text << In.rdbuf ();
  try {
    return ParseDeviceJson (Text.str ());
  } catch (const DeviceError &Error) {
    throw DeviceError (fmt::format ("{}: {}", Path, Error.what ()));
  }
}

void
ApplyMemory (
  HostSystem                       &Machine,
  const std::vector<MEMORY_PATCH>  &Memory
  )
{
  for (const auto &Patch : Memory) {
    Machine.Controller.LoadMemory (Patch.Address, Patch.Bytes.data (), Patch.Bytes.size ());
  }
}

}  // namespace TouchSim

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
  // Only JSON integers pass, signed or unsigned. Floats such as 3.0, strings of digits and
  // booleans are all rejected here, before any conversion is attempted.
  if (!Value.is_number_integer ()) {
    throw DeviceError (fmt::format ("{}: expected a whole number, got {}", Key, Value.dump ()));
  }

  const long long  Number = Value.get<long long>();
  // Both bounds are inclusive. For example, "size": 0 inside objects[0] gives "objects[0].size: 0
  // is out of range (1 to 256)".
  if ((Number < Low) || (Number > High)) {
    throw DeviceError (fmt::format ("{}: {} is out of range ({} to {})", Key, Number, Low, High));
  }

  return Number;
}

// Rejects anything that is not an object, and any key outside Known. It does not check that the
// known keys are present; Required does that. An empty Where stands for the root, so a stray root
// key reads "foo: unknown key", while one in objects[2] reads "objects[2].foo: unknown key".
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

// Throws "Where.Key: missing", or just "Key: missing" at the root. The returned reference points
// into Object, so it is only valid while Object lives.
const Json &
Required (const Json &Object, const std::string &Where, const std::string &Key)
{
  if (!Object.contains (Key)) {
    throw DeviceError (fmt::format ("{}{}: missing", Where.empty () ? "" : Where + ".", Key));
  }

  return Object.at (Key);
}

// Splits the string on whitespace, and each word must be exactly two hex digits, so "0x1F" and "F"
// are refused. For example, "0a FF 3c" gives {0x0A, 0xFF, 0x3C}, and an empty or all-blank string
// gives no bytes without an error.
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

  // The limit is checked before any entry is read, so an overlong list fails without naming an
  // entry.
  if (Objects.size () > kMaxObjects) {
    throw DeviceError (fmt::format ("objects: {} objects, at most {} fit the count byte", Objects.size (), kMaxObjects));
  }

  Device.ObjectCount = Objects.size ();
  // The object table holds 6 bytes per object from OBJECT_TABLE_ADDRESS, and every object must
  // start at or after its end. For example, 3 objects put the earliest legal start at
  // OBJECT_TABLE_ADDRESS + 18.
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
    // End is one past the last byte. For example, Start 200, Size 10 and Instances 3 give End 230,
    // covering bytes 200 to 229.
    const long long  End = (long long)Object.Start + (long long)Object.Size * Object.Instances;
    if (End > (long long)kMemorySize) {
      throw DeviceError (fmt::format ("{}: ends at {}, past the 16-bit object memory", Where, End));
    }

    // Compares half-open ranges against every earlier entry only, so each pair is tested once.
    // Ranges that merely touch, such as [200,230) and [230,240), are accepted.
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

/// The names of the contract's open choices, in the order of their values.
const char *const  kCloseAck[]  = { "checksum", "other", "none" };
// In every name array, position i is the name of enum value i. Choice turns a matched index into
// the enum, and ContractChoicesText indexes back by the enum, so reordering an array changes both
// parsing and printing.
const char *const  kFlag[]      = { "kept", "cleared", "on_store" };
const char *const  kTableWrites[] = { "kept_until_new_firmware", "ignored", "restored_on_reset" };
const char *const  kRest[]      = { "drop", "next_frame" };
const char *const  kHeader[]    = { "any_point", "start_only" };
const char *const  kZeroPair[]  = { "empty_frame", "ignored" };
const char *const  kVerdict[]   = { "takes", "keeps" };
const char *const  kBehaviour[] = { "plain", "counter", "status", "read_only" };
const char *const  kCheckLine[]  = { "released", "asserted" };
const char *const  kWriteAnswer[] = { "empty", "counts_bytes" };
const char *const  kCommandObject[] = { "last", "first" };

/// The value at Key, one of Names (the first is the default when Key is absent).
template <typename ENUM, std::size_t N>
ENUM
Choice (const Json &Root, const std::string &Key, const char *const (&Names)[N])
{
  // An absent key yields value 0, which is the first name in the array.
  if (!Root.contains (Key)) {
    return (ENUM)0;
  }

  const Json  &Value = Root.at (Key);
  for (std::size_t Index = 0; Index < N; Index++) {
    // A non-string value never equals a name, so it falls through to the error below, as does a
    // misspelled string.
    if (Value == Names[Index]) {
      return (ENUM)Index;
    }
  }

  // Builds the list of allowed names joined with commas and a final "or". For kRest this gives
  // "drop" or "next_frame", and for kCloseAck "checksum", "other" or "none".
  std::string  Known;
  for (std::size_t Index = 0; Index < N; Index++) {
    Known += fmt::format ("{}\"{}\"", (Index == 0) ? "" : (Index + 1 == N) ? " or " : ", ", Names[Index]);
  }

  throw DeviceError (fmt::format ("{}: {} is not one of {}", Key, Value.dump (), Known));
}

/// What the controller contract leaves open and this description decides.
void
ParseContractChoices (const Json &Root, DEVICE_DESCRIPTION &Device)
{
  if (Root.contains ("unlock_command")) {
    const Json  &Value = Root.at ("unlock_command");
    // -1 marks a value of the wrong shape, so the range check below rejects it too, along with
    // floats, booleans and badly formed strings.
    long long   Unlock = -1;
    if (Value.is_string ()) {
      // "0x" and up to four hex digits, first byte high, as the build setting writes it.
      const std::string  Text = Value.get<std::string>();
      // Accepts "0x" or "0X" followed by one to four hex digits; the size test above 2 ensures at
      // least one digit.
      if ((Text.size () > 2) && (Text.size () <= 6) && (Text[0] == '0') && ((Text[1] == 'x') || (Text[1] == 'X')) &&
          (Text.find_first_not_of ("0123456789abcdefABCDEF", 2) == std::string::npos))
      {
        Unlock = (long long)std::stoul (Text.substr (2), nullptr, 16);
      }
    } else if (Value.is_number_integer ()) {
      Unlock = Value.get<long long>();
    }

    if ((Unlock < 0) || (Unlock > 0xFFFF)) {
      throw DeviceError (fmt::format ("unlock_command: {} is not a 2-byte value (0 to 65535, or \"0xDCAA\")", Value.dump ()));
    }

    // Stored high byte first, so "0xDCAA" (56490) becomes DC then AA. When the key is absent, the
    // value carried over by ParseDeviceJson stays.
    Device.UnlockCommand[0] = (UINT8)(Unlock >> 8);
    Device.UnlockCommand[1] = (UINT8)(Unlock & 0xFF);
  }

  Device.CloseAck    = Choice<BlobCloseAck> (Root, "blob_close_ack", kCloseAck);
  Device.FlagKeeping = Choice<BlobFlagKeeping> (Root, "type43_flag", kFlag);
  Device.TableWriting = Choice<TableWrites> (Root, "table_writes", kTableWrites);
  Device.Rest        = Choice<FrameRest> (Root, "frame_rest", kRest);
  Device.Header      = Choice<HeaderFrame> (Root, "header_frame", kHeader);
  Device.ZeroPair    = Choice<ZeroPairWhenReady> (Root, "zero_pair_when_ready", kZeroPair);
  Device.Verdict     = Choice<VerdictRead> (Root, "verdict_read", kVerdict);
  if (Root.contains ("restart_ms")) {
    // Absent, RestartMs keeps the default that ParseDeviceJson carried over. FrameCheckMs below
    // has no carried-over default and stays at the zero left by the memset.
    Device.RestartMs = (UINT32)Integer (Root.at ("restart_ms"), "restart_ms", 0, 5000);
  }

  if (Root.contains ("frame_check_ms")) {
    Device.FrameCheckMs = (UINT32)Integer (Root.at ("frame_check_ms"), "frame_check_ms", 0, 5000);
  }

  Device.CheckLine     = Choice<LineWhileChecking> (Root, "line_while_checking", kCheckLine);
  Device.WriteAnswers  = Choice<WriteAnswer> (Root, "write_answer", kWriteAnswer);
  Device.CommandObject = Choice<CommandObjectChoice> (Root, "command_object", kCommandObject);

  // Depends on ParseIdentity having filled Objects and ObjectCount first. Otherwise no type would
  // be found and every entry would fail.
  if (Root.contains ("changing_objects")) {
    const Json                &List        = Root.at ("changing_objects");
    if (!List.is_array ()) {
      throw DeviceError ("changing_objects: expected a list of {\"type\": T, \"behaviour\": B}");
    }

    for (size_t Index = 0; Index < List.size (); Index++) {
      const std::string  Where = fmt::format ("changing_objects[{}]", Index);
      OnlyKeys (List[Index], Where, { "type", "behaviour" });
      const UINT8  Type  = (UINT8)Integer (Required (List[Index], Where, "type"), Where + ".type", 0, 255);
      // Choice on its own would quietly return the first behaviour for a missing key. The Required
      // call after it is what makes "behaviour" mandatory; an invalid name is reported before a
      // missing one.
      const auto   Shown = Choice<ObjectBehaviour> (List[Index], "behaviour", kBehaviour);
      (void)Required (List[Index], Where, "behaviour");
      bool  Found = false;
      // Every object of that type gets the behaviour. A later entry naming the same type
      // overwrites an earlier one.
      for (UINTN Object = 0; Object < Device.ObjectCount; Object++) {
        if (Device.Objects[Object].Type == Type) {
          Device.Behaviour[Object] = Shown;
          Found                    = true;
        }
      }

      if (!Found) {
        throw DeviceError (fmt::format ("{}.type: the controller has no object of type {}", Where, Type));
      }

      // Checked after the type is found, so a message or command type the controller lacks reports
      // "no object" instead. The throw discards the assignment just made.
      if ((Type == kTypeMessage) || (Type == kTypeCommand)) {
        throw DeviceError (fmt::format ("{}.type: the message and command objects have behaviours of their own", Where));
      }
    }
  }
}

/// Devices on other SMBus handles than the controller's.
void
ParseOtherDevices (const Json &List, PLATFORM_CONFIG &Platform)
{
  // A non-list and a list that is too long get the same message.
  if (!List.is_array () || (List.size () > kMaxOtherDevices)) {
    throw DeviceError (fmt::format ("other_devices: expected a list of at most {} devices", kMaxOtherDevices));
  }

  Platform.OtherDeviceCount = List.size ();
  for (size_t Index = 0; Index < List.size (); Index++) {
    const std::string  Where  = fmt::format ("other_devices[{}]", Index);
    OnlyKeys (List[Index], Where, { "handle", "address", "reply", "smbus" });
    OTHER_DEVICE  &Other = Platform.OtherDevices[Index];
    // The upper bound comes from SmbusHandles, so ParsePlatform must read smbus_handles before
    // calling this. With 0 handles the bound is -1 and every handle is refused.
    Other.Handle  = (UINT8)Integer (Required (List[Index], Where, "handle"), Where + ".handle", 0, (long long)Platform.SmbusHandles - 1);
    Other.Address = (UINT8)Integer (Required (List[Index], Where, "address"), Where + ".address", 0, 0x7F);
    // AnsweringHandle must already be settled, which ParsePlatform does before other_devices.
    if (Other.Handle == Platform.AnsweringHandle) {
      throw DeviceError (fmt::format ("{}.handle: {} is the controller's own handle", Where, Other.Handle));
    }

    // "reply" is optional; when it is absent, ReplyLength becomes 0 and Reply is not touched.
    const std::vector<UINT8>  Reply = List[Index].contains ("reply") ? HexBytes (List[Index].at ("reply"), Where + ".reply")
                                                                     : std::vector<UINT8>();
    if (Reply.size () > sizeof (Other.Reply)) {
      throw DeviceError (fmt::format ("{}.reply: {} bytes, at most {}", Where, Reply.size (), sizeof (Other.Reply)));
    }

    Other.ReplyLength = (UINT8)Reply.size ();
    if (!Reply.empty ()) {
      std::memcpy (Other.Reply, Reply.data (), Reply.size ());
    }
    // Only a JSON true counts. Any other value, such as 1 or "yes", leaves AnswersSmbus false
    // without an error.
    Other.AnswersSmbus = List[Index].contains ("smbus") && List[Index].at ("smbus").is_boolean () &&
                         List[Index].at ("smbus").get<bool>();
  }
}

// The controller's identity: its output register, information block and
// object table.
void
ParseIdentity (const Json &Root, DEVICE_DESCRIPTION &Device)
{
  // Read first, so a description missing several parts reports output_register before the rest.
  Device.OutputRegister = (UINT16)Integer (Required (Root, "", "output_register"), "output_register", 0, 0xFFFF);

  const Json  &Info = Required (Root, "", "info_block");
  // Exactly six entries, each a byte. The object count is taken from the objects list, not from
  // this block.
  if (!Info.is_array () || (Info.size () != 6)) {
    throw DeviceError ("info_block: expected a list of 6 bytes (bytes 0 to 5; byte 6 is the object count)");
  }

  for (size_t Index = 0; Index < 6; Index++) {
    Device.InfoBlock[Index] = (UINT8)Integer (Info[Index], fmt::format ("info_block[{}]", Index), 0, 255);
  }

  ParseObjects (Required (Root, "", "objects"), Device);

}

// Where the controller starts and what its bootloader takes.
void
ParseBootloader (const Json &Root, DEVICE_DESCRIPTION &Device)
{
  Device.Mode = ControllerMode::Application;
  if (Root.contains ("mode")) {
    const Json  &Mode = Root.at ("mode");
    // A non-string mode matches neither name and is reported as an error, not defaulted.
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

  // boots is optional while frames are checked as firmware, but required with frame_check none.
  // That works only because frame_check was read just above.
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
    // Absent, the timeout stays at the zero left by the memset in ParseDeviceJson.
    Device.PartialFrameTimeoutMs = (UINT32)Integer (Root.at ("partial_frame_timeout_ms"), "partial_frame_timeout_ms", 0, 60000);
  }

  // A length the bootloader cannot hold: turned down at once, or taken in first.
  if (Root.contains ("oversize_frame")) {
    const Json  &Oversize = Root.at ("oversize_frame");
    // TakesOversizeFrames stays at its zeroed value unless the text is exactly "take".
    if (Oversize == "take") {
      Device.TakesOversizeFrames = TRUE;
    } else if (Oversize != "refuse") {
      throw DeviceError (fmt::format ("oversize_frame: {} is neither \"refuse\" nor \"take\"", Oversize.dump ()));
    }
  }

}

// The platform around the controller: the bus, the SMBus handles, the warm
// reboot between runs, the other devices.
void
ParsePlatform (const Json &Root, PLATFORM_CONFIG &Platform)
{
  // Every byte takes its time on the bus: 400 kHz unless the description says.
  Platform.BusRateHz = (UINT32)(Root.contains ("bus_rate") ? Integer (Root.at ("bus_rate"), "bus_rate", 1000, 10000000) : 400000);
  // Absent, SmbusHandles keeps whatever DEVICE_FILE's default gave it, since the memset in
  // ParseDeviceJson covers only the device.
  if (Root.contains ("smbus_handles")) {
    Platform.SmbusHandles = (UINTN)Integer (Root.at ("smbus_handles"), "smbus_handles", 0, kMaxSmbusHandles);
  }

  if (Root.contains ("answering_handle")) {
    const Json  &Answering = Root.at ("answering_handle");
    // null means no handle answers. Any other value needs at least one handle and must lie in 0 to
    // SmbusHandles - 1.
    if (!Answering.is_null () && (Platform.SmbusHandles == 0)) {
      throw DeviceError ("answering_handle: smbus_handles is 0, so no handle can answer (use null)");
    }

    Platform.AnsweringHandle = Answering.is_null () ? kNoController
                             : (UINTN)Integer (Answering, "answering_handle", 0, (long long)Platform.SmbusHandles - 1);
  } else if (Platform.SmbusHandles == 0) {
    Platform.AnsweringHandle = kNoController;
  }

  if (Root.contains ("warm_reboot_ms")) {
    Platform.WarmRebootMs = (UINT32)Integer (Root.at ("warm_reboot_ms"), "warm_reboot_ms", 500, 10000);
  }

  if (Root.contains ("other_devices")) {
    // Runs after smbus_handles and answering_handle, which ParseOtherDevices validates against.
    ParseOtherDevices (Root.at ("other_devices"), Platform);
  }

}

// Object memory set before the updater starts.
void
ParseMemory (const Json &Root, std::vector<MEMORY_PATCH> &Patches)
{
  if (Root.contains ("memory")) {
    const Json  &Memory = Root.at ("memory");
    if (!Memory.is_object ()) {
      throw DeviceError ("memory: expected an object of \"address\": \"hex bytes\"");
    }

    // nlohmann::json keeps object keys sorted as strings, so patches are collected in that order
    // ("100" before "20"), not numerically.
    for (const auto &Item : Memory.items ()) {
      const std::string  Key = "memory." + Item.key ();
      size_t             Used = 0;
      unsigned long      Address = 0;
      try {
        // stoul throws on text with no digits and on values too large for unsigned long. Both land
        // in the catch, where Used 0 forces the error below.
        Address = std::stoul (Item.key (), &Used, 10);
      } catch (const std::exception &) {
        Used = 0;
      }

      // An empty key also ends with Used equal to its size, 0, hence the separate empty test.
      if ((Used != Item.key ().size ()) || Item.key ().empty ()) {
        throw DeviceError (fmt::format ("{}: the address must be a decimal number", Key));
      }

      // The range test below uses the unsigned long Address, not the truncated UINT16, so a key
      // such as "70000" still fails rather than wrapping.
      MEMORY_PATCH  Patch { (UINT16)Address, HexBytes (Item.value (), Key) };
      if (Address + Patch.Bytes.size () > kMemorySize) {
        throw DeviceError (fmt::format ("{}: runs past the 16-bit object memory", Key));
      }

      // Overlapping patches are all kept. ApplyMemory writes them in list order, so the later
      // one's bytes win where they overlap.
      Patches.push_back (Patch);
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
    // Syntax errors become a DeviceError; the description's own rules are checked by the readers
    // below.
    Root = Json::parse (Text);
  } catch (const Json::parse_error &Error) {
    throw DeviceError (fmt::format ("not valid JSON: {}", Error.what ()));
  }

  // Unknown root keys are rejected before any value is looked at, so a misspelled key is reported
  // ahead of every other error.
  OnlyKeys (Root, "", { "output_register", "info_block", "objects", "memory", "mode", "smbus_handles", "answering_handle",
                        "bus_rate", "frame_check", "boots", "partial_frame_timeout_ms", "oversize_frame",
                        "unlock_command", "blob_close_ack", "type43_flag", "changing_objects", "frame_rest",
                        "header_frame", "zero_pair_when_ready", "verdict_read", "restart_ms", "warm_reboot_ms",
                        "other_devices", "frame_check_ms", "line_while_checking", "write_answer", "command_object", "table_writes" });

  DEVICE_FILE         File;
  DEVICE_DESCRIPTION  &Device = File.Config.Device;
  // UnlockCommand and RestartMs are saved from the default-constructed DEVICE_FILE and put back
  // after the memset. Those two defaults survive absent keys; every other device field starts at
  // zero.
  const UINT8         Unlock[2] = { Device.UnlockCommand[0], Device.UnlockCommand[1] };
  const UINT32        RestartMs = Device.RestartMs;
  std::memset (&Device, 0, sizeof (Device));
  Device.UnlockCommand[0] = Unlock[0];
  Device.UnlockCommand[1] = Unlock[1];
  Device.RestartMs        = RestartMs;

  // One reader per part of the description, in the order its errors are reported.
  ParseIdentity (Root, Device);
  ParseBootloader (Root, Device);
  // ParseContractChoices must follow ParseIdentity, because changing_objects looks up the parsed
  // objects by type.
  ParseContractChoices (Root, Device);
  ParsePlatform (Root, File.Config.Platform);
  ParseMemory (Root, File.Memory);
  return File;
}

std::string
ContractChoicesText (
  const DEVICE_FILE  &File
  )
{
  const auto   &Device = File.Config.Device;
  // Each enum is printed through the same name array that parsed it, so the text uses the
  // description's own spellings. The unlock command is shown as four hex digits, high byte first.
  std::string  Text    = fmt::format ("unlock command 0x{:02X}{:02X}, blob close answered: {}, type-43 flag: {}, a frame's write rest: "
                                      "{}, header frame: {}, zero pair when ready: {}, verdict read: {}, new firmware {} ms after "
                                      "its last verdict, warm reboot {} ms, frame check {} ms with the line {} meanwhile, "
                                      "write answers {}, of several command objects the {} obeyed, writes into the object table: {}",
                                      Device.UnlockCommand[0], Device.UnlockCommand[1], kCloseAck[(int)Device.CloseAck],
                                      kFlag[(int)Device.FlagKeeping], kRest[(int)Device.Rest], kHeader[(int)Device.Header],
                                      kZeroPair[(int)Device.ZeroPair], kVerdict[(int)Device.Verdict], Device.RestartMs,
                                      File.Config.Platform.WarmRebootMs, Device.FrameCheckMs, kCheckLine[(int)Device.CheckLine],
                                      kWriteAnswer[(int)Device.WriteAnswers], kCommandObject[(int)Device.CommandObject],
                                      kTableWrites[(int)Device.TableWriting]);
  for (UINTN Index = 0; Index < Device.ObjectCount; Index++) {
    // Only objects with a behaviour other than Plain are listed, one per line.
    if (Device.Behaviour[Index] != ObjectBehaviour::Plain) {
      Text += fmt::format ("\ntype {} is {}", Device.Objects[Index].Type, kBehaviour[(int)Device.Behaviour[Index]]);
    }
  }

  for (UINTN Index = 0; Index < File.Config.Platform.OtherDeviceCount; Index++) {
    const auto  &Other = File.Config.Platform.OtherDevices[Index];
    // The reply bytes themselves are not printed, only how many there are.
    Text += fmt::format ("\nanother device behind SMBus handle {} at 0x{:02X}, {} bytes of reply{}", Other.Handle, Other.Address,
                         Other.ReplyLength, Other.AnswersSmbus ? ", answering the descriptor read" : "");
  }

  return Text;
}

DEVICE_FILE
LoadDeviceFile (
  const std::string  &Path
  )
{
  std::error_code  Error;
  // The error_code overload reports problems instead of throwing. A missing path simply returns
  // false and is then caught by the read check below.
  if (std::filesystem::is_directory (Path, Error)) {
    throw DeviceError (fmt::format ("{}: is a directory, not a device description", Path));
  }

  // Opened in binary mode, so the text reaches the JSON parser byte for byte.
  std::ifstream  In (Path, std::ios::binary);
  if (!In) {
    throw DeviceError (fmt::format ("{}: cannot be read", Path));
  }

  std::stringstream  Text;
  Text << In.rdbuf ();
  // Only DeviceError gets the path prefix, e.g. "dev.json: objects[0].size: 0 is out of range (1
  // to 256)". Other exceptions pass through unchanged.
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
  // Writes the patches in vector order, which for ParseMemory's output is the sorted order of the
  // address keys.
  for (const auto &Patch : Memory) {
    Machine.Controller.LoadMemory (Patch.Address, Patch.Bytes.data (), Patch.Bytes.size ());
  }
}

}  // namespace TouchSim

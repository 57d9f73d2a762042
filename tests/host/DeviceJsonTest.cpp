// Device descriptions: the reference controller, and descriptions no
// controller can have, each refused with a message naming the key.

#include "ToolSupport.h"

#include <gtest/gtest.h>

#include <host/DeviceJson.h>

#include <nlohmann/json.hpp>

#include <set>

using TouchSim::DeviceError;
using TouchSim::ParseDeviceJson;

namespace {

// Two objects lying end to end: type 5 at 300 to 310 and type 6 at 311 to 316, with memory giving
// the six bytes at 311. The bad cases edit this exact text, spacing included, so a change here
// must keep every From string they search for.
const char  *kSmall = R"({
  "output_register": 4,
  "info_block": [1, 2, 32, 172, 16, 10],
  "objects": [
    {"type": 5,  "start": 300, "size": 11, "instances": 1, "report_ids": 0},
    {"type": 6,  "start": 311, "size": 6,  "instances": 1, "report_ids": 1}
  ],
  "memory": {"311": "00 00 00 00 00 00"},
  "mode": "application",
  "smbus_handles": 1,
  "answering_handle": 0
})";

}  // namespace

TEST (DeviceJsonTest, TheDesignExampleLoads) {
  const auto  File = ParseDeviceJson (kSmall);

  EXPECT_EQ (File.Config.Device.OutputRegister, 4);
  ASSERT_EQ (File.Config.Device.ObjectCount, 2u);
  // Objects keep their order in the description, so index 1 is the type-6 object.
  EXPECT_EQ (File.Config.Device.Objects[1].Start, 311);
  EXPECT_EQ (File.Config.Device.Objects[1].Size, 6);
  ASSERT_EQ (File.Memory.size (), 1u);
  // The memory key "311" is read as a decimal address; a hex key such as "0x137" is refused below.
  EXPECT_EQ (File.Memory[0].Address, 311);
  EXPECT_EQ (File.Memory[0].Bytes.size (), 6u);
}

TEST (DeviceJsonTest, TheReferenceControllerHasTheObjectsTheUpdaterReliesOn) {
  // Loaded from the file on disk, the same one the tool tests pass to the built tool.
  const auto  File = TouchSim::LoadDeviceFile (tooltest::kReferenceDevice);
  const auto  &Device = File.Config.Device;

  std::set<int>  Types;
  for (size_t Index = 0; Index < Device.ObjectCount; Index++) {
    const auto  &Object = Device.Objects[Index];
    Types.insert (Object.Type);
    if (Object.Type == 35) {
      EXPECT_GT (Object.Instances, 1) << "type 35 has several instances";
    }

    if (Object.Type == 68) {
      EXPECT_EQ (Object.Size, 72);
    }
  }

  // Each of these types must occur exactly once.
  for (int Type : { 5, 6, 35, 38, 43, 68 }) {
    EXPECT_EQ (Types.count (Type), 1u) << "type " << Type;
  }

  EXPECT_GE (Device.ObjectCount, 18u);
  // The reference controller answers on handle 1, unlike kSmall's 0.
  EXPECT_EQ (File.Config.Platform.AnsweringHandle, 1u);

  // It is a controller the model accepts.
  TouchSim::TouchController  Controller;
  // The parsed description must also be one the controller model accepts, not only one the parser
  // takes.
  EXPECT_TRUE (Controller.Init (Device));
}

struct BadCase {
  const char    *Name;
  std::string   Text;
  const char    *Message;   // the error must contain this
};

void
PrintTo (const BadCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

namespace {

// kSmall with one edit: the first occurrence of From replaced by To.
std::string
Edit (const std::string &From, const std::string &To)
{
  // Only the first match is replaced: "\"size\": 6" hits objects[1], since objects[0]'s size is
  // 11, while "\"instances\": 1" and "\"report_ids\": 0" hit objects[0].
  std::string  Text  = kSmall;
  const size_t Where = Text.find (From);
  // Flags a From that kSmall does not contain, which would leave the case testing something other
  // than its edit.
  EXPECT_NE (Where, std::string::npos) << From;
  return Text.replace (Where, From.size (), To);
}

}  // namespace

class BadDeviceTest : public ::testing::TestWithParam<BadCase> {};

TEST_P (BadDeviceTest, IsRefusedNamingTheKey) {
  // A description that parses is a failure; only a DeviceError whose text holds the case's message
  // passes.
  try {
    ParseDeviceJson (GetParam ().Text);
    FAIL () << "accepted";
  } catch (const DeviceError &Error) {
    EXPECT_NE (std::string (Error.what ()).find (GetParam ().Message), std::string::npos) << Error.what ();
  }
}

// Worked cases: start 305 with size 6 covers 305 to 310, inside objects[0]'s 300 to 310; start
// 65000 with 100 instances of 6 bytes reaches 65000 + 600 = 65600, past 16 bits; frame_check
// "none" requires boots.
INSTANTIATE_TEST_SUITE_P (
  Descriptions,
  BadDeviceTest,
  ::testing::Values (
    BadCase { "NotJson", "{\"output_register\": 4,", "not valid JSON" },
    BadCase { "UnknownKey", Edit ("\"mode\"", "\"modus\""), "modus: unknown key" },
    BadCase { "UnknownObjectKey", Edit ("\"report_ids\": 0", "\"report_id\": 0"), "objects[0].report_id: unknown key" },
    BadCase { "MissingKey", Edit ("\"output_register\": 4,", ""), "output_register: missing" },
    BadCase { "Overlap", Edit ("\"start\": 311", "\"start\": 305"), "objects[1]: bytes 305 to 310 overlap objects[0]" },
    BadCase { "SizeZero", Edit ("\"size\": 6", "\"size\": 0"), "objects[1].size: 0 is out of range" },
    BadCase { "SizeTooLarge", Edit ("\"size\": 6", "\"size\": 257"), "objects[1].size: 257 is out of range" },
    BadCase { "TooManyInstances", Edit ("\"instances\": 1", "\"instances\": 300"), "objects[0].instances: 300 is out of range" },
    BadCase { "InsideTheTable", Edit ("\"start\": 300", "\"start\": 10"), "objects[0].start: 10 is out of range" },
    BadCase { "PastTheMemory", Edit ("\"start\": 311, \"size\": 6,  \"instances\": 1", "\"start\": 65000, \"size\": 6,  \"instances\": 100"), "past the 16-bit object memory" },
    BadCase { "TypeTooLarge", Edit ("\"type\": 6,", "\"type\": 300,"), "objects[1].type: 300 is out of range" },
    BadCase { "NotANumber", Edit ("\"output_register\": 4", "\"output_register\": \"4\""), "output_register: expected a whole number" },
    BadCase { "ShortInfoBlock", Edit ("[1, 2, 32, 172, 16, 10]", "[1, 2, 32]"), "info_block: expected a list of 6 bytes" },
    BadCase { "BadMode", Edit ("\"application\"", "\"sleeping\""), "mode: \"sleeping\" is neither" },
    BadCase { "AnsweringPastTheHandles", Edit ("\"answering_handle\": 0", "\"answering_handle\": 1"), "answering_handle: 1 is out of range" },
    BadCase { "BadHex", Edit ("00 00 00 00 00 00", "00 0G"), "memory.311: '0G' is not a two-digit hex byte" },
    BadCase { "BadAddress", Edit ("\"311\": \"00", "\"0x137\": \"00"), "memory.0x137: the address must be a decimal number" },
    BadCase { "BusRateTooLow", Edit ("\"smbus_handles\": 1", "\"bus_rate\": 10, \"smbus_handles\": 1"), "bus_rate: 10 is out of range" },
    BadCase { "UncheckedWithoutBoots", Edit ("\"smbus_handles\": 1", "\"frame_check\": \"none\", \"smbus_handles\": 1"), "boots: missing" },
    BadCase { "UnknownFrameCheck", Edit ("\"smbus_handles\": 1", "\"frame_check\": \"crc\", \"smbus_handles\": 1"), "frame_check: \"crc\" is neither" },
    BadCase { "UnknownCloseAck", Edit ("\"smbus_handles\": 1", "\"blob_close_ack\": \"sum\", \"smbus_handles\": 1"),
              "blob_close_ack: \"sum\" is not one of \"checksum\", \"other\" or \"none\"" },
    BadCase { "UnlockTooWide", Edit ("\"smbus_handles\": 1", "\"unlock_command\": \"0x12345\", \"smbus_handles\": 1"),
              "unlock_command: \"0x12345\" is not a 2-byte value" },
    BadCase { "RestartPastFiveSeconds", Edit ("\"smbus_handles\": 1", "\"restart_ms\": 5001, \"smbus_handles\": 1"),
              "restart_ms: 5001 is out of range" },
    BadCase { "WarmRebootTooShort", Edit ("\"smbus_handles\": 1", "\"warm_reboot_ms\": 100, \"smbus_handles\": 1"),
              "warm_reboot_ms: 100 is out of range" },
    BadCase { "ChangingObjectThatIsNotThere", Edit ("\"smbus_handles\": 1", "\"changing_objects\": [{\"type\": 99, \"behaviour\": \"counter\"}], \"smbus_handles\": 1"),
              "changing_objects[0].type: the controller has no object of type 99" },
    BadCase { "ChangingCommandObject", Edit ("\"smbus_handles\": 1", "\"changing_objects\": [{\"type\": 6, \"behaviour\": \"status\"}], \"smbus_handles\": 1"),
              "the message and command objects have behaviours of their own" },
    BadCase { "UnknownTableWrites", Edit ("\"smbus_handles\": 1", "\"table_writes\": \"kept\", \"smbus_handles\": 1"),
              "table_writes: \"kept\" is not one of \"kept_until_new_firmware\", \"ignored\" or \"restored_on_reset\"" },
    BadCase { "OtherDeviceOnTheControllersHandle", Edit ("\"smbus_handles\": 1", "\"other_devices\": [{\"handle\": 0, \"address\": 38}], \"smbus_handles\": 1"),
              "other_devices[0].handle: 0 is the controller's own handle" }
    ),
  [] (const ::testing::TestParamInfo<BadCase> &Info) { return std::string (Info.param.Name); }
  );

// The contract's open choices, each at a value other than the default,
// parsed into the description and shown back for people.
TEST (DeviceJsonTest, TheContractsOpenChoicesAreReadAndShown) {
  // kSmall parsed as JSON so that keys can be added and replaced before it is dumped again for the
  // parser.
  auto  Json = nlohmann::json::parse (kSmall);
  // A third object, type 37, so that changing_objects names a type the controller has; being
  // third, its behaviour lands at index 2.
  Json["objects"].push_back ({ { "type", 37 }, { "start", 400 }, { "size", 8 }, { "instances", 1 }, { "report_ids", 0 } });
  // update replaces top-level keys already present, so smbus_handles goes from 1 to 2 and
  // answering_handle from 0 to 1, which frees handle 0 for the other device at address 38.
  Json.update ({ { "unlock_command", "0x1234" }, { "blob_close_ack", "none" }, { "type43_flag", "cleared" },
                 { "frame_rest", "next_frame" }, { "header_frame", "start_only" }, { "zero_pair_when_ready", "ignored" },
                 { "verdict_read", "keeps" }, { "restart_ms", 2500 }, { "warm_reboot_ms", 600 }, { "table_writes", "restored_on_reset" },
                 { "changing_objects", { { { "type", 37 }, { "behaviour", "read_only" } } } }, { "smbus_handles", 2 },
                 { "answering_handle", 1 },
                 { "other_devices", { { { "handle", 0 }, { "address", 38 }, { "reply", "80 00" }, { "smbus", true } } } } });
  const auto  File   = ParseDeviceJson (Json.dump ());
  const auto  &Device = File.Config.Device;

  // "0x1234" is stored high byte first: 0x12, then 0x34.
  EXPECT_EQ (Device.UnlockCommand[0], 0x12);
  EXPECT_EQ (Device.UnlockCommand[1], 0x34);
  EXPECT_EQ (Device.CloseAck, TouchSim::BlobCloseAck::None);
  EXPECT_EQ (Device.FlagKeeping, TouchSim::BlobFlagKeeping::Cleared);
  EXPECT_EQ (Device.Rest, TouchSim::FrameRest::NextFrame);
  EXPECT_EQ (Device.Header, TouchSim::HeaderFrame::StartOnly);
  EXPECT_EQ (Device.ZeroPair, TouchSim::ZeroPairWhenReady::Ignored);
  EXPECT_EQ (Device.Verdict, TouchSim::VerdictRead::Keeps);
  EXPECT_EQ (Device.RestartMs, 2500u);
  EXPECT_EQ (Device.TableWriting, TouchSim::TableWrites::RestoredOnReset);
  // Behaviours are indexed by the object's position in the list, not by its type.
  EXPECT_EQ (Device.Behaviour[2], TouchSim::ObjectBehaviour::ReadOnly);
  EXPECT_EQ (File.Config.Platform.WarmRebootMs, 600u);
  ASSERT_EQ (File.Config.Platform.OtherDeviceCount, 1u);
  EXPECT_EQ (File.Config.Platform.OtherDevices[0].Address, 38);
  EXPECT_TRUE (File.Config.Platform.OtherDevices[0].AnswersSmbus);

  const std::string  Shown = TouchSim::ContractChoicesText (File);
  // Address 38 is shown in hex as 0x26, and durations are shown with "ms".
  for (const char *Text : { "0x1234", "none", "cleared", "next_frame", "start_only", "ignored", "keeps", "2500 ms", "600 ms",
                            "object table: restored_on_reset",
                            "type 37 is read_only", "handle 0 at 0x26" })
  {
    EXPECT_NE (Shown.find (Text), std::string::npos) << Text << " in\n" << Shown;
  }

  // Left out, each is the reference controller's choice.
  const auto  Plain = ParseDeviceJson (kSmall);
  EXPECT_EQ (Plain.Config.Device.UnlockCommand[0], 0xDC);
  EXPECT_EQ (Plain.Config.Device.UnlockCommand[1], 0xAA);
  EXPECT_EQ (Plain.Config.Device.CloseAck, TouchSim::BlobCloseAck::Checksum);
  EXPECT_EQ (Plain.Config.Device.RestartMs, 100u);
  EXPECT_EQ (Plain.Config.Device.TableWriting, TouchSim::TableWrites::KeptUntilNewFirmware);
  EXPECT_EQ (Plain.Config.Platform.WarmRebootMs, 2000u);
}

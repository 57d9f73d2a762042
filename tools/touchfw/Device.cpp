// touchfw device: checks a simulated controller's description and shows what
// the controller will be; writes the scenario file the QEMU loader reads.

#include "DeviceFile.h"
#include "Files.h"
#include "Registration.h"

#include <host/DeviceJson.h>
#include <Protocol/TouchSimControl.h>

#include <fmt/core.h>

namespace {

void
PrintDevice (const TouchSim::DEVICE_FILE &File)
{
  TouchSim::HostSystem  Machine (File.Config);
  const auto            &Device = File.Config.Device;

  fmt::print ("output register 0x{:04X}, firmware 0x{:02X} build 0x{:02X}, {} objects, {}\n",
              Device.OutputRegister, Device.InfoBlock[INFO_BLOCK_FW_VERSION], Device.InfoBlock[INFO_BLOCK_FW_BUILD], Device.ObjectCount,
              Device.Mode == TouchSim::ControllerMode::Application ? "application mode" : "bootloader mode");
  fmt::print ("{:>4}  {:>5}  {:>4}  {:>9}  {:>10}  {}\n", "type", "start", "size", "instances", "report ids", "first id");
  for (size_t Index = 0; Index < Device.ObjectCount; Index++) {
    const auto  &Object = Device.Objects[Index];
    const UINT8 First   = Machine.Controller.ReportIdOf (Object.Type);
    fmt::print ("{:>4}  {:>5}  {:>4}  {:>9}  {:>10}  {}\n", Object.Type, Object.Start, Object.Size, Object.Instances,
                Object.ReportIds, First == 0 ? std::string ("-") : std::to_string (First));
  }

  for (const auto &Patch : File.Memory) {
    fmt::print ("memory at {}: {} bytes\n", Patch.Address, Patch.Bytes.size ());
  }

  fmt::print ("{}\n", TouchSim::ContractChoicesText (File));
}

void
WriteQemuConfig (const TouchSim::DEVICE_FILE &File, const std::string &Path)
{
  const auto  &Device   = File.Config.Device;
  const auto  &Platform = File.Config.Platform;
  std::string  Text;

  Text += fmt::format ("# Scenario for the QEMU loader, written by touchfw device.\n");
  Text += fmt::format ("smbus_handles={}\n", Platform.SmbusHandles);
  if (Platform.AnsweringHandle == TouchSim::kNoController) {
    Text += fmt::format ("answering_handle=none\n");
  } else {
    Text += fmt::format ("answering_handle={}\n", Platform.AnsweringHandle);
  }

  Text += fmt::format ("output_register=0x{:04X}\n", Device.OutputRegister);
  // Every key of the description, so that QEMU runs the controller the host runs.
  Text += fmt::format ("bootloader_mode={}\n", (Device.Mode == TouchSim::ControllerMode::Bootloader) ? 1 : 0);
  Text += fmt::format ("bus_rate={}\n", Platform.BusRateHz);
  Text += fmt::format ("frame_check={}\n", (Device.Check == TouchSim::FrameCheck::None) ? 1 : 0);
  Text += fmt::format ("boots_version={}\nboots_build={}\n", Device.BootsVersion, Device.BootsBuild);
  Text += fmt::format ("partial_frame_timeout_ms={}\n", Device.PartialFrameTimeoutMs);
  Text += fmt::format ("oversize_frames={}\n", Device.TakesOversizeFrames ? 1 : 0);
  // The contract's open choices, by the numbers TOUCH_SIM_SETTINGS gives them
  // (the order of the description's names). warm_reboot_ms is not carried: a
  // QEMU boot is one run of the updater, and the simulator starts afresh at
  // the next boot.
  Text += fmt::format ("unlock_command=0x{:02X}{:02X}\n", Device.UnlockCommand[0], Device.UnlockCommand[1]);
  Text += fmt::format ("blob_close_ack={}\n", (unsigned)Device.CloseAck);
  Text += fmt::format ("type43_flag={}\n", (unsigned)Device.FlagKeeping);
  Text += fmt::format ("frame_rest={}\n", (unsigned)Device.Rest);
  Text += fmt::format ("header_frame={}\n", (unsigned)Device.Header);
  Text += fmt::format ("zero_pair_when_ready={}\n", (unsigned)Device.ZeroPair);
  Text += fmt::format ("verdict_read={}\n", (unsigned)Device.Verdict);
  Text += fmt::format ("restart_ms={}\n", Device.RestartMs);
  Text += fmt::format ("frame_check_ms={}\n", Device.FrameCheckMs);
  Text += fmt::format ("line_while_checking={}\n", (unsigned)Device.CheckLine);
  Text += fmt::format ("write_answer={}\n", (unsigned)Device.WriteAnswers);
  Text += fmt::format ("command_object={}\n", (unsigned)Device.CommandObject);
  Text += fmt::format ("table_writes={}\n", (unsigned)Device.TableWriting);
  for (size_t Index = 0; Index < Platform.OtherDeviceCount; Index++) {
    const auto  &Other = Platform.OtherDevices[Index];
    Text += fmt::format ("other_device={} {} {}", Other.Handle, Other.Address, Other.AnswersSmbus ? 1 : 0);
    for (size_t Byte = 0; Byte < Other.ReplyLength; Byte++) {
      Text += fmt::format (" {:02X}", Other.Reply[Byte]);
    }

    Text += "\n";
  }

  Text += fmt::format ("info={:02X} {:02X} {:02X} {:02X} {:02X} {:02X}\n", Device.InfoBlock[0], Device.InfoBlock[1],
             Device.InfoBlock[2], Device.InfoBlock[3], Device.InfoBlock[4], Device.InfoBlock[5]);
  for (size_t Index = 0; Index < Device.ObjectCount; Index++) {
    const auto  &Object = Device.Objects[Index];
    // The last number: how the object's bytes behave (changing_objects).
    Text += fmt::format ("object={} {} {} {} {} {}\n", Object.Type, Object.Start, Object.Size, Object.Instances,
                         Object.ReportIds, (unsigned)Device.Behaviour[Index]);
  }

  for (const auto &Patch : File.Memory) {
    // The loader takes up to 64 bytes a line.
    for (size_t Offset = 0; Offset < Patch.Bytes.size (); Offset += 64) {
      Text += fmt::format ("memory={}", Patch.Address + Offset);
      for (size_t Index = Offset; Index < Patch.Bytes.size () && Index < Offset + 64; Index++) {
        Text += fmt::format (" {:02X}", Patch.Bytes[Index]);
      }

      Text += fmt::format ("\n");
    }
  }

  if (Text.size () >= TOUCH_SIM_MAX_SCENARIO_BYTES) {
    throw touchfw::CommandError { touchfw::kExitFailure,
                                  fmt::format ("{}: the scenario would take {} bytes; the QEMU loader reads fewer than {}",
                                               Path, Text.size (), TOUCH_SIM_MAX_SCENARIO_BYTES) };
  }

  touchfw::WriteFileBytes (Path, Text);
}

void
RegisterDevice (CLI::App &App)
{
  auto  *Command = App.add_subcommand ("device", "Check a simulated controller's description (JSON) and show it");
  auto  Path     = std::make_shared<std::string>();
  auto  Qemu     = std::make_shared<std::string>();

  Command->add_option ("DEVICE", *Path, "Device description (JSON)")->required ();
  Command->add_option ("--qemu-config", *Qemu, "Also write the scenario file the QEMU loader reads");
  Command->callback ([Path, Qemu] {
    // A description that cannot be read or is not JSON is an unusable input
    // (exit 2); one that is read and found wrong is the check's answer (exit 1).
    const TouchSim::DEVICE_FILE  File = touchfw::LoadDeviceDescription (*Path, touchfw::kExitFailure);

    PrintDevice (File);
    if (!Qemu->empty ()) {
      WriteQemuConfig (File, *Qemu);
    }
  });
}

}  // namespace

TOUCHFW_COMMAND (RegisterDevice);

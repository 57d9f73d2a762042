// touchfw device: checks a simulated controller's description and shows what
// the controller will be; writes the scenario file the QEMU loader reads.

#include "Files.h"
#include "Registration.h"

#include <host/DeviceJson.h>

#include <fmt/core.h>

namespace {

void
PrintDevice (const TouchSim::DEVICE_FILE &File)
{
  TouchSim::HostSystem  Machine (File.Config);
  const auto            &Device = File.Config.Device;

  fmt::print ("output register 0x{:04X}, firmware 0x{:02X} build 0x{:02X}, {} objects, {}\n",
              Device.OutputRegister, Device.InfoBlock[2], Device.InfoBlock[3], Device.ObjectCount,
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
  Text += fmt::format ("info={:02X} {:02X} {:02X} {:02X} {:02X} {:02X}\n", Device.InfoBlock[0], Device.InfoBlock[1],
             Device.InfoBlock[2], Device.InfoBlock[3], Device.InfoBlock[4], Device.InfoBlock[5]);
  for (size_t Index = 0; Index < Device.ObjectCount; Index++) {
    const auto  &Object = Device.Objects[Index];
    Text += fmt::format ("object={} {} {} {} {}\n", Object.Type, Object.Start, Object.Size, Object.Instances, Object.ReportIds);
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
    TouchSim::DEVICE_FILE  File;
    // A description that cannot be read is an unusable input (exit 2); one
    // that is read and found wrong is the check's answer (exit 1).
    touchfw::RequireReadableFile (*Path);
    try {
      File = TouchSim::LoadDeviceFile (*Path);
    } catch (const TouchSim::DeviceError &Error) {
      throw touchfw::CommandError { touchfw::kExitFailure, Error.what () };
    }

    PrintDevice (File);
    if (!Qemu->empty ()) {
      WriteQemuConfig (File, *Qemu);
    }
  });
}

}  // namespace

TOUCHFW_COMMAND (RegisterDevice);

// touchfw inspect PACKAGE|BLOCK|IMAGE [--json]: what the updater will read,
// computed by the updater's own readers compiled for the host.

#include "PackageFile.h"
#include "Registration.h"
#include "UpdaterView.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

using namespace touchfw;

namespace {

const char *
RefusalText (
  PACKAGE_REFUSAL  Refusal
  )
{
  return PackageRefusalText (Refusal);
}

nlohmann::json
SectionJson (
  const PACKAGE_SECTION  &Section
  )
{
  return { { "offset", Section.Offset }, { "length", Section.Length }, { "active", (bool)Section.Active } };
}

nlohmann::json
InspectJson (
  const std::string    &Path,
  const LoadedPackage  &Package,
  const UpdaterView    &View
  )
{
  const PACKAGE_HEADER  &Header = View.Header;
  nlohmann::json        Out;

  Out["file"]         = Path;
  Out["kind"]         = KindName (Package.Kind);
  Out["text_length"]  = Package.Text.size ();
  if (Package.Kind != InputKind::Text) {
    Out["block"] = { { "offset", Package.BlockOffset }, { "length_field", Package.LengthField }, { "tag", Package.Tag } };
  }

  Out["accepted"]       = View.Accepted;
  Out["refusal"]        = RefusalText (Header.Refusal);
  Out["header"]         = { { "present", (bool)Header.HeaderPresent }, { "thqa", View.ThqaFlag },
                            { "cfg", View.CfgFlag }, { "fw", View.FwFlag } };
  Out["date"]           = std::string (Header.Date);
  Out["version_line"]   = std::string (Header.Version);
  Out["target_version"] = Header.TargetVersion;
  Out["target_version_hex"] = fmt::format ("{:08X}", Header.TargetVersion);
  Out["header_trace_points"] = View.TracePoints;
  Out["sections"]       = { { "thqa", SectionJson (Header.Thqa) }, { "cfg", SectionJson (Header.Cfg) },
                            { "fw", SectionJson (Header.Fw) } };
  Out["fw_frames"]      = { { "count", View.Frames.Count }, { "min", View.Frames.Min }, { "max", View.Frames.Max },
                            { "sent", View.Frames.Sent }, { "stop", SectionReadName (View.Frames.Stop) },
                            { "stop_offset", View.Frames.StopOffset } };
  Out["cfg_lines"]        = View.Config.Lines;
  Out["cfg_stop"]         = { { "stop", SectionReadName (View.Config.Stop) }, { "stop_offset", View.Config.StopOffset } };
  Out["thqa_body_length"] = View.Thqa.BodyLength;
  Out["thqa_stop"]        = { { "stop", SectionReadName (View.Thqa.Stop) }, { "stop_offset", View.Thqa.StopOffset } };
  // The first step of the run that refuses the package, or null.
  const std::string  Refuses = View.Refuses ();
  Out["refuses"]          = Refuses.empty () ? nlohmann::json () : nlohmann::json (Refuses);
  return Out;
}

/// What the text output adds after a section's count when its reader refuses it.
std::string
StopNote (
  const PACKAGE_SECTION  &Section,
  SECTION_READ           Stop
  )
{
  if (!SectionRefused (Stop)) {
    return "";
  }

  return fmt::format (" (then refused: {}{})", SectionReadName (Stop), Section.Active ? "" : ", section inactive");
}

void
PrintText (
  const std::string    &Path,
  const LoadedPackage  &Package,
  const UpdaterView    &View
  )
{
  const PACKAGE_HEADER  &Header = View.Header;
  auto                  OnOff   = [](bool On) { return On ? "on" : "off"; };

  fmt::print ("{}: {}, text of {} bytes\n", Path, KindName (Package.Kind), Package.Text.size ());
  if (Package.Kind != InputKind::Text) {
    fmt::print ("block at offset {}, tag \"{}\"\n", Package.BlockOffset, Package.Tag);
  }

  if (!View.Accepted) {
    fmt::print ("the updater refuses this package: {}\n", RefusalText (Header.Refusal));
  }

  fmt::print ("header: {}; THQA {}, CFG {}, FW {}\n", Header.HeaderPresent ? "present" : "none", OnOff (View.ThqaFlag),
              OnOff (View.CfgFlag), OnOff (View.FwFlag));
  fmt::print ("date: {}\ntarget version: {:08X}\n", Header.Date, Header.TargetVersion);
  for (auto [Name, Section] : { std::pair { "thqa", &Header.Thqa }, std::pair { "cfg", &Header.Cfg },
                                std::pair { "fw", &Header.Fw } })
  {
    fmt::print ("{:<5} offset {:>7}  length {:>7}  {}\n", Name, Section->Offset, Section->Length,
                Section->Active ? "active" : "inactive");
  }

  fmt::print ("firmware frames: {} ({} to {} data bytes), {} sent{}\n", View.Frames.Count, View.Frames.Min,
              View.Frames.Max, View.Frames.Sent, StopNote (Header.Fw, View.Frames.Stop));
  fmt::print ("configuration lines: {}{}\n", View.Config.Lines, StopNote (Header.Cfg, View.Config.Stop));
  fmt::print ("THQA body: {} bytes{}\n", View.Thqa.BodyLength, StopNote (Header.Thqa, View.Thqa.Stop));
  const std::string  Refuses = View.Refuses ();
  if (View.Accepted && !Refuses.empty ()) {
    fmt::print ("the updater refuses the {} section: its update fails\n", Refuses);
  }
}

void
RegisterInspect (
  CLI::App  &App
  )
{
  auto  Path     = std::make_shared<std::string>();
  auto  Json     = std::make_shared<bool>(false);
  auto  *Command = App.add_subcommand (
                     "inspect",
                     "Show what the updater reads from a package text, a 300,000-byte block, or an image\n"
                     "holding the block. Exit 1 when the updater would refuse the package, or fail the update\n"
                     "of one of its sections because that section's reader refuses it.");
  Command->add_option ("PACKAGE", *Path, "Package text, block or image")->required ();
  Command->add_flag ("--json", *Json, "Print one JSON object");
  Command->callback ([Path, Json] {
    LoadedPackage  Package = LoadPackage (*Path);
    if (Package.Text.size () > TOUCH_PACKAGE_TEXT_SIZE) {
      throw CommandError { kExitFailure, fmt::format ("{}: the text is {} bytes and does not fit the block ({} at most)",
                                                      *Path, Package.Text.size (), TOUCH_PACKAGE_TEXT_SIZE) };
    }

    UpdaterView  View = ReadAsUpdater (Package.Text);
    if (*Json) {
      fmt::print ("{}\n", InspectJson (*Path, Package, View).dump (2));
    } else {
      PrintText (*Path, Package, View);
    }

    if (!View.Refuses ().empty ()) {
      throw CommandError { kExitFailure, "" };
    }
  });
}

}  // namespace

TOUCHFW_COMMAND (RegisterInspect);

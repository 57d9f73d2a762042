// touchfw inspect PACKAGE|BLOCK|IMAGE|CAPSULE|CABINET [--json] [--trusted-cert ROOT]:
// what the updater will read, computed by the updater's own readers compiled
// for the host; for a capsule, first what the firmware and TouchFmpDxe read
// around the package, and whether its signature verifies; for a cabinet,
// before the capsule in it, what fwupd reads of its metainfo and whether
// that agrees with the capsule.

#include "CabinetView.h"
#include "CapsuleSignature.h"
#include "EsrtRecord.h"
#include "PackageFile.h"
#include "Quote.h"
#include "Registration.h"
#include "UpdaterView.h"

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <optional>

using namespace touchfw;

namespace {

/// A capsule's signature, as inspect reports it.
struct SignatureCheck {
  // Filled from the PKCS7 data for every capsule, whether or not --trusted-cert is given, so
  // signer names show even when nothing is verified.
  std::vector<SignerName>  Signers;
  std::string              TrustedCert;   ///< empty: not checked
  // Meaningful only when TrustedCert is set; both outputs ignore it otherwise (JSON reports null,
  // text says "not checked").
  bool                     Verifies = false;
};

// Every GUID in both the text and the JSON output goes through this one formatter, so the two
// outputs always spell a GUID the same way.
std::string
Guid (
  const EFI_GUID  &Value
  )
{
  return esrt::FormatGuid (Value);
}

// Its keys are merged into InspectJson's object with update, which overwrites on a clash, so these
// key names must stay distinct from the package keys or they would silently replace them.
nlohmann::json
CapsuleJson (
  const CapsuleView     &Capsule,
  const SignatureCheck  &Signature
  )
{
  nlohmann::json  Out;
  // oem_flags is the same Flags value masked with kCapsuleOemFlagsMask, reported beside the whole
  // word and the names CapsuleFlagList finds in it.
  Out["capsule_header"]     = { { "guid", Guid (Capsule.CapsuleGuid) }, { "header_size", Capsule.HeaderSize },
                                { "flags", Capsule.Flags }, { "flag_names", CapsuleFlagList (Capsule.Flags) },
                                { "oem_flags", Capsule.Flags & kCapsuleOemFlagsMask },
                                { "capsule_image_size", Capsule.CapsuleImageSize } };
  Out["fmp_capsule_header"] = { { "version", Capsule.FmpVersion }, { "embedded_driver_count", Capsule.EmbeddedDriverCount },
                                { "payload_item_count", Capsule.PayloadItemCount } };
  Out["payload_items"]      = nlohmann::json::array ();
  for (const CapsuleItem &Item : Capsule.Items) {
    nlohmann::json  Entry = { { "offset", Item.Offset }, { "version", Item.Version },
                              { "image_type_id", Guid (Item.ImageTypeId) },
                              { "image_type_id_is_driver", SameGuid (Item.ImageTypeId, DriverImageTypeId ()) },
                              { "image_index", Item.ImageIndex }, { "image_size", Item.ImageSize },
                              { "vendor_code_size", Item.VendorCodeSize } };
    // An absent optional becomes JSON null rather than a missing key, so every payload item
    // carries the same set of keys.
    Entry["hardware_instance"] = Item.HardwareInstance ? nlohmann::json (*Item.HardwareInstance) : nlohmann::json ();
    Entry["capsule_support"]   = Item.CapsuleSupport ? nlohmann::json (*Item.CapsuleSupport) : nlohmann::json ();
    Out["payload_items"].push_back (Entry);
  }

  // Inspected is a zero-based index into Items; it is reported one-based to match the text
  // output's "payload item N", so Inspected 0 is shown as 1.
  Out["inspected_item"]       = Capsule.Inspected + 1;
  Out["driver_image_type_id"] = Guid (DriverImageTypeId ());

  const CapsuleAuthentication  &Auth = Capsule.Authentication;
  nlohmann::json               Signers = nlohmann::json::array ();
  for (const SignerName &Signer : Signature.Signers) {
    Signers.push_back ({ { "subject", Signer.Subject }, { "issuer", Signer.Issuer } });
  }

  Out["authentication"] = { { "monotonic_count", Auth.MonotonicCount }, { "length", Auth.Length },
                            { "revision", Auth.Revision }, { "certificate_type", Auth.CertificateType },
                            { "cert_type", Guid (Auth.CertType) }, { "pkcs7_size", Auth.Pkcs7.size () },
                            { "signers", Signers } };
  // Not checking is reported as null for both verifies and trusted_cert, so a consumer cannot
  // mistake an unchecked signature for one that failed.
  const bool  Checked = !Signature.TrustedCert.empty ();
  Out["signature"] = { { "checked", Checked },
                       { "verifies", Checked ? nlohmann::json (Signature.Verifies) : nlohmann::json () },
                       { "trusted_cert", Checked ? nlohmann::json (Signature.TrustedCert) : nlohmann::json () } };

  const CapsulePayloadHeader  &Header = Capsule.PayloadHeader;
  // Versions are given both as numbers and as eight uppercase hex digits, zero-padded: a FwVersion
  // of 0x10203 gives "00010203".
  Out["payload_header"] = { { "header_size", Header.HeaderSize }, { "fw_version", Header.FwVersion },
                            { "fw_version_hex", fmt::format ("{:08X}", Header.FwVersion) },
                            { "lowest_supported_version", Header.LowestSupportedVersion },
                            { "lowest_supported_version_hex", fmt::format ("{:08X}", Header.LowestSupportedVersion) } };
  Out["text_offset"] = Capsule.TextOffset;
  return Out;
}

void
PrintCapsule (
  const CapsuleView     &Capsule,
  const SignatureCheck  &Signature
  )
{
  // Computed once and compared against each payload item's ImageTypeId below.
  const EFI_GUID  Driver = DriverImageTypeId ();

  fmt::print ("capsule header: {} (FMP capsule), header {} bytes, flags 0x{:08X} ({}), capsule image {} bytes\n",
              Guid (Capsule.CapsuleGuid), Capsule.HeaderSize, Capsule.Flags, CapsuleFlagNames (Capsule.Flags),
              Capsule.CapsuleImageSize);
  fmt::print ("FMP capsule header: version {}, {} embedded driver{}, {} payload item{}\n", Capsule.FmpVersion,
              Capsule.EmbeddedDriverCount, (Capsule.EmbeddedDriverCount == 1) ? "" : "s", Capsule.PayloadItemCount,
              (Capsule.PayloadItemCount == 1) ? "" : "s");
  for (std::size_t Index = 0; Index < Capsule.Items.size (); Index++) {
    const CapsuleItem  &Item = Capsule.Items[Index];
    // When an item's type is not the driver's, the driver's GUID is printed beside it so the
    // reader sees which value was expected.
    fmt::print ("payload item {} at offset {}: header version {}, image type {} ({}), index {}", Index + 1, Item.Offset,
                Item.Version, Guid (Item.ImageTypeId),
                SameGuid (Item.ImageTypeId, Driver) ? "the driver's" : "not the driver's " + Guid (Driver),
                Item.ImageIndex);
    if (Item.HardwareInstance) {
      fmt::print (", hardware instance {}", *Item.HardwareInstance);
    }

    fmt::print (", image {} bytes, vendor code {} bytes", Item.ImageSize, Item.VendorCodeSize);
    if (Item.CapsuleSupport) {
      fmt::print (", capsule support 0x{:X}", *Item.CapsuleSupport);
    }

    // The "(read below)" marker appears only when there is more than one item to choose among, and
    // only on the one whose package is read further down.
    fmt::print ("{}\n", (Capsule.Items.size () > 1) && (Index == Capsule.Inspected) ? " (read below)" : "");
  }

  const CapsuleAuthentication  &Auth = Capsule.Authentication;
  fmt::print ("authentication: monotonic count {}, certificate {} bytes, revision 0x{:04X}, type 0x{:04X}, "
              "cert type {} (PKCS7, {} bytes)\n", Auth.MonotonicCount, Auth.Length, Auth.Revision, Auth.CertificateType,
              Guid (Auth.CertType), Auth.Pkcs7.size ());
  for (const SignerName &Signer : Signature.Signers) {
    fmt::print ("signer: {}, issued by {}\n", Signer.Subject, Signer.Issuer);
  }

  if (Signature.TrustedCert.empty ()) {
    fmt::print ("signature: not checked (--trusted-cert ROOT checks it as the driver does)\n");
  } else {
    fmt::print ("signature {} with {}\n", Signature.Verifies ? "verifies" : "does not verify", Signature.TrustedCert);
  }

  const CapsulePayloadHeader  &Header = Capsule.PayloadHeader;
  fmt::print ("payload header: MSS1, {} bytes, version 0x{:08X}, lowest supported version 0x{:08X}\n", Header.HeaderSize,
              Header.FwVersion, Header.LowestSupportedVersion);
}

/// A cabinet's metainfo, as fwupd reads it, and what the capsule in it says
/// of it.
nlohmann::json
CabinetJson (
  const CabinetView               &Cabinet,
  const std::vector<std::string>  &Problems
  )
{
  // Empty metainfo strings are reported as null rather than "", so "not given" reads the same
  // across name, date, protocol and minimum fwupd.
  auto  OrNull = [](const std::string &Text) { return Text.empty () ? nlohmann::json () : nlohmann::json (Text); };

  nlohmann::json  Files = nlohmann::json::array ();
  for (const CabinetFile &File : Cabinet.Files) {
    Files.push_back ({ { "name", File.Name }, { "size", File.Bytes.size () } });
  }

  nlohmann::json  Checksums = nlohmann::json::array ();
  for (const CabinetChecksum &Checksum : Cabinet.Checksums) {
    // matches is a plain string comparison of the computed value with the claimed one, so a
    // claimed value that differs only in letter case counts as not matching.
    Checksums.push_back ({ { "filename", Checksum.Claimed.Filename }, { "type", Checksum.Claimed.Type },
                           { "value", Checksum.Claimed.Value }, { "computed", Checksum.Computed },
                           { "matches", Checksum.Computed == Checksum.Claimed.Value } });
  }

  const Metainfo  &Info = Cabinet.Info;
  // The release's version is given as the number fwupd would compare, plus its zero-padded hex,
  // next to the text version it was read from.
  return { { "files", Files }, { "metainfo_file", Cabinet.MetainfoName }, { "capsule_file", Cabinet.CapsuleName },
           { "id", Info.Id }, { "name", OrNull (Info.Name) }, { "guids", Info.Guids },
           { "release", { { "version", Info.Version }, { "version_format", Cabinet.Format },
                          { "version_format_declared", Cabinet.FormatDeclared }, { "version_number", Cabinet.Version },
                          { "version_hex", fmt::format ("{:08X}", Cabinet.Version) }, { "date", OrNull (Info.Date) } } },
           { "protocol", OrNull (Info.Protocol) }, { "minimum_fwupd", OrNull (Info.MinimumFwupd) },
           { "checksums", Checksums }, { "problems", Problems } };
}

void
PrintCabinet (
  const std::string               &Path,
  const CabinetView               &Cabinet,
  const CapsuleView               &Capsule,
  const std::vector<std::string>  &Problems
  )
{
  std::string  Files;
  for (const CabinetFile &File : Cabinet.Files) {
    // Builds "NAME (N bytes), NAME (N bytes)": the separator goes before every entry but the
    // first, and names are escaped since they come from the cabinet's bytes.
    Files += fmt::format ("{}{} ({} bytes)", Files.empty () ? "" : ", ", Escaped (File.Name), File.Bytes.size ());
  }

  const Metainfo  &Info = Cabinet.Info;
  fmt::print ("{}: cabinet of {} file{}: {}\n", Path, Cabinet.Files.size (), (Cabinet.Files.size () == 1) ? "" : "s", Files);
  // Every string taken from the metainfo passes through Escaped before printing, because it is
  // file content.
  fmt::print ("metainfo {}: id {}, device{} {}, update protocol {}, {}\n", Escaped (Cabinet.MetainfoName), Escaped (Info.Id),
              (Info.Guids.size () == 1) ? "" : "s", Escaped (fmt::format ("{}", fmt::join (Info.Guids, ", "))),
              Info.Protocol.empty () ? "not declared" : Escaped (Info.Protocol),
              Info.MinimumFwupd.empty () ? "no fwupd version required" : "fwupd " + Escaped (Info.MinimumFwupd) + " or later");
  // When the metainfo declares no version format, the note explains that fwupd keeps the one from
  // the ESRT entry.
  fmt::print ("release: version {}, {} format{}: 0x{:08X}; date {}\n", Escaped (Info.Version), Cabinet.Format,
              Cabinet.FormatDeclared ? "" : " (none declared: fwupd keeps an ESRT entry's own)", Cabinet.Version,
              Info.Date.empty () ? "none" : Escaped (Info.Date));
  for (const CabinetChecksum &Checksum : Cabinet.Checksums) {
    fmt::print ("{} of {}: {}\n", Checksum.Claimed.Type, Escaped (Cabinet.CapsuleName),
                (Checksum.Computed == Checksum.Claimed.Value) ? "matches" : "does not match, the file's is " + Checksum.Computed);
  }

  // The cabinet's numeric release version is compared with the FwVersion in the capsule's payload
  // header; the line shows both in hex whichever way it comes out.
  fmt::print ("the release's version 0x{:08X} {} the capsule's version 0x{:08X}\n", Cabinet.Version,
              (Cabinet.Version == Capsule.PayloadHeader.FwVersion) ? "is" : "is not", Capsule.PayloadHeader.FwVersion);
  for (const std::string &Problem : Problems) {
    fmt::print ("problem: {}\n", Problem);
  }
}

// Thin wrapper so both outputs name a refusal with the same text.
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
  // Active is cast to bool so the JSON gets true/false rather than a number.
  return { { "offset", Section.Offset }, { "length", Section.Length }, { "active", (bool)Section.Active } };
}

// Given the path as typed, not the "CABINET:FILE" name, so "file" for a cabinet is the cabinet
// itself.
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
  // Block offset, length field and tag exist only when the package was found inside a block or an
  // image, so the key is left out for plain text and capsules.
  if ((Package.Kind == InputKind::Block) || (Package.Kind == InputKind::Image)) {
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
  // Null rather than an empty string when no section is refused, matching how the other absent
  // values are reported.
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
  // Only a reader stop that counts as a refusal gets a note; other stop reasons add nothing to the
  // count line.
  if (!SectionRefused (Stop)) {
    return "";
  }

  // For example a refused, inactive FW section yields " (then refused: NAME, section inactive)"
  // after the frame count.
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
  if ((Package.Kind == InputKind::Block) || (Package.Kind == InputKind::Image)) {
    fmt::print ("block at offset {}, tag \"{}\"\n", Package.BlockOffset, Escaped (Package.Tag));
  }

  if (!View.Accepted) {
    fmt::print ("the updater refuses this package: {}\n", RefusalText (Header.Refusal));
  }

  fmt::print ("header: {}; THQA {}, CFG {}, FW {}\n", Header.HeaderPresent ? "present" : "none", OnOff (View.ThqaFlag),
              OnOff (View.CfgFlag), OnOff (View.FwFlag));
  fmt::print ("date: {}\ntarget version: {:08X}\n", Escaped (Header.Date), Header.TargetVersion);
  // Each pair holds the section's name and a pointer to it, so all three sections print through
  // one loop without copying them.
  for (auto [Name, Section] : { std::pair { "thqa", &Header.Thqa }, std::pair { "cfg", &Header.Cfg },
                                std::pair { "fw", &Header.Fw } })
  {
    // Name left-aligned in 5 columns and numbers right-aligned in 7, so the three section lines
    // line up as a table.
    fmt::print ("{:<5} offset {:>7}  length {:>7}  {}\n", Name, Section->Offset, Section->Length,
                Section->Active ? "active" : "inactive");
  }

  fmt::print ("firmware frames: {} ({} to {} data bytes), {} sent{}\n", View.Frames.Count, View.Frames.Min,
              View.Frames.Max, View.Frames.Sent, StopNote (Header.Fw, View.Frames.Stop));
  fmt::print ("configuration lines: {}{}\n", View.Config.Lines, StopNote (Header.Cfg, View.Config.Stop));
  fmt::print ("THQA body: {} bytes{}\n", View.Thqa.BodyLength, StopNote (Header.Thqa, View.Thqa.Stop));
  const std::string  Refuses = View.Refuses ();
  // A package can be accepted as a whole while one section's reader refuses it; that case is
  // reported here, since a whole-package refusal was already printed above.
  if (View.Accepted && !Refuses.empty ()) {
    fmt::print ("the updater refuses the {} section: its update fails\n", Refuses);
  }
}

void
RegisterInspect (
  CLI::App  &App
  )
{
  // The option targets live in shared_ptrs because the callback runs during parsing, after this
  // function has returned, and must still reach them.
  auto  Path     = std::make_shared<std::string>();
  auto  Trusted  = std::make_shared<std::string>();
  auto  Json     = std::make_shared<bool>(false);
  auto  *Command = App.add_subcommand (
                     "inspect",
                     "Show what the updater reads from a package text, a 300,000-byte block, an image\n"
                     "holding the block, or an FMP capsule carrying a package (its headers, signer and\n"
                     "versions first). Exit 1 when the updater would refuse the package, or fail the update\n"
                     "of one of its sections because that section's reader refuses it, or when a capsule's\n"
                     "signature does not verify with --trusted-cert; 2 when a file cannot be read or a\n"
                     "capsule's structure is broken.");
  Command->add_option ("PACKAGE", *Path, "Package text, block, image or capsule")->required ();
  Command->add_flag ("--json", *Json, "Print one JSON object");
  Command->add_option ("--trusted-cert", *Trusted,
                       "Certificate (PEM or DER) the driver is built with: check the capsule's signature\n"
                       "as the driver does");
  // Every input check that exits with kExitUsage comes before any output; the failures that exit
  // with kExitFailure are raised only after the full report is printed, so the user always sees
  // what was read.
  Command->callback ([Path, Trusted, Json] {
    // The trusted certificate first: an unreadable one is a bad argument,
    // whatever the input.
    std::vector<std::uint8_t>  TrustedDer;
    if (!Trusted->empty ()) {
      TrustedDer = ReadCertificate (*Trusted);
    }

    // A cabinet: its metainfo, then the capsule it holds, read as a capsule
    // file is, under the name "CABINET:FILE".
    const std::vector<std::uint8_t>  Bytes = ReadFileBytes (*Path);
    // Shown is the name used in messages: the path itself, or PATH:NAME for the capsule found
    // inside a cabinet.
    std::optional<CabinetView>       Cabinet;
    std::string                      Shown = *Path;
    if (LooksLikeCabinet (Bytes)) {
      Cabinet = ReadCabinetView (*Path, Bytes);
      Shown   = *Path + ":" + Escaped (Cabinet->CapsuleName);
    }

    // For a cabinet the package is loaded from the capsule file it holds, not from the cabinet's
    // own bytes.
    LoadedPackage  Package = LoadPackageBytes (Shown, Cabinet ? Cabinet->Capsule ().Bytes : Bytes);
    // A cabinet whose capsule file is not an FMP capsule is a usage error (exit 2), just like a
    // broken file.
    if (Cabinet && !Package.Capsule) {
      throw CommandError { kExitUsage, fmt::format ("{}: not an FMP capsule (its first bytes are not the FMP capsule GUID)", Shown) };
    }

    // --trusted-cert on anything but a capsule is refused before any output, since there is no
    // signature to check.
    if (!Trusted->empty () && !Package.Capsule) {
      throw CommandError { kExitUsage, fmt::format ("--trusted-cert: {} is a {}, not a capsule: it carries no signature",
                                                    *Path, KindName (Package.Kind)) };
    }

    // Only a cabinet has problems to collect; for any other input the list stays empty and does
    // not affect the exit code.
    const std::vector<std::string>  Problems = Cabinet ? CabinetProblems (*Cabinet, *Package.Capsule) : std::vector<std::string>();
    SignatureCheck  Signature;
    if (Package.Capsule) {
      const CapsuleAuthentication  &Auth = Package.Capsule->Authentication;
      Signature.Signers = Pkcs7Signers (Shown, Auth.Pkcs7);
      if (!Trusted->empty ()) {
        Signature.TrustedCert = *Trusted;
        // Verification uses the signed bytes the capsule authenticates and the certificate already
        // read as DER, the same inputs the driver checks.
        Signature.Verifies    = Pkcs7Verifies (Auth.Pkcs7, Auth.SignedData, TrustedDer);
      }
    }

    // A text longer than TOUCH_PACKAGE_TEXT_SIZE cannot go into the block, so it fails (exit 1)
    // before the updater's readers are run on it.
    if (Package.Text.size () > TOUCH_PACKAGE_TEXT_SIZE) {
      throw CommandError { kExitFailure, fmt::format ("{}: the text is {} bytes and does not fit the block ({} at most)",
                                                      Shown, Package.Text.size (), TOUCH_PACKAGE_TEXT_SIZE) };
    }

    UpdaterView  View = ReadAsUpdater (Package.Text);
    if (*Json) {
      // InspectJson gets the outer path and the package's kind; the capsule and cabinet keys are
      // added on top of that object below.
      nlohmann::json  Out = InspectJson (*Path, Package, View);
      if (Package.Capsule) {
        Out.update (CapsuleJson (*Package.Capsule, Signature));
      }

      if (Cabinet) {
        // Overwrites the package kind InspectJson set, so a cabinet reports as "cabinet" while its
        // capsule's details stay in the other keys.
        Out["kind"]    = "cabinet";
        Out["cabinet"] = CabinetJson (*Cabinet, Problems);
      }

      // The date, version line and tag are the package's bytes: ones that are
      // no UTF-8 are shown as U+FFFD rather than ending the command.
      fmt::print ("{}\n", Out.dump (2, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
      if (Cabinet) {
        // Printed from the outside in: cabinet metainfo, then the capsule headers, then what the
        // updater reads of the package.
        PrintCabinet (*Path, *Cabinet, *Package.Capsule, Problems);
      }

      if (Package.Capsule) {
        fmt::print ("{}: FMP capsule of {} bytes\n", Shown, Package.Capsule->CapsuleImageSize);
        PrintCapsule (*Package.Capsule, Signature);
      }

      PrintText (Shown, Package, View);
    }

    // Failures are checked in this order: cabinet problems, then the signature, then the updater's
    // refusal. When several apply, only the first becomes the error message, but the output above
    // has already shown all of them.
    if (!Problems.empty ()) {
      throw CommandError { kExitFailure, fmt::format ("{}: {}", *Path, fmt::join (Problems, "; ")) };
    }

    if (!Signature.TrustedCert.empty () && !Signature.Verifies) {
      throw CommandError { kExitFailure, fmt::format ("{}: signature does not verify with {}", Shown, Signature.TrustedCert) };
    }

    if (!View.Refuses ().empty ()) {
      // The empty message makes Main print nothing more: the refusal is already in the output, and
      // the exit code alone reports it.
      throw CommandError { kExitFailure, "" };
    }
  });
}

}  // namespace

TOUCHFW_COMMAND (RegisterInspect);

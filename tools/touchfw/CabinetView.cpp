// Reading a cabinet for touchfw inspect (CabinetView.h).

#include "CabinetView.h"

#include "Commands.h"
#include "EsrtRecord.h"
#include "Quote.h"

#include <fmt/core.h>

#include <algorithm>

namespace touchfw {
namespace {

/// What fwupd names a metainfo file by.
constexpr std::string_view  kMetainfoSuffix = ".metainfo.xml";

/// The format fwupd gives an ESRT entry's version when the metadata
/// declares none.
constexpr const char  *kUndeclaredFormat = "number";

bool
IsMetainfo (const std::string &Name)
{
  // The name must be longer than the suffix, so a file named just ".metainfo.xml" does not count.
  // The comparison is case-sensitive.
  return (Name.size () > kMetainfoSuffix.size ()) && (Name.compare (Name.size () - kMetainfoSuffix.size (), kMetainfoSuffix.size (), kMetainfoSuffix) == 0);
}

std::string
FormatList ()
{
  std::string  Out;
  for (const char *Format : kVersionFormats) {
    // Gives "quad, triplet, pair, number, hex" for the error message in ReadCabinetView.
    Out += (Out.empty () ? "" : ", ") + std::string (Format);
  }

  return Out;
}

}  // namespace

const CabinetFile &
CabinetView::Capsule () const
{
  // Dereferences the match without checking for end. This holds because ReadCabinetView refuses
  // any cabinet whose files lack CapsuleName.
  return *std::find_if (Files.begin (), Files.end (), [&](const CabinetFile &File) { return File.Name == CapsuleName; });
}

CabinetView
ReadCabinetView (
  const std::string                &Path,
  const std::vector<std::uint8_t>  &Bytes
  )
{
  auto  Broken = [&](const std::string &Why) {
    return CommandError { kExitUsage, fmt::format ("{}: {}", Path, Why) };
  };

  CabinetView  View;
  // ReadCabinet has already refused duplicate names, so the capsule name found below matches
  // exactly one file.
  View.Files = ReadCabinet (Path, Bytes);

  std::vector<const CabinetFile *>  Metainfos;
  for (const CabinetFile &File : View.Files) {
    if (IsMetainfo (File.Name)) {
      Metainfos.push_back (&File);
    }
  }

  if (Metainfos.size () != 1) {
    throw Broken (fmt::format ("{} metainfo files (*{}), where a cabinet of one capsule has one", Metainfos.size (), kMetainfoSuffix));
  }

  const CabinetFile  &Metainfo = *Metainfos.front ();
  View.MetainfoName = Metainfo.Name;
  // The path passed on reads like "update.cab:firmware.metainfo.xml", so metainfo errors name both
  // the cabinet and the file inside it.
  View.Info         = ReadMetainfo (Path + ":" + Escaped (Metainfo.Name),
                                    std::string_view ((const char *)Metainfo.Bytes.data (), Metainfo.Bytes.size ()));

  // The capsule: the file the release's checksums name, one file for all.
  View.CapsuleName = View.Info.Checksums.front ().Filename;
  // ReadMetainfo guarantees at least one content checksum with a filename, so front() is valid and
  // CapsuleName is not empty.
  for (const MetainfoChecksum &Checksum : View.Info.Checksums) {
    if (Checksum.Filename != View.CapsuleName) {
      throw Broken (fmt::format ("the release's checksums name {} and {}, where a cabinet of one capsule names one file",
                                 Quoted (View.CapsuleName, 64), Quoted (Checksum.Filename, 64)));
    }
  }

  if (std::none_of (View.Files.begin (), View.Files.end (), [&](const CabinetFile &File) { return File.Name == View.CapsuleName; })) {
    throw Broken (fmt::format ("the metainfo's checksums name {}, which the cabinet does not hold", Quoted (View.CapsuleName, 64)));
  }

  // Each claim gets a computed digest, but a mismatch is not an error here. CabinetProblems
  // reports it instead, so the cabinet can still be shown.
  for (const MetainfoChecksum &Checksum : View.Info.Checksums) {
    const std::string  Computed = Digest (Checksum.Type, View.Capsule ().Bytes);
    if (Computed.empty ()) {
      throw Broken (fmt::format ("a checksum of type {} ({} digits), where sha1 and sha256 are read", Quoted (Checksum.Type),
                                 Checksum.Value.size ()));
    }

    View.Checksums.push_back ({ Checksum, Computed });
  }

  // The release's version as a 32-bit number, in the format fwupd reads it in.
  View.FormatDeclared = !View.Info.VersionFormat.empty ();
  View.Format         = View.FormatDeclared ? View.Info.VersionFormat : kUndeclaredFormat;
  if (std::find (std::begin (kVersionFormats), std::end (kVersionFormats), View.Format) == std::end (kVersionFormats)) {
    throw Broken (fmt::format ("version format {}: one of {} converts to a 32-bit version", Quoted (View.Format), FormatList ()));
  }

  const auto  Version = VersionFromText (View.Info.Version, View.Format);
  if (!Version) {
    throw Broken (fmt::format ("the release's version {} is not a 32-bit version in the {} format{}", Quoted (View.Info.Version, 40),
                               View.Format, View.FormatDeclared ? "" : " (none declared: fwupd keeps an ESRT entry's own)"));
  }

  View.Version = *Version;
  return View;
}

std::vector<std::string>
CabinetProblems (
  const CabinetView  &Cabinet,
  const CapsuleView  &Capsule
  )
{
  std::vector<std::string>  Problems;
  for (const CabinetChecksum &Checksum : Cabinet.Checksums) {
    // ReadMetainfo lower-cased the claimed values and Digest writes lower case, so only digests
    // that really differ are reported.
    if (Checksum.Computed != Checksum.Claimed.Value) {
      Problems.push_back (fmt::format ("the {} of {} is {}, not the metainfo's {}", Checksum.Claimed.Type, Escaped (Cabinet.CapsuleName),
                                       Checksum.Computed, Quoted (Checksum.Claimed.Value, 64)));
    }
  }

  if (Cabinet.Version != Capsule.PayloadHeader.FwVersion) {
    Problems.push_back (fmt::format ("the release's version {} (0x{:08X}) is not the capsule's version 0x{:08X}",
                                     Escaped (Cabinet.Info.Version), Cabinet.Version, Capsule.PayloadHeader.FwVersion));
  }

  const std::string  Type = esrt::FormatGuid (Capsule.Items[Capsule.Inspected].ImageTypeId);
  // An exact string match against the GUIDs that ReadMetainfo lower-cased.
  if (std::find (Cabinet.Info.Guids.begin (), Cabinet.Info.Guids.end (), Type) == Cabinet.Info.Guids.end ()) {
    Problems.push_back (fmt::format ("the capsule's image type {} is not a device the metainfo provides", Type));
  }

  return Problems;
}

}  // namespace touchfw

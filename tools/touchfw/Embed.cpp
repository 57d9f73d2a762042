// touchfw embed PACKAGE -o BLOCK: the 300,000-byte package block that goes
// into the image, and optionally the initialiser the image is compiled from.

#include "PackageFile.h"
#include "PackageWriter.h"
#include "Registration.h"
#include "UpdaterView.h"

#include <fmt/core.h>

#include <filesystem>

using namespace touchfw;

namespace {

// Filled in by CLI11 while the command line is parsed, then read by the callback. An empty Tag
// means no --tag was given, and the default tag is made instead.
struct EmbedOptions {
  std::string  Package;
  std::string  Output;
  std::string  Initializer;
  std::string  Tag;
  bool         TagGiven = false;
};

/// The default tag: the package file's name and its date line, cut to fit.
std::string
DefaultTag (
  const std::string  &Path,
  std::string_view   Text
  )
{
  std::string  Tag = std::filesystem::path (Path).stem ().string ();
  // The date comes from the updater's own reader, working on at most TOUCH_PACKAGE_TEXT_SIZE bytes
  // of the text, so it is the date the updater would see. With no date line, the tag is the file
  // name alone.
  UpdaterView  View = ReadAsUpdater (Text.substr (0, std::min (Text.size (), (std::size_t)TOUCH_PACKAGE_TEXT_SIZE)));
  if (View.Header.Date[0] != '\0') {
    Tag += std::string ("_") + View.Header.Date;
  }

  std::string  Printable;
  for (char Character : Tag) {
    // Any byte outside 0x20..0x7E becomes '_', so a stem of "pkg\t1" gives "pkg_1". A byte of 0x80
    // or above is negative as a signed char, fails the first test, and also becomes '_'.
    Printable += ((Character >= 0x20) && (Character <= 0x7E)) ? Character : '_';
  }

  // Cut to one character short of TOUCH_PACKAGE_TAG_SIZE. A name and date longer than that lose
  // their end.
  return Printable.substr (0, TOUCH_PACKAGE_TAG_SIZE - 1);
}

void
RegisterEmbed (
  CLI::App  &App
  )
{
  // Shared, so that the options outlive RegisterEmbed: the parser fills them and the callback
  // reads them later.
  auto  Options  = std::make_shared<EmbedOptions>();
  auto  *Command = App.add_subcommand (
                     "embed",
                     "Build the 300,000-byte package block for the image: text length, text, zeros, tag.\n"
                     "Refuses a text that does not fit the block or holds a NUL byte.");
  Command->add_option ("PACKAGE", Options->Package, "Package text")->required ();
  Command->add_option ("-o,--output", Options->Output, "Write the block to this file");
  Command->add_option ("--c-include", Options->Initializer,
                       "Write the block as a C++ initialiser of TOUCH_PACKAGE_BLOCK to this file "
                       "(the image build includes it as PackageBlockData.inc)");
  Command->add_option ("--tag", Options->Tag, "Tag, printable ASCII, at most 31 characters "
                                              "(default: the package file's name and its date)");
  Command->callback ([Options] {
    // With neither output there is nothing to write, so this usage error comes before any file is
    // read.
    if (Options->Output.empty () && Options->Initializer.empty ()) {
      throw CommandError { kExitUsage, "embed: give -o BLOCK, --c-include FILE, or both" };
    }

    // A tag the block cannot hold is a bad argument, said before the package is read.
    if (!Options->Tag.empty ()) {
      try {
        CheckBlockTag (Options->Tag);
      } catch (const InputError &Error) {
        throw CommandError { kExitUsage, Error.Message };
      }
    }

    std::vector<std::uint8_t>  Bytes = ReadFileBytes (Options->Package);
    std::string                Text (Bytes.begin (), Bytes.end ());
    // A given tag has already passed CheckBlockTag. The default tag is made here because it needs
    // the package's text.
    std::string                Tag = Options->Tag.empty () ? DefaultTag (Options->Package, Text) : Options->Tag;
    std::vector<std::uint8_t>  Block;
    try {
      // A text BuildBlock refuses is a fault of the package, not of the arguments, so it ends with
      // kExitFailure and names the package's path.
      Block = BuildBlock (Text, Tag);
    } catch (const InputError &Error) {
      throw CommandError { kExitFailure, fmt::format ("{}: {}", Options->Package, Error.Message) };
    }

    if (!Options->Output.empty ()) {
      WriteFileBytes (Options->Output, std::string_view (reinterpret_cast<const char *>(Block.data ()), Block.size ()));
    }

    if (!Options->Initializer.empty ()) {
      // Only the package's file name, without its directory, goes into the initialiser as its
      // origin.
      std::string  Origin = std::filesystem::path (Options->Package).filename ().string ();
      WriteFileBytes (Options->Initializer, BlockInitializer (Block, Origin));
    }
  });
}

}  // namespace

TOUCHFW_COMMAND (RegisterEmbed);

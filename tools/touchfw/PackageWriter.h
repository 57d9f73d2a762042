// Writing packages and package blocks: what touchfw pack and touchfw embed
// produce, kept apart from their command lines so tests can call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace touchfw {

/// An input that cannot be packed or embedded; the message names the input
/// and the offending item.
struct InputError {
  std::string  Message;
};

template <typename T>
struct NamedInput {
  std::string  Name;    ///< file name, for messages
  T            Data;
};

struct PackInputs {
  std::optional<NamedInput<std::vector<std::uint8_t>>>  Firmware;   ///< frame stream: 2-byte big-endian length, data
  std::optional<NamedInput<std::string>>                Config;     ///< configuration source text
  std::optional<NamedInput<std::vector<std::uint8_t>>>  Thqa;       ///< 5 header bytes, then the body
  std::string                                           Date;
  std::uint32_t                                         TargetVersion = 0;
  bool                                                  EnableThqa = false;
  bool                                                  EnableCfg  = false;
  bool                                                  EnableFw   = false;
};

/// One object instance of the configuration.
struct ConfigEntry {
  unsigned                   Type;
  unsigned                   Instance;
  std::vector<std::uint8_t>  Data;
};

/// Parses the configuration source: one entry per line, "TYPE INSTANCE" then
/// data bytes of two hex digits; TYPE and INSTANCE decimal or 0x-hex; a line
/// starting with white space carries on the data of the entry above; "#"
/// starts a comment. Throws InputError.
std::vector<ConfigEntry>
ParseConfigSource (
  const std::string  &Name,
  std::string_view   Source
  );

/// Refuses a date line the updater would not keep as given: longer than 31
/// characters, not printable ASCII, or beginning with '<'. Throws InputError.
void
CheckPackageDate (
  std::string_view  Date
  );

/// Refuses a block tag longer than 31 characters or not printable ASCII.
/// Throws InputError.
void
CheckBlockTag (
  std::string_view  Tag
  );

/// The package text. Throws InputError.
std::string
PackPackage (
  const PackInputs  &Inputs
  );

/// Parses a target version: 8 hex digits, with or without 0x. Throws InputError.
std::uint32_t
ParseTargetVersion (
  std::string_view  Text
  );

/// The 300,000-byte block for Text with Tag. Throws InputError when the text
/// does not fit, holds a NUL, or the tag is not printable ASCII of at most
/// 31 characters.
std::vector<std::uint8_t>
BuildBlock (
  std::string_view  Text,
  std::string_view  Tag
  );

/// A C++ initialiser of TOUCH_PACKAGE_BLOCK holding Block, for the image's
/// source: "{ length, "text...", "tag" }".
std::string
BlockInitializer (
  const std::vector<std::uint8_t>  &Block,
  std::string_view                 Origin
  );

}  // namespace touchfw

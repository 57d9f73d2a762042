// Text taken from a file or the command line, as touchfw's messages show it:
// no message copies raw bytes of an input to the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace touchfw {

/// Text with every byte outside printable ASCII written as \xNN, and the
/// backslash as \\.
inline std::string
Escaped (
  std::string_view  Text
  )
{
  constexpr const char  *kHex = "0123456789ABCDEF";
  std::string           Out;
  for (const char Character : Text) {
    const unsigned char  Byte = (unsigned char)Character;
    if (Byte == '\\') {
      Out += "\\\\";
    } else if ((Byte >= 0x20) && (Byte <= 0x7E)) {
      Out += Character;
    } else {
      Out += "\\x";
      Out += kHex[Byte >> 4];
      Out += kHex[Byte & 0x0F];
    }
  }

  return Out;
}

/// Text as a message quotes it: Escaped, in single quotes, and no more than
/// Max bytes of it, "..." marking the cut.
inline std::string
Quoted (
  std::string_view  Text,
  std::size_t       Max = 24
  )
{
  return "'" + Escaped (Text.substr (0, Max)) + ((Text.size () > Max) ? "...'" : "'");
}

}  // namespace touchfw

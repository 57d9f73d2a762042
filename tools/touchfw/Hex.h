// Hex digits as the tools read them from their users: either case.
#pragma once

namespace touchfw {

/// The value of a hex digit, upper or lower case; -1 for any other character.
constexpr int
HexDigitValue (
  char  Character
  )
{
  if ((Character >= '0') && (Character <= '9')) {
    return Character - '0';
  }

  if ((Character >= 'A') && (Character <= 'F')) {
    return Character - 'A' + 10;
  }

  if ((Character >= 'a') && (Character <= 'f')) {
    return Character - 'a' + 10;
  }

  return -1;
}

}  // namespace touchfw

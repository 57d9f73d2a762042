// touchfw check: reads a package text as strictly as a careful reviewer and
// finds every place where the updater would misread, skip, refuse or
// silently change what the author meant.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace touchfw {

enum class Severity { Warning, Error };

/// What check says of a package that carries firmware and no configuration;
/// held to a controller (check --device), it says more precisely what the
/// controller will report, and this one is left out.
inline constexpr const char  *kFirmwareAloneWarning =
  "the package carries firmware and no configuration: the controller goes on reporting the board's configuration "
  "version in the version's last four digits, not these (a capsule of it is held to the first four)";

struct Finding {
  std::size_t  Offset;    ///< byte offset in the text
  Severity     Level;
  std::string  Message;
};

struct TextPosition {
  std::size_t  Line;     ///< from 1; lines end at LF
  std::size_t  Column;   ///< from 1, in bytes
};

/// Line and column of a byte offset (an offset at the end of the text is
/// the position after its last character).
TextPosition
PositionOf (
  std::string_view  Text,
  std::size_t       Offset
  );

/// Every finding, in the order of the text.
std::vector<Finding>
CheckPackage (
  std::string_view  Text
  );

/// "FILE:LINE:COLUMN: error|warning: message"
std::string
FormatFinding (
  std::string_view  File,
  std::string_view  Text,
  const Finding     &Item
  );

bool
HasErrors (
  const std::vector<Finding>  &Findings
  );

}  // namespace touchfw

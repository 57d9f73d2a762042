// Files as touchfw reads and writes them: an input that is missing, a
// directory or unreadable is one line naming it (exit 2), and an output is
// written whole or not at all: to a temporary file beside it, renamed over
// it only once everything is written.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace touchfw {

/// Reads a whole file; throws CommandError (kExitUsage) naming Path when it
/// is missing, a directory, unreadable, or larger than Limit bytes.
std::vector<std::uint8_t>
ReadFileBytes (
  const std::string  &Path,
  std::size_t        Limit = std::size_t (256) << 20
  );

/// Throws CommandError (kExitUsage) naming Path unless it is a readable
/// regular file (or a device or pipe that opens for reading).
void
RequireReadableFile (
  const std::string  &Path
  );

/// Throws CommandError (kExitUsage) naming Path unless it is a directory.
void
RequireDirectory (
  const std::string  &Path
  );

/// Throws CommandError (kExitUsage) naming Path and the line and column
/// where Text stops being JSON, unless it is JSON. The message quotes none
/// of the text.
void
RequireJson (
  const std::string  &Path,
  std::string_view   Text
  );

/// A whole file read as JSON: ReadFileBytes, then RequireJson's one line
/// when it is not JSON.
nlohmann::json
ReadJsonFile (
  const std::string  &Path
  );

/// One output file in the making. The constructor creates a temporary file
/// in Path's directory, so an output that cannot be written fails before any
/// work is done; Commit renames it to Path. An OutputFile destroyed without
/// Commit removes its temporary file and leaves Path as it was.
class OutputFile {
public:
  explicit OutputFile (std::string Path);
  ~OutputFile ();

  OutputFile (const OutputFile &)            = delete;
  OutputFile &operator= (const OutputFile &) = delete;
  OutputFile (OutputFile &&Other) noexcept;

  /// Appends Bytes; throws CommandError (kExitUsage) naming the path on failure.
  void Write (std::string_view Bytes);

  /// Flushes, closes and renames the file to its path.
  void Commit ();

  const std::string &Path () const { return mPath; }

private:
  std::string  mPath;
  std::string  mTemporary;
  int          mDescriptor = -1;
};

/// Writes a whole file at once through an OutputFile.
void
WriteFileBytes (
  const std::string  &Path,
  std::string_view   Bytes
  );

}  // namespace touchfw

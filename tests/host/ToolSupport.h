// Running the built touchfw as scripts do, and the files around it: a
// temporary folder, whole-file reads and writes.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>

namespace tooltest {

inline std::string
ReadText (const std::string &Path)
{
  std::ifstream  File (Path, std::ios::binary);
  return std::string ((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
}

inline void
WriteText (const std::filesystem::path &Path, const std::string &Text)
{
  std::ofstream  File (Path, std::ios::binary);
  File << Text;
}

struct ShellResult {
  int          Exit;
  std::string  Output;
};

/// Runs a shell command line; stdout and stderr together.
inline ShellResult
RunShell (const std::string &Command)
{
  ShellResult  Result { -1, "" };
  FILE         *Pipe = popen ((Command + " 2>&1").c_str (), "r");
  if (Pipe == nullptr) {
    return Result;
  }

  std::array<char, 4096>  Chunk;
  std::size_t             Got;
  while ((Got = std::fread (Chunk.data (), 1, Chunk.size (), Pipe)) > 0) {
    Result.Output.append (Chunk.data (), Got);
  }

  int  Status = pclose (Pipe);
  Result.Exit = WIFEXITED (Status) ? WEXITSTATUS (Status) : -1;
  return Result;
}

/// The built tool's command line with Arguments after it.
inline std::string
Touchfw (const std::string &Arguments)
{
  return std::string (TOUCHFW_PATH) + " " + Arguments;
}

class TempDir {
public:
  TempDir ()
  {
    std::string  Pattern = (std::filesystem::temp_directory_path () / "touchfw-test-XXXXXX").string ();
    Path = mkdtemp (Pattern.data ());
  }

  ~TempDir () { std::filesystem::remove_all (Path); }

  TempDir (const TempDir &)            = delete;
  TempDir &operator= (const TempDir &) = delete;

  std::filesystem::path  Path;
};

}  // namespace tooltest

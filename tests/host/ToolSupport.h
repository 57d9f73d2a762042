// Running the built touchfw as scripts do, and the files around it: the
// reference package and controller, a temporary folder, whole-file reads and
// writes, the capsule test keys and what the package declaration and the
// reference package say of the capsule's image type and version.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tooltest {

/// The reference package, its sources' folder, and the reference controller's description.
inline const std::string  kReferencePackage = TOUCH_SOURCE_DIR "/packages/reference/reference.pkg";
inline const std::string  kReferenceFolder  = TOUCH_SOURCE_DIR "/packages/reference/";
inline const std::string  kReferenceDevice  = TOUCH_SOURCE_DIR "/packages/reference-controller.json";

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

/// Text as one word of a shell command line, whatever it holds.
inline std::string
ShellQuote (const std::string &Text)
{
  std::string  Out = "'";
  for (char Character : Text) {
    Out += (Character == '\'') ? std::string ("'\\''") : std::string (1, Character);
  }

  return Out + "'";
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

/// The tool's exit status, standard output and standard error apart.
struct Outcome {
  int          Exit = -1;
  std::string  Out;
  std::string  Err;
};

/// Runs touchfw with Arguments; Prefix ("NAME=value ...", "cd DIR &&")
/// goes before it on the shell's command line.
inline Outcome
Tool (const std::string &Arguments, const std::string &Prefix = "")
{
  TempDir      Scratch;
  const auto   ErrPath = (Scratch.Path / "stderr").string ();
  ShellResult  Result  = RunShell ("{ " + Prefix + " " + Touchfw (Arguments) + " 2>" + ErrPath + "; }");
  return { Result.Exit, Result.Output, ReadText (ErrPath) };
}

/// The lines of Text.
inline std::size_t
Lines (const std::string &Text)
{
  return (std::size_t)std::count (Text.begin (), Text.end (), '\n');
}

/// The image type GUID TouchUpdatePkg.dec declares for the driver, in the
/// registry form inspect prints (lower case).
inline std::string
DeclaredImageTypeId ()
{
  const std::string  Dec = ReadText (TOUCH_SOURCE_DIR "/TouchUpdatePkg.dec");
  std::smatch        Match;
  if (!std::regex_search (Dec, Match, std::regex (R"re(PcdTouchFmpImageTypeIdGuid\|\{GUID\("([0-9A-Fa-f-]{36})"\)\})re"))) {
    return "";
  }

  std::string  Guid = Match[1];
  std::transform (Guid.begin (), Guid.end (), Guid.begin (), [](unsigned char C) { return (char)std::tolower (C); });
  return Guid;
}

/// The reference package's target version, as inspect reads it.
inline std::uint32_t
PackageTargetVersion ()
{
  static const std::uint32_t  Version = [] {
    const Outcome  Result = Tool ("inspect --json " + kReferencePackage);
    return nlohmann::json::parse (Result.Out)["target_version"].get<std::uint32_t>();
  }();
  return Version;
}

/// The capsule signing keys the tests share: scripts/capsule-keys.sh run
/// into the build tree, where it makes them once (a first test waits for
/// them, the others find them). Made is false, with the script's words in
/// Output, when the script failed.
struct CapsuleKeys {
  bool         Made = false;
  std::string  Output;
  std::string  Dir;        ///< root.crt, root.cer, signer.key, signer.crt
  std::string  OtherDir;   ///< an unrelated pair (--other)

  std::string RootCert () const { return Dir + "/root.crt"; }
  std::string SignerKey () const { return Dir + "/signer.key"; }
  std::string SignerCert () const { return Dir + "/signer.crt"; }
  std::string OtherRootCert () const { return OtherDir + "/root.crt"; }
  /// The options of touchfw capsule that sign with the shared keys.
  std::string Signing () const
  {
    return "--signer-key " + SignerKey () + " --signer-cert " + SignerCert () + " --root-cert " + RootCert ();
  }
};

inline const CapsuleKeys &
TestCapsuleKeys ()
{
  static const CapsuleKeys  Keys = [] {
    CapsuleKeys  Out;
    Out.Dir      = std::string (TOUCH_TEST_KEYS_DIR) + "/test";
    Out.OtherDir = std::string (TOUCH_TEST_KEYS_DIR) + "/other";
    std::filesystem::create_directories (TOUCH_TEST_KEYS_DIR);
    // Test processes run side by side: one makes the keys at a time.
    const int  Lock = ::open ((std::string (TOUCH_TEST_KEYS_DIR) + "/.lock").c_str (), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if ((Lock < 0) || (::flock (Lock, LOCK_EX) != 0)) {
      Out.Output = "cannot lock " TOUCH_TEST_KEYS_DIR "/.lock";
      return Out;
    }

    const std::string  Script = "env -u TOUCH_CAPSULE_ROOT_CERT -u TOUCH_CAPSULE_SIGNER_KEY -u TOUCH_CAPSULE_SIGNER_CERT "
                                TOUCH_SOURCE_DIR "/scripts/capsule-keys.sh";
    const ShellResult  Test  = RunShell (Script + " " + ShellQuote (Out.Dir));
    const ShellResult  Other = RunShell (Script + " --other " + ShellQuote (Out.OtherDir));
    ::close (Lock);
    Out.Made   = (Test.Exit == 0) && (Other.Exit == 0);
    Out.Output = Test.Output + Other.Output;
    return Out;
  }();
  return Keys;
}

}  // namespace tooltest

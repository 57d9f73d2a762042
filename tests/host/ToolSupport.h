// Running the built touchfw as scripts do, and the files around it: the
// reference package and controller, a temporary folder, whole-file reads and
// writes.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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

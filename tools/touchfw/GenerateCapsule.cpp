// Running GenerateCapsule.py in a private directory (GenerateCapsule.h).

#include "GenerateCapsule.h"

#include "CapsuleFormat.h"
#include "Commands.h"
#include "EsrtRecord.h"
#include "Files.h"
#include "TreePaths.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char  **environ;

namespace touchfw {
namespace {

/// Where GenerateCapsule.py and the modules it imports lie in an EDK II tree.
const std::filesystem::path  kPythonSources  = "BaseTools/Source/Python";
const std::filesystem::path  kGenerateScript = kPythonSources / "Capsule" / "GenerateCapsule.py";

// The fixed names in the private directory: the only paths GenerateCapsule
// ever pastes into its shell command.
constexpr const char  *kPayloadName = "payload.bin";
constexpr const char  *kSignerName  = "signer.pem";
constexpr const char  *kOtherName   = "other.pem";
constexpr const char  *kTrustedName = "trusted.pem";
constexpr const char  *kCapsuleName = "capsule.cap";

/// GenerateCapsule's lines shown when it fails, the last ones.
constexpr std::size_t  kShownLines = 4;

[[noreturn]] void
Fail (const std::string &Message)
{
  throw CommandError { kExitUsage, Message };
}

/// A directory only this user can enter, removed with all it holds when the
/// object goes, on success and failure alike.
class PrivateDirectory {
public:
  PrivateDirectory ()
  {
    std::error_code  Error;
    std::string      Pattern = (std::filesystem::temp_directory_path (Error) / "touchfw-capsule-XXXXXX").string ();
    if (Error || (::mkdtemp (Pattern.data ()) == nullptr)) {
      Fail (fmt::format ("no private temporary directory could be made ({}): set TMPDIR to a writable directory",
                         Error ? Error.message () : std::string (std::strerror (errno))));
    }

    mPath = Pattern;
  }

  ~PrivateDirectory ()
  {
    std::error_code  Ignored;
    std::filesystem::remove_all (mPath, Ignored);
  }

  PrivateDirectory (const PrivateDirectory &)            = delete;
  PrivateDirectory &operator= (const PrivateDirectory &) = delete;

  /// Writes a new file, readable by this user alone.
  void Write (const char *Name, std::string_view Bytes) const
  {
    const std::string  Path = (mPath / Name).string ();
    const int          Descriptor = ::open (Path.c_str (), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool               Written = Descriptor >= 0;
    while (Written && !Bytes.empty ()) {
      const ssize_t  Put = ::write (Descriptor, Bytes.data (), Bytes.size ());
      if ((Put < 0) && (errno == EINTR)) {
        continue;
      }

      Written = Put > 0;
      Bytes.remove_prefix (Written ? (std::size_t)Put : 0);
    }

    if ((Descriptor < 0) || (::close (Descriptor) != 0) || !Written) {
      Fail (fmt::format ("{}: cannot be written in the private temporary directory: {}", Path, std::strerror (errno)));
    }
  }

  const std::filesystem::path &Path () const { return mPath; }

private:
  std::filesystem::path  mPath;
};

/// The first executable Name on PATH, or an empty path.
std::filesystem::path
FindOnPath (const char *Name)
{
  const char          *Search = std::getenv ("PATH");
  std::istringstream  Entries (Search != nullptr ? Search : "/usr/local/bin:/usr/bin:/bin");
  std::string         Entry;
  while (std::getline (Entries, Entry, ':')) {
    const std::filesystem::path  Candidate = std::filesystem::path (Entry.empty () ? "." : Entry) / Name;
    struct stat                  Info;
    if ((::stat (Candidate.c_str (), &Info) == 0) && S_ISREG (Info.st_mode) && (::access (Candidate.c_str (), X_OK) == 0)) {
      return Candidate;
    }
  }

  return {};
}

/// The environment python runs in: this one, with the EDK II modules on its
/// path and no byte code written into the tree.
std::vector<std::string>
PythonEnvironment (const std::filesystem::path &Edk2)
{
  std::vector<std::string>  Out;
  for (char **Entry = environ; (Entry != nullptr) && (*Entry != nullptr); Entry++) {
    const std::string_view  Text (*Entry);
    if ((Text.rfind ("PYTHONPATH=", 0) != 0) && (Text.rfind ("PYTHONDONTWRITEBYTECODE=", 0) != 0)) {
      Out.emplace_back (Text);
    }
  }

  Out.push_back ("PYTHONPATH=" + (Edk2 / kPythonSources).string ());
  Out.push_back ("PYTHONDONTWRITEBYTECODE=1");
  return Out;
}

std::vector<char *>
Pointers (std::vector<std::string> &Strings)
{
  std::vector<char *>  Out;
  for (std::string &Text : Strings) {
    Out.push_back (Text.data ());
  }

  Out.push_back (nullptr);
  return Out;
}

struct Finished {
  int          Status = -1;   ///< the exit status, or -1 when it did not exit
  std::string  Output;        ///< standard output and error together
};

/// Runs Program with Arguments and Environment in Directory, standard input
/// from /dev/null; fork and execve, no shell.
Finished
Run (const std::filesystem::path &Program, std::vector<std::string> Arguments, std::vector<std::string> Environment,
     const std::filesystem::path &Directory)
{
  std::vector<char *>  Argv = Pointers (Arguments);
  std::vector<char *>  Envp = Pointers (Environment);
  int                  Pipe[2];
  if (::pipe2 (Pipe, O_CLOEXEC) != 0) {
    Fail (fmt::format ("cannot start {}: {}", Program.string (), std::strerror (errno)));
  }

  const pid_t  Child = ::fork ();
  if (Child < 0) {
    ::close (Pipe[0]);
    ::close (Pipe[1]);
    Fail (fmt::format ("cannot start {}: {}", Program.string (), std::strerror (errno)));
  }

  if (Child == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int  Null = ::open ("/dev/null", O_RDONLY);
    if ((::chdir (Directory.c_str ()) != 0) || (Null < 0) || (::dup2 (Null, 0) < 0) || (::dup2 (Pipe[1], 1) < 0)
        || (::dup2 (Pipe[1], 2) < 0))
    {
      ::_exit (126);
    }

    ::execve (Program.c_str (), Argv.data (), Envp.data ());
    ::_exit (127);
  }

  ::close (Pipe[1]);
  Finished  Result;
  char      Chunk[4096];
  for (;;) {
    const ssize_t  Got = ::read (Pipe[0], Chunk, sizeof (Chunk));
    if ((Got < 0) && (errno == EINTR)) {
      continue;
    }

    if (Got <= 0) {
      break;
    }

    Result.Output.append (Chunk, (std::size_t)Got);
  }

  ::close (Pipe[0]);
  int  Status = 0;
  while ((::waitpid (Child, &Status, 0) < 0) && (errno == EINTR)) {
  }

  Result.Status = WIFEXITED (Status) ? WEXITSTATUS (Status) : -1;
  return Result;
}

/// The last few lines a failing run printed, on one line.
std::string
LastLines (const std::string &Output)
{
  std::vector<std::string>  Lines;
  std::istringstream        In (Output);
  std::string               Line;
  while (std::getline (In, Line)) {
    const auto  First = Line.find_first_not_of (" \t\r");
    if (First != std::string::npos) {
      Lines.push_back (Line.substr (First, Line.find_last_not_of (" \t\r") - First + 1));
    }
  }

  std::string  Out;
  for (std::size_t Index = (Lines.size () > kShownLines) ? Lines.size () - kShownLines : 0; Index < Lines.size (); Index++) {
    Out += (Out.empty () ? "" : " | ") + Lines[Index];
  }

  return Out.empty () ? std::string ("(it printed nothing)") : Out;
}

}  // namespace

std::filesystem::path
FindEdk2Tree (
  const std::string  &Option
  )
{
  const char             *Setting = std::getenv ("TOUCH_EDK2_DIR");
  std::string            From;
  std::filesystem::path  Tree;
  if (!Option.empty ()) {
    Tree = Option, From = "--edk2";
  } else if ((Setting != nullptr) && (*Setting != '\0')) {
    Tree = Setting, From = "TOUCH_EDK2_DIR";
  } else {
    // The set-up's tree inside this checkout (a relative path), or the one
    // the build was configured with when that lies outside it.
    const std::filesystem::path  Default (TOUCH_EDK2_DIR_DEFAULT);
    Tree = Default.is_relative () ? std::filesystem::path (TreeFile (Default.string ())) : Default;
    From = "the set-up's tree";
  }

  std::error_code  Error;
  if (!std::filesystem::is_regular_file (Tree / kGenerateScript, Error)) {
    Fail (fmt::format ("{}: no EDK II tree ({} is missing; {}): give --edk2 DIR or set TOUCH_EDK2_DIR "
                       "(scripts/setup.sh fetches one into .cache/)", Tree.string (), kGenerateScript.string (), From));
  }

  return std::filesystem::absolute (Tree, Error);
}

std::vector<std::uint8_t>
RunGenerateCapsule (
  const std::filesystem::path  &Edk2,
  const CapsuleRequest         &Request
  )
{
  const std::filesystem::path  Python = FindOnPath ("python3");
  if (Python.empty ()) {
    Fail ("python3 is not on PATH: touchfw capsule runs EDK II's GenerateCapsule.py with it (scripts/setup.sh installs it)");
  }

  if (FindOnPath ("openssl").empty ()) {
    Fail ("openssl is not on PATH: EDK II's GenerateCapsule.py signs with it (scripts/setup.sh installs it)");
  }

  PrivateDirectory  Directory;
  Directory.Write (kPayloadName, Request.Payload);
  Directory.Write (kSignerName, Request.Signer.Certificate + Request.Signer.Key);
  Directory.Write (kOtherName, Request.RootPem);
  Directory.Write (kTrustedName, Request.RootPem);

  std::vector<std::string>  Arguments = {
    "python3", "-B", (Edk2 / kGenerateScript).string (), "--encode",
    "--guid", esrt::FormatGuid (Request.ImageTypeId),
    "--fw-version", fmt::format ("0x{:08X}", Request.FwVersion),
    "--lsv", fmt::format ("0x{:08X}", Request.LowestSupportedVersion),
    "--monotonic-count", fmt::format ("0x{:X}", Request.MonotonicCount),
    "--signer-private-cert", kSignerName, "--other-public-cert", kOtherName, "--trusted-public-cert", kTrustedName,
    "-o", kCapsuleName, kPayloadName
  };
  for (const std::string &Name : CapsuleFlagList (Request.Flags)) {
    Arguments.insert (Arguments.end () - 3, { "--capflag", Name });
  }

  const Finished  Result = Run (Python, Arguments, PythonEnvironment (Edk2), Directory.Path ());
  if (Result.Status != 0) {
    Fail (fmt::format ("GenerateCapsule.py failed ({}): {}",
                       (Result.Status < 0) ? std::string ("killed") : fmt::format ("exit {}", Result.Status),
                       LastLines (Result.Output)));
  }

  std::error_code  Error;
  if (!std::filesystem::is_regular_file (Directory.Path () / kCapsuleName, Error)) {
    Fail (fmt::format ("GenerateCapsule.py wrote no capsule: {}", LastLines (Result.Output)));
  }

  return ReadFileBytes ((Directory.Path () / kCapsuleName).string ());
}

}  // namespace touchfw

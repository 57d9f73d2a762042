// Reading inputs and writing outputs whole (Files.h).

#include "Files.h"

#include "Commands.h"

#include <fmt/core.h>

#include <algorithm>
#include <csignal>
#include <signal.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace touchfw {
namespace {

//
// Temporary outputs not yet renamed into place, for SIGINT and SIGTERM to
// remove as any failure does: fixed storage, read by the handler alone.
//
constexpr std::size_t  kMaxPendingOutputs = 16;
constexpr std::size_t  kMaxPendingPath    = 4096;
char                   mPending[kMaxPendingOutputs][kMaxPendingPath];
volatile sig_atomic_t  mPendingOwner;   // the process that made them (a forked child leaves them be)

extern "C" void
RemovePendingOutputs (int Signal)
{
  if (mPendingOwner == (sig_atomic_t)::getpid ()) {
    for (std::size_t Index = 0; Index < kMaxPendingOutputs; Index++) {
      if (mPending[Index][0] != '\0') {
        ::unlink (mPending[Index]);
      }
    }
  }

  ::signal (Signal, SIG_DFL);
  ::raise (Signal);
}

/// SIGINT and SIGTERM held back while it lives: taken when it ends.
class SignalsHeld {
public:
  SignalsHeld ()
  {
    sigset_t  Held;
    sigemptyset (&Held);
    sigaddset (&Held, SIGINT);
    sigaddset (&Held, SIGTERM);
    ::pthread_sigmask (SIG_BLOCK, &Held, &mPrevious);
  }

  ~SignalsHeld ()
  {
    ::pthread_sigmask (SIG_SETMASK, &mPrevious, nullptr);
  }

  SignalsHeld (const SignalsHeld &)            = delete;
  SignalsHeld &operator= (const SignalsHeld &) = delete;

private:
  sigset_t  mPrevious;
};

/// Registers a temporary output for removal on SIGINT and SIGTERM.
void
RememberPending (const std::string &Path)
{
  static bool  Installed = false;
  if (!Installed) {
    Installed     = true;
    mPendingOwner = (sig_atomic_t)::getpid ();
    for (int Signal : { SIGINT, SIGTERM }) {
      struct sigaction  Old {};
      if ((::sigaction (Signal, nullptr, &Old) == 0) && (Old.sa_handler == SIG_DFL)) {
        struct sigaction  New {};
        New.sa_handler = RemovePendingOutputs;
        sigemptyset (&New.sa_mask);
        ::sigaction (Signal, &New, nullptr);
      }
    }
  }

  if (Path.size () >= kMaxPendingPath) {
    return;
  }

  for (auto &Slot : mPending) {
    if (Slot[0] == '\0') {
      std::memcpy (Slot, Path.c_str (), Path.size () + 1);
      return;
    }
  }
}

void
ForgetPending (const std::string &Path)
{
  for (auto &Slot : mPending) {
    if ((Slot[0] != '\0') && (Path == Slot)) {
      Slot[0] = '\0';
      return;
    }
  }
}

[[noreturn]] void
Unusable (const std::string &Path, const std::string &Why)
{
  throw CommandError { kExitUsage, fmt::format ("{}: {}", Path, Why) };
}

/// Opens Path for reading, or says in one line why it cannot be read.
int
OpenForReading (const std::string &Path)
{
  struct stat  Info;
  if (::stat (Path.c_str (), &Info) != 0) {
    Unusable (Path, (errno == ENOENT) ? std::string ("no such file") : fmt::format ("cannot be read: {}", std::strerror (errno)));
  }

  if (S_ISDIR (Info.st_mode)) {
    Unusable (Path, "is a directory, not a file");
  }

  const int  Descriptor = ::open (Path.c_str (), O_RDONLY | O_CLOEXEC);
  if (Descriptor < 0) {
    Unusable (Path, fmt::format ("cannot be read: {}", std::strerror (errno)));
  }

  return Descriptor;
}

}  // namespace

std::vector<std::uint8_t>
ReadFileBytes (
  const std::string  &Path,
  std::size_t        Limit
  )
{
  const int                  Descriptor = OpenForReading (Path);
  std::vector<std::uint8_t>  Bytes;
  std::uint8_t               Chunk[65536];

  for (;;) {
    const ssize_t  Got = ::read (Descriptor, Chunk, sizeof (Chunk));
    if (Got < 0) {
      if (errno == EINTR) {
        continue;
      }

      const int  Error = errno;
      ::close (Descriptor);
      Unusable (Path, fmt::format ("read error: {}", std::strerror (Error)));
    }

    if (Got == 0) {
      break;
    }

    Bytes.insert (Bytes.end (), Chunk, Chunk + Got);
    if (Bytes.size () > Limit) {
      ::close (Descriptor);
      Unusable (Path, fmt::format ("larger than {} MiB, more than any input touchfw takes", Limit >> 20));
    }
  }

  ::close (Descriptor);
  return Bytes;
}

void
RequireReadableFile (
  const std::string  &Path
  )
{
  ::close (OpenForReading (Path));
}

void
RequireDirectory (
  const std::string  &Path
  )
{
  struct stat  Info;
  if (::stat (Path.c_str (), &Info) != 0) {
    Unusable (Path, (errno == ENOENT) ? std::string ("no such directory") : fmt::format ("cannot be read: {}", std::strerror (errno)));
  }

  if (!S_ISDIR (Info.st_mode)) {
    Unusable (Path, "is a file, not a directory");
  }
}

void
RequireJson (
  const std::string  &Path,
  std::string_view   Text
  )
{
  try {
    [[maybe_unused]] const nlohmann::json  Parsed = nlohmann::json::parse (Text.begin (), Text.end ());
  } catch (const nlohmann::json::parse_error &Error) {
    // The parser's own message quotes the bytes it stopped at; say where instead.
    const std::size_t  At     = std::min<std::size_t> ((Error.byte > 0) ? Error.byte - 1 : 0, Text.size ());
    const std::size_t  Line   = 1 + (std::size_t)std::count (Text.begin (), Text.begin () + (std::ptrdiff_t)At, '\n');
    const std::size_t  Before = Text.rfind ('\n', (At > 0) ? At - 1 : 0);
    const std::size_t  Column = (Before == std::string_view::npos || Before >= At) ? At + 1 : At - Before;
    Unusable (Path, (At >= Text.size ()) ? fmt::format ("not JSON: it ends at line {}, column {}, before the JSON does", Line, Column)
                                         : fmt::format ("not JSON: syntax error at line {}, column {}", Line, Column));
  }
}

nlohmann::json
ReadJsonFile (
  const std::string  &Path
  )
{
  const std::vector<std::uint8_t>  Bytes = ReadFileBytes (Path);
  const std::string_view           Text ((const char *)Bytes.data (), Bytes.size ());
  RequireJson (Path, Text);
  return nlohmann::json::parse (Text.begin (), Text.end ());
}

OutputFile::OutputFile (std::string Path)
  : mPath (std::move (Path))
{
  struct stat  Info;
  if ((::stat (mPath.c_str (), &Info) == 0) && S_ISDIR (Info.st_mode)) {
    Unusable (mPath, "is a directory; give a file name to write");
  }

  // A device or a pipe (/dev/stdout, /dev/null) is written in place: there is
  // nothing to replace, and renaming over it would replace the device.
  if ((::stat (mPath.c_str (), &Info) == 0) && !S_ISREG (Info.st_mode)) {
    mDescriptor = ::open (mPath.c_str (), O_WRONLY | O_CLOEXEC);
    if (mDescriptor < 0) {
      Unusable (mPath, fmt::format ("cannot be written: {}", std::strerror (errno)));
    }

    return;
  }

  const std::filesystem::path  Target (mPath);
  const std::filesystem::path  Directory = Target.has_parent_path () ? Target.parent_path () : std::filesystem::path (".");
  mTemporary = (Directory / ("." + Target.filename ().string () + ".XXXXXX")).string ();
  {
    // The temporary file exists only once SIGINT and SIGTERM know to remove
    // it: neither is taken between its creation and its registration.
    SignalsHeld  Held;
    mDescriptor = ::mkstemp (mTemporary.data ());
    if (mDescriptor >= 0) {
      RememberPending (mTemporary);
    }
  }

  if (mDescriptor < 0) {
    // The output is made as a new file beside its path: say what stops that.
    // "No such file or directory" would name neither the output (which may be
    // there) nor the reason (a missing directory, or one that takes no files).
    const int          Error  = errno;
    const std::string  Folder = Directory.string ();
    struct stat        FolderInfo;
    if (::stat (Folder.c_str (), &FolderInfo) != 0) {
      Unusable (mPath, (errno == ENOENT) ? fmt::format ("cannot be written: its directory {} does not exist", Folder)
                                         : fmt::format ("cannot be written: its directory {}: {}", Folder, std::strerror (errno)));
    }

    if (!S_ISDIR (FolderInfo.st_mode)) {
      Unusable (mPath, fmt::format ("cannot be written: {} is not a directory", Folder));
    }

    // A directory that is there and still has "no such file" for a new one
    // (/proc) takes no new files at all.
    Unusable (mPath, (Error == ENOENT) ? fmt::format ("cannot be written: {} takes no new files (the output is made as a new file "
                                                      "beside its path)", Folder)
                                       : fmt::format ("cannot be written: no file can be created in {}: {}", Folder, std::strerror (Error)));
  }
}

OutputFile::OutputFile (OutputFile &&Other) noexcept
  : mPath (std::move (Other.mPath)), mTemporary (std::move (Other.mTemporary)), mDescriptor (Other.mDescriptor)
{
  Other.mDescriptor = -1;
  Other.mTemporary.clear ();
}

OutputFile::~OutputFile ()
{
  if (mDescriptor >= 0) {
    ::close (mDescriptor);
  }

  if (!mTemporary.empty ()) {
    ForgetPending (mTemporary);
    ::unlink (mTemporary.c_str ());
  }
}

void
OutputFile::Write (std::string_view Bytes)
{
  while (!Bytes.empty ()) {
    const ssize_t  Put = ::write (mDescriptor, Bytes.data (), Bytes.size ());
    if (Put < 0) {
      if (errno == EINTR) {
        continue;
      }

      Unusable (mPath, fmt::format ("write error: {}", std::strerror (errno)));
    }

    Bytes.remove_prefix ((std::size_t)Put);
  }
}

void
OutputFile::Commit ()
{
  if (mTemporary.empty ()) {
    const int  Closed = ::close (mDescriptor);
    mDescriptor = -1;
    if (Closed != 0) {
      Unusable (mPath, fmt::format ("write error: {}", std::strerror (errno)));
    }

    return;
  }

  // A new file gets the permissions an ordinary one would (mkstemp makes it 0600).
  const mode_t  Mask = ::umask (0);
  ::umask (Mask);
  struct stat  Existing;
  const mode_t Mode = (::stat (mPath.c_str (), &Existing) == 0) ? (Existing.st_mode & 07777) : (0666 & ~Mask);
  if ((::fchmod (mDescriptor, Mode) != 0) || (::fsync (mDescriptor) != 0)) {
    Unusable (mPath, fmt::format ("write error: {}", std::strerror (errno)));
  }

  const int  Closed = ::close (mDescriptor);
  mDescriptor = -1;
  if (Closed != 0) {
    Unusable (mPath, fmt::format ("write error: {}", std::strerror (errno)));
  }

  if (::rename (mTemporary.c_str (), mPath.c_str ()) != 0) {
    Unusable (mPath, fmt::format ("cannot be written: {}", std::strerror (errno)));
  }

  ForgetPending (mTemporary);
  mTemporary.clear ();
}

void
WriteFileBytes (
  const std::string  &Path,
  std::string_view   Bytes
  )
{
  OutputFile  Out (Path);
  Out.Write (Bytes);
  Out.Commit ();
}

}  // namespace touchfw

// The updater's readers run on the host over a package text.

#include "UpdaterView.h"

#include <UpdaterState.h>

#include <algorithm>
#include <string>
#include <vector>

namespace touchfw {
namespace {

// Counts the Stall calls made while a ReaderScope is active. The constructor sets it to zero, and
// ReadAsUpdater reports it as TracePoints.
std::size_t  gStalls;

// Stands in for the boot services' Stall. It waits for nothing and counts one call each time, so a
// host reading takes no time. It returns EFI_SUCCESS so the reader carries on as it would after a
// real pause.
EFI_STATUS
EFIAPI
CountingStall (
  IN UINTN  Microseconds
  )
{
  (void)Microseconds;
  gStalls++;
  return EFI_SUCCESS;
}

/// For the length of one reading: boot services whose Stall only counts (a
/// trace point is a Stall), and the driver's fields of gUpdater cleared as
/// at load. Both are put back afterwards.
class ReaderScope {
public:
  // The initializer saves gBS and the whole of gUpdater before anything is changed. The table is
  // zeroed, so every service except Stall is null.
  ReaderScope ()
    : mSavedBs (gBS), mSavedState (gUpdater)
  {
    mServices       = {};
    mServices.Stall = CountingStall;
    gBS             = &mServices;
    gStalls         = 0;
    gUpdater.ThqaEnabled   = 0;
    gUpdater.CfgEnabled    = 0;
    gUpdater.FwEnabled     = 0;
    gUpdater.TargetVersion = 0;
  }

  // Puts back both saved values, so the flags the header reader set do not outlive the reading.
  ~ReaderScope ()
  {
    gBS      = mSavedBs;
    gUpdater = mSavedState;
  }

  ReaderScope (const ReaderScope &)            = delete;
  ReaderScope &operator= (const ReaderScope &) = delete;

private:
  EFI_BOOT_SERVICES  *mSavedBs;
  UPDATER_STATE      mSavedState;
  // gBS points at this member while the scope lives, and is pointed back before the member goes
  // away.
  EFI_BOOT_SERVICES  mServices;
};

}  // namespace

FrameWalk
WalkFirmwareFrames (
  const char   *Start,
  std::size_t  Length
  )
{
  FrameWalk       Walk;
  FIRMWARE_FRAME  Frame;
  const CHAR8     *Cursor = Start;

  // The loop keeps reading while the reader answers SectionItemRead. Stop keeps the answer that
  // ended the walk.
  while ((Walk.Stop = ReadFirmwareFrame (&Cursor, Start + Length, &Frame)) == SectionItemRead) {
    // Min takes its first value from the first frame. For data lengths 40, 12 and 60, the walk
    // gives Min 12, Max 60 and Count 3.
    Walk.Min = (Walk.Count == 0) ? Frame.DataLength : std::min<std::size_t>(Walk.Min, Frame.DataLength);
    Walk.Max = std::max<std::size_t>(Walk.Max, Frame.DataLength);
    Walk.Count++;
    Walk.Sent += FrameIsSent (Frame.DataLength) ? 1 : 0;
  }

  // The offset is where the reader left Cursor, measured from the section start.
  Walk.StopOffset = (std::size_t)(Cursor - Start);
  return Walk;
}

ConfigWalk
WalkConfigLines (
  const char   *Start,
  std::size_t  Length
  )
{
  ConfigWalk   Walk;
  CONFIG_LINE  Line;
  const CHAR8  *Cursor = Start;

  // No byte buffer is passed, because the lines are only counted.
  while ((Walk.Stop = ReadConfigLine (&Cursor, Start + Length, &Line, nullptr)) == SectionItemRead) {
    Walk.Lines++;
  }

  Walk.StopOffset = (std::size_t)(Cursor - Start);
  return Walk;
}

ThqaWalk
WalkThqaBlob (
  const char   *Start,
  std::size_t  Length
  )
{
  ThqaWalk   Walk;
  THQA_BLOB  Blob;

  Walk.Stop       = ReadThqaBlob (Start, (UINT32)Length, &Blob);
  // These are copied from Blob whatever Stop says.
  Walk.BodyLength = Blob.BodyLength;
  Walk.Lines      = Blob.Lines;
  Walk.StopOffset = Blob.StopOffset;
  return Walk;
}

const char *
SectionReadName (
  SECTION_READ  Read
  )
{
  switch (Read) {
    case SectionItemRead:       return "read";
    case SectionEnded:          return "section_end";
    case SectionZeroLength:     return "zero_length";
    case SectionFrameTooLong:   return "too_long";
    case SectionItemCut:        return "cut";
    case SectionLineTooLong:    return "count_too_large";
    case SectionLineUnreadable: return "line_unreadable";
    case SectionTooManyLines:   return "too_many_lines";
    case SectionNoBody:         return "no_body";
  }

  // A value that matches no case gets "unknown".
  return "unknown";
}

std::string
UpdaterView::Refuses () const
{
  if (!Accepted) {
    return "header";
  }

  // Only active sections are checked, in the order header, fw, cfg, thqa. The first refusal found
  // is the one returned.
  if (Header.Fw.Active && SectionRefused (Frames.Stop)) {
    return "fw";
  }

  if (Header.Cfg.Active && SectionRefused (Config.Stop)) {
    return "cfg";
  }

  if (Header.Thqa.Active && SectionRefused (Thqa.Stop)) {
    return "thqa";
  }

  return "";
}

UpdaterView
ReadAsUpdater (
  std::string_view  Text
  )
{
  UpdaterView        View;
  // In the block the text is followed by zeros and the reader stops at the
  // first one; an area of just the text reads the same, and the reader's
  // bound keeps it inside.
  std::vector<char>  Area (Text.begin (), Text.begin () + (std::ptrdiff_t)std::min (Text.size (),
                                                                                   (std::size_t)TOUCH_PACKAGE_TEXT_SIZE));
  {
    ReaderScope  Scope;
    // The flags and the Stall count are read inside the scope, before its destructor restores
    // gUpdater.
    View.Accepted    = !EFI_ERROR (ReadPackageHeader (Area.data (), Area.size (), &View.Header));
    View.TracePoints = gStalls;
    View.ThqaFlag    = gUpdater.ThqaEnabled != 0;
    View.CfgFlag     = gUpdater.CfgEnabled != 0;
    View.FwFlag      = gUpdater.FwEnabled != 0;
  }

  const PACKAGE_HEADER  &Header  = View.Header;
  auto                  Fits     = [&](const PACKAGE_SECTION &Section) {
    // A section is walked only if it has a start and ends within the text. For example, Offset 100
    // with Length 50 against TextLength 140 is not walked.
    return (Section.Start != nullptr) && (Section.Offset + Section.Length <= Header.TextLength);
  };

  // A header refused only because a section lies past the text still has its fitting sections
  // walked.
  if (!View.Accepted && (Header.Refusal != PackageSectionPastText)) {
    return View;
  }

  if (Fits (Header.Fw)) {
    View.Frames = WalkFirmwareFrames (Header.Fw.Start, Header.Fw.Length);
  }

  if (Fits (Header.Cfg)) {
    View.Config = WalkConfigLines (Header.Cfg.Start, Header.Cfg.Length);
  }

  // An empty THQA section is not walked, so Thqa keeps its defaults.
  if (Fits (Header.Thqa) && (Header.Thqa.Length > 0)) {
    View.Thqa = WalkThqaBlob (Header.Thqa.Start, Header.Thqa.Length);
  }

  return View;
}

std::array<bool, 3>
HeaderFlags (
  std::string_view  Line
  )
{
  ReaderScope  Scope;
  // At most PACKAGE_HEADER_LINE_SIZE - 1 characters of the line are passed to the parser.
  std::string  Buffer (Line.substr (0, PACKAGE_HEADER_LINE_SIZE - 1));

  ParseHeaderLine (Buffer.data (), Buffer.size ());
  return { gUpdater.ThqaEnabled != 0, gUpdater.CfgEnabled != 0, gUpdater.FwEnabled != 0 };
}

}  // namespace touchfw

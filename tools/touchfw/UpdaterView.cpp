// The updater's readers run on the host over a package text.

#include "UpdaterView.h"

#include <UpdaterState.h>

#include <algorithm>
#include <string>
#include <vector>

namespace touchfw {
namespace {

std::size_t  gStalls;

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
  EFI_BOOT_SERVICES  mServices;
};

}  // namespace

FrameWalk
WalkFirmwareFrames (
  const char   *Start,
  std::size_t  Length
  )
{
  FrameWalk    Walk;
  std::size_t  Position = 0;

  while (Position < Length) {
    if (Length - Position < 4) {
      Walk.Stop = FrameStop::Cut;
      break;
    }

    std::size_t  Data = 0;
    for (std::size_t Digit = 0; Digit < 4; Digit++) {
      Data = (Data << 4) + HexNibble (Start[Position + Digit]);
    }

    if (Data == 0) {
      Walk.Stop = FrameStop::ZeroLength;
      break;
    }

    if (Data > kMaxFrameData) {
      Walk.Stop = FrameStop::TooLong;
      break;
    }

    if (Length - Position - 4 < 2 * Data) {
      Walk.Stop = FrameStop::Cut;
      break;
    }

    Walk.Min = (Walk.Count == 0) ? Data : std::min (Walk.Min, Data);
    Walk.Max = std::max (Walk.Max, Data);
    Walk.Count++;
    if (Data + 2 <= kMaxFrameSent) {
      Walk.Sent++;
    }

    Position += 4 + 2 * Data;
  }

  Walk.StopOffset = std::min (Position, Length);
  return Walk;
}

std::size_t
CountConfigLines (
  const char   *Start,
  std::size_t  Length,
  const char   *TextEnd
  )
{
  std::size_t  Lines = 0;

  if (Length <= 8) {
    return 0;
  }

  // Lines are taken while the reading position is more than 8 bytes before
  // the section's end; every field is followed by one skipped character.
  const char  *Cursor  = Start;
  const char  *EndMark = Start + Length - 8;
  while (Cursor < EndMark) {
    if (TextEnd - Cursor < 15) {
      break;
    }

    const char  *Field = Cursor;
    ParseHexDigits (&Field, 4);
    Field++;
    ParseHexDigits (&Field, 4);
    Field++;
    UINT32  Count = ParseHexDigits (&Field, 4);
    Field++;
    if ((std::size_t)(TextEnd - Field) < 3 * (std::size_t)Count + 1) {
      break;
    }

    Cursor = Field + 3 * (std::size_t)Count + 1;
    Lines++;
  }

  return Lines;
}

bool
ReadThqaBody (
  const char   *Start,
  std::size_t  Length,
  const char   *TextEnd,
  std::size_t  &BodyLength,
  std::size_t  &BodyLines
  )
{
  CHAR8        Line[PACKAGE_THQA_LINE_SIZE];
  UINTN        LineLength;
  const char   *Cursor = Start;
  const char   *End    = Start + Length;

  BodyLength = 0;
  BodyLines  = 0;
  for (int Header = 0; Header < 3; Header++) {
    LineLength = sizeof (Line);
    if (!ReadPackageLine (&Cursor, TextEnd, Line, &LineLength)) {
      return false;
    }
  }

  // Body lines while the reading position is more than 4 bytes before the end.
  while ((Cursor < End) && (End - Cursor > 4)) {
    LineLength = sizeof (Line);
    if (!ReadPackageLine (&Cursor, TextEnd, Line, &LineLength)) {
      return false;
    }

    BodyLines++;
    BodyLength += 8;
  }

  return true;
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
    View.Accepted    = !EFI_ERROR (ReadPackageHeader (Area.data (), Area.size (), &View.Header));
    View.TracePoints = gStalls;
    View.ThqaFlag    = gUpdater.ThqaEnabled != 0;
    View.CfgFlag     = gUpdater.CfgEnabled != 0;
    View.FwFlag      = gUpdater.FwEnabled != 0;
  }

  const PACKAGE_HEADER  &Header  = View.Header;
  const char            *TextEnd = Area.data () + Header.TextLength;
  auto                  Fits     = [&](const PACKAGE_SECTION &Section) {
    return (Section.Start != nullptr) && (Section.Offset + Section.Length <= Header.TextLength);
  };

  if (!View.Accepted && (Header.Refusal != PackageSectionPastText)) {
    return View;
  }

  if (Fits (Header.Fw)) {
    View.Frames = WalkFirmwareFrames (Header.Fw.Start, Header.Fw.Length);
  }

  if (Fits (Header.Cfg)) {
    View.CfgLines = CountConfigLines (Header.Cfg.Start, Header.Cfg.Length, TextEnd);
  }

  if (Fits (Header.Thqa) && (Header.Thqa.Length > 0)) {
    std::size_t  Lines;
    View.ThqaReadable = ReadThqaBody (Header.Thqa.Start, Header.Thqa.Length, TextEnd, View.ThqaBodyLength, Lines);
  }

  return View;
}

std::array<bool, 3>
HeaderFlags (
  std::string_view  Line
  )
{
  ReaderScope  Scope;
  std::string  Buffer (Line.substr (0, PACKAGE_HEADER_LINE_SIZE - 1));

  ParseHeaderLine (Buffer.data (), Buffer.size ());
  return { gUpdater.ThqaEnabled != 0, gUpdater.CfgEnabled != 0, gUpdater.FwEnabled != 0 };
}

}  // namespace touchfw

// What the updater reads from a package text, computed by the updater's own
// readers compiled for the host: the header reader, and the firmware frame,
// configuration line and THQA blob readers the updates call.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <PackageBlock.h>
#include <PackageHeader.h>
#include <SectionReaders.h>

namespace touchfw {

/// Where a walk through the firmware frames ended, and what it read.
struct FrameWalk {
  std::size_t   Count = 0;   ///< frames decoded before the walk ended
  std::size_t   Sent  = 0;   ///< of them, frames the updater sends (FRAME_MAX_SENT_BYTES at most)
  std::size_t   Min   = 0;   ///< smallest data length L
  std::size_t   Max   = 0;   ///< largest data length L
  SECTION_READ  Stop  = SectionEnded;
  std::size_t   StopOffset = 0;   ///< offset in the section where the walk ended
};

/// The configuration lines the updater takes from a section.
struct ConfigWalk {
  std::size_t   Lines = 0;
  SECTION_READ  Stop  = SectionEnded;
  std::size_t   StopOffset = 0;   ///< offset in the section of the line that stopped the walk
};

/// The THQA blob the updater assembles from a section.
struct ThqaWalk {
  std::size_t   BodyLength = 0;   ///< body bytes read
  std::size_t   Lines      = 0;   ///< lines read, header lines included
  SECTION_READ  Stop       = SectionEnded;   ///< SectionItemRead when the blob was read
  std::size_t   StopOffset = 0;
};

struct UpdaterView {
  PACKAGE_HEADER  Header {};
  bool            Accepted    = false;   ///< ReadPackageHeader succeeded
  bool            ThqaFlag    = false;   ///< as the header line set them
  bool            CfgFlag     = false;
  bool            FwFlag      = false;
  std::size_t     TracePoints = 0;       ///< trace points the header reading passed
  FrameWalk       Frames;
  ConfigWalk      Config;
  ThqaWalk        Thqa;

  /// The first step of the run that refuses the package: "header", or the
  /// active section ("fw", "cfg", "thqa") whose reader refuses it, in the
  /// order the run takes them; empty when every reader accepts it.
  std::string Refuses () const;
};
/// Reads Text as the updater reads it from its block: the text area is
/// TOUCH_PACKAGE_TEXT_SIZE bytes, zero after the text. Text must fit it.
/// Leaves gUpdater and gBS as they were.
UpdaterView
ReadAsUpdater (
  std::string_view  Text
  );

/// The section flags the updater's header parser sets for one header line
/// (THQA, CFG, FW). Leaves gUpdater as it was.
std::array<bool, 3>
HeaderFlags (
  std::string_view  Line
  );

/// Firmware frames of a section as the frame sender decodes them.
FrameWalk
WalkFirmwareFrames (
  const char   *Start,
  std::size_t  Length
  );

/// Configuration lines of a section as the configuration writer reads them.
ConfigWalk
WalkConfigLines (
  const char   *Start,
  std::size_t  Length
  );

/// The THQA blob of a section as the blob transfer reads it.
ThqaWalk
WalkThqaBlob (
  const char   *Start,
  std::size_t  Length
  );

/// A reader's answer as inspect --json names it.
const char *
SectionReadName (
  SECTION_READ  Read
  );

}  // namespace touchfw

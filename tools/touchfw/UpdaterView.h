// What the updater reads from a package text, computed by the updater's own
// readers compiled for the host: the header reader, and the section rules of
// the firmware, configuration and THQA readers walked with the updater's own
// line and digit readers.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include <PackageBlock.h>
#include <PackageHeader.h>

namespace touchfw {

/// Where a walk through the firmware frames ended.
enum class FrameStop {
  SectionEnd,   ///< the reading position reached the end of the section
  ZeroLength,   ///< a frame length of 0
  TooLong,      ///< a frame length above kMaxFrameData
  Cut,          ///< a frame's digits run past the end of the section
};

/// Frame data bytes the updater's frame buffer holds, and the largest frame
/// (length bytes included) it sends.
constexpr std::size_t  kMaxFrameData = 1023;
constexpr std::size_t  kMaxFrameSent = 600;

struct FrameWalk {
  std::size_t  Count   = 0;   ///< frames decoded before the walk ended
  std::size_t  Sent    = 0;   ///< of them, frames of at most kMaxFrameSent bytes in all
  std::size_t  Min     = 0;   ///< smallest data length L
  std::size_t  Max     = 0;   ///< largest data length L
  FrameStop    Stop    = FrameStop::SectionEnd;
  std::size_t  StopOffset = 0;   ///< offset in the section where the walk ended
};

struct UpdaterView {
  PACKAGE_HEADER  Header {};
  bool            Accepted    = false;   ///< ReadPackageHeader succeeded
  bool            ThqaFlag    = false;   ///< as the header line set them
  bool            CfgFlag     = false;
  bool            FwFlag      = false;
  std::size_t     TracePoints = 0;       ///< trace points the header reading passed
  FrameWalk       Frames;
  std::size_t     CfgLines        = 0;
  std::size_t     ThqaBodyLength  = 0;
  bool            ThqaReadable    = true;   ///< every THQA line fits its 32-byte buffer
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

/// Configuration lines the configuration writer takes from a section.
std::size_t
CountConfigLines (
  const char   *Start,
  std::size_t  Length,
  const char   *TextEnd
  );

/// THQA body bytes the blob reader assembles; false when a line cannot be read.
bool
ReadThqaBody (
  const char   *Start,
  std::size_t  Length,
  const char   *TextEnd,
  std::size_t  &BodyLength,
  std::size_t  &BodyLines
  );

}  // namespace touchfw

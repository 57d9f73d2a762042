/** @file
  The whole package through the updater's readers, before an update starts.
**/

#include "PackageScan.h"
#include "PackageBlock.h"
#include "SectionReaders.h"

CONST CHAR8 *
PackageScanText (
  IN PACKAGE_SCAN  Scan
  )
{
  // Each PACKAGE_SCAN value gets its own sentence, worded to match the enum's comments in
  // PackageScan.h.
  switch (Scan) {
    case PackageScanAccepted: return "";
    case PackageScanTooLarge: return "the package is larger than an image's package block holds";
    case PackageScanHeaderRefused: return "the package header is refused";
    case PackageScanFirmwareRefused: return "a firmware frame is cut by the FW section's end";
    case PackageScanConfigurationRefused: return "a configuration line cannot be read";
    case PackageScanThqaRefused: return "the THQA blob cannot be assembled";
  }

  // Reached only by a value outside the enum, so a cast number still gets a non-empty text.
  return "refused";
}

STATIC
BOOLEAN
FramesReadable (
  IN CONST PACKAGE_SECTION  *Fw
  )
{
  // STATIC keeps the frame buffer (over a kilobyte) out of the stack frame; every call shares it,
  // and its contents are never looked at here.
  STATIC FIRMWARE_FRAME  Frame;
  CONST CHAR8            *Cursor = Fw->Start;
  SECTION_READ           Read;

  // The empty body is intended: each read moves the cursor. The loop stops at the first answer
  // other than SectionItemRead, and only SectionItemCut refuses; SectionEnded, SectionZeroLength
  // and SectionFrameTooLong just end the frames.
  while ((Read = ReadFirmwareFrame (&Cursor, Fw->Start + Fw->Length, &Frame)) == SectionItemRead) {
  }

  return !SectionRefused (Read);
}

STATIC
BOOLEAN
LinesReadable (
  IN CONST PACKAGE_SECTION  *Cfg
  )
{
  CONFIG_LINE   Line;
  CONST CHAR8   *Cursor = Cfg->Start;
  SECTION_READ  Read;

  // NULL bytes: each line's fields and bounds are checked, but its data is only stepped over, not
  // decoded.
  while ((Read = ReadConfigLine (&Cursor, Cfg->Start + Cfg->Length, &Line, NULL)) == SectionItemRead) {
  }

  return !SectionRefused (Read);
}

PACKAGE_SCAN
ScanPackage (
  IN  CONST CHAR8     *Text,
  IN  UINTN           Size,
  OUT PACKAGE_HEADER  *Header
  )
{
  // STATIC for the same reason as Frame: the 512-byte blob stays off the stack.
  STATIC THQA_BLOB  Blob;

  // An image carries no larger package; a capsule's is held to the same bound.
  if (Size > TOUCH_PACKAGE_TEXT_SIZE) {
    return PackageScanTooLarge;
  }

  // Besides filling Header, this sets the section flags in gUpdater.
  if (EFI_ERROR (ReadPackageHeader (Text, Size, Header))) {
    return PackageScanHeaderRefused;
  }

  // Only active sections are read, since an inactive one may have a NULL Start. The checks run FW,
  // CFG, THQA, and the first refusal is the answer.
  if (Header->Fw.Active && !FramesReadable (&Header->Fw)) {
    return PackageScanFirmwareRefused;
  }

  if (Header->Cfg.Active && !LinesReadable (&Header->Cfg)) {
    return PackageScanConfigurationRefused;
  }

  if (Header->Thqa.Active && SectionRefused (ReadThqaBlob (Header->Thqa.Start, Header->Thqa.Length, &Blob))) {
    return PackageScanThqaRefused;
  }

  return PackageScanAccepted;
}

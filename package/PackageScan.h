/** @file
  The whole package as the updater would read it, before anything of it is
  sent: the header, then every frame, line and blob line of the sections the
  header turns on, through the same readers the updates use. A package that
  passes here is never refused by a reader halfway through an update.
**/

#ifndef PACKAGE_SCAN_H_
#define PACKAGE_SCAN_H_

#include "PackageHeader.h"

/// What the scan found; the first refusal met, in the order the updates read.
typedef enum {
  PackageScanAccepted = 0,
  PackageScanTooLarge,           ///< longer than the text area of an image's package block
  PackageScanHeaderRefused,      ///< ReadPackageHeader refused it (Header.Refusal says why)
  PackageScanFirmwareRefused,    ///< a frame of the FW section is cut by the section's end
  PackageScanConfigurationRefused,  ///< a CFG line is cut or carries more bytes than a line holds
  PackageScanThqaRefused         ///< the THQA blob cannot be assembled
} PACKAGE_SCAN;

/// The scan's answer in words ("" when the package was accepted).
CONST CHAR8 *
PackageScanText (
  IN PACKAGE_SCAN  Scan
  );

/**
  Reads the package at Text as the updater would and says whether any reader
  refuses it. Nothing reaches the controller. Sets the header flags in
  gUpdater as ReadPackageHeader does.

  @param[in]  Text    First character of the package text.
  @param[in]  Size    Bytes of it; the text ends there or at its first NUL.
  @param[out] Header  The header as read.

  @return PackageScanAccepted, or the first refusal met.
**/
PACKAGE_SCAN
ScanPackage (
  IN  CONST CHAR8     *Text,
  IN  UINTN           Size,
  OUT PACKAGE_HEADER  *Header
  );

#endif

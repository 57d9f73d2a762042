/** @file
  The last-attempt status codes of the touch controller's FMP device
  (TouchFmpDxe, fmp/): a capsule whose update fails leaves the code of the
  step that failed, which FmpDxe keeps as the device's LastAttemptStatus and
  the ESRT shows. The codes lie in the range FmpDxe gives a device library
  (LAST_ATTEMPT_STATUS_DEVICE_LIBRARY_MIN/MAX_ERROR_CODE_VALUE, 0x1800 to
  0x1FFF), one after another from its first value on; fmp/FmpDevice.cpp
  checks that at compile time.

  Shared by the FMP device, the host tools (touchfw esrt names each code) and
  the tests.
**/

#ifndef WIRE_FMP_LAST_ATTEMPT_H_
#define WIRE_FMP_LAST_ATTEMPT_H_

#ifdef __cplusplus
extern "C" {
#endif
#include <Uefi.h>
#ifdef __cplusplus
}
#endif

/// The codes. A new one goes before TOUCH_FMP_LAS_END, with its text in
/// TOUCH_FMP_LAS_TEXTS below.
typedef enum {
  /// The package in the capsule is refused by the updater's readers (header,
  /// a frame, a line, the blob) or is larger than an image's package block.
  TOUCH_FMP_LAS_PACKAGE_REFUSED = 0x1800,
  /// The platform has no I2C access protocol: nothing can reach the controller.
  TOUCH_FMP_LAS_NO_I2C_ACCESS,
  /// The firmware record variable could not be opened or created.
  TOUCH_FMP_LAS_RECORD_OPEN,
  /// The firmware update failed (bootloader not reached, a frame refused, ...).
  TOUCH_FMP_LAS_FIRMWARE,
  /// The configuration update failed (a line with no place, not stored, ...).
  TOUCH_FMP_LAS_CONFIGURATION,
  /// The version could not be read back after the updates.
  TOUCH_FMP_LAS_VERSION_QUERY,
  /// The success could not be written to the firmware record.
  TOUCH_FMP_LAS_RECORD_MARK,
  /// The THQA blob transfer failed.
  TOUCH_FMP_LAS_THQA_BLOB,
  /// Any other failure of the run.
  TOUCH_FMP_LAS_UPDATE_FAILED,
  /// The update ran, but the version the controller reports after it is not
  /// the capsule's.
  TOUCH_FMP_LAS_VERSION_MISMATCH,
  /// One past the last code.
  TOUCH_FMP_LAS_END
} TOUCH_FMP_LAST_ATTEMPT_STATUS;

/// The first code.
#define TOUCH_FMP_LAS_FIRST  TOUCH_FMP_LAS_PACKAGE_REFUSED

#ifdef __cplusplus
extern "C++" {
/// A code and what it says, for people.
typedef struct {
  TOUCH_FMP_LAST_ATTEMPT_STATUS    Code;
  CONST CHAR8                      *Text;
} TOUCH_FMP_LAS_TEXT;

/// What each code says, in the order of the codes.
inline constexpr TOUCH_FMP_LAS_TEXT  TOUCH_FMP_LAS_TEXTS[] = {
  { TOUCH_FMP_LAS_PACKAGE_REFUSED, "the package is refused by the updater's readers or is larger than an image's package block" },
  { TOUCH_FMP_LAS_NO_I2C_ACCESS,   "no platform I2C access protocol" },
  { TOUCH_FMP_LAS_RECORD_OPEN,     "the firmware record could not be opened or created" },
  { TOUCH_FMP_LAS_FIRMWARE,        "the firmware update failed" },
  { TOUCH_FMP_LAS_CONFIGURATION,   "the configuration update failed" },
  { TOUCH_FMP_LAS_VERSION_QUERY,   "the version could not be read back after the updates" },
  { TOUCH_FMP_LAS_RECORD_MARK,     "the success could not be written to the firmware record" },
  { TOUCH_FMP_LAS_THQA_BLOB,       "the THQA blob transfer failed" },
  { TOUCH_FMP_LAS_UPDATE_FAILED,   "any other failure of the run" },
  { TOUCH_FMP_LAS_VERSION_MISMATCH, "the version the controller reports after the update is not the capsule's" },
};

/// Whether TOUCH_FMP_LAS_TEXTS holds one text per code, in the order of the
/// codes, so that a code indexes it from TOUCH_FMP_LAS_FIRST on.
constexpr BOOLEAN
TouchFmpLasTextsInOrder (
  VOID
  )
{
  if (ARRAY_SIZE (TOUCH_FMP_LAS_TEXTS) != (UINTN)(TOUCH_FMP_LAS_END - TOUCH_FMP_LAS_FIRST)) {
    return FALSE;
  }

  for (UINTN Index = 0; Index < ARRAY_SIZE (TOUCH_FMP_LAS_TEXTS); Index++) {
    if ((UINTN)TOUCH_FMP_LAS_TEXTS[Index].Code != TOUCH_FMP_LAS_FIRST + Index) {
      return FALSE;
    }
  }

  return TRUE;
}

static_assert (TouchFmpLasTextsInOrder (), "one text per last-attempt code, in the order of the codes");

/**
  What a last-attempt code of the FMP device says.

  @param[in] Code  A LastAttemptStatus value.

  @return The code's text; NULL for a value that is none of the device's codes.
**/
constexpr CONST CHAR8 *
TouchFmpLasText (
  IN UINT32  Code
  )
{
  return ((Code >= (UINT32)TOUCH_FMP_LAS_FIRST) && (Code < (UINT32)TOUCH_FMP_LAS_END))
         ? TOUCH_FMP_LAS_TEXTS[Code - TOUCH_FMP_LAS_FIRST].Text : NULL;
}
}  // extern "C++"
#endif

#endif

/** @file
  The firmware record: the non-volatile UEFI variable "VR_ESRT" that holds one
  EFI_SYSTEM_RESOURCE_ENTRY (40 bytes, little-endian) describing the touch
  controller's firmware and the last update attempt. Its vendor GUID is the
  build setting PcdFirmwareRecordGuid.

  Shared by the updater, the host tools and the tests.
**/

#ifndef WIRE_FIRMWARE_RECORD_H_
#define WIRE_FIRMWARE_RECORD_H_

#ifdef __cplusplus
extern "C" {
#endif
#include <Uefi.h>
#include <Guid/SystemResourceTable.h>
#ifdef __cplusplus
}
#endif

/// Attributes the record is written with: non-volatile, boot-service and
/// runtime access (7).
#define FIRMWARE_RECORD_ATTRIBUTES \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

/// Size of the record, and of the variable when the updater creates it.
#define FIRMWARE_RECORD_SIZE  40

/// LowestSupportedFwVersion of a newly created record.
#define FIRMWARE_RECORD_LOWEST_SUPPORTED_VERSION  0x10000000

/// LastAttemptStatus values the updater writes.
#define FIRMWARE_RECORD_ATTEMPT_SUCCEEDED  LAST_ATTEMPT_STATUS_SUCCESS
#define FIRMWARE_RECORD_ATTEMPT_STARTED    LAST_ATTEMPT_STATUS_ERROR_UNSUCCESSFUL

/// Characters of the variable's name, without its terminating NUL.
#define FIRMWARE_RECORD_NAME_LENGTH  7

#ifdef __cplusplus
/// The variable's name, "VR_ESRT" in UTF-16, NUL-terminated.
inline constexpr CHAR16  FIRMWARE_RECORD_NAME[FIRMWARE_RECORD_NAME_LENGTH + 1] = {
  'V', 'R', '_', 'E', 'S', 'R', 'T', 0
};

/// Where the controller answered the probe last, kept beside the record
/// under the same GUID: the variable "VR_TOUCH_BUS", two bytes, the SMBus
/// handle's position (the I2C bus number) and the number of handles the
/// probe saw then. Non-volatile, boot-service access.
#define CONTROLLER_BUS_NAME_LENGTH  12
#define CONTROLLER_BUS_SIZE         2
#define CONTROLLER_BUS_ATTRIBUTES   (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)

inline constexpr CHAR16  CONTROLLER_BUS_NAME[CONTROLLER_BUS_NAME_LENGTH + 1] = {
  'V', 'R', '_', 'T', 'O', 'U', 'C', 'H', '_', 'B', 'U', 'S', 0
};

static_assert (sizeof (CHAR16) == 2, "variable names are UTF-16");
static_assert (sizeof (EFI_GUID) == 16, "GUID is 16 bytes");
static_assert (sizeof (EFI_SYSTEM_RESOURCE_ENTRY) == FIRMWARE_RECORD_SIZE, "the record is 40 bytes");
static_assert (OFFSET_OF (EFI_SYSTEM_RESOURCE_ENTRY, FwClass) == 0, "FwClass at byte 0");
static_assert (OFFSET_OF (EFI_SYSTEM_RESOURCE_ENTRY, FwType) == 16, "FwType at byte 16");
static_assert (OFFSET_OF (EFI_SYSTEM_RESOURCE_ENTRY, FwVersion) == 20, "FwVersion at byte 20");
static_assert (OFFSET_OF (EFI_SYSTEM_RESOURCE_ENTRY, LowestSupportedFwVersion) == 24, "LowestSupportedFwVersion at byte 24");
static_assert (OFFSET_OF (EFI_SYSTEM_RESOURCE_ENTRY, CapsuleFlags) == 28, "CapsuleFlags at byte 28");
static_assert (OFFSET_OF (EFI_SYSTEM_RESOURCE_ENTRY, LastAttemptVersion) == 32, "LastAttemptVersion at byte 32");
static_assert (OFFSET_OF (EFI_SYSTEM_RESOURCE_ENTRY, LastAttemptStatus) == 36, "LastAttemptStatus at byte 36");
static_assert (FIRMWARE_RECORD_ATTRIBUTES == 7, "attributes 7");
#endif

#endif

/** @file
  The controller's self-description in object memory: a 7-byte information
  block at address 0, then one 6-byte entry per object from address 7.
  Shared by the updater and the simulated controller.
**/

#ifndef WIRE_OBJECT_TABLE_H_
#define WIRE_OBJECT_TABLE_H_

#include <Base.h>

/// Object-memory address of the information block.
#define INFO_BLOCK_ADDRESS    0
/// Object-memory address of the first object-table entry.
#define OBJECT_TABLE_ADDRESS  7
/// Entries the updater keeps; a controller may report up to 255.
#define OBJECT_TABLE_CAPACITY  100

/// Object types the updater relies on.
#define OBJECT_TYPE_MESSAGE        5    ///< every message is read from it
#define OBJECT_TYPE_COMMAND        6    ///< byte 0: reset / bootloader; byte 1: backup
#define OBJECT_TYPE_STACKED_CONFIG 35   ///< configuration lines placed one after another
#define OBJECT_TYPE_CONFIG_VERSION 38   ///< bytes 0-1: configuration version
#define OBJECT_TYPE_THQA_FLAGS     43   ///< bit 7 of byte 0 set after a blob transfer
#define OBJECT_TYPE_THQA_BLOB      68   ///< receives the blob

#pragma pack(1)

typedef struct {
  UINT8    Bytes[7];   ///< [2] firmware version, [3] firmware build, [6] object count
} INFO_BLOCK;

typedef struct {
  UINT8    Type;               ///< object type number
  UINT8    StartLow;           ///< address of the first instance, low byte
  UINT8    StartHigh;          ///< address of the first instance, high byte
  UINT8    SizeMinusOne;       ///< size of one instance, less one
  UINT8    InstancesMinusOne;  ///< number of instances, less one
  UINT8    ReportIds;          ///< report identifiers per instance
} OBJECT_ENTRY;

#pragma pack()

#define INFO_BLOCK_FW_VERSION    2
#define INFO_BLOCK_FW_BUILD      3
#define INFO_BLOCK_OBJECT_COUNT  6

#ifdef __cplusplus
static_assert (sizeof (INFO_BLOCK) == 7, "information block is 7 bytes");
static_assert (sizeof (OBJECT_ENTRY) == 6, "object entry is 6 bytes");
static_assert (OFFSET_OF (OBJECT_ENTRY, StartLow) == 1, "Start at byte 1");
static_assert (OFFSET_OF (OBJECT_ENTRY, SizeMinusOne) == 3, "SizeMinusOne at byte 3");
static_assert (OFFSET_OF (OBJECT_ENTRY, ReportIds) == 5, "ReportIds at byte 5");
#endif

#endif

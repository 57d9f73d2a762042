/** @file
  TOUCH_PACKAGE_BLOCK: the fixed-size block that carries the update package in
  the image's initialised data. The block is written by the host tool
  (touchfw embed) and read in place by the updater; the text is never copied
  whole.
**/

#ifndef PACKAGE_BLOCK_H_
#define PACKAGE_BLOCK_H_

extern "C" {
#include <Base.h>
}

/// Whole block: text length, text area, tag.
#define TOUCH_PACKAGE_BLOCK_SIZE  300000
/// Text area; the bytes after the text are zero.
#define TOUCH_PACKAGE_TEXT_SIZE   299964
/// Tag, ASCII, zero-padded.
#define TOUCH_PACKAGE_TAG_SIZE    32

#pragma pack(1)

typedef struct {
  UINT32    TextLength;                      ///< little-endian; for tools, the updater does not read it
  CHAR8     Text[TOUCH_PACKAGE_TEXT_SIZE];   ///< the package text, ASCII, then zeros
  CHAR8     Tag[TOUCH_PACKAGE_TAG_SIZE];     ///< ASCII, zero-padded; for tools, the updater does not read it
} TOUCH_PACKAGE_BLOCK;

#pragma pack()

static_assert (sizeof (TOUCH_PACKAGE_BLOCK) == TOUCH_PACKAGE_BLOCK_SIZE, "the block is 300,000 bytes");
static_assert (OFFSET_OF (TOUCH_PACKAGE_BLOCK, Text) == 4, "text at byte 4");
static_assert (OFFSET_OF (TOUCH_PACKAGE_BLOCK, Tag) == 299968, "tag at byte 299,968");

/// The block built into this image from the package chosen at build time.
extern CONST TOUCH_PACKAGE_BLOCK  gTouchPackageBlock;

#endif

/** @file
  Readers of the three sections' contents: the next firmware frame, the next
  configuration line, and the THQA blob. Each decodes one item as the updater
  sends it, or says why the section stops there; they touch no controller and
  no state, so the updater, touchfw and the package checks read a package
  with the same code and the same bounds.
**/

#ifndef SECTION_READERS_H_
#define SECTION_READERS_H_

#include "PackageText.h"

/// Why a reader gave no item, or SectionItemRead when it gave one.
typedef enum {
  SectionItemRead = 0,   ///< an item was read and the cursor is past it
  SectionEnded,          ///< the section ends here: nothing more is read from it
  SectionZeroLength,     ///< firmware: a frame length of 0 ends the frames
  SectionFrameTooLong,   ///< firmware: a data length above FRAME_MAX_DATA_LENGTH ends the frames
  SectionItemCut,        ///< the item runs past the section's end; it is refused
  SectionLineTooLong,    ///< configuration: a byte count above the line buffer; refused
  SectionLineUnreadable, ///< THQA: a line without an end within its buffer or the section, or too short for its bytes
  SectionTooManyLines,   ///< THQA: more body lines than the blob buffer holds
  SectionNoBody          ///< THQA: no body line at all
} SECTION_READ;

/// TRUE when the reader's answer refuses the section (the update fails), as
/// against ending it.
inline BOOLEAN
SectionRefused (
  IN SECTION_READ  Read
  )
{
  return (Read != SectionItemRead) && (Read != SectionEnded) && (Read != SectionZeroLength) &&
         (Read != SectionFrameTooLong);
}

//
// Firmware frames: four hex digits of data length, then two digits a byte.
//
/// Digits of a frame's length.
#define FRAME_LENGTH_DIGITS    4
/// Bytes of the length as the bootloader receives it, ahead of the data.
#define FRAME_LENGTH_BYTES     2
/// Data bytes the frame buffer holds; a longer frame ends the section.
#define FRAME_MAX_DATA_LENGTH  1023
/// Largest frame sent, length bytes included; a longer one is skipped.
#define FRAME_MAX_SENT_BYTES   600
#define FRAME_BUFFER_SIZE      (FRAME_LENGTH_BYTES + FRAME_MAX_DATA_LENGTH)

typedef struct {
  UINT16    DataLength;                 ///< as the length digits give it; 0 when they are cut
  UINT8     Bytes[FRAME_BUFFER_SIZE];   ///< the length, high byte first, then the data
} FIRMWARE_FRAME;

/**
  Reads the frame at *Cursor. The frame's digits must lie inside the section:
  a frame cut by the section's end is never decoded from what follows it.

  @param[in, out] Cursor  The frame's first digit; past the frame when one was read.
  @param[in]      End     The section's end.
  @param[out]     Frame   The frame. DataLength is set whenever the length
                          digits were there, whatever the answer.

  @retval SectionItemRead      Frame holds the frame.
  @retval SectionEnded         The cursor is at the section's end.
  @retval SectionZeroLength    The length is 0.
  @retval SectionFrameTooLong  The length is above FRAME_MAX_DATA_LENGTH.
  @retval SectionItemCut       The length's digits or the data's run past End.
**/
SECTION_READ
ReadFirmwareFrame (
  IN OUT CONST CHAR8     **Cursor,
  IN     CONST CHAR8     *End,
  OUT    FIRMWARE_FRAME  *Frame
  );

/// Bytes the bootloader receives for a frame of DataLength data bytes.
inline UINTN
FrameSentBytes (
  IN UINT16  DataLength
  )
{
  return FRAME_LENGTH_BYTES + (UINTN)DataLength;
}

/// TRUE when a frame of DataLength data bytes goes to the bootloader; a
/// longer one is skipped.
inline BOOLEAN
FrameIsSent (
  IN UINT16  DataLength
  )
{
  return FrameSentBytes (DataLength) <= FRAME_MAX_SENT_BYTES;
}

//
// Configuration lines: "TTTT IIII CCCC " (type, instance and byte count, one
// separator after each), the bytes as two digits and a separator each, then
// one more character (the LF).
//
/// Bytes of a line the updater holds, and of the zero buffer that clears objects.
#define CONFIG_LINE_BUFFER_SIZE    256
/// Most bytes a line may carry: the line buffer.
#define CONFIG_MAX_LINE_COUNT      CONFIG_LINE_BUFFER_SIZE
/// Digits of each of a line's type, instance and count fields.
#define CONFIG_FIELD_DIGITS        4
/// Characters a field takes: its digits and a separator.
#define CONFIG_FIELD_CHARS         (CONFIG_FIELD_DIGITS + 1)
/// Where field Field (0 type, 1 instance, 2 count) starts in its line.
#define CONFIG_FIELD_COLUMN(Field)  (CONFIG_FIELD_CHARS * (Field))
#define CONFIG_INSTANCE_COLUMN     CONFIG_FIELD_COLUMN (1)
#define CONFIG_COUNT_COLUMN        CONFIG_FIELD_COLUMN (2)
/// Characters of a line's type, instance and count fields with their separators.
#define CONFIG_LINE_FIELDS_LENGTH  CONFIG_FIELD_COLUMN (3)
/// Characters a line's byte takes: two digits and a separator.
#define CONFIG_CHARS_PER_BYTE      3
/// Where the digits of byte Byte (from 0) start in its line.
#define CONFIG_BYTE_COLUMN(Byte)   (CONFIG_LINE_FIELDS_LENGTH + CONFIG_CHARS_PER_BYTE * (Byte))
/// Lines are read while the cursor is more than this far before the section's end.
#define CONFIG_SECTION_TAIL        8

typedef struct {
  UINT16    Type;
  UINT16    Instance;
  UINT16    Count;      ///< bytes the line carries
} CONFIG_LINE;

/**
  Reads the configuration line at *Cursor.

  @param[in, out] Cursor  The line's first character; on SectionItemRead, the next line's.
  @param[in]      End     The section's end.
  @param[out]     Line    The line's fields.
  @param[out]     Bytes   CONFIG_LINE_BUFFER_SIZE bytes: the line's bytes, then
                          zeros, so that an instance is written in full and
                          never with what an earlier line left. NULL skips them.

  @retval SectionItemRead     The line was read.
  @retval SectionEnded        The cursor is CONFIG_SECTION_TAIL characters or
                              fewer before End.
  @retval SectionItemCut      The fields or the bytes run past End.
  @retval SectionLineTooLong  The count is above CONFIG_MAX_LINE_COUNT.
**/
SECTION_READ
ReadConfigLine (
  IN OUT CONST CHAR8  **Cursor,
  IN     CONST CHAR8  *End,
  OUT    CONFIG_LINE  *Line,
  OUT    UINT8        *Bytes OPTIONAL
  );

//
// THQA blob: three header lines (2, 2 and 1 bytes), then lines of eight body
// bytes, the bytes two digits each, three characters apart.
//
#define THQA_HEADER_BYTES         5
#define THQA_HEADER_LINES         3
/// Bytes of each header line.
inline constexpr UINT8  gThqaHeaderLineBytes[THQA_HEADER_LINES] = { 2, 2, 1 };
static_assert (gThqaHeaderLineBytes[0] + gThqaHeaderLineBytes[1] + gThqaHeaderLineBytes[2] == THQA_HEADER_BYTES,
               "the header lines carry the header bytes");
/// Characters of a THQA line of Count bytes: two digits each, three characters apart.
#define THQA_LINE_LENGTH(Count)   (3 * (Count) - 1)
#define THQA_BODY_BYTES_PER_LINE  8
#define THQA_BLOB_BUFFER_SIZE     512
#define THQA_MAX_BODY_LINES       ((THQA_BLOB_BUFFER_SIZE - THQA_HEADER_BYTES) / THQA_BODY_BYTES_PER_LINE)
/// Body lines are read while the cursor is more than this far before the section's end.
#define THQA_SECTION_TAIL         4

typedef struct {
  UINT8     Bytes[THQA_BLOB_BUFFER_SIZE];   ///< the header bytes, then the body
  UINT32    BodyLength;                     ///< body bytes read
  UINT32    Lines;                          ///< lines read, header lines included
  UINT32    StopOffset;                     ///< where reading stopped, from the section's start
} THQA_BLOB;

/**
  Assembles the blob from the THQA section: 5 header bytes from three lines,
  then eight body bytes a line while the cursor is more than
  THQA_SECTION_TAIL characters before the section's end. No line is read
  past the section's end.

  @retval SectionItemRead        The blob was read.
  @retval SectionLineUnreadable  A line has no end within its buffer or the
                                 section, or is too short for its bytes.
  @retval SectionTooManyLines    More than THQA_MAX_BODY_LINES body lines.
  @retval SectionNoBody          No body line.
**/
SECTION_READ
ReadThqaBlob (
  IN  CONST CHAR8  *Start,
  IN  UINT32       Length,
  OUT THQA_BLOB    *Blob
  );

#endif

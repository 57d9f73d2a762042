/** @file
  A frame of the THQA blob transfer as written into the controller's type-68
  object (S is the object's size):

    0        control: 3
    1-2      0
    3-4      data type: 1, low byte first
    5        number of data bytes in this frame; 0 in the closing frame
    6..S-4   the data bytes
    S-3      command byte, written on its own: 1 first frame, 2 later, 3 closing

  and the message that acknowledges it: the sender's identifier, one byte,
  then the running 24-bit checksum of the data taken so far, low byte first.
  Shared by the updater and the simulated controller.
**/

#ifndef WIRE_THQA_FRAME_H_
#define WIRE_THQA_FRAME_H_

#include <Base.h>

#pragma pack(1)

/// The frame's fixed bytes ahead of its data.
typedef struct {
  UINT8    Control;        ///< THQA_CONTROL
  UINT8    Reserved[2];
  UINT8    DataTypeLow;    ///< THQA_DATA_TYPE
  UINT8    DataTypeHigh;
  UINT8    Count;          ///< data bytes in this frame
} THQA_FRAME_HEAD;

#pragma pack()

#define THQA_CONTROL               3
#define THQA_DATA_TYPE             1
#define THQA_COMMAND_FIRST         1
#define THQA_COMMAND_NEXT          2
#define THQA_COMMAND_CLOSE         3
#define THQA_FRAME_CONTROL_OFFSET  0
#define THQA_FRAME_COUNT_OFFSET    5
#define THQA_FRAME_DATA_OFFSET     6
/// The command byte's distance from the object's end.
#define THQA_FRAME_COMMAND_FROM_END  3
/// Bytes of the object around a frame's data: 6 before it, 3 after it.
#define THQA_FRAME_OVERHEAD        (THQA_FRAME_DATA_OFFSET + THQA_FRAME_COMMAND_FROM_END)

/// Bit 7 of the type-43 object's first byte: a blob is in place.
#define THQA_FLAGS_DONE_BIT        0x80

/// The acknowledgement: identifier at 0, the checksum at 2-4.
#define THQA_ACK_SUM_OFFSET        2
#define THQA_ACK_MESSAGE_BYTES     5

#ifdef __cplusplus
static_assert (sizeof (THQA_FRAME_HEAD) == THQA_FRAME_DATA_OFFSET, "the data follows the fixed bytes");
static_assert (OFFSET_OF (THQA_FRAME_HEAD, Control) == THQA_FRAME_CONTROL_OFFSET, "control at byte 0");
static_assert (OFFSET_OF (THQA_FRAME_HEAD, DataTypeLow) == 3, "data type at bytes 3-4");
static_assert (OFFSET_OF (THQA_FRAME_HEAD, Count) == THQA_FRAME_COUNT_OFFSET, "count at byte 5");
static_assert (THQA_FRAME_OVERHEAD == 9, "6 bytes before the data, 3 after");
static_assert (THQA_ACK_SUM_OFFSET + 3 == THQA_ACK_MESSAGE_BYTES, "the 3-byte checksum ends the acknowledgement");
#endif

#endif

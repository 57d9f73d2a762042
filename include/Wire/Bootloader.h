/** @file
  The controller's bootloader as the bus sees it: the status byte it answers
  every read with, and the frame it takes (two length bytes, high first, then
  the data). Shared by the updater and the simulated controller.
**/

#ifndef WIRE_BOOTLOADER_H_
#define WIRE_BOOTLOADER_H_

#include <Base.h>

/// The bootloader's state in the status byte's top two bits.
#define BOOTLOADER_STATE_MASK        0xC0
/// Waiting for its unlock command (byte 1 of the read carries its identity).
#define BOOTLOADER_WAITING_UNLOCK    0xC0
/// Unlocked and ready for a frame.
#define BOOTLOADER_READY_FOR_FRAME   0x80
/// Verdicts on a frame: still checking, turned down, accepted.
#define BOOTLOADER_FRAME_CHECKING    0x02
#define BOOTLOADER_FRAME_REJECTED    0x03
#define BOOTLOADER_FRAME_ACCEPTED    0x04
/// Byte of a status read that carries the bootloader's identity.
#define BOOTLOADER_IDENTITY_BYTE     1
/// Bytes ahead of a frame's data: its data length, high byte first.
#define BOOTLOADER_FRAME_LENGTH_BYTES  2

#ifdef __cplusplus
static_assert ((BOOTLOADER_WAITING_UNLOCK & BOOTLOADER_STATE_MASK) == BOOTLOADER_WAITING_UNLOCK, "a state lies in the mask");
static_assert ((BOOTLOADER_READY_FOR_FRAME & BOOTLOADER_STATE_MASK) == BOOTLOADER_READY_FOR_FRAME, "a state lies in the mask");
static_assert ((BOOTLOADER_FRAME_CHECKING & BOOTLOADER_STATE_MASK) == 0, "a verdict lies outside the state bits");
static_assert ((BOOTLOADER_FRAME_REJECTED & BOOTLOADER_STATE_MASK) == 0, "a verdict lies outside the state bits");
static_assert ((BOOTLOADER_FRAME_ACCEPTED & BOOTLOADER_STATE_MASK) == 0, "a verdict lies outside the state bits");
#endif

#endif

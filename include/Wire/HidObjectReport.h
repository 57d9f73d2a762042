/** @file
  Object-memory requests tunnelled through HID reports: the 22-byte output
  report the host writes to the controller's output register, and the
  20-byte answer it reads back. Shared by the updater and the simulator.
**/

#ifndef WIRE_HID_OBJECT_REPORT_H_
#define WIRE_HID_OBJECT_REPORT_H_

#include <Base.h>

/// Report length field of a request: the 20 bytes after the register.
#define HID_OBJECT_REPORT_LENGTH  0x14
/// Report identifier of an object-memory request.
#define HID_OBJECT_REPORT_ID      0x06
/// Command code of an object-memory request.
#define HID_OBJECT_COMMAND        0x51
/// Most bytes one request reads, and writes.
#define HID_OBJECT_MAX_READ       15
#define HID_OBJECT_MAX_WRITE      12
/// The write count covers the two address bytes as well as the data.
#define HID_OBJECT_ADDRESS_BYTES  2

#pragma pack(1)

typedef struct {
  UINT8    OutputRegisterLow;   ///< 0-1: the controller's output register
  UINT8    OutputRegisterHigh;
  UINT8    ReportLengthLow;     ///< 2-3: HID_OBJECT_REPORT_LENGTH
  UINT8    ReportLengthHigh;
  UINT8    ReportId;            ///< 4: HID_OBJECT_REPORT_ID
  UINT8    Command;             ///< 5: HID_OBJECT_COMMAND
  UINT8    WriteCount;          ///< 6: address bytes + data bytes the controller takes in
  UINT8    ReadCount;           ///< 7: bytes it is to return (0 for a write)
  UINT8    AddressLow;          ///< 8-9: object-memory address
  UINT8    AddressHigh;
  UINT8    Data[HID_OBJECT_MAX_WRITE];  ///< 10-21: data of a write
} HID_OBJECT_REQUEST;

typedef struct {
  UINT8    ReportLengthLow;     ///< 0-1: not examined by the host
  UINT8    ReportLengthHigh;
  UINT8    ReportId;            ///< 2: not examined by the host
  UINT8    Status;              ///< 3: 0 once the request is complete
  UINT8    Count;               ///< 4: data bytes returned
  UINT8    Data[HID_OBJECT_MAX_READ];   ///< 5-19
} HID_OBJECT_RESPONSE;

#pragma pack()

#ifdef __cplusplus
static_assert (sizeof (HID_OBJECT_REQUEST) == 22, "request is 22 bytes");
static_assert (OFFSET_OF (HID_OBJECT_REQUEST, ReportId) == 4, "report id at byte 4");
static_assert (OFFSET_OF (HID_OBJECT_REQUEST, WriteCount) == 6, "write count at byte 6");
static_assert (OFFSET_OF (HID_OBJECT_REQUEST, AddressLow) == 8, "address at bytes 8-9");
static_assert (OFFSET_OF (HID_OBJECT_REQUEST, Data) == 10, "data from byte 10");
static_assert (sizeof (HID_OBJECT_RESPONSE) == 20, "answer is 20 bytes");
static_assert (OFFSET_OF (HID_OBJECT_RESPONSE, Status) == 3, "status at byte 3");
static_assert (OFFSET_OF (HID_OBJECT_RESPONSE, Count) == 4, "count at byte 4");
static_assert (OFFSET_OF (HID_OBJECT_RESPONSE, Data) == 5, "data from byte 5");
#endif

#endif

/** @file
  DebugLib's message functions on the host: each message is formatted as the
  firmware's PrintLib formats it and handed to the installed sink.
**/

#include "HostDebugPrint.h"

extern "C" {
#include <Library/DebugLib.h>
}

namespace {

TouchHostLib::DEBUG_SINK  mSink;
VOID                      *mSinkContext;

/// The names PrintLib gives the statuses the updater meets.
CONST CHAR8 *
StatusName (
  IN EFI_STATUS  Status
  )
{
  switch (Status) {
    case EFI_SUCCESS:           return "Success";
    case EFI_LOAD_ERROR:        return "Load Error";
    case EFI_INVALID_PARAMETER: return "Invalid Parameter";
    case EFI_UNSUPPORTED:       return "Unsupported";
    case EFI_BAD_BUFFER_SIZE:   return "Bad Buffer Size";
    case EFI_BUFFER_TOO_SMALL:  return "Buffer Too Small";
    case EFI_NOT_READY:         return "Not Ready";
    case EFI_DEVICE_ERROR:      return "Device Error";
    case EFI_WRITE_PROTECTED:   return "Write Protected";
    case EFI_OUT_OF_RESOURCES:  return "Out of Resources";
    case EFI_NOT_FOUND:         return "Not Found";
    case EFI_ACCESS_DENIED:     return "Access Denied";
    case EFI_NO_RESPONSE:       return "No Response";
    case EFI_TIMEOUT:           return "Time out";
    case EFI_NOT_STARTED:       return "Not started";
    case EFI_ALREADY_STARTED:   return "Already started";
    case EFI_ABORTED:           return "Aborted";
    case EFI_SECURITY_VIOLATION:return "Security Violation";
    case EFI_CRC_ERROR:         return "CRC Error";
    default:                    return NULL;
  }
}

/// Appends characters to the buffer, always leaving room for the NUL.
class Output {
public:
  Output (CHAR8 *Buffer, UINTN Size) : mBuffer (Buffer), mSize (Size), mLength (0) {}

  VOID
  Put (CHAR8 Character)
  {
    if (mLength + 1 < mSize) {
      mBuffer[mLength++] = Character;
    }
  }

  VOID
  Put (CONST CHAR8 *Text)
  {
    while ((Text != NULL) && (*Text != '\0')) {
      Put (*Text++);
    }
  }

  /// A number in Base, at least Width digits wide, padded with Pad.
  VOID
  Number (UINT64 Value, UINT32 Base, BOOLEAN Upper, UINTN Width, CHAR8 Pad, BOOLEAN Negative)
  {
    CHAR8  Digits[24];
    UINTN  Count = 0;

    do {
      UINT32  Digit = (UINT32)(Value % Base);
      Digits[Count++] = (CHAR8)((Digit < 10) ? '0' + Digit : (Upper ? 'A' : 'a') + Digit - 10);
      Value          /= Base;
    } while (Value != 0);

    if (Negative && (Pad == '0')) {
      Put ('-');
    }

    for (UINTN Fill = Count + (Negative ? 1 : 0); Fill < Width; Fill++) {
      Put (Pad);
    }

    if (Negative && (Pad != '0')) {
      Put ('-');
    }

    while (Count > 0) {
      Put (Digits[--Count]);
    }
  }

  VOID
  End ()
  {
    if (mSize > 0) {
      mBuffer[mLength] = '\0';
    }
  }

private:
  CHAR8  *mBuffer;
  UINTN  mSize;
  UINTN  mLength;
};

}  // namespace

VOID
TouchHostLib::SetDebugSink (
  DEBUG_SINK  Sink,
  VOID        *Context
  )
{
  mSink        = Sink;
  mSinkContext = Context;
}

VOID
TouchHostLib::FormatDebugMessage (
  OUT CHAR8        *Buffer,
  IN  UINTN        BufferSize,
  IN  CONST CHAR8  *Format,
  IN  VA_LIST      Marker
  )
{
  Output  Out (Buffer, BufferSize);

  for (CONST CHAR8 *At = Format; *At != '\0'; At++) {
    if (*At != '%') {
      Out.Put (*At);
      continue;
    }

    At++;
    CHAR8    Pad   = ' ';
    UINTN    Width = 0;
    BOOLEAN  Long  = FALSE;
    if (*At == '0') {
      Pad = '0';
      At++;
    }

    while ((*At >= '0') && (*At <= '9')) {
      Width = Width * 10 + (UINTN)(*At++ - '0');
    }

    if ((*At == 'l') || (*At == 'L')) {
      Long = TRUE;
      At++;
    }

    switch (*At) {
      case 'a':
        Out.Put (VA_ARG (Marker, CONST CHAR8 *));
        break;
      case 'c':
        Out.Put ((CHAR8)VA_ARG (Marker, UINTN));
        break;
      case 'd':
      case 'i': {
        INT64  Value = Long ? VA_ARG (Marker, INT64) : (INT64)VA_ARG (Marker, INT32);
        Out.Number ((Value < 0) ? (UINT64)-Value : (UINT64)Value, 10, FALSE, Width, Pad, Value < 0);
        break;
      }
      case 'u':
        Out.Number (Long ? VA_ARG (Marker, UINT64) : VA_ARG (Marker, UINT32), 10, FALSE, Width, Pad, FALSE);
        break;
      case 'x':
      case 'X':
        Out.Number (Long ? VA_ARG (Marker, UINT64) : VA_ARG (Marker, UINT32), 16, *At == 'X', Width, Pad, FALSE);
        break;
      case 'p':
        Out.Number ((UINT64)(UINTN)VA_ARG (Marker, VOID *), 16, TRUE, 2 * sizeof (UINTN), '0', FALSE);
        break;
      case 'r': {
        // As the IA-32 image prints it: an unnamed status as its 32-bit value.
        EFI_STATUS   Status = VA_ARG (Marker, EFI_STATUS);
        CONST CHAR8  *Name  = StatusName (Status);
        if (Name != NULL) {
          Out.Put (Name);
        } else {
          UINT64  Value = ((Status & MAX_BIT) != 0) ? (0x80000000u | (Status & 0x7FFFFFFF)) : (Status & 0xFFFFFFFF);
          Out.Number (Value, 16, TRUE, 8, '0', FALSE);
        }

        break;
      }
      case '%':
        Out.Put ('%');
        break;
      case '\0':
        At--;
        break;
      default:
        Out.Put ('%');
        Out.Put (*At);
        break;
    }
  }

  Out.End ();
}

extern "C" {

VOID
EFIAPI
DebugVPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  IN VA_LIST      VaListMarker
  )
{
  CHAR8  Message[512];

  if ((mSink == NULL) || (Format == NULL)) {
    return;
  }

  TouchHostLib::FormatDebugMessage (Message, sizeof (Message), Format, VaListMarker);
  mSink (mSinkContext, ErrorLevel, Message);
}

VOID
EFIAPI
DebugPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  ...
  )
{
  VA_LIST  Marker;

  VA_START (Marker, Format);
  DebugVPrint (ErrorLevel, Format, Marker);
  VA_END (Marker);
}

/// BASE_LIST messages come only from code the updater does not call; their
/// format is passed on as it stands.
VOID
EFIAPI
DebugBPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  IN BASE_LIST    BaseListMarker
  )
{
  (void)BaseListMarker;
  if ((mSink != NULL) && (Format != NULL)) {
    mSink (mSinkContext, ErrorLevel, Format);
  }
}

BOOLEAN EFIAPI DebugPrintEnabled (VOID) { return TRUE; }

/// The levels a DEBUG build of the image prints: errors, warnings and phase information.
BOOLEAN
EFIAPI
DebugPrintLevelEnabled (
  IN CONST UINTN  ErrorLevel
  )
{
  return (ErrorLevel & (DEBUG_ERROR | DEBUG_WARN | DEBUG_INFO)) != 0;
}

}  // extern "C"

/** @file
  Where the updater's DEBUG messages go on the host: DebugLib's host instance
  formats each message as the firmware's PrintLib would and hands it, with
  its error level, to the sink the machine's user installed. With no sink the
  message is dropped.
**/

#ifndef TOUCH_HOST_DEBUG_PRINT_H_
#define TOUCH_HOST_DEBUG_PRINT_H_

extern "C" {
#include <Uefi.h>
}

namespace TouchHostLib {

/// Receives one formatted message and the error level it was printed at.
typedef VOID (*DEBUG_SINK)(
  VOID         *Context,
  UINTN        ErrorLevel,
  CONST CHAR8  *Message
  );

/// Sends every DEBUG message to Sink with Context; a null Sink drops them.
VOID
SetDebugSink (
  DEBUG_SINK  Sink,
  VOID        *Context
  );

/// Formats Format and the arguments in Marker as EDK II's PrintLib does for
/// the conversions the updater uses (%a, %c, %d, %u, %x, %X, %p, %r, %%,
/// with 0, width and l).
VOID
FormatDebugMessage (
  OUT CHAR8        *Buffer,
  IN  UINTN        BufferSize,
  IN  CONST CHAR8  *Format,
  IN  VA_LIST      Marker
  );

}  // namespace TouchHostLib

#endif

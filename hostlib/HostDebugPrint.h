/** @file
  Where the updater's DEBUG messages go on the host: DebugLib's host instance
  formats each message with MdePkg's PrintLib, as the firmware does, and hands
  it, with its error level, to the sink the machine's user installed. With no sink the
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

}  // namespace TouchHostLib

#endif

/** @file
  DebugLib's message functions on the host: each message is formatted by
  MdePkg's own PrintLib (BasePrintLib, built into the host's MdePkg library)
  and handed, with its error level, to the installed sink.

  The image is IA-32, where EFI_STATUS is 32 bits wide; on the host it is 64.
  PrintLib prints a status it has no name for as its low 32 bits, so the
  arguments are taken off the variable argument list first, each as PrintLib
  takes it, and an error status without a name gets the 32-bit error bit the
  image's status has; PrintLib then formats them from that BASE_LIST.
**/

#include "HostDebugPrint.h"

extern "C" {
#include <Library/DebugLib.h>
#include <Library/PrintLib.h>
}

namespace {

TouchHostLib::DEBUG_SINK  mSink;
VOID                      *mSinkContext;

/// The arguments one message may take.
constexpr UINTN  kMaxArguments = 32;

/// Status as the IA-32 image holds it, for PrintLib's %r on the host: an
/// error PrintLib has no name for keeps its 32-bit error bit.
RETURN_STATUS
AsTheImageHoldsIt (
  IN RETURN_STATUS  Status
  )
{
  const UINTN  Index = Status & ~MAX_BIT;

  if (RETURN_ERROR (Status) && ((Index == 0) || (Index > (RETURN_COMPROMISED_DATA & ~MAX_BIT)))) {
    return Status | BIT31;
  }

  return Status;
}

/// Takes Format's arguments off Marker, each in the type PrintLib reads it
/// as, into Slots (one UINTN each, as a BASE_LIST lays them out). FALSE when
/// the message takes more than Capacity.
BOOLEAN
TakeArguments (
  IN  CONST CHAR8  *Format,
  IN  VA_LIST      Marker,
  OUT UINT64       *Slots,
  IN  UINTN        Capacity
  )
{
  UINTN  Count = 0;

  for (CONST CHAR8 *At = Format; *At != '\0'; At++) {
    if (*At != '%') {
      continue;
    }

    BOOLEAN  Long = FALSE;
    for (At++; *At != '\0'; At++) {
      if ((*At == 'l') || (*At == 'L')) {
        Long = TRUE;
      } else if (*At == '*') {
        if (Count == Capacity) {
          return FALSE;
        }

        Slots[Count++] = VA_ARG (Marker, UINTN);
      } else if ((*At != '.') && (*At != '-') && (*At != '+') && (*At != ' ') && (*At != ',') && ((*At < '0') || (*At > '9'))) {
        break;
      }
    }

    if (*At == '\0') {
      break;
    }

    BOOLEAN  Takes = TRUE;
    UINT64   Value = 0;
    switch (*At) {
      case 'p':
      case 'a':
      case 's':
      case 'S':
      case 'g':
      case 't':
        Value = (UINT64)(UINTN)VA_ARG (Marker, VOID *);
        break;
      case 'c':
        Value = VA_ARG (Marker, UINTN);
        break;
      case 'd':
      case 'u':
      case 'x':
      case 'X':
        Value = Long ? (UINT64)VA_ARG (Marker, INT64) : (UINT64)(UINT32)VA_ARG (Marker, int);
        break;
      case 'r':
        Value = AsTheImageHoldsIt (VA_ARG (Marker, RETURN_STATUS));
        break;
      default:
        Takes = FALSE;
        break;
    }

    if (Takes) {
      if (Count == Capacity) {
        return FALSE;
      }

      Slots[Count++] = Value;
    }
  }

  return TRUE;
}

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

extern "C" {

VOID
EFIAPI
DebugVPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  IN VA_LIST      VaListMarker
  )
{
  CHAR8   Message[512];
  UINT64  Arguments[kMaxArguments];

  if ((mSink == NULL) || (Format == NULL)) {
    return;
  }

  if (!TakeArguments (Format, VaListMarker, Arguments, kMaxArguments)) {
    ASSERT (FALSE);
    return;
  }

  AsciiBSPrint (Message, sizeof (Message), Format, (BASE_LIST)Arguments);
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

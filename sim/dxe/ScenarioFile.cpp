/** @file
  The scenario file's lines into the simulator's settings and memory.
**/

#include "ScenarioFile.h"

namespace TouchLoader {

namespace {

/// Bytes a "memory=" line carries at most.
constexpr UINTN  kMemoryLineBytes = 64;

// True when Line starts with exactly Key followed by '='. A longer key that shares the prefix does
// not match: with Key "frame_check", the line "frame_check_ms=5" stops at '_' and gives FALSE.
BOOLEAN
KeyIs (
  IN CONST CHAR8  *Line,
  IN CONST CHAR8  *Key
  )
{
  while ((*Key != '\0') && (*Line == *Key)) {
    Line++;
    Key++;
  }

  return (*Key == '\0') && (*Line == '=');
}

/// The text after the line's '='.
CONST CHAR8 *
AfterKey (
  IN CONST CHAR8  *Line
  )
{
  // The scan has no bound. Every caller reaches here only after KeyIs found the '=' on this line.
  while (*Line != '=') {
    Line++;
  }

  return Line + 1;
}

/// The value after '=': "none" is 0xFFFFFFFF, else decimal or 0x hex.
UINT32
ValueOf (
  IN CONST CHAR8  *Line
  )
{
  UINT32  Value = 0;
  UINT32  Base  = 10;

  Line = AfterKey (Line);
  // Only the first two characters are compared, so any value starting "no" reads as 0xFFFFFFFF.
  // For answering_handle, DescribeFromSettings turns that into kNoController.
  if ((Line[0] == 'n') && (Line[1] == 'o')) {
    return 0xFFFFFFFF;
  }

  if ((Line[0] == '0') && ((Line[1] == 'x') || (Line[1] == 'X'))) {
    Base  = 16;
    Line += 2;
  }

  // The number ends at the first character that is not a digit of the base, so a trailing space or
  // carriage return ends it. "0x1F" gives 31, "12ab" read as decimal gives 12, and an empty value
  // gives 0.
  for ( ; ; Line++) {
    UINT32  Digit;
    if ((*Line >= '0') && (*Line <= '9')) {
      Digit = *Line - '0';
    } else if ((Base == 16) && (*Line >= 'a') && (*Line <= 'f')) {
      Digit = *Line - 'a' + 10;
    } else if ((Base == 16) && (*Line >= 'A') && (*Line <= 'F')) {
      Digit = *Line - 'A' + 10;
    } else {
      return Value;
    }

    Value = Value * Base + Digit;
  }
}

/// Hex digit value, or -1.
INT32
HexDigit (
  IN CHAR8  Char
  )
{
  if ((Char >= '0') && (Char <= '9')) {
    return Char - '0';
  }

  if ((Char >= 'a') && (Char <= 'f')) {
    return Char - 'a' + 10;
  }

  if ((Char >= 'A') && (Char <= 'F')) {
    return Char - 'A' + 10;
  }

  return -1;
}

/// Reads up to Count decimal numbers separated by spaces from Cursor; Cursor
/// is left after the last one read and the spaces after it.
UINTN
DecimalList (
  IN OUT CONST CHAR8  **Cursor,
  OUT    UINT32       *Values,
  IN     UINTN        Count
  )
{
  CONST CHAR8  *Line = *Cursor;
  UINTN        Found = 0;

  // A number must start at Cursor itself: a leading space finds nothing and leaves Cursor where it
  // was. "3 10  20x" with Count 6 yields 3, 10 and 20 and leaves Cursor at 'x'.
  while ((Found < Count) && (*Line >= '0') && (*Line <= '9')) {
    Values[Found] = 0;
    while ((*Line >= '0') && (*Line <= '9')) {
      Values[Found] = Values[Found] * 10 + (UINT32)(*Line - '0');
      Line++;
    }

    Found++;
    while (*Line == ' ') {
      Line++;
    }
  }

  *Cursor = Line;
  return Found;
}

/// Reads two-digit hex bytes separated by spaces from Cursor, up to Count.
UINTN
HexList (
  IN  CONST CHAR8  *Cursor,
  OUT UINT8        *Bytes,
  IN  UINTN        Count
  )
{
  UINTN  Found = 0;

  while (Found < Count) {
    while (*Cursor == ' ') {
      Cursor++;
    }

    // Both characters must be hex digits, so "0a B 1c" gives the single byte 0x0A. Because ||
    // stops at a failing first character, a NUL is never read past.
    if ((HexDigit (Cursor[0]) < 0) || (HexDigit (Cursor[1]) < 0)) {
      break;
    }

    Bytes[Found++] = (UINT8)(HexDigit (Cursor[0]) * 16 + HexDigit (Cursor[1]));
    Cursor        += 2;
  }

  return Found;
}

CONST CHAR8 *
NextLine (
  IN CONST CHAR8  *Text
  )
{
  while ((*Text != '\0') && (*Text != '\n')) {
    Text++;
  }

  // This loop skips blank lines and "\r\n" endings together, so each call lands on the next line
  // with text or on the final NUL.
  while ((*Text == '\n') || (*Text == '\r')) {
    Text++;
  }

  return Text;
}

/// "object=TYPE START SIZE INSTANCES REPORT-IDS [BEHAVIOUR]", decimal.
VOID
ParseObject (
  IN     CONST CHAR8         *Line,
  IN OUT TOUCH_SIM_SETTINGS  *Settings
  )
{
  // Zeroed so that a line with only the five required numbers gets Behaviour 0. "object=7 100 8 1
  // 0" gives Type 7, Start 100, Size 8, Instances 1 and ReportIds 0. A line with fewer than five
  // numbers, or one that arrives when the table is full, is dropped.
  UINT32  Fields[6] = { 0, 0, 0, 0, 0, 0 };

  Line = AfterKey (Line);
  if ((Settings->ObjectCount < TOUCH_SIM_MAX_OBJECTS) && (DecimalList (&Line, Fields, 6) >= 5)) {
    TOUCH_SIM_OBJECT  &Object = Settings->Objects[Settings->ObjectCount];
    Object.Type      = (UINT8)Fields[0];
    Object.Start     = (UINT16)Fields[1];
    Object.Size      = (UINT16)Fields[2];
    Object.Instances = (UINT16)Fields[3];
    Object.ReportIds = (UINT8)Fields[4];
    Settings->Behaviour[Settings->ObjectCount] = (UINT8)Fields[5];
    Settings->ObjectCount++;
  }
}

/// "other_device=HANDLE ADDRESS SMBUS REPLY...": three decimals, then the
/// reply in hex bytes.
VOID
ParseOtherDevice (
  IN     CONST CHAR8         *Line,
  IN OUT TOUCH_SIM_SETTINGS  *Settings
  )
{
  UINT32  Fields[3];

  Line = AfterKey (Line);
  // Fields is read only when all three decimals are present. "other_device=1 74 0 AB CD" gives
  // Handle 1, Address 74, AnswersSmbus 0 and a two-byte reply. HexList caps ReplyLength at the
  // size of Reply.
  if ((Settings->OtherDeviceCount < TOUCH_SIM_MAX_OTHER_DEVICES) && (DecimalList (&Line, Fields, 3) == 3)) {
    TOUCH_SIM_OTHER_DEVICE  &Other = Settings->OtherDevices[Settings->OtherDeviceCount++];
    Other.Handle       = (UINT8)Fields[0];
    Other.Address      = (UINT8)Fields[1];
    Other.AnswersSmbus = (UINT8)Fields[2];
    Other.ReplyLength  = (UINT8)HexList (Line, Other.Reply, sizeof (Other.Reply));
  }
}

/// Keys whose value is one number, and where it goes.
struct NUMBER_KEY {
  CONST CHAR8   *Key;
  // A pointer to a UINT32 member, so the single loop in ParseSettings can store into any of the
  // listed settings.
  UINT32        TOUCH_SIM_SETTINGS::*Field;
};

constexpr NUMBER_KEY  kNumberKeys[] = {
  { "smbus_handles",            &TOUCH_SIM_SETTINGS::SmbusHandles          },
  { "answering_handle",         &TOUCH_SIM_SETTINGS::AnsweringHandle       },
  { "output_register",          &TOUCH_SIM_SETTINGS::OutputRegister        },
  { "virtual_time",             &TOUCH_SIM_SETTINGS::VirtualTime           },
  { "i2c_access",               &TOUCH_SIM_SETTINGS::I2cAccess             },
  { "reject_frame",             &TOUCH_SIM_SETTINGS::RejectFrame           },
  { "keep_flash",               &TOUCH_SIM_SETTINGS::KeepFlash             },
  { "power_cut_at",             &TOUCH_SIM_SETTINGS::PowerCutAt            },
  { "bootloader_mode",          &TOUCH_SIM_SETTINGS::BootloaderMode        },
  { "bus_rate",                 &TOUCH_SIM_SETTINGS::BusRate               },
  { "frame_check",              &TOUCH_SIM_SETTINGS::FrameCheck            },
  { "boots_version",            &TOUCH_SIM_SETTINGS::BootsVersion          },
  { "boots_build",              &TOUCH_SIM_SETTINGS::BootsBuild            },
  { "partial_frame_timeout_ms", &TOUCH_SIM_SETTINGS::PartialFrameTimeoutMs },
  { "oversize_frames",          &TOUCH_SIM_SETTINGS::OversizeFrames        },
  { "unlock_command",           &TOUCH_SIM_SETTINGS::UnlockCommand         },
  { "blob_close_ack",           &TOUCH_SIM_SETTINGS::BlobCloseAck          },
  { "type43_flag",              &TOUCH_SIM_SETTINGS::FlagKeeping           },
  { "frame_rest",               &TOUCH_SIM_SETTINGS::FrameRest             },
  { "header_frame",             &TOUCH_SIM_SETTINGS::HeaderFrame           },
  { "zero_pair_when_ready",     &TOUCH_SIM_SETTINGS::ZeroPair              },
  { "verdict_read",             &TOUCH_SIM_SETTINGS::VerdictRead           },
  { "restart_ms",               &TOUCH_SIM_SETTINGS::RestartMs             },
  { "frame_check_ms",           &TOUCH_SIM_SETTINGS::FrameCheckMs          },
  { "line_while_checking",      &TOUCH_SIM_SETTINGS::CheckLine             },
  { "write_answer",             &TOUCH_SIM_SETTINGS::WriteAnswer           },
  { "command_object",           &TOUCH_SIM_SETTINGS::CommandObject         },
  { "table_writes",             &TOUCH_SIM_SETTINGS::TableWrites           },
};

}  // namespace

VOID
DefaultSettings (
  OUT TOUCH_SIM_SETTINGS  *Settings
  )
{
  // Every byte, padding included, is cleared first, so any setting not named below starts at 0
  // with no info block, objects or other devices. TOUCH_SIM_BUILT_IN tells DescribeFromSettings to
  // keep the built-in controller's unlock command and restart time.
  UINT8  *Bytes = (UINT8 *)Settings;

  for (UINTN Index = 0; Index < sizeof (*Settings); Index++) {
    Bytes[Index] = 0;
  }

  Settings->SmbusHandles   = 1;
  Settings->OutputRegister = 4;
  Settings->I2cAccess      = 1;
  Settings->UnlockCommand  = TOUCH_SIM_BUILT_IN;
  Settings->RestartMs      = TOUCH_SIM_BUILT_IN;
}

VOID
ParseSettings (
  IN  CONST CHAR8         *Text,
  OUT TOUCH_SIM_SETTINGS  *Settings
  )
{
  // Settings is only added to, so a field no line sets keeps its earlier value; callers start from
  // DefaultSettings. A key given twice keeps the later value, and object and other_device lines
  // append in file order.
  for ( ; *Text != '\0'; Text = NextLine (Text)) {
    if (KeyIs (Text, "info")) {
      CONST CHAR8  *Cursor = AfterKey (Text);
      Settings->HasDevice = 1;
      // Marks that the file describes its own controller. Info bytes the line leaves out keep
      // their earlier value.
      HexList (Cursor, Settings->InfoBlock, sizeof (Settings->InfoBlock));
    } else if (KeyIs (Text, "object")) {
      ParseObject (Text, Settings);
    } else if (KeyIs (Text, "other_device")) {
      ParseOtherDevice (Text, Settings);
    }

    // This loop runs for every line, the ones handled above included. The exact match in KeyIs
    // keeps a line from setting more than one key.
    for (const NUMBER_KEY &Number : kNumberKeys) {
      if (KeyIs (Text, Number.Key)) {
        Settings->*Number.Field = ValueOf (Text);
      }
    }
  }
}

EFI_STATUS
LoadMemoryLines (
  IN CONST CHAR8                 *Text,
  IN TOUCH_SIM_CONTROL_PROTOCOL  *Control
  )
{
  // A memory line carries at most kMemoryLineBytes bytes; HexList drops the rest.
  UINT8       Bytes[kMemoryLineBytes];
  EFI_STATUS  Status;

  for ( ; *Text != '\0'; Text = NextLine (Text)) {
    if (KeyIs (Text, "memory")) {
      CONST CHAR8  *Cursor = AfterKey (Text);
      UINT32       Address;
      // The address is decimal and is truncated to 16 bits, and a line whose value does not start
      // with a digit is skipped. HexList runs as an argument before LoadMemory is called, so Bytes
      // is already filled; a line with no bytes passes Length 0.
      if (DecimalList (&Cursor, &Address, 1) == 1) {
        Status = Control->LoadMemory ((UINT16)Address, Bytes, HexList (Cursor, Bytes, sizeof (Bytes)));
        if (EFI_ERROR (Status)) {
          // The first refusal ends the loop, and the lines before it stay loaded.
          return Status;
        }
      }
    }
  }

  return EFI_SUCCESS;
}

}  // namespace TouchLoader

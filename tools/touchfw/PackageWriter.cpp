// Package texts from their sources, and package blocks from package texts.

#include "PackageWriter.h"

#include "Hex.h"

#include "PackageCheck.h"
#include "Quote.h"
#include "UpdaterView.h"

#include <PackageBlock.h>
#include <PackageHeader.h>
#include <SectionReaders.h>

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace touchfw {
namespace {

constexpr std::size_t  kMaxConfigBytes = 0x100;
constexpr std::size_t  kThqaHeaderBytes = 5;
constexpr std::size_t  kMaxThqaBody     = 504;
constexpr std::size_t  kDateMax         = 31;
constexpr std::size_t  kTagMax          = TOUCH_PACKAGE_TAG_SIZE - 1;

[[noreturn]] void
Fail (
  std::string  Message
  )
{
  throw InputError { std::move (Message) };
}

std::optional<unsigned>
ParseNumber (
  std::string_view  Token
  )
{
  int  Base = 10;
  if ((Token.size () > 2) && (Token[0] == '0') && ((Token[1] == 'x') || (Token[1] == 'X'))) {
    Token.remove_prefix (2);
    Base = 16;
  }

  unsigned  Value = 0;
  auto      Result = std::from_chars (Token.data (), Token.data () + Token.size (), Value, Base);
  if ((Result.ec != std::errc ()) || (Result.ptr != Token.data () + Token.size ()) || Token.empty ()) {
    return std::nullopt;
  }

  return Value;
}

std::string
FirmwareSection (
  const NamedInput<std::vector<std::uint8_t>>  &Input
  )
{
  const auto   &Bytes  = Input.Data;
  std::string  Section;
  std::size_t  Offset = 0;
  std::size_t  Frame  = 1;

  while (Offset < Bytes.size ()) {
    if (Bytes.size () - Offset < 2) {
      Fail (fmt::format ("{}: frame {} at byte {} is cut: its 2-byte length has only 1 byte", Input.Name, Frame, Offset));
    }

    std::size_t  Length = ((std::size_t)Bytes[Offset] << 8) | Bytes[Offset + 1];
    if (Length == 0) {
      Fail (fmt::format ("{}: frame {} at byte {} has length 0, which would end the firmware section there",
                         Input.Name, Frame, Offset));
    }

    if ((Length > FRAME_MAX_DATA_LENGTH) || !FrameIsSent ((UINT16)Length)) {
      Fail (fmt::format ("{}: frame {} at byte {} is {} bytes in all ({} + {}); the updater sends frames of at most {}",
                         Input.Name, Frame, Offset, Length + FRAME_LENGTH_BYTES, FRAME_LENGTH_BYTES, Length,
                         FRAME_MAX_SENT_BYTES));
    }

    if (Bytes.size () - Offset - 2 < Length) {
      Fail (fmt::format ("{}: frame {} at byte {} is cut: its length says {} bytes, {} are left", Input.Name, Frame,
                         Offset, Length, Bytes.size () - Offset - 2));
    }

    Section += fmt::format ("{:04X}", Length);
    for (std::size_t Index = 0; Index < Length; Index++) {
      Section += fmt::format ("{:02X}", Bytes[Offset + 2 + Index]);
    }

    Offset += 2 + Length;
    Frame++;
  }

  if (Section.empty ()) {
    Fail (fmt::format ("{}: the firmware holds no frame", Input.Name));
  }

  return Section;
}

std::string
ConfigSection (
  const NamedInput<std::string>  &Input
  )
{
  std::vector<ConfigEntry>  Entries = ParseConfigSource (Input.Name, Input.Data);
  std::string               Section;

  if (Entries.empty ()) {
    Fail (fmt::format ("{}: the configuration holds no line", Input.Name));
  }

  for (const ConfigEntry &Entry : Entries) {
    Section += fmt::format ("{:04X} {:04X} {:04X}", Entry.Type, Entry.Instance, Entry.Data.size ());
    for (std::uint8_t Byte : Entry.Data) {
      Section += fmt::format (" {:02X}", Byte);
    }

    Section += "\r\n";
  }

  return Section;
}

std::string
ThqaSection (
  const NamedInput<std::vector<std::uint8_t>>  &Input
  )
{
  const auto  &Blob = Input.Data;

  if (Blob.size () < kThqaHeaderBytes) {
    Fail (fmt::format ("{}: the THQA blob is {} bytes; it starts with a 5-byte header", Input.Name, Blob.size ()));
  }

  std::size_t  Body = Blob.size () - kThqaHeaderBytes;
  if (Body > kMaxThqaBody) {
    Fail (fmt::format ("{}: the THQA body is {} bytes; the updater's blob holds at most {}", Input.Name, Body,
                       kMaxThqaBody));
  }

  if (Body % 8 != 0) {
    Fail (fmt::format ("{}: the THQA body is {} bytes, not a multiple of 8: the package carries 8 body bytes a line",
                       Input.Name, Body));
  }

  std::string  Section = fmt::format ("{:02X} {:02X}\r\n{:02X} {:02X}\r\n{:02X}\r\n", Blob[0], Blob[1], Blob[2],
                                      Blob[3], Blob[4]);
  for (std::size_t Line = kThqaHeaderBytes; Line < Blob.size (); Line += 8) {
    for (std::size_t Index = 0; Index < 8; Index++) {
      Section += (Index == 0) ? fmt::format ("{:02X}", Blob[Line + Index]) : fmt::format (" {:02X}", Blob[Line + Index]);
    }

    Section += "\r\n";
  }

  return Section;
}

}  // namespace

std::vector<ConfigEntry>
ParseConfigSource (
  const std::string  &Name,
  std::string_view   Source
  )
{
  std::vector<ConfigEntry>  Entries;
  std::size_t               LineNumber = 0;

  while (!Source.empty ()) {
    std::size_t       Newline = Source.find ('\n');
    std::string_view  Line    = Source.substr (0, Newline);
    Source.remove_prefix ((Newline == std::string_view::npos) ? Source.size () : Newline + 1);
    LineNumber++;

    std::string_view  Text = Line.substr (0, Line.find ('#'));
    auto              IsSpace = [](char C) { return (C == ' ') || (C == '\t') || (C == '\r'); };
    std::vector<std::pair<std::string_view, std::size_t>>  Tokens;
    for (std::size_t Index = 0; Index < Text.size (); ) {
      if (IsSpace (Text[Index])) {
        Index++;
        continue;
      }

      std::size_t  Start = Index;
      while ((Index < Text.size ()) && !IsSpace (Text[Index])) {
        Index++;
      }

      Tokens.push_back ({ Text.substr (Start, Index - Start), Start + 1 });
    }

    if (Tokens.empty ()) {
      continue;
    }

    std::size_t  First = 0;
    if (!IsSpace (Text[0])) {
      if (Tokens.size () < 2) {
        Fail (fmt::format ("{}:{}: a line names an object type and an instance, then its data bytes", Name, LineNumber));
      }

      auto  Type     = ParseNumber (Tokens[0].first);
      auto  Instance = ParseNumber (Tokens[1].first);
      if (!Type || (*Type > 0xFF)) {
        Fail (fmt::format ("{}:{}:{}: object type {} is not a number from 0 to 255", Name, LineNumber,
                           Tokens[0].second, Quoted (Tokens[0].first)));
      }

      if (!Instance || (*Instance > 0xFFFF)) {
        Fail (fmt::format ("{}:{}:{}: instance {} is not a number from 0 to 65535", Name, LineNumber,
                           Tokens[1].second, Quoted (Tokens[1].first)));
      }

      Entries.push_back ({ *Type, *Instance, {} });
      First = 2;
    } else if (Entries.empty ()) {
      Fail (fmt::format ("{}:{}: data bytes before the first object line (an indented line carries on the entry above)",
                         Name, LineNumber));
    }

    ConfigEntry  &Entry = Entries.back ();
    for (std::size_t Index = First; Index < Tokens.size (); Index++) {
      std::string_view  Token = Tokens[Index].first;
      if ((Token.size () != 2) || (HexDigitValue (Token[0]) < 0) || (HexDigitValue (Token[1]) < 0)) {
        Fail (fmt::format ("{}:{}:{}: data byte {} is not two hex digits", Name, LineNumber, Tokens[Index].second,
                           Quoted (Token)));
      }

      Entry.Data.push_back ((std::uint8_t)(HexDigitValue (Token[0]) * 16 + HexDigitValue (Token[1])));
      if (Entry.Data.size () > kMaxConfigBytes) {
        Fail (fmt::format ("{}:{}:{}: the line for type {} instance {} has more than {} data bytes; the updater's line "
                           "buffer holds {}", Name, LineNumber, Tokens[Index].second, Entry.Type, Entry.Instance,
                           kMaxConfigBytes, kMaxConfigBytes));
      }
    }
  }

  return Entries;
}

std::uint32_t
ParseTargetVersion (
  std::string_view  Text
  )
{
  std::string_view  Digits = Text;
  if ((Digits.size () > 2) && (Digits[0] == '0') && ((Digits[1] == 'x') || (Digits[1] == 'X'))) {
    Digits.remove_prefix (2);
  }

  std::uint32_t  Value = 0;
  if (Digits.size () != 8) {
    Fail (fmt::format ("--version: {} is not 8 hex digits", Quoted (Text)));
  }

  for (char Character : Digits) {
    if (HexDigitValue (Character) < 0) {
      Fail (fmt::format ("--version: {} is not 8 hex digits", Quoted (Text)));
    }

    Value = (Value << 4) | (std::uint32_t)HexDigitValue (Character);
  }

  return Value;
}

void
CheckPackageDate (
  std::string_view  Date
  )
{
  if (Date.size () > kDateMax) {
    Fail (fmt::format ("--date: {} is {} characters; the updater keeps at most {}", Quoted (Date), Date.size (), kDateMax));
  }

  for (char Character : Date) {
    if (((unsigned char)Character < 0x20) || ((unsigned char)Character > 0x7E)) {
      Fail (fmt::format ("--date: {} holds a character that is not printable ASCII", Quoted (Date)));
    }
  }

  // A date beginning with "<" would be skipped as a further header line.
  if (!Date.empty () && (Date[0] == '<')) {
    Fail (fmt::format ("--date: {} begins with '<', which the updater takes for a header line", Quoted (Date)));
  }
}

void
CheckBlockTag (
  std::string_view  Tag
  )
{
  if (Tag.size () > kTagMax) {
    Fail (fmt::format ("--tag: {} is {} characters; the block's tag holds at most {}", Quoted (Tag), Tag.size (), kTagMax));
  }

  for (char Character : Tag) {
    if (((unsigned char)Character < 0x20) || ((unsigned char)Character > 0x7E)) {
      Fail (fmt::format ("--tag: {} holds a character that is not printable ASCII", Quoted (Tag)));
    }
  }
}

std::string
PackPackage (
  const PackInputs  &Inputs
  )
{
  CheckPackageDate (Inputs.Date);

  struct Wanted { bool Enabled; bool Given; const char *Name; };
  for (const Wanted &Section : { Wanted { Inputs.EnableThqa, Inputs.Thqa.has_value (), "thqa" },
                                 Wanted { Inputs.EnableCfg, Inputs.Config.has_value (), "config" },
                                 Wanted { Inputs.EnableFw, Inputs.Firmware.has_value (), "firmware" } })
  {
    if (Section.Enabled && !Section.Given) {
      Fail (fmt::format ("the {} section is enabled but no --{} input is given", Section.Name, Section.Name));
    }
  }

  std::string  Thqa = Inputs.Thqa ? ThqaSection (*Inputs.Thqa) : std::string ();
  std::string  Cfg  = Inputs.Config ? ConfigSection (*Inputs.Config) : std::string ();
  std::string  Fw   = Inputs.Firmware ? FirmwareSection (*Inputs.Firmware) : std::string ();

  auto         OnOff = [](bool On) { return On ? "ON" : "OFF"; };
  std::string  Text  = fmt::format ("<THQA={} CFG={} FW={}>\r\n", OnOff (Inputs.EnableThqa), OnOff (Inputs.EnableCfg),
                                    OnOff (Inputs.EnableFw));
  Text += Inputs.Date + "\r\n";
  Text += fmt::format ("{:08X}\r\n", Inputs.TargetVersion);
  Text += fmt::format ("{:X}\r\n{:X}\r\n{:X}\r\n", Thqa.size (), Cfg.size (), Fw.size ());
  Text += Thqa;
  Text += Cfg;
  Text += Fw;

  if (Text.size () > TOUCH_PACKAGE_TEXT_SIZE) {
    Fail (fmt::format ("the package would be {} bytes; the package block holds at most {}", Text.size (),
                       TOUCH_PACKAGE_TEXT_SIZE));
  }

  return Text;
}

std::vector<std::uint8_t>
BuildBlock (
  std::string_view  Text,
  std::string_view  Tag
  )
{
  if (Text.size () > TOUCH_PACKAGE_TEXT_SIZE) {
    Fail (fmt::format ("the package text is {} bytes; the block holds at most {}", Text.size (), TOUCH_PACKAGE_TEXT_SIZE));
  }

  if (Text.empty ()) {
    Fail ("the package text is empty");
  }

  std::size_t  Nul = Text.find ('\0');
  if (Nul != std::string_view::npos) {
    Fail (fmt::format ("the package text holds a NUL byte at offset {}; the updater would end the text there", Nul));
  }

  CheckBlockTag (Tag);

  std::vector<std::uint8_t>  Block (TOUCH_PACKAGE_BLOCK_SIZE, 0);
  std::uint32_t              Length = (std::uint32_t)Text.size ();
  for (int Byte = 0; Byte < 4; Byte++) {
    Block[(std::size_t)Byte] = (std::uint8_t)(Length >> (8 * Byte));
  }

  std::memcpy (Block.data () + OFFSET_OF (TOUCH_PACKAGE_BLOCK, Text), Text.data (), Text.size ());
  std::memcpy (Block.data () + OFFSET_OF (TOUCH_PACKAGE_BLOCK, Tag), Tag.data (), Tag.size ());
  return Block;
}

namespace {

/// Bytes as the pieces of a C string literal, one piece per text line.
void
AppendLiteral (
  std::string        &Out,
  const std::uint8_t *Bytes,
  std::size_t        Length
  )
{
  constexpr std::size_t  kPiece = 4096;
  std::size_t            Column = 0;

  Out += "  \"";
  for (std::size_t Index = 0; Index < Length; Index++) {
    std::uint8_t  Byte = Bytes[Index];
    switch (Byte) {
      case '\r': Out += "\\r"; break;
      case '\n': Out += "\\n"; break;
      case '"':  Out += "\\\""; break;
      case '\\': Out += "\\\\"; break;
      case '?':  Out += "\\?"; break;
      default:
        if ((Byte < 0x20) || (Byte > 0x7E)) {
          Out += fmt::format ("\\{:03o}", Byte);
        } else {
          Out += (char)Byte;
        }
    }

    Column++;
    if ((Index + 1 < Length) && ((Byte == '\n') || (Column >= kPiece))) {
      Out   += "\"\n  \"";
      Column = 0;
    }
  }

  Out += "\"";
}

}  // namespace

std::string
BlockInitializer (
  const std::vector<std::uint8_t>  &Block,
  std::string_view                 Origin
  )
{
  const auto  *Layout = reinterpret_cast<const TOUCH_PACKAGE_BLOCK *>(Block.data ());
  std::size_t Length  = strnlen (Layout->Text, sizeof (Layout->Text));
  std::size_t TagLength = strnlen (Layout->Tag, sizeof (Layout->Tag));
  std::string Out     = fmt::format ("// Generated by touchfw embed from {}; do not edit.\n{{\n  {}u,\n", Origin, Length);

  if (Length < sizeof (Layout->Text)) {
    AppendLiteral (Out, reinterpret_cast<const std::uint8_t *>(Layout->Text), Length);
  } else {
    // A text that fills the area leaves no room for a literal's NUL.
    Out += "  {";
    for (std::size_t Index = 0; Index < Length; Index++) {
      Out += fmt::format ("{}'\\{:03o}',", (Index % 16 == 0) ? "\n    " : " ", (std::uint8_t)Layout->Text[Index]);
    }

    Out += "\n  }";
  }

  Out += ",\n";
  AppendLiteral (Out, reinterpret_cast<const std::uint8_t *>(Layout->Tag), TagLength);
  Out += "\n}\n";
  return Out;
}

}  // namespace touchfw

// What each transfer puts on the wire, and a run as a Value Change Dump.

#include "BusWire.h"

#include "Commands.h"

#include <fmt/core.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>

namespace touchfw {
namespace {

constexpr std::uint32_t  kInvalidParameter = 0x80000002u;

}  // namespace

std::optional<WireTransfer>
OnWire (const TraceEntry &Entry)
{
  if (Entry.Status == kInvalidParameter) {
    return std::nullopt;   // the platform's controller refused it: nothing on the bus
  }

  const std::string_view  Op (Entry.Op);
  const bool              Failed = Entry.Status != 0;
  WireTransfer            T;
  if (Failed) {
    // No device took the address: the host sees it unacknowledged and stops.
    T.Segments.push_back ({ Entry.Address, Op == "i2c_read", false, {}, {} });
    return T;
  }

  if (Op == "smbus_read_block") {
    WireSegment  Command { Entry.Address, false, true, {}, {} };
    Command.Bytes.push_back (kDescriptorCommand);
    T.Segments.push_back (std::move (Command));
    WireSegment  Block { Entry.Address, true, true, {}, {} };
    Block.Bytes.resize (1 + Entry.Data.size ());
    Block.Bytes[0] = (std::uint8_t)Entry.Data.size ();   // the count byte, then the block
    std::copy (Entry.Data.begin (), Entry.Data.end (), Block.Bytes.begin () + 1);
    T.Segments.push_back (std::move (Block));
  } else {
    T.Segments.push_back ({ Entry.Address, Op == "i2c_read", true, Entry.Data, {} });
  }

  // The device acknowledges every byte it is written; the host every byte
  // it reads but the last.
  for (auto &S : T.Segments) {
    S.Acks.assign (S.Bytes.size (), true);
    if (S.Read && !S.Acks.empty ()) {
      S.Acks.back () = false;
    }
  }

  return T;
}

std::uint64_t
WireBits (const WireTransfer &Transfer)
{
  std::uint64_t  Bits = 1;   // the stop
  for (const auto &S : Transfer.Segments) {
    Bits += 1 + 9 * (1 + (S.AddressAcked ? S.Bytes.size () : 0));
  }

  return Bits;
}

std::string
WireText (const WireTransfer &Transfer, std::size_t MaxBytes)
{
  std::string  Text;
  for (const auto &S : Transfer.Segments) {
    if (!Text.empty ()) {
      Text += " | ";
    }

    Text += fmt::format ("{} {:02X}", S.Read ? "R" : "W", S.Address);
    if (!S.AddressAcked) {
      Text += " NACK";
      continue;
    }

    if (!S.Bytes.empty ()) {
      Text += ":";
    }

    for (std::size_t Index = 0; Index < S.Bytes.size (); Index++) {
      if (Index == MaxBytes) {
        Text += fmt::format (" .. ({} bytes)", S.Bytes.size ());
        break;
      }

      // A byte whose acknowledgement is not the usual one says so.
      const bool  Usual = (Index >= S.Acks.size ()) || (S.Acks[Index] == (!S.Read || (Index + 1 < S.Bytes.size ())));
      Text += fmt::format (" {:02X}{}", S.Bytes[Index], Usual ? "" : ((Index < S.Acks.size ()) && S.Acks[Index]) ? "(ACK)" : "(NACK)");
    }
  }

  return Text;
}

VcdWindow
ParseVcdWindow (const std::string &Text)
{
  const auto  Refuse = [&] {
    return CommandError { kExitUsage, fmt::format ("--vcd-window '{}': not FROM:TO as virtual times with a unit (\"0s:2.5s\", "
                                                   "\"1200ms:\") or as transfer numbers (\"1:200\", \"300:\")", Text) };
  };

  // One side: a number with a unit (a time), or a whole number (a transfer).
  struct Side {
    bool           Given = false, Time = false;
    std::uint64_t  Value = 0;
  };
  const auto  ParseSide = [&](std::string_view S) {
    Side  Out;
    if (S.empty ()) {
      return Out;
    }

    Out.Given = true;
    static constexpr std::pair<std::string_view, double>  kUnits[] = { { "us", 1 }, { "ms", 1e3 }, { "s", 1e6 } };
    for (const auto &[Unit, Scale] : kUnits) {
      if ((S.size () > Unit.size ()) && S.ends_with (Unit) && ((Unit != "s") || (!S.ends_with ("us") && !S.ends_with ("ms")))) {
        const std::string  Number (S.substr (0, S.size () - Unit.size ()));
        std::size_t        Used  = 0;
        double             Value = -1;
        try {
          Value = std::stod (Number, &Used);
        } catch (const std::exception &) {
          throw Refuse ();
        }

        if ((Used != Number.size ()) || !(Value >= 0) || (Value * Scale > 1e15) || !std::isdigit ((unsigned char)Number[0])) {
          throw Refuse ();
        }

        Out.Time  = true;
        Out.Value = (std::uint64_t)std::llround (Value * Scale);
        return Out;
      }
    }

    const auto  [End, Error] = std::from_chars (S.data (), S.data () + S.size (), Out.Value);
    if ((Error != std::errc ()) || (End != S.data () + S.size ()) || (Out.Value == 0)) {
      throw Refuse ();
    }

    return Out;
  };

  const auto  Colon = Text.find (':');
  if ((Colon == std::string::npos) || (Text.find (':', Colon + 1) != std::string::npos)) {
    throw Refuse ();
  }

  const Side  From = ParseSide (std::string_view (Text).substr (0, Colon));
  const Side  To   = ParseSide (std::string_view (Text).substr (Colon + 1));
  if ((!From.Given && !To.Given) || (From.Given && To.Given && (From.Time != To.Time))) {
    throw Refuse ();
  }

  VcdWindow  W;
  W.Kind = (From.Given ? From.Time : To.Time) ? VcdWindow::Unit::Microseconds : VcdWindow::Unit::Transfers;
  W.From = From.Given ? From.Value : ((W.Kind == VcdWindow::Unit::Transfers) ? 1 : 0);
  W.To   = To.Given ? To.Value : UINT64_MAX;
  if (W.From > W.To) {
    throw CommandError { kExitUsage, fmt::format ("--vcd-window '{}': FROM is past TO", Text) };
  }

  return W;
}

std::uint64_t
VcdTickNs (std::uint32_t BusRateHz)
{
  const std::uint64_t  BitNs = 1000000000ull / std::max<std::uint32_t>(BusRateHz, 1);
  std::uint64_t        Tick  = 1;
  while (Tick * 10 * 16 <= BitNs) {
    Tick *= 10;
  }

  return Tick;
}

namespace {

/// The timescale's text for a tick of Ns nanoseconds.
std::string
Timescale (std::uint64_t Ns)
{
  static constexpr std::pair<const char *, std::uint64_t>  kUnits[] = { { "s", 1000000000ull }, { "ms", 1000000 }, { "us", 1000 }, { "ns", 1 } };
  for (const auto &[Unit, Size] : kUnits) {
    if ((Ns >= Size) && (Ns % Size == 0)) {
      return fmt::format ("{} {}", Ns / Size, Unit);
    }
  }

  return fmt::format ("{} ns", Ns);
}

enum Signal : std::uint8_t { kScl = 0, kSda = 1, kChange = 2 };

struct Edge {
  std::uint64_t  Tick;
  Signal         Line;
  bool           High;
};

/// Lays a transfer's edges out from tick Start, a bit in four quarters:
/// SDA set in the first quarter of a bit while SCL is low, SCL high from the
/// second to the end. A start pulls SDA low while SCL is high; a repeated
/// start first lets SDA up under a low SCL; a stop lets SDA up while SCL is
/// high. Returns the tick the stop ends at.
struct Layout {
  std::uint64_t      Start;
  std::uint32_t      RateHz;
  std::uint64_t      TickNs;
  std::vector<Edge>  &Out;
  std::uint64_t      Quarter = 0;   ///< quarters of a bit from Start

  std::uint64_t At (std::uint64_t Q) const
  {
    // Rounded to the nearest tick: Q quarter bits of 1e9 / rate ns each.
    const unsigned __int128  Ns = (unsigned __int128)Q * 1000000000ull;
    const unsigned __int128  Den = (unsigned __int128)4 * RateHz * TickNs;
    return Start + (std::uint64_t)((Ns + Den / 2) / Den);
  }

  void Put (std::uint64_t Q, Signal Line, bool High) { Out.push_back ({ At (Quarter + Q), Line, High }); }

  void StartBit ()
  {
    Put (2, kSda, false);
    Put (4, kScl, false);
    Quarter += 4;
  }

  void RepeatedStart ()
  {
    Put (1, kSda, true);
    Put (2, kScl, true);
    Put (3, kSda, false);
    Put (4, kScl, false);
    Quarter += 4;
  }

  void Bit (bool One)
  {
    Put (1, kSda, One);
    Put (2, kScl, true);
    Put (4, kScl, false);
    Quarter += 4;
  }

  void Byte (std::uint8_t Value, bool Acked)
  {
    for (int Index = 7; Index >= 0; Index--) {
      Bit (((Value >> Index) & 1) != 0);
    }

    Bit (!Acked);
  }

  void Stop ()
  {
    Put (1, kSda, false);
    Put (2, kScl, true);
    Put (3, kSda, true);
    Quarter += 4;
  }

  std::uint64_t Lay (const WireTransfer &T)
  {
    for (std::size_t Index = 0; Index < T.Segments.size (); Index++) {
      const auto  &S = T.Segments[Index];
      (Index == 0) ? StartBit () : RepeatedStart ();
      Byte ((std::uint8_t)((S.Address << 1) | (S.Read ? 1 : 0)), S.AddressAcked);
      if (!S.AddressAcked) {
        break;
      }

      for (std::size_t B = 0; B < S.Bytes.size (); B++) {
        Byte (S.Bytes[B], (B < S.Acks.size ()) ? S.Acks[B] : true);
      }
    }

    Stop ();
    return At (Quarter);
  }
};

}  // namespace

std::string
BusVcd (const std::vector<RunResult> &Runs, const VcdOptions &Options)
{
  const std::uint64_t  TickNs = VcdTickNs (Options.BusRateHz);
  const auto           TickOf = [&](std::uint64_t Us) { return Us * 1000 / TickNs; };
  // A bit's ticks: the least time between a stop and the next start, and the
  // margins around the window.
  const std::uint64_t  BitTicks = std::max<std::uint64_t>(1, 1000000000ull / Options.BusRateHz / TickNs);

  std::vector<Edge>  Bus;
  std::uint64_t      Free = 0;   ///< the tick the last transfer's stop ends at
  bool               Any = false;
  std::uint64_t      Number = 0;
  std::uint64_t      First = UINT64_MAX, Last = 0;   ///< the window's ticks
  const auto         &W = Options.Window;
  for (const auto &Run : Runs) {
    for (const auto &Entry : Run.Trace) {
      Number++;
      const bool  Inside = (W.Kind == VcdWindow::Unit::All) ||
                           ((W.Kind == VcdWindow::Unit::Transfers) ? ((Number >= W.From) && (Number <= W.To))
                                                                   : ((Entry.TimeUs >= W.From) && (Entry.TimeUs <= W.To)));
      if (!Inside || (Entry.Bus != Options.Bus)) {
        continue;
      }

      const auto  Wire = OnWire (Entry);
      if (!Wire) {
        continue;
      }

      // A transfer that the clock's whole microseconds put a little before
      // the end of the one before it waits for that one's stop: the stop's
      // last quarter bit and the start's first half are the bus's free time.
      const std::uint64_t  Start = std::max (TickOf (Entry.TimeUs), Any ? Free : 0);
      Layout               L { Start, Options.BusRateHz, TickNs, Bus };
      Free  = L.Lay (*Wire);
      Any   = true;
      First = std::min (First, Start);
      Last  = std::max (Last, Free);
    }
  }

  // A window by time runs from FROM to TO whatever the bus did; one by
  // transfers from a bit before its first to a bit after its last.
  if (W.Kind == VcdWindow::Unit::Microseconds) {
    First = std::min (First, TickOf (W.From));
    if (W.To != UINT64_MAX) {
      Last = std::max (Last, TickOf (W.To));
    }
  }

  if (First == UINT64_MAX) {
    First = (W.Kind == VcdWindow::Unit::Microseconds) ? TickOf (W.From) : 0;
    Last  = First;
  } else if (W.Kind != VcdWindow::Unit::Microseconds) {
    First = (First > BitTicks) ? First - BitTicks : 0;
  }

  Last += 4 * BitTicks;

  // The change line: its level when the window opens, then its changes.
  std::vector<Edge>  Line;
  bool               LineHigh = true;
  for (const auto &Run : Runs) {
    for (const auto &Level : Run.ChangeLine) {
      const std::uint64_t  Tick = TickOf (Level.TimeUs);
      if (Tick <= First) {
        LineHigh = Level.High;
      } else if (Tick <= Last) {
        Line.push_back ({ Tick, kChange, Level.High });
      }
    }
  }

  fmt::memory_buffer  Out;
  auto                Put = std::back_inserter (Out);
  fmt::format_to (Put, "$version touchfw simulate $end\n");
  if (!Options.Comment.empty ()) {
    fmt::format_to (Put, "$comment {} $end\n", Options.Comment);
  }

  fmt::format_to (Put, "$timescale {} $end\n", Timescale (TickNs));
  fmt::format_to (Put, "$scope module bus{} $end\n", Options.Bus);
  fmt::format_to (Put, "$var wire 1 ! scl $end\n$var wire 1 \" sda $end\n$var wire 1 # change $end\n");
  fmt::format_to (Put, "$upscope $end\n$enddefinitions $end\n");
  fmt::format_to (Put, "#{}\n$dumpvars\n1!\n1\"\n{}#\n$end\n", First, LineHigh ? 1 : 0);

  static constexpr char  kId[] = { '!', '"', '#' };
  bool                   Level[3] = { true, true, LineHigh };
  std::uint64_t          Now = First;
  std::size_t            B = 0, C = 0;
  while ((B < Bus.size ()) || (C < Line.size ())) {
    const Edge  &E = ((C == Line.size ()) || ((B < Bus.size ()) && (Bus[B].Tick <= Line[C].Tick))) ? Bus[B++] : Line[C++];
    if (Level[E.Line] == E.High) {
      continue;
    }

    if (E.Tick != Now) {
      fmt::format_to (Put, "#{}\n", E.Tick);
      Now = E.Tick;
    }

    Level[E.Line] = E.High;
    fmt::format_to (Put, "{}{}\n", E.High ? 1 : 0, kId[E.Line]);
  }

  fmt::format_to (Put, "#{}\n", std::max (Now + 1, Last));
  return std::string (Out.data (), Out.size ());
}

}  // namespace touchfw

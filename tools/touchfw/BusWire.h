// The bus as a logic analyser clipped on SCL, SDA and the change line sees
// it: what each transfer of the platform puts on the wire (starts, address
// bytes, data bytes, acknowledgements, stops), and a run written as a Value
// Change Dump that sigrok and PulseView read.
#pragma once

#include "Simulation.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace touchfw {

/// One addressed part of a transfer: a start or a repeated start, the
/// address byte and its acknowledgement, then the bytes. A write's bytes are
/// each acknowledged by the device; a read's by the host, all but the last,
/// which it does not acknowledge so that the device lets go of SDA.
struct WireSegment {
  std::uint8_t               Address = 0;   ///< 7 bits
  bool                       Read = false;
  bool                       AddressAcked = true;
  std::vector<std::uint8_t>  Bytes;
  std::vector<bool>          Acks;   ///< each byte's acknowledgement (true: ACK, false: NACK)
  bool operator== (const WireSegment &) const = default;
};

/// A transfer from its start to its stop.
struct WireTransfer {
  std::vector<WireSegment>  Segments;
  bool operator== (const WireTransfer &) const = default;
};

/// The command byte of the one SMBus operation the updater makes, the block
/// read of the controller's HID descriptor (the trace does not carry it).
constexpr std::uint8_t  kDescriptorCommand = 0x00;

/// What a transfer of the trace put on the wire; none when the platform
/// refused it before anything reached the bus (EFI_INVALID_PARAMETER).
/// - An I2C write: the address for writing, then the bytes as the device
///   received them; an I2C read: the address for reading, then the bytes.
/// - The SMBus block read: the address for writing, the command byte, a
///   repeated start, the address for reading, the count byte, the block.
/// - A transfer that failed: its address not acknowledged, then the stop,
///   as when no device answers (a failing or cut transfer, nobody at the
///   address).
std::optional<WireTransfer> OnWire (const TraceEntry &Entry);

/// Bit times a transfer takes on the wire: a start, 9 a byte (its 8 bits and
/// the acknowledgement), 1 a repeated start, and the stop.
std::uint64_t WireBits (const WireTransfer &Transfer);

/// A transfer as people read it: "W 4A: 01 02 | R 4A: 1E ..", "W 4A NACK".
std::string WireText (const WireTransfer &Transfer, std::size_t MaxBytes = 16);

/// Which stretch of the runs a VCD holds.
struct VcdWindow {
  enum class Unit { All, Microseconds, Transfers } Kind = Unit::All;
  std::uint64_t  From = 0, To = UINT64_MAX;   ///< inclusive: virtual time, or transfer numbers from 1
};

/// Parses --vcd-window: FROM:TO as virtual times with a unit (us, ms, s:
/// "0s:2.5s", "1200ms:") or as transfer numbers ("1:200", "300:"). Throws
/// CommandError (usage) for anything else.
VcdWindow ParseVcdWindow (const std::string &Text);

struct VcdOptions {
  std::uint32_t  BusRateHz = 400000;
  std::uint64_t  Bus = 0;          ///< the bus whose two wires the file holds
  VcdWindow      Window;
  std::string    Comment;          ///< what the file shows, for people
};

/// The timescale a bus rate is written at: the largest power of ten of
/// nanoseconds that still gives 16 ticks a bit (at 400 kHz, 100 ns).
std::uint64_t VcdTickNs (std::uint32_t BusRateHz);

/// The runs' transfers on one bus, and the change line, as a Value Change
/// Dump: signals "scl", "sda" and "change" (1: high), on the virtual clock.
/// Each transfer starts at its time in the trace (later only when the one
/// before still holds the bus) and takes its bit times at the bus rate;
/// between transfers the wires stay high, so a wait is one jump of time.
std::string BusVcd (const std::vector<RunResult> &Runs, const VcdOptions &Options);

}  // namespace touchfw

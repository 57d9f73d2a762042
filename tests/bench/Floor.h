// The floor of an update's device time: what a run of the updater cannot
// beat with a controller that answers at once. It is counted from the
// package, the controller's description and the updater's own constants,
// step by step as the updater's steps prescribe them, never from a run, so
// that a run that polls, retries or moves more bytes than it must shows up
// as the difference between the two.
//
// How it is counted:
//   - waits: every fixed wait the steps make on the way of a successful run
//     (the pauses before and after the bootloader, the configuration store,
//     the blob acknowledgements, the reset) and every trace point that way
//     passes, at its 1 ms. Polling is left out: a controller that answers at
//     once asserts its change line before the first look, gives its answer
//     on the first read, says "accepted" on the first status read after a
//     frame and has the awaited message first in line.
//   - bus: the bytes that must cross the bus, at the description's bus rate
//     as the simulator models it (9 bit times a byte, address byte
//     included, plus a start and a stop a transfer): the probe's descriptor
//     read (and the address byte of each SMBus host controller tried before
//     the one that answers), the object-memory requests (22 bytes) and
//     their answers (20 bytes) of every read and write the steps make, one
//     bootloader status read (3 bytes) for its readiness, one before and
//     one after each frame, the frames in writes of at most 255 bytes, the
//     unlock command, the restart and reset commands, one message read for
//     each acknowledgement awaited, and the address byte of the read that
//     finds no bootloader at 0x26. The reads that check others count too:
//     the second read of the information block and the table at each load
//     (one run of bytes), the second read of the configuration version and
//     of the type-43 byte, and the read-back of the configuration before it
//     is stored (each instance a line filled, once, and the first instance of
//     every other object but the message and command objects).
#pragma once

#include <host/DeviceJson.h>

#include <cstdint>
#include <string>
#include <vector>

namespace touchbench {

/// Bit times of one transfer of Bytes bytes, its address byte included.
constexpr std::uint64_t
TransferBits (std::uint64_t Bytes)
{
  return 9 * Bytes + 2;
}

/// One step of the run, named as touchfw simulate names its phase.
struct FloorStep {
  std::string    Name;
  std::uint64_t  WaitUs    = 0;
  std::uint64_t  BusBits   = 0;
  std::uint64_t  Transfers = 0;
};

/// Name of the step that gathers what the run does between the updater's
/// named steps: its trace points, the package header and the final waits.
inline const std::string  kOwnStep = "(the run's own: header, trace points, final waits)";

struct Floor {
  std::vector<FloorStep>  Steps;   ///< in run order
  std::uint32_t           BusRateHz = 0;
  std::uint64_t           Unanswered = 0;   ///< transfers of which only the address byte crosses

  std::uint64_t WaitUs () const;
  std::uint64_t BusBits () const;
  std::uint64_t Transfers () const;
  double        BusUs () const { return BitsUs (BusBits ()); }
  double        TotalUs () const { return (double)WaitUs () + BusUs (); }
  double        StepUs (const FloorStep &Step) const { return (double)Step.WaitUs + BitsUs (Step.BusBits); }
  double        BitsUs (std::uint64_t Bits) const { return (double)Bits * 1e6 / BusRateHz; }
};

struct FloorSettings {
  bool          RecordKept = false;        ///< the firmware record exists before the run
  std::uint8_t  BootloaderIdentity = 0;    ///< byte 1 of the bootloader's status
};

/// Counts the floor of one successful run of Text on the described
/// controller. Throws std::invalid_argument for a run that cannot succeed
/// (no controller on any bus, a line for an object the controller lacks, a
/// cut frame), or that does not start in application mode.
Floor
CountFloor (
  const TouchSim::DEVICE_FILE  &Device,
  const std::string            &Text,
  const FloorSettings          &Settings
  );

}  // namespace touchbench

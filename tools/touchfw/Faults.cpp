// How the simulated platform is armed with each kind of fault.

#include "Faults.h"

#include <SimPlatform.h>

namespace touchfw {

void
DisarmFaults (TouchSim::SimPlatform &Platform)
{
  for (const auto &Kind : kFaultKinds) {
    // Transfer 0 disarms each kind, so one pass over the table clears every fault the platform
    // knows, whatever was armed before.
    Kind.Arm (Platform, 0, std::nullopt);
  }
}

// Its signature matches ArmFault so that kFaultKinds can hold it.
void
ArmFailTransfer (TouchSim::SimPlatform &Platform, std::uint64_t Transfer, const std::optional<BitFlip> &Bit)
{
  Platform.FailTransferAt (Transfer);
}

void
ArmPowerCut (TouchSim::SimPlatform &Platform, std::uint64_t Transfer, const std::optional<BitFlip> &Bit)
{
  Platform.PowerCutAt (Transfer);
}

void
ArmCorruptTransfer (TouchSim::SimPlatform &Platform, std::uint64_t Transfer, const std::optional<BitFlip> &Bit)
{
  // With no bit given, the platform picks the bit to flip from the transfer number itself.
  if (Bit) {
    Platform.CorruptTransferAt (Transfer, Bit->Byte, (UINT8)Bit->Bit);
  } else {
    Platform.CorruptTransferAt (Transfer);
  }
}

}  // namespace touchfw

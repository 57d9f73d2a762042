// The whole updater against a hostile controller: the reference update on
// the reference controller, where every read the updater makes (HID
// answers, object tables, messages, bootloader status bytes, the HID
// descriptor) may be replaced by bytes of the fuzzer's input. The first two
// bytes say how many reads go through untouched (up to 4095: the reference
// update makes about 1,500), so that a short input can reach any step of the
// update. After that each read takes one control byte: 0 lets the
// controller's own answer through, 1 replaces it with input bytes, 2 changes
// one of its bytes, 3 makes the read fail. When the input runs out the
// controller answers for itself.
//
// Besides the sanitizers' checks, a run fails when it goes on past a bound
// of virtual time or of bus transfers (an endless loop that waits or talks),
// or leaves pool memory behind.

#include <host/DeviceJson.h>

#include <PackageBlock.h>
#include <UpdaterState.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr UINT64  kMaxVirtualUs = 30ull * 60 * 1000000;
constexpr UINT64  kMaxTransfers = 300000;

struct Input {
  const std::uint8_t     *Data;
  std::size_t            Size;
  std::size_t            At;
  std::size_t            Untouched;   ///< reads still to go through as the controller answered
  TouchSim::HostSystem   *Machine;
  UINT64                 StartTransfers;
  EFI_STALL              RealStall;
};

Input  gInput;

std::uint8_t
NextByte ()
{
  return (gInput.At < gInput.Size) ? gInput.Data[gInput.At++] : 0;
}

void
CheckBounds ()
{
  const auto  &Platform = gInput.Machine->Platform;
  if (Platform.NowUs () > kMaxVirtualUs) {
    std::fprintf (stderr, "FuzzController: the run went on past %llu us of virtual time\n", (unsigned long long)kMaxVirtualUs);
    std::abort ();
  }

  if (Platform.Transfers () - gInput.StartTransfers > kMaxTransfers) {
    std::fprintf (stderr, "FuzzController: the run went on past %llu bus transfers\n", (unsigned long long)kMaxTransfers);
    std::abort ();
  }
}

EFI_STATUS
EFIAPI
BoundedStall (
  IN UINTN  Microseconds
  )
{
  const EFI_STATUS  Status = gInput.RealStall (Microseconds);
  CheckBounds ();
  return Status;
}

VOID
HostileReads (
  VOID               *Context,
  TouchSim::BusOp    Op,
  UINT8              Address,
  UINT8              *Buffer,
  UINTN              Capacity,
  UINTN              *Length,
  EFI_STATUS         *Status
  )
{
  (void)Context;
  (void)Address;
  CheckBounds ();
  if (gInput.Untouched > 0) {
    gInput.Untouched--;
    return;
  }

  if (gInput.At >= gInput.Size) {
    return;
  }

  const std::uint8_t  Control = NextByte ();
  switch (Control & 3) {
    case 0:
      return;

    case 1:
      for (UINTN Index = 0; Index < Capacity; Index++) {
        Buffer[Index] = NextByte ();
      }

      if (Op == TouchSim::BusOp::SmbusReadBlock) {
        *Length = NextByte () % (Capacity + 1);
      }

      *Status = EFI_SUCCESS;
      return;

    case 2:
      if (Capacity > 0) {
        Buffer[NextByte () % Capacity] ^= NextByte ();
      }

      return;

    default:
      *Status = ((Control & 4) != 0) ? EFI_DEVICE_ERROR : EFI_TIMEOUT;
      return;
  }
}

struct Fixture {
  TouchSim::DEVICE_FILE  Device;
  std::vector<CHAR8>     Area;   ///< the block's text area with the reference package
};

const Fixture &
Reference ()
{
  static const Fixture  F = [] {
    Fixture        Made;
    Made.Device = TouchSim::LoadDeviceFile (TOUCH_SOURCE_DIR "/packages/reference-controller.json");
    std::ifstream  In (TOUCH_SOURCE_DIR "/packages/reference/reference.pkg", std::ios::binary);
    std::string    Text ((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    Made.Area.assign (TOUCH_PACKAGE_TEXT_SIZE, 0);
    std::copy (Text.begin (), Text.end (), Made.Area.begin ());
    return Made;
  }();
  return F;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const std::uint8_t *Data, std::size_t Size)
{
  const Fixture  &F = Reference ();
  auto           Machine = std::make_unique<TouchSim::HostSystem>(F.Device.Config);
  TouchSim::ApplyMemory (*Machine, F.Device.Memory);

  gInput = Input { Data, Size, 0, 0, Machine.get (), Machine->Platform.Transfers (), Machine->Boot.Table ()->Stall };
  gInput.Untouched = (((std::size_t)NextByte () << 8) | NextByte ()) % 4096;
  Machine->Boot.Table ()->Stall = BoundedStall;
  Machine->Platform.FilterReads (HostileReads, nullptr);

  gUpdater = UPDATER_STATE_AT_LOAD;
  Machine->RunWithPackage (F.Area.data (), F.Area.size ());

  if (Machine->Boot.LiveAllocations () != 0) {
    std::fprintf (stderr, "FuzzController: %llu pool allocations left behind\n",
                  (unsigned long long)Machine->Boot.LiveAllocations ());
    std::abort ();
  }

  return 0;
}

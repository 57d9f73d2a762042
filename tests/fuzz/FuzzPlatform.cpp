// What the package readers touch of the platform, for the fuzz targets: the
// boot services (a trace point is a Stall) and the two memory functions of
// BaseMemoryLib. The module state comes with its header (UpdaterState.h).

#include <UpdaterState.h>

#include <cstring>

extern "C" {
#include <Library/BaseMemoryLib.h>
}

namespace {

EFI_STATUS
EFIAPI
FuzzStall (
  IN UINTN  Microseconds
  )
{
  (void)Microseconds;
  return EFI_SUCCESS;
}

EFI_BOOT_SERVICES  mFuzzBootServices = [] {
  EFI_BOOT_SERVICES  Services {};
  Services.Stall = FuzzStall;
  return Services;
}();

}  // namespace

EFI_BOOT_SERVICES  *gBS = &mFuzzBootServices;

extern "C" {

VOID *
EFIAPI
CopyMem (
  OUT VOID       *DestinationBuffer,
  IN CONST VOID  *SourceBuffer,
  IN UINTN       Length
  )
{
  return std::memmove (DestinationBuffer, SourceBuffer, Length);
}

VOID *
EFIAPI
ZeroMem (
  OUT VOID  *Buffer,
  IN UINTN  Length
  )
{
  return std::memset (Buffer, 0, Length);
}

}

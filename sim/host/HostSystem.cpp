/** @file
  The simulated machine on the host.
**/

#include "HostSystem.h"

#include <HostLibraries.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
}

namespace TouchSim {

namespace {

HostSystem  *mActiveSystem;

/// The change-line register the host IoLib reads: the active machine's.
UINT32
ReadChangeLine (
  VOID  *Context
  )
{
  return static_cast<SimPlatform *>(Context)->ReadChangeLineRegister ();
}

}  // namespace

HOST_CONFIG::HOST_CONFIG (
  )
{
  // The simulated bootloader's own unlock value, not the image's setting:
  // an image built for another bootloader must show as one that is refused.
  DefaultDevice (&Device);
}

HostSystem::HostSystem (
  const HOST_CONFIG  &Config
  )
{
  mPoolArena = new UINT8[kPoolArenaSize];
  if (!Controller.Init (Config.Device)) {
    std::fprintf (stderr, "HostSystem: the device description has overlapping or out-of-range objects\n");
    std::abort ();
  }

  Platform.Init (Config.Platform, &Controller);
  Boot.Init (&Platform, mPoolArena, kPoolArenaSize);
  Runtime.Init (&Boot);
  Boot.InstallPlatform (Config.WithI2cAccess);

  std::memset (&SystemTable, 0, sizeof (SystemTable));
  SystemTable.Hdr.Signature  = EFI_SYSTEM_TABLE_SIGNATURE;
  SystemTable.Hdr.Revision   = EFI_2_70_SYSTEM_TABLE_REVISION;
  SystemTable.Hdr.HeaderSize = sizeof (EFI_SYSTEM_TABLE);
  SystemTable.BootServices    = Boot.Table ();
  SystemTable.RuntimeServices = Runtime.Table ();
  TouchHostLib::ClearAssertions ();
  TouchHostLib::SetChangeLineReader (ReadChangeLine, &Platform);
  mActiveSystem = this;
}

HostSystem::~HostSystem (
  )
{
  if (mActiveSystem == this) {
    TouchHostLib::SetChangeLineReader (nullptr, nullptr);
    mActiveSystem = nullptr;
  }

  delete[] mPoolArena;
}

VOID
HostSystem::BindLibraries (
  )
{
  UefiBootServicesTableLibConstructor (kHostImageHandle, &SystemTable);
  UefiRuntimeServicesTableLibConstructor (kHostImageHandle, &SystemTable);
}

UINTN
HostSystem::Assertions (
  )
{
  return TouchHostLib::Assertions ();
}

}  // namespace TouchSim

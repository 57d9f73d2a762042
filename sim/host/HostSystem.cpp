/** @file
  The simulated machine on the host.
**/

#include "HostSystem.h"

extern "C" {
#include <Library/PcdLib.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI UefiMain (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
}

EFI_STATUS RunUpdater (IN CONST CHAR8 *PackageText, IN UINTN PackageTextSize);

namespace TouchSim {

namespace {

HostSystem  *mActiveSystem;

/// The image's own handle, distinct from every handle of the handle table.
EFI_HANDLE const  kImageHandle = (EFI_HANDLE)(UINTN)0x1A6E;

}  // namespace

UINTN  gHostAssertions;

HOST_CONFIG::HOST_CONFIG (
  )
{
  DefaultDevice (&Device);
  Device.UnlockCommand[0] = (UINT8)(FixedPcdGet16 (PcdBootloaderUnlockCommand) >> 8);
  Device.UnlockCommand[1] = (UINT8)(FixedPcdGet16 (PcdBootloaderUnlockCommand) & 0xFF);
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
  gHostAssertions = 0;
  mActiveSystem   = this;
}

HostSystem::~HostSystem (
  )
{
  if (mActiveSystem == this) {
    mActiveSystem = nullptr;
  }

  delete[] mPoolArena;
}

VOID
HostSystem::BindLibraries (
  )
{
  UefiBootServicesTableLibConstructor (kImageHandle, &SystemTable);
  UefiRuntimeServicesTableLibConstructor (kImageHandle, &SystemTable);
}

EFI_STATUS
HostSystem::RunImage (
  )
{
  BindLibraries ();
  return UefiMain (kImageHandle, &SystemTable);
}

EFI_STATUS
HostSystem::RunWithPackage (
  const CHAR8  *Text,
  UINTN        Size
  )
{
  BindLibraries ();
  return RunUpdater (Text, Size);
}

UINTN
HostSystem::Assertions (
  )
{
  return gHostAssertions;
}

SimPlatform *
ActiveHostPlatform (
  )
{
  return (mActiveSystem != nullptr) ? &mActiveSystem->Platform : nullptr;
}

}  // namespace TouchSim

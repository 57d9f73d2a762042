/** @file
  The host machine starting the updater image. These are the only calls from
  the machine into the updater, so they are built apart from the rest of it,
  into the library that links both (CMakeLists.txt): the machine itself never
  depends on the updater.
**/

#include "HostSystem.h"

#include <Run.h>

extern "C" {
EFI_STATUS EFIAPI UefiMain (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
}

namespace TouchSim {

EFI_STATUS
HostSystem::RunImage (
  )
{
  BindLibraries ();
  return UefiMain (kHostImageHandle, &SystemTable);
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

}  // namespace TouchSim

/** @file
  Starting a Linux kernel from a QEMU test loader, so that an operating
  system reads the ESRT the loader's boot published: the kernel's 32-bit EFI
  handover entry, which a 64-bit kernel built for mixed mode offers to IA-32
  firmware.
**/

#ifndef TOUCH_LINUX_BOOT_H_
#define TOUCH_LINUX_BOOT_H_

extern "C" {
#include <Uefi.h>
}

namespace TouchLoader {

/// Hands the machine to the kernel in the file Kernel on the volume Device,
/// with the initramfs in the file Initrd (when present) and the command line
/// in the file CommandLine (when present): the kernel's EFI stub takes over
/// the firmware's boot services and never returns. Returns only when the
/// kernel could not be started: EFI_NOT_FOUND, quietly, when there is no
/// file Kernel, else after a line that says why.
EFI_STATUS
BootLinux (
  IN EFI_HANDLE  ImageHandle,
  IN EFI_HANDLE  Device,
  IN CHAR16      *Kernel,
  IN CHAR16      *Initrd,
  IN CHAR16      *CommandLine
  );

}  // namespace TouchLoader

#endif

/** @file
  What the QEMU test loaders (SimLoader, CapsuleLoader) share: files from
  their own volume, the scenario file \touchsim.cfg, starting the simulated
  platform and other images, and the bus trace.
**/

#ifndef TOUCH_LOADER_SUPPORT_H_
#define TOUCH_LOADER_SUPPORT_H_

#include <Protocol/TouchSimControl.h>

extern "C" {
#include <Uefi.h>
}

#define TEXT(s)  ((CHAR16 *)(u ## s))

namespace TouchLoader {

/// A loader's list files (the capsule list) are read up to this many bytes;
/// the scenario file up to TOUCH_SIM_MAX_SCENARIO_BYTES.
constexpr UINTN  kMaxConfigBytes = 4096;

/// Reads a whole file (MaxBytes at most) from the volume Device into a
/// NUL-terminated pool buffer; Length (optional) gets the bytes read.
EFI_STATUS
ReadFile (
  IN  EFI_HANDLE  Device,
  IN  CHAR16      *Path,
  OUT CHAR8       **Text,
  IN  UINTN       MaxBytes,
  OUT UINTN       *Length OPTIONAL
  );

/// Starts TouchSimDxe from the loader's own volume (Device gets it) with the
/// scenario in \touchsim.cfg (a built-in controller without it) and prints
/// the platform's set-up and the firmware's Secure Boot state, or why the
/// platform did not start. A firmware that carries TouchSimDxe itself is not
/// given the drive's; when it started the platform already (from its own
/// copy of the scenario), that is taken as the start.
EFI_STATUS
StartSimulator (
  IN  EFI_HANDLE                  ImageHandle,
  OUT EFI_HANDLE                  *Device,
  OUT TOUCH_SIM_CONTROL_PROTOCOL  **Control
  );

/// Loads and starts the image at Path on Device; an image the firmware's
/// check refuses gets a line of its own.
EFI_STATUS
StartFile (
  IN  EFI_HANDLE  ParentImage,
  IN  EFI_HANDLE  Device,
  IN  CHAR16      *Path,
  OUT EFI_STATUS  *ExitStatus
  );

/// Prints what crossed the bus (the first transfers of it), and which SMBus
/// handle gave the descriptor.
VOID
PrintTrace (
  IN TOUCH_SIM_CONTROL_PROTOCOL  *Control
  );

/// With the controller's flash kept across boots: whether it powered up
/// from an earlier boot's, and what that flash holds.
VOID
PrintFlash (
  IN TOUCH_SIM_CONTROL_PROTOCOL  *Control
  );

/// Prints what the controller holds: firmware, frames taken, stores, blob.
VOID
PrintState (
  IN TOUCH_SIM_CONTROL_PROTOCOL  *Control
  );

}  // namespace TouchLoader

#endif

/** @file
  The whole simulated machine for running the updater on the host: the
  controller model, the platform around it, boot and runtime services and
  the system table, wired together. One HostSystem is active at a time.
**/

#ifndef TOUCH_SIM_HOST_SYSTEM_H_
#define TOUCH_SIM_HOST_SYSTEM_H_

#include "../uefi/SimRuntimeServices.h"

namespace TouchSim {

/// The image's own handle, distinct from every handle of the handle table.
inline EFI_HANDLE const  kHostImageHandle = (EFI_HANDLE)(UINTN)0x1A6E;

struct HOST_CONFIG {
  /// The built-in controller (DefaultDevice) on the default platform.
  HOST_CONFIG ();

  DEVICE_DESCRIPTION   Device;
  PLATFORM_CONFIG      Platform;
  BOOLEAN              WithI2cAccess = TRUE;   ///< install the platform I2C access protocol
};

class HostSystem {
public:
  /// Builds the machine and makes it the active one.
  /// Aborts when the device description is not one a controller can have;
  /// the tools check descriptions before they get here.
  explicit HostSystem (const HOST_CONFIG &Config = HOST_CONFIG ());
  ~HostSystem ();

  HostSystem (const HostSystem &)            = delete;
  HostSystem &operator= (const HostSystem &) = delete;

  /// Starts the updater image as the firmware would: the library constructors
  /// of the table libraries, then the entry point. Returns its exit status.
  /// This and RunWithPackage call into the updater: they are built with it,
  /// apart from the rest of the machine (HostImage.cpp).
  EFI_STATUS
  RunImage (
    );

  /// Starts the updater's run sequence as the image does, on another package
  /// text than the embedded one.
  EFI_STATUS
  RunWithPackage (
    const CHAR8  *Text,
    UINTN        Size
    );

  /// Runs only the library constructors, for tests that call the updater's
  /// functions one by one.
  VOID
  BindLibraries (
    );

  TouchController      Controller;
  SimPlatform          Platform;
  SimBootServices      Boot;
  SimRuntimeServices   Runtime;
  EFI_SYSTEM_TABLE     SystemTable;

  /// Library assertions reported since the machine was built.
  static UINTN
  Assertions (
    );

private:
  static constexpr UINTN  kPoolArenaSize = 1u << 20;
  UINT8                   *mPoolArena;
};

}  // namespace TouchSim

#endif

/** @file
  Behavioural model of the touch controller, as the updater meets it on the
  bus: an application mode at 0x4A that hands out its HID descriptor over
  SMBus, a bootloader address at 0x26 that stays silent in application mode,
  and the change line it pulls low when it has data for the host.

  Freestanding: no standard library, no exceptions, no allocation. Time comes
  from the caller as virtual microseconds.
**/

#ifndef TOUCH_SIM_CONTROLLER_H_
#define TOUCH_SIM_CONTROLLER_H_

extern "C" {
#include <Uefi.h>
#include <IndustryStandard/SmBus.h>
}

namespace TouchSim {

/// 7-bit addresses the controller answers at, by mode.
constexpr UINT8  kApplicationAddress = 0x4A;
constexpr UINT8  kBootloaderAddress  = 0x26;

/// The HID-over-I2C descriptor the controller hands out.
constexpr UINTN  kHidDescriptorLength         = 30;
constexpr UINTN  kHidDescriptorOutputRegister = 12;
constexpr UINT8  kHidDescriptorCommand        = 0;

enum class ControllerMode : UINT8 {
  Application = 0,
  Bootloader  = 1,
};

struct CONTROLLER_CONFIG {
  UINT16            OutputRegister = 4;   ///< named in descriptor bytes 12 and 13
  ControllerMode    Mode           = ControllerMode::Application;
};

class TouchController {
public:
  void
  Init (
    const CONTROLLER_CONFIG  &Config
    );

  /// An SMBus transaction addressed to the controller.
  EFI_STATUS
  SmbusExecute (
    UINT8                Address,
    UINT8                Command,
    EFI_SMBUS_OPERATION  Operation,
    UINTN                *Length,
    UINT8                *Buffer,
    UINT64               NowUs
    );

  /// A plain I2C read of Length bytes.
  EFI_STATUS
  I2cRead (
    UINT8   Address,
    UINT8   *Buffer,
    UINTN   Length,
    UINT64  NowUs
    );

  /// A plain I2C write of Length bytes.
  EFI_STATUS
  I2cWrite (
    UINT8        Address,
    const UINT8  *Buffer,
    UINTN        Length,
    UINT64       NowUs
    );

  /// TRUE while the controller pulls its change line low.
  BOOLEAN
  ChangeLineAsserted (
    UINT64  NowUs
    ) const;

  /// Knob: pull the change line low from this virtual time on, until the
  /// host next reads from the controller.
  VOID
  AssertChangeLineAt (
    UINT64  Us
    );

  ControllerMode
  Mode (
    ) const
  {
    return mMode;
  }

  UINT16
  OutputRegister (
    ) const
  {
    return mOutputRegister;
  }

  VOID
  HidDescriptor (
    UINT8  *Descriptor
    ) const;

private:
  BOOLEAN
  Answers (
    UINT8  Address
    ) const;

  ControllerMode    mMode;
  UINT16            mOutputRegister;
  BOOLEAN           mLineScheduled;
  UINT64            mLineAssertUs;
};

}  // namespace TouchSim

#endif

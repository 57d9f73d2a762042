/** @file
  Declarations every part of the updater shares: its own failure status, the
  controller's bus addresses, the millisecond delay and the trace point.
**/

#ifndef UPDATER_COMMON_H_
#define UPDATER_COMMON_H_

extern "C" {
#include <Uefi.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UpdatePhaseLib.h>
}

/// The updater's own failure (timeouts, missing objects, unreadable package
/// lines): the error bit alone, 0x80000000 in the IA-32 image.
#define STATUS_UPDATER_FAILURE  ((EFI_STATUS)MAX_BIT)

/// 7-bit I2C address of the controller in application mode.
#define CONTROLLER_APP_ADDRESS         0x4A
/// 7-bit I2C address of the controller in bootloader mode.
#define CONTROLLER_BOOTLOADER_ADDRESS  0x26

/// A trace point prints nothing; it costs this many milliseconds.
#define TRACE_POINT_DELAY_MS  1

/**
  Busy-waits ms milliseconds through the boot services' Stall, the only clock
  the updater knows.

  @param[in] Ms  Milliseconds to wait.
**/
inline VOID
DelayMs (
  IN UINT32  Ms
  )
{
  gBS->Stall ((UINTN)Ms * 1000);
}

/**
  A diagnostic point: it prints nothing and only costs time, so a trace of the
  Stall calls shows where a run passed.
**/
inline VOID
TracePoint (
  VOID
  )
{
  DelayMs (TRACE_POINT_DELAY_MS);
}

/**
  Runs Steps as the phase Phase: the phase begins before them and ends after
  them with what they return (UpdatePhaseLib).

  @param[in] Phase  The phase: the function it is.
  @param[in] Steps  The function's work, returning its status.

  @return What Steps returned.
**/
template<typename PHASE_STEPS>
inline EFI_STATUS
RunPhase (
  IN UPDATE_PHASE  Phase,
  IN PHASE_STEPS   Steps
  )
{
  EFI_STATUS  Status;

  PhaseBegin (Phase);
  Status = Steps ();
  PhaseEnd (Phase, Status);
  return Status;
}

#endif

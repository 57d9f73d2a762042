/** @file
  The updater's phases: each of its steps (the probe, the version read, the
  package run, the record's opening and marks, the firmware, configuration
  and blob updates, the reset) begins and ends a phase of its own name, in
  the manner of PerformanceLib's start and end records. The long phases (the
  firmware frames, the configuration lines) also report how far they got.

  The image links the null instance (library/UpdatePhaseLibNull), which does
  nothing; the host build's instance (hostlib/UpdatePhaseLibHost.cpp) hands
  each boundary to the hooks a simulation installs, so that `touchfw
  simulate` shows the phases with their times and statuses.
**/

#ifndef UPDATE_PHASE_LIB_H_
#define UPDATE_PHASE_LIB_H_

#ifdef __cplusplus
extern "C" {
#endif

/**
  Marks the beginning of the phase Name.

  @param[in] Name  The phase: the name of the function that runs it.
**/
VOID
EFIAPI
PhaseBegin (
  IN CONST CHAR8  *Name
  );

/**
  Marks the end of the phase Name, begun last and not yet ended.

  @param[in] Name    The phase's name, as given to PhaseBegin.
  @param[in] Status  What the phase returns.
**/
VOID
EFIAPI
PhaseEnd (
  IN CONST CHAR8  *Name,
  IN EFI_STATUS   Status
  );

/**
  Reports how far the phase Name, begun and not yet ended, has got: Done of
  Total units of its own: the firmware and configuration phases count the
  characters of their section behind them, after each frame or line. Done
  never goes back within a phase.

  @param[in] Name   The phase's name, as given to PhaseBegin.
  @param[in] Done   Units done.
  @param[in] Total  Units in all; never 0.
**/
VOID
EFIAPI
PhaseProgress (
  IN CONST CHAR8  *Name,
  IN UINTN        Done,
  IN UINTN        Total
  );

#ifdef __cplusplus
}
#endif

#endif

/** @file
  The updater's phases: each of its steps (the probe, the version read, the
  package run, the record's opening and marks, the firmware, configuration
  and blob updates, the reset) begins and ends a phase of its own name, in
  the manner of PerformanceLib's start and end records.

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

#ifdef __cplusplus
}
#endif

#endif

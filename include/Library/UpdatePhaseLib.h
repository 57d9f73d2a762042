/** @file
  The updater's phases: each of its steps (the probe, the version read, the
  package run, the record's opening and marks, the firmware, configuration
  and blob updates, the reset) begins and ends a phase of its own, in the
  manner of PerformanceLib's start and end records. The long phases (the
  firmware frames, the configuration lines) also report how far they got.

  The image links the null instance (library/UpdatePhaseLibNull), which does
  nothing; the FMP device links its own (fmp/UpdatePhaseLibFmp.cpp), which
  turns the phases into progress and the failed step's code; the host
  build's instance (hostlib/UpdatePhaseLibHost.cpp) hands each boundary to
  the hooks a simulation installs, so that `touchfw simulate` shows the
  phases with their times and statuses.
**/

#ifndef UPDATE_PHASE_LIB_H_
#define UPDATE_PHASE_LIB_H_

/// The updater's phases, each named after the function that runs it
/// (UpdatePhaseName). A table indexed by the phase holds one entry per phase,
/// in this order (UpdatePhaseTableInOrder).
typedef enum {
  UpdatePhaseProbeController,
  UpdatePhaseReadDeviceVersion,
  UpdatePhaseRunPackage,
  UpdatePhaseOpenFirmwareRecord,
  UpdatePhaseMarkAttempt,
  UpdatePhaseMarkSuccess,
  UpdatePhaseUpdateFirmware,
  UpdatePhaseUpdateConfiguration,
  UpdatePhaseWriteThqaBlob,
  UpdatePhaseSendResetCommand,
  UpdatePhaseCount
} UPDATE_PHASE;

#ifdef __cplusplus
extern "C" {
#endif

/**
  Marks the beginning of the phase Phase.

  @param[in] Phase  The phase.
**/
VOID
EFIAPI
PhaseBegin (
  IN UPDATE_PHASE  Phase
  );

/**
  Marks the end of the phase Phase, begun last and not yet ended.

  @param[in] Phase   The phase, as given to PhaseBegin.
  @param[in] Status  What the phase returns.
**/
VOID
EFIAPI
PhaseEnd (
  IN UPDATE_PHASE  Phase,
  IN EFI_STATUS    Status
  );

/**
  Reports how far the phase Phase, begun and not yet ended, has got: Done of
  Total units of its own: the firmware and configuration phases count the
  characters of their section behind them, after each frame or line. Done
  never goes back within a phase.

  @param[in] Phase  The phase, as given to PhaseBegin.
  @param[in] Done   Units done.
  @param[in] Total  Units in all; never 0.
**/
VOID
EFIAPI
PhaseProgress (
  IN UPDATE_PHASE  Phase,
  IN UINTN         Done,
  IN UINTN         Total
  );

#ifdef __cplusplus
}

//
// The tables by phase, for the C++ parts of the updater and the host tools.
// Includers wrap this header in extern "C"; the templates below need C++.
//
extern "C++" {
/**
  Whether Table, an array of entries with a member Phase, holds one entry per
  phase, each at the index of its phase: a table that does can be indexed by
  the phase. A table left behind when a phase is added fails this.

  @param[in] Table  The table.

  @retval TRUE   Entry i is phase i's, for every phase.
  @retval FALSE  An entry is missing, out of place or extra.
**/
template<typename PHASE_ENTRY, UINTN ENTRIES>
constexpr BOOLEAN
UpdatePhaseTableInOrder (
  IN CONST PHASE_ENTRY  (&Table)[ENTRIES]
  )
{
  if (ENTRIES != (UINTN)UpdatePhaseCount) {
    return FALSE;
  }

  for (UINTN Index = 0; Index < ENTRIES; Index++) {
    if ((UINTN)Table[Index].Phase != Index) {
      return FALSE;
    }
  }

  return TRUE;
}

/// A phase and its name.
typedef struct {
  UPDATE_PHASE    Phase;
  CONST CHAR8     *Name;
} UPDATE_PHASE_NAME;

/// The phases' names: the names of the functions that run them, as the
/// simulation records them and `touchfw simulate` prints them.
inline constexpr UPDATE_PHASE_NAME  UPDATE_PHASE_NAMES[] = {
  { UpdatePhaseProbeController,     "ProbeController"     },
  { UpdatePhaseReadDeviceVersion,   "ReadDeviceVersion"   },
  { UpdatePhaseRunPackage,          "RunPackage"          },
  { UpdatePhaseOpenFirmwareRecord,  "OpenFirmwareRecord"  },
  { UpdatePhaseMarkAttempt,         "MarkAttempt"         },
  { UpdatePhaseMarkSuccess,         "MarkSuccess"         },
  { UpdatePhaseUpdateFirmware,      "UpdateFirmware"      },
  { UpdatePhaseUpdateConfiguration, "UpdateConfiguration" },
  { UpdatePhaseWriteThqaBlob,       "WriteThqaBlob"       },
  { UpdatePhaseSendResetCommand,    "SendResetCommand"    },
};

static_assert (UpdatePhaseTableInOrder (UPDATE_PHASE_NAMES), "one name per phase, in the order of the phases");

/**
  The name of a phase.

  @param[in] Phase  The phase.

  @return The name of the function that runs it; "" for a value that is no
          phase.
**/
constexpr CONST CHAR8 *
UpdatePhaseName (
  IN UPDATE_PHASE  Phase
  )
{
  return ((UINTN)Phase < (UINTN)UpdatePhaseCount) ? UPDATE_PHASE_NAMES[Phase].Name : "";
}
}  // extern "C++"
#endif

#endif

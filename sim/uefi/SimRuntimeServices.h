/** @file
  Simulated UEFI runtime services: an in-memory variable store with the
  GetVariable and SetVariable behaviour of UEFI firmware, and knobs that make
  a chosen call fail. Calls are checked against the task-priority limit UEFI
  sets for the variable services (TPL_CALLBACK).

  Freestanding; all storage is part of the object.
**/

#ifndef TOUCH_SIM_RUNTIME_SERVICES_H_
#define TOUCH_SIM_RUNTIME_SERVICES_H_

#include "SimBootServices.h"

namespace TouchSim {

constexpr UINTN  kMaxVariables        = 16;
constexpr UINTN  kMaxVariableNameChars = 64;
constexpr UINTN  kMaxVariableSize     = 1024;

struct SIM_VARIABLE {
  BOOLEAN     InUse;
  CHAR16      Name[kMaxVariableNameChars];
  EFI_GUID    Guid;
  UINT32      Attributes;
  UINTN       Size;
  UINT8       Data[kMaxVariableSize];
};

class SimRuntimeServices {
public:
  /// Builds the table, empties the store and makes this the active instance.
  /// Boot may be null; then no task-priority check is made.
  VOID
  Init (
    SimBootServices  *Boot
    );

  EFI_RUNTIME_SERVICES *
  Table (
    )
  {
    return &mTable;
  }

  /// The stored variable, or null.
  const SIM_VARIABLE *
  Find (
    const CHAR16    *Name,
    const EFI_GUID  &Guid
    ) const;

  /// Stores a variable directly, as a previous boot would have left it.
  EFI_STATUS
  Put (
    const CHAR16    *Name,
    const EFI_GUID  &Guid,
    UINT32          Attributes,
    const VOID      *Data,
    UINTN           Size
    );

  /// The store itself, for saving and restoring it across simulated boots.
  SIM_VARIABLE *Variables () { return mVariables; }

  // Knobs: the Nth call from now on (1 = the next) fails with Status.
  VOID FailGetVariableAt (UINTN N, EFI_STATUS Status) { mGetFailAt = (N == 0) ? 0 : mGetCalls + N; mGetFailStatus = Status; }
  VOID FailSetVariableAt (UINTN N, EFI_STATUS Status) { mSetFailAt = (N == 0) ? 0 : mSetCalls + N; mSetFailStatus = Status; }

  UINTN GetVariableCalls () const { return mGetCalls; }
  UINTN SetVariableCalls () const { return mSetCalls; }

  EFI_STATUS GetVariable (CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data);
  EFI_STATUS SetVariable (CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, VOID *Data);

private:
  SIM_VARIABLE *FindSlot (const CHAR16 *Name, const EFI_GUID &Guid);

  EFI_RUNTIME_SERVICES    mTable;
  SimBootServices         *mBoot;
  SIM_VARIABLE            mVariables[kMaxVariables];
  UINTN                   mGetCalls;
  UINTN                   mSetCalls;
  UINTN                   mGetFailAt;
  UINTN                   mSetFailAt;
  EFI_STATUS              mGetFailStatus;
  EFI_STATUS              mSetFailStatus;
};

}  // namespace TouchSim

#endif

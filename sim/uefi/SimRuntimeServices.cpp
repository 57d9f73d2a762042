/** @file
  Simulated UEFI runtime services: the variable store.
**/

#include "SimRuntimeServices.h"

namespace TouchSim {

namespace {

// The instance both thunks forward to; each Init replaces it.
SimRuntimeServices  *mActive;

/// Attribute bits a variable may carry here.
constexpr UINT32  kKnownAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                     EFI_VARIABLE_RUNTIME_ACCESS;

// Counts CHAR16 units up to the terminator, which is not included.
UINTN
NameLength (
  const CHAR16  *Name
  )
{
  UINTN  Length = 0;

  while (Name[Length] != 0) {
    Length++;
  }

  return Length;
}

// All GUID bytes must match, then the names character by character up to the end of Name, and
// finally the stored name must end at the same point. Looking up "Ab" against a stored "Abc" fails
// on that last test.
BOOLEAN
SameVariable (
  const SIM_VARIABLE  &Variable,
  const CHAR16        *Name,
  const EFI_GUID      &Guid
  )
{
  const UINT8  *A = (const UINT8 *)&Variable.Guid;
  const UINT8  *B = (const UINT8 *)&Guid;
  UINTN        Index;

  for (Index = 0; Index < sizeof (EFI_GUID); Index++) {
    if (A[Index] != B[Index]) {
      return FALSE;
    }
  }

  for (Index = 0; Name[Index] != 0; Index++) {
    if (Variable.Name[Index] != Name[Index]) {
      return FALSE;
    }
  }

  return Variable.Name[Index] == 0;
}

VOID
CopyBytes (
  VOID        *Destination,
  const VOID  *Source,
  UINTN       Length
  )
{
  for (UINTN Index = 0; Index < Length; Index++) {
    ((UINT8 *)Destination)[Index] = ((const UINT8 *)Source)[Index];
  }
}

EFI_STATUS EFIAPI
GetVariableThunk (
  IN CHAR16 *Name, IN EFI_GUID *Guid, OUT UINT32 *Attributes OPTIONAL, IN OUT UINTN *DataSize, OUT VOID *Data OPTIONAL
  )
{
  return mActive->GetVariable (Name, Guid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI
SetVariableThunk (
  IN CHAR16 *Name, IN EFI_GUID *Guid, IN UINT32 Attributes, IN UINTN DataSize, IN VOID *Data
  )
{
  return mActive->SetVariable (Name, Guid, Attributes, DataSize, Data);
}

}  // namespace

VOID
SimRuntimeServices::Init (
  SimBootServices  *Boot
  )
{
  UINT8  *Raw = (UINT8 *)&mTable;

  for (UINTN Index = 0; Index < sizeof (mTable); Index++) {
    Raw[Index] = 0;
  }

  mTable.Hdr.Signature  = EFI_RUNTIME_SERVICES_SIGNATURE;
  mTable.Hdr.Revision   = EFI_2_70_SYSTEM_TABLE_REVISION;
  mTable.Hdr.HeaderSize = sizeof (EFI_RUNTIME_SERVICES);
  mTable.GetVariable    = GetVariableThunk;
  mTable.SetVariable    = SetVariableThunk;

  // Boot may be NULL, in which case the variable calls skip the task priority check.
  mBoot          = Boot;
  mGetCalls      = 0;
  mSetCalls      = 0;
  mGetFailAt     = 0;
  mSetFailAt     = 0;
  mGetFailStatus = EFI_SUCCESS;
  mSetFailStatus = EFI_SUCCESS;
  // Only the InUse flag is cleared, because Put overwrites every other field of a slot before the
  // slot is used.
  for (UINTN Index = 0; Index < kMaxVariables; Index++) {
    mVariables[Index].InUse = FALSE;
  }

  mActive = this;
}

SIM_VARIABLE *
SimRuntimeServices::FindSlot (
  const CHAR16    *Name,
  const EFI_GUID  &Guid
  )
{
  for (UINTN Index = 0; Index < kMaxVariables; Index++) {
    if (mVariables[Index].InUse && SameVariable (mVariables[Index], Name, Guid)) {
      return &mVariables[Index];
    }
  }

  return NULL;
}

const SIM_VARIABLE *
SimRuntimeServices::Find (
  const CHAR16    *Name,
  const EFI_GUID  &Guid
  ) const
{
  // Shares the lookup with FindSlot; the cast only lets this const form reuse it, and the result
  // goes back read-only.
  return const_cast<SimRuntimeServices *>(this)->FindSlot (Name, Guid);
}

EFI_STATUS
SimRuntimeServices::Put (
  const CHAR16    *Name,
  const EFI_GUID  &Guid,
  UINT32          Attributes,
  const VOID      *Data,
  UINTN           Size
  )
{
  SIM_VARIABLE  *Slot;

  // The name must leave room for its terminator, so a name of kMaxVariableNameChars characters is
  // refused.
  if ((NameLength (Name) >= kMaxVariableNameChars) || (Size > kMaxVariableSize)) {
    return EFI_OUT_OF_RESOURCES;
  }

  Slot = FindSlot (Name, Guid);
  // An existing variable is updated in place; otherwise the first free slot is taken. A full store
  // gives EFI_OUT_OF_RESOURCES.
  for (UINTN Index = 0; (Slot == NULL) && (Index < kMaxVariables); Index++) {
    if (!mVariables[Index].InUse) {
      Slot = &mVariables[Index];
    }
  }

  if (Slot == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Slot->InUse = TRUE;
  // The copy includes the terminating zero, which SameVariable relies on to find the end of the
  // stored name.
  CopyBytes (Slot->Name, Name, (NameLength (Name) + 1) * sizeof (CHAR16));
  Slot->Guid       = Guid;
  Slot->Attributes = Attributes;
  Slot->Size       = Size;
  CopyBytes (Slot->Data, Data, Size);
  return EFI_SUCCESS;
}

EFI_STATUS
SimRuntimeServices::GetVariable (
  CHAR16    *Name,
  EFI_GUID  *Guid,
  UINT32    *Attributes,
  UINTN     *DataSize,
  VOID      *Data
  )
{
  SIM_VARIABLE  *Slot;

  if (mBoot != NULL) {
    mBoot->CheckTpl ("GetVariable", TPL_CALLBACK);
  }

  // The call is counted, and an injected failure returned, before any argument is checked, so the
  // Nth call fails with the configured status whatever it passes.
  mGetCalls++;
  if ((mGetFailAt != 0) && (mGetCalls == mGetFailAt)) {
    return mGetFailStatus;
  }

  if ((Name == NULL) || (Guid == NULL) || (DataSize == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Slot = FindSlot (Name, *Guid);
  if (Slot == NULL) {
    return EFI_NOT_FOUND;
  }

  // The size test comes before the Data test, so a query with no buffer learns the needed size.
  // For an 8-byte variable, a *DataSize of 0 becomes 8 and EFI_BUFFER_TOO_SMALL is returned.
  if (*DataSize < Slot->Size) {
    *DataSize = Slot->Size;
    return EFI_BUFFER_TOO_SMALL;
  }

  if (Data == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  CopyBytes (Data, Slot->Data, Slot->Size);
  *DataSize = Slot->Size;
  if (Attributes != NULL) {
    *Attributes = Slot->Attributes;
  }

  return EFI_SUCCESS;
}

EFI_STATUS
SimRuntimeServices::SetVariable (
  CHAR16    *Name,
  EFI_GUID  *Guid,
  UINT32    Attributes,
  UINTN     DataSize,
  VOID      *Data
  )
{
  SIM_VARIABLE  *Slot;

  if (mBoot != NULL) {
    mBoot->CheckTpl ("SetVariable", TPL_CALLBACK);
  }

  mSetCalls++;
  if ((mSetFailAt != 0) && (mSetCalls == mSetFailAt)) {
    return mSetFailStatus;
  }

  if ((Name == NULL) || (Name[0] == 0) || (Guid == NULL) || ((DataSize != 0) && (Data == NULL))) {
    return EFI_INVALID_PARAMETER;
  }

  // Unknown attribute bits are refused, as is runtime access without boot-service access.
  if (((Attributes & ~kKnownAttributes) != 0) ||
      (((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) && ((Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)))
  {
    return EFI_INVALID_PARAMETER;
  }

  Slot = FindSlot (Name, *Guid);
  // A size of 0 or no access attributes deletes the variable.
  if ((DataSize == 0) || ((Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0)) {
    // Deleting a variable that does not exist gives EFI_NOT_FOUND.
    if (Slot == NULL) {
      return EFI_NOT_FOUND;
    }

    Slot->InUse = FALSE;
    return EFI_SUCCESS;
  }

  // An existing variable keeps its attributes; firmware refuses a change.
  if ((Slot != NULL) && (Slot->Attributes != Attributes)) {
    return EFI_INVALID_PARAMETER;
  }

  // Put can still fail here when the name or data is too long or the store is full.
  return Put (Name, *Guid, Attributes, Data, DataSize);
}

}  // namespace TouchSim

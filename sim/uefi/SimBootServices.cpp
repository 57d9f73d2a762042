/** @file
  Simulated UEFI boot services.
**/

#include "SimBootServices.h"

extern "C" {
#include <Protocol/SmbusHc.h>
}

namespace TouchSim {

namespace {

// The instance every thunk below forwards to; each Init replaces it, so calls through any boot
// services table reach only the most recently initialized SimBootServices.
SimBootServices  *mActive;

/// Pool blocks are aligned as the firmware aligns them.
constexpr UINTN  kPoolAlignment = 16;

constexpr EFI_GUID  kSmbusHcGuid      = EFI_SMBUS_HC_PROTOCOL_GUID;
constexpr EFI_GUID  kI2cAccessGuid    = PLATFORM_I2C_ACCESS_PROTOCOL_GUID;

// Compares the two structures byte by byte, so GUIDs match only when every byte, as stored, is
// equal.
BOOLEAN
SameGuid (
  const EFI_GUID  &A,
  const EFI_GUID  &B
  )
{
  const UINT8  *Pa = (const UINT8 *)&A;
  const UINT8  *Pb = (const UINT8 *)&B;

  for (UINTN Index = 0; Index < sizeof (EFI_GUID); Index++) {
    if (Pa[Index] != Pb[Index]) {
      return FALSE;
    }
  }

  return TRUE;
}

// Compares two NUL-terminated strings by content. The loop stops at the end of A or at the first
// difference, and the final test is true only when both strings stopped on their terminators, so a
// service name matches even when the same text sits at another address.
BOOLEAN
SameName (
  const CHAR8  *A,
  const CHAR8  *B
  )
{
  while ((*A != '\0') && (*A == *B)) {
    A++;
    B++;
  }

  return *A == *B;
}

// Each thunk has the firmware's signature and calling convention and forwards to the active
// instance. Arguments the simulation ignores, such as the pool type, search key or registration,
// are dropped here.
EFI_TPL EFIAPI
RaiseTplThunk (IN EFI_TPL NewTpl)
{
  return mActive->RaiseTpl (NewTpl);
}

VOID EFIAPI
RestoreTplThunk (IN EFI_TPL OldTpl)
{
  mActive->RestoreTpl (OldTpl);
}

EFI_STATUS EFIAPI
AllocatePoolThunk (IN EFI_MEMORY_TYPE PoolType, IN UINTN Size, OUT VOID **Buffer)
{
  (VOID)PoolType;
  return mActive->AllocatePool (Size, Buffer);
}

EFI_STATUS EFIAPI
FreePoolThunk (IN VOID *Buffer)
{
  return mActive->FreePool (Buffer);
}

EFI_STATUS EFIAPI
StallThunk (IN UINTN Microseconds)
{
  return mActive->Stall (Microseconds);
}

EFI_STATUS EFIAPI
LocateHandleBufferThunk (
  IN EFI_LOCATE_SEARCH_TYPE SearchType, IN EFI_GUID *Protocol, IN VOID *SearchKey,
  OUT UINTN *NoHandles, OUT EFI_HANDLE **Buffer
  )
{
  (VOID)SearchKey;
  return mActive->LocateHandleBuffer (SearchType, Protocol, NoHandles, Buffer);
}

EFI_STATUS EFIAPI
HandleProtocolThunk (IN EFI_HANDLE Handle, IN EFI_GUID *Protocol, OUT VOID **Interface)
{
  return mActive->HandleProtocol (Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI
LocateProtocolThunk (IN EFI_GUID *Protocol, IN VOID *Registration, OUT VOID **Interface)
{
  (VOID)Registration;
  return mActive->LocateProtocol (Protocol, Interface);
}

// CopyMem is served here rather than by a member. It counts the call, checks the level against
// TPL_HIGH_LEVEL, then copies in whichever direction keeps overlapping ranges right.
VOID EFIAPI
CopyMemThunk (IN VOID *Destination, IN VOID *Source, IN UINTN Length)
{
  mActive->CheckTpl ("CopyMem", TPL_HIGH_LEVEL);
  UINT8        *D = (UINT8 *)Destination;
  const UINT8  *S = (const UINT8 *)Source;
  // When the destination starts below the source, copying forward reads each source byte before it
  // is overwritten; otherwise the copy runs backward. Moving 4 bytes from offset 2 to offset 4
  // writes offset 7 first, so source bytes at offsets 4 and 5 are read before they are replaced.
  if (D < S) {
    for (UINTN Index = 0; Index < Length; Index++) {
      D[Index] = S[Index];
    }
  } else {
    for (UINTN Index = Length; Index > 0; Index--) {
      D[Index - 1] = S[Index - 1];
    }
  }
}

VOID EFIAPI
SetMemThunk (IN VOID *Buffer, IN UINTN Size, IN UINT8 Value)
{
  mActive->CheckTpl ("SetMem", TPL_HIGH_LEVEL);
  for (UINTN Index = 0; Index < Size; Index++) {
    ((UINT8 *)Buffer)[Index] = Value;
  }
}

}  // namespace

VOID
SimBootServices::Init (
  SimPlatform  *Platform,
  UINT8        *PoolArena,
  UINTN        PoolArenaSize
  )
{
  // The table is cleared with a plain loop and no library call, keeping this unit freestanding.
  UINT8  *Raw = (UINT8 *)&mTable;

  for (UINTN Index = 0; Index < sizeof (mTable); Index++) {
    Raw[Index] = 0;
  }

  // Services the updater has no business calling stay null: a call through
  // one stops the test at once.
  mTable.Hdr.Signature  = EFI_BOOT_SERVICES_SIGNATURE;
  mTable.Hdr.Revision   = EFI_2_70_SYSTEM_TABLE_REVISION;
  mTable.Hdr.HeaderSize = sizeof (EFI_BOOT_SERVICES);
  mTable.RaiseTPL           = RaiseTplThunk;
  mTable.RestoreTPL         = RestoreTplThunk;
  mTable.AllocatePool       = AllocatePoolThunk;
  mTable.FreePool           = FreePoolThunk;
  mTable.Stall              = StallThunk;
  mTable.LocateHandleBuffer = LocateHandleBufferThunk;
  mTable.HandleProtocol     = HandleProtocolThunk;
  mTable.LocateProtocol     = LocateProtocolThunk;
  mTable.CopyMem            = CopyMemThunk;
  mTable.SetMem             = SetMemThunk;

  // Every counter, handle and block table restarts, so a second Init on the same object begins a
  // fresh run.
  mPlatform         = Platform;
  mTpl              = TPL_APPLICATION;
  mTplLogCount      = 0;
  mHandleCount      = 0;
  mArena            = PoolArena;
  mArenaSize        = PoolArenaSize;
  mArenaUsed        = 0;
  mBlockCount       = 0;
  mLiveBlocks       = 0;
  mAllocations      = 0;
  mFailAllocationAt = 0;
  mViolationCount   = 0;
  mFirstViolation   = { Violation::None, NULL, 0 };
  mStallCalls       = 0;
  mTracePoints      = 0;
  for (UINTN Index = 0; Index < kCountedServices; Index++) {
    mCallNames[Index]  = NULL;
    mCallCounts[Index] = 0;
  }

  // This is set last, after every field is ready, since the thunks reach this object from here on.
  mActive = this;
}

EFI_HANDLE
SimBootServices::InstallProtocol (
  EFI_HANDLE  Handle,
  EFI_GUID    *Protocol,
  VOID        *Interface
  )
{
  UINTN  Index;

  // A null handle asks for a new entry, and a full handle table yields NULL. A protocol beyond
  // kMaxProtocolsPerHandle on one handle is dropped, but the handle is still returned.
  if (Handle == NULL) {
    if (mHandleCount == kMaxHandles) {
      return NULL;
    }

    Index                         = mHandleCount++;
    mHandles[Index].ProtocolCount = 0;
    Handle                        = HandleFromIndex (Index);
  } else {
    // Handles are 1-based (HandleFromIndex), so subtracting one gives the table position.
    Index = (UINTN)Handle - 1;
  }

  HANDLE_ENTRY  &Entry = mHandles[Index];
  if (Entry.ProtocolCount < kMaxProtocolsPerHandle) {
    Entry.Guid[Entry.ProtocolCount]      = *Protocol;
    Entry.Interface[Entry.ProtocolCount] = Interface;
    Entry.ProtocolCount++;
  }

  return Handle;
}

VOID
SimBootServices::InstallPlatform (
  BOOLEAN  WithI2cAccess
  )
{
  // These are local copies because InstallProtocol takes a non-const GUID pointer.
  EFI_GUID  Smbus = kSmbusHcGuid;
  EFI_GUID  I2c   = kI2cAccessGuid;

  // Each SMBus controller gets a handle of its own, in platform order, and the I2C access protocol
  // gets one more after them. With two controllers, the handles are 1, 2 and 3.
  for (UINTN Index = 0; Index < mPlatform->SmbusHandleCount (); Index++) {
    InstallProtocol (NULL, &Smbus, mPlatform->Smbus (Index));
  }

  if (WithI2cAccess) {
    InstallProtocol (NULL, &I2c, mPlatform->I2cAccess ());
  }
}

VOID
SimBootServices::Violate (
  Violation    Kind,
  const CHAR8  *Service
  )
{
  // Every violation is counted, but only the first keeps its kind, its service and the level at
  // which it happened, so later ones cannot hide the original cause.
  if (mViolationCount++ == 0) {
    mFirstViolation = { Kind, Service, mTpl };
  }
}

VOID
SimBootServices::CheckTpl (
  const CHAR8  *Service,
  EFI_TPL      Limit
  )
{
  // Counting comes before the level check, so a call that breaks its limit is still counted.
  Count (Service);
  if (mTpl > Limit) {
    Violate (Violation::TplTooHigh, Service);
  }
}

VOID
SimBootServices::Count (
  const CHAR8  *Service
  )
{
  // Names take slots in order of first use: a free slot met before any match takes this name and
  // matches it at once. Once all kCountedServices slots hold other names, calls under a new name
  // are not counted.
  for (UINTN Index = 0; Index < kCountedServices; Index++) {
    if (mCallNames[Index] == NULL) {
      mCallNames[Index] = Service;
    }

    if (SameName (mCallNames[Index], Service)) {
      mCallCounts[Index]++;
      return;
    }
  }
}

// A service never called is in no slot, so its count is 0.
UINT64
SimBootServices::Calls (
  const CHAR8  *Service
  ) const
{
  for (UINTN Index = 0; Index < kCountedServices; Index++) {
    if ((mCallNames[Index] != NULL) && SameName (mCallNames[Index], Service)) {
      return mCallCounts[Index];
    }
  }

  return 0;
}

EFI_TPL
SimBootServices::RaiseTpl (
  EFI_TPL  NewTpl
  )
{
  EFI_TPL  Old = mTpl;

  // Lowering the level through RaiseTPL is recorded but still takes effect, so the run goes on at
  // the requested level.
  if (NewTpl < mTpl) {
    Violate (Violation::RaiseTplLower, "RaiseTPL");
  }

  mTpl = NewTpl;
  // Only the first kMaxTplLog changes are logged; later ones change the level without leaving an
  // entry.
  if (mTplLogCount < kMaxTplLog) {
    mTplLog[mTplLogCount++] = NewTpl;
  }

  return Old;
}

VOID
SimBootServices::RestoreTpl (
  EFI_TPL  OldTpl
  )
{
  // As in RaiseTpl, the wrong direction is recorded but the level is still set.
  if (OldTpl > mTpl) {
    Violate (Violation::RestoreTplHigher, "RestoreTPL");
  }

  mTpl = OldTpl;
  if (mTplLogCount < kMaxTplLog) {
    mTplLog[mTplLogCount++] = OldTpl;
  }
}

EFI_STATUS
SimBootServices::AllocatePool (
  UINTN  Size,
  VOID   **Buffer
  )
{
  UINTN  Start;

  CheckTpl ("AllocatePool", TPL_NOTIFY);
  if (Buffer == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // An attempt is counted even when it fails, so the target set by FailAllocationAt is reached by
  // call count alone. With 5 allocations so far, FailAllocationAt (2) targets 7: the next call
  // succeeds and the one after fails.
  mAllocations++;
  if ((mFailAllocationAt != 0) && (mAllocations == mFailAllocationAt)) {
    return EFI_OUT_OF_RESOURCES;
  }

  // Every block freed: the arena starts over, so long runs never exhaust it.
  if (mLiveBlocks == 0) {
    mArenaUsed  = 0;
    mBlockCount = 0;
  }

  // The end of the last block is rounded up to kPoolAlignment: with 20 bytes used, (20 + 15) & ~15
  // gives 32.
  Start = (mArenaUsed + kPoolAlignment - 1) & ~(kPoolAlignment - 1);
  // Size is compared with the arena size first, so mArenaSize - Size cannot wrap. The block table
  // also limits one pass over the arena to kMaxPoolBlocks allocations, freed or not.
  if ((mBlockCount == kMaxPoolBlocks) || (Size > mArenaSize) || (Start > mArenaSize - Size)) {
    return EFI_OUT_OF_RESOURCES;
  }

  // Blocks stay in the table after they are freed, which lets FreePool tell a double free from a
  // pointer the pool never gave out.
  mBlocks[mBlockCount++] = { mArena + Start, Size, TRUE };
  mLiveBlocks++;
  mArenaUsed = Start + Size;
  // Fresh pool holds garbage on a real firmware; make it visible here too.
  for (UINTN Index = 0; Index < Size; Index++) {
    mArena[Start + Index] = 0xAF;
  }

  *Buffer = mArena + Start;
  return EFI_SUCCESS;
}

EFI_STATUS
SimBootServices::FreePool (
  VOID  *Buffer
  )
{
  CheckTpl ("FreePool", TPL_NOTIFY);
  // The search runs from the newest block down, so when two blocks share an address, as a
  // zero-size block and the next one can, the later block is matched.
  for (UINTN Index = mBlockCount; Index > 0; Index--) {
    POOL_BLOCK  &Block = mBlocks[Index - 1];
    if (Block.Address == Buffer) {
      if (!Block.Live) {
        Violate (Violation::DoubleFree, "FreePool");
        return EFI_INVALID_PARAMETER;
      }

      Block.Live = FALSE;
      mLiveBlocks--;
      return EFI_SUCCESS;
    }
  }

  // Once every block is free, the next AllocatePool restarts the table. An old pointer freed after
  // that counts as BadFree, or matches a new block at the same address, instead of DoubleFree.
  Violate (Violation::BadFree, "FreePool");
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS
SimBootServices::Stall (
  UINTN  Microseconds
  )
{
  CheckTpl ("Stall", TPL_HIGH_LEVEL);
  mStallCalls++;
  // Every stall advances the platform's virtual clock; a stall of exactly kTracePointUs is also
  // counted as a trace point.
  if (Microseconds == kTracePointUs) {
    mTracePoints++;
  }

  mPlatform->AdvanceUs (Microseconds);
  return EFI_SUCCESS;
}

EFI_STATUS
SimBootServices::LocateHandleBuffer (
  EFI_LOCATE_SEARCH_TYPE  SearchType,
  EFI_GUID                *Protocol,
  UINTN                   *Count,
  EFI_HANDLE              **Buffer
  )
{
  UINTN       Found;
  EFI_STATUS  Status;

  CheckTpl ("LocateHandleBuffer", TPL_NOTIFY);
  // Only ByProtocol searches are served; any other search type is refused.
  if ((SearchType != ByProtocol) || (Protocol == NULL) || (Count == NULL) || (Buffer == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Found = 0;
  // This takes two passes over the handles: the first sizes the buffer, and the second fills it in
  // handle order.
  for (UINTN Index = 0; Index < mHandleCount; Index++) {
    if (FindInterface (Index, *Protocol) != NULL) {
      Found++;
    }
  }

  // As UEFI firmware does: no match is EFI_NOT_FOUND, with no buffer.
  *Count  = 0;
  *Buffer = NULL;
  if (Found == 0) {
    return EFI_NOT_FOUND;
  }

  // The buffer comes from this pool, so the caller must FreePool it; until then it shows in
  // LiveAllocations. An injected allocation failure can make this call fail too.
  Status = AllocatePool (Found * sizeof (EFI_HANDLE), (VOID **)Buffer);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  for (UINTN Index = 0; Index < mHandleCount; Index++) {
    if (FindInterface (Index, *Protocol) != NULL) {
      (*Buffer)[(*Count)++] = HandleFromIndex (Index);
    }
  }

  return EFI_SUCCESS;
}

EFI_STATUS
SimBootServices::HandleProtocol (
  EFI_HANDLE  Handle,
  EFI_GUID    *Protocol,
  VOID        **Interface
  )
{
  UINTN  Index;

  CheckTpl ("HandleProtocol", TPL_NOTIFY);
  // A null handle makes this subtraction wrap, but the null test that follows refuses it. A handle
  // past the installed ones fails the range test.
  Index = (UINTN)Handle - 1;
  if ((Handle == NULL) || (Index >= mHandleCount) || (Protocol == NULL) || (Interface == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  *Interface = FindInterface (Index, *Protocol);
  // A known handle without the protocol gives EFI_UNSUPPORTED, with *Interface set to NULL.
  return (*Interface != NULL) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

VOID *
SimBootServices::FindInterface (
  UINTN           Index,
  const EFI_GUID  &Protocol
  ) const
{
  const HANDLE_ENTRY  &Entry = mHandles[Index];

  // Returns the interface of the first matching GUID on the handle.
  for (UINTN P = 0; P < Entry.ProtocolCount; P++) {
    if (SameGuid (Entry.Guid[P], Protocol)) {
      return Entry.Interface[P];
    }
  }

  return NULL;
}

EFI_STATUS
SimBootServices::LocateProtocol (
  EFI_GUID  *Protocol,
  VOID      **Interface
  )
{
  CheckTpl ("LocateProtocol", TPL_NOTIFY);
  if ((Protocol == NULL) || (Interface == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  // The first handle, in installation order, that carries the protocol wins. When none matches,
  // *Interface is left NULL if any handle exists and is not written if there are none.
  for (UINTN Index = 0; Index < mHandleCount; Index++) {
    *Interface = FindInterface (Index, *Protocol);
    if (*Interface != NULL) {
      return EFI_SUCCESS;
    }
  }

  return EFI_NOT_FOUND;
}

}  // namespace TouchSim

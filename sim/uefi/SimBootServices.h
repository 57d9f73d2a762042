/** @file
  Simulated UEFI boot services for running the updater on the host: Stall on
  the platform's virtual clock, task priorities that are recorded and checked
  against the limits UEFI sets for each service, a pool that finds leaks and
  double frees, and a small handle database.

  Freestanding; the pool takes its memory from the arena it is given.
**/

#ifndef TOUCH_SIM_BOOT_SERVICES_H_
#define TOUCH_SIM_BOOT_SERVICES_H_

#include "../SimPlatform.h"

namespace TouchSim {

constexpr UINTN  kMaxHandles            = 16;
constexpr UINTN  kMaxProtocolsPerHandle = 4;
constexpr UINTN  kMaxPoolBlocks         = 256;
constexpr UINTN  kMaxTplLog             = 64;

/// What a service call did wrong, as a firmware that checks would see it.
enum class Violation : UINT8 {
  None = 0,
  TplTooHigh,     ///< service called above the level UEFI allows for it
  RaiseTplLower,  ///< RaiseTPL to a level below the current one
  RestoreTplHigher, ///< RestoreTPL to a level above the current one
  BadFree,        ///< FreePool of a pointer the pool never gave out
  DoubleFree,     ///< FreePool of a block already freed
};

struct SERVICE_VIOLATION {
  Violation      Kind;
  const CHAR8    *Service;
  EFI_TPL        Tpl;
};

class SimBootServices {
public:
  /// Builds the table and makes this the active boot services instance.
  VOID
  Init (
    SimPlatform  *Platform,
    UINT8        *PoolArena,
    UINTN        PoolArenaSize
    );

  EFI_BOOT_SERVICES *
  Table (
    )
  {
    return &mTable;
  }

  /// A new handle with one protocol on it.
  EFI_HANDLE
  InstallProtocol (
    EFI_HANDLE  Handle,
    EFI_GUID    *Protocol,
    VOID        *Interface
    );

  /// Installs the platform's SMBus host controllers and its I2C access protocol.
  VOID
  InstallPlatform (
    BOOLEAN  WithI2cAccess
    );

  // Observations.
  EFI_TPL     CurrentTpl () const { return mTpl; }
  UINTN       TplLogCount () const { return mTplLogCount; }
  EFI_TPL     TplLog (UINTN Index) const { return mTplLog[Index]; }
  UINTN       LiveAllocations () const { return mLiveBlocks; }
  UINTN       Allocations () const { return mAllocations; }
  UINTN       ViolationCount () const { return mViolationCount; }
  const SERVICE_VIOLATION &FirstViolation () const { return mFirstViolation; }
  UINT64      StallCalls () const { return mStallCalls; }
  UINT64      TracePoints () const { return mTracePoints; }
  UINT64      Calls (const CHAR8 *Service) const;

  // Knobs.
  /// The Nth AllocatePool from now on (1 = the next) fails; 0 turns it off.
  VOID        FailAllocationAt (UINTN N) { mFailAllocationAt = (N == 0) ? 0 : mAllocations + N; }
  /// Stall calls of this length are counted as trace points.
  static constexpr UINTN  kTracePointUs = 1000;

  // Service bodies, reached through the table.
  EFI_TPL     RaiseTpl (EFI_TPL NewTpl);
  VOID        RestoreTpl (EFI_TPL OldTpl);
  EFI_STATUS  AllocatePool (UINTN Size, VOID **Buffer);
  EFI_STATUS  FreePool (VOID *Buffer);
  EFI_STATUS  Stall (UINTN Microseconds);
  EFI_STATUS  LocateHandleBuffer (EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, UINTN *Count, EFI_HANDLE **Buffer);
  EFI_STATUS  HandleProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
  EFI_STATUS  LocateProtocol (EFI_GUID *Protocol, VOID **Interface);

  /// Records a violation when the current level is above Limit.
  VOID        CheckTpl (const CHAR8 *Service, EFI_TPL Limit);

private:
  struct HANDLE_ENTRY {
    UINTN       ProtocolCount;
    EFI_GUID    Guid[kMaxProtocolsPerHandle];
    VOID        *Interface[kMaxProtocolsPerHandle];
  };

  struct POOL_BLOCK {
    UINT8      *Address;
    UINTN      Size;
    BOOLEAN    Live;
  };

  VOID  *FindInterface (UINTN Index, const EFI_GUID &Protocol) const;
  VOID  Violate (Violation Kind, const CHAR8 *Service);
  VOID  Count (const CHAR8 *Service);

  EFI_BOOT_SERVICES    mTable;
  SimPlatform          *mPlatform;
  EFI_TPL              mTpl;
  EFI_TPL              mTplLog[kMaxTplLog];
  UINTN                mTplLogCount;
  HANDLE_ENTRY         mHandles[kMaxHandles];
  UINTN                mHandleCount;
  UINT8                *mArena;
  UINTN                mArenaSize;
  UINTN                mArenaUsed;
  POOL_BLOCK           mBlocks[kMaxPoolBlocks];
  UINTN                mBlockCount;
  UINTN                mLiveBlocks;
  UINTN                mAllocations;
  UINTN                mFailAllocationAt;
  UINTN                mViolationCount;
  SERVICE_VIOLATION    mFirstViolation;
  UINT64               mStallCalls;
  UINT64               mTracePoints;
  static constexpr UINTN  kCountedServices = 16;
  const CHAR8          *mCallNames[kCountedServices];
  UINT64               mCallCounts[kCountedServices];
};

/// Handles are 1-based positions in the handle table, never null.
inline EFI_HANDLE
HandleFromIndex (
  UINTN  Index
  )
{
  return (EFI_HANDLE)(Index + 1);
}

}  // namespace TouchSim

#endif

/** @file
  Capsule on disk, as this platform's boot manager takes it: on a boot whose
  OsIndications has EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED, every
  file of \EFI\UpdateCapsule\ on each file system the boot manager connected
  is read (in name order, at most CAPSULE_ON_DISK_MAX_FILES files of at most
  CAPSULE_ON_DISK_MAX_BYTES each), checked as a capsule, processed with
  ProcessCapsuleImage (DxeCapsuleLibFmp, which records each result in the
  Capsule#### and CapsuleLast variables), and deleted. The bit is cleared
  after. On every boot the platform's FMP lock event is signalled last: the
  FMP drivers lock their devices after the capsules, not at EndOfDxe, which
  OVMF signals before the disks are connected.

  The file is part of the platform's PlatformBootManagerLib (OvmfPkg) and is
  called from PlatformBootManagerAfterConsole, after the connect sequence.
**/

#include "BdsPlatform.h"
#include <Guid/FileInfo.h>
#include <Library/CapsuleLib.h>
#include <Protocol/SimpleFileSystem.h>

/// Capsule files processed in one boot; later ones wait for the next.
#define CAPSULE_ON_DISK_MAX_FILES  16
/// Largest capsule file read.
#define CAPSULE_ON_DISK_MAX_BYTES  SIZE_32MB
/// Longest file name taken (characters).
#define CAPSULE_ON_DISK_MAX_NAME  128

#define CAPSULE_ON_DISK_DIRECTORY  L"\\EFI\\UpdateCapsule"

///
/// The event group the platform's FMP drivers lock their devices at (their
/// PcdFmpDeviceLockEventGuid; TouchPlatform.dsc.inc sets the same value).
///
STATIC EFI_GUID  mPlatformFmpLockEventGuid = {
  0x684fa786, 0x36c8, 0x4064, { 0x9c, 0x97, 0x1e, 0x2e, 0x82, 0x15, 0x53, 0x12 }
};

/**
  Reads OsIndications.

  @param[out] OsIndications  Its value, 0 when it is missing or malformed.

  @retval TRUE  OsIndications asks for the capsules on disk.
**/
STATIC
BOOLEAN
CapsuleOnDiskRequested (
  OUT UINT64  *OsIndications
  )
{
  UINTN       Size;
  EFI_STATUS  Status;

  *OsIndications = 0;
  Size           = sizeof (*OsIndications);
  Status         = gRT->GetVariable (
                          EFI_OS_INDICATIONS_VARIABLE_NAME,
                          &gEfiGlobalVariableGuid,
                          NULL,
                          &Size,
                          OsIndications
                          );
  if (EFI_ERROR (Status) || (Size != sizeof (*OsIndications))) {
    *OsIndications = 0;
    return FALSE;
  }

  return (*OsIndications & EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED) != 0;
}

/**
  Clears EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED in OsIndications,
  keeping its other bits.
**/
STATIC
VOID
ClearCapsuleOnDiskRequest (
  IN UINT64  OsIndications
  )
{
  EFI_STATUS  Status;

  OsIndications &= ~(UINT64)EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED;
  Status         = gRT->SetVariable (
                          EFI_OS_INDICATIONS_VARIABLE_NAME,
                          &gEfiGlobalVariableGuid,
                          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                          sizeof (OsIndications),
                          &OsIndications
                          );
  DEBUG ((
    EFI_ERROR (Status) ? DEBUG_ERROR : DEBUG_INFO,
    "CapsuleOnDisk: OsIndications now 0x%lx: %r\n",
    OsIndications,
    Status
    ));
}

/**
  Checks that Buffer (Size bytes, read from a file) holds one whole capsule
  this firmware takes: its header inside it, its image size the file's, the
  flags UEFI allows together, and a capsule the capsule library supports.
**/
STATIC
BOOLEAN
IsCapsuleFile (
  IN CONST VOID  *Buffer,
  IN UINTN       Size
  )
{
  CONST EFI_CAPSULE_HEADER  *Header;

  if (Size < sizeof (EFI_CAPSULE_HEADER)) {
    return FALSE;
  }

  Header = Buffer;
  if ((Header->CapsuleImageSize != Size) ||
      (Header->HeaderSize < sizeof (EFI_CAPSULE_HEADER)) ||
      (Header->HeaderSize >= Header->CapsuleImageSize))
  {
    return FALSE;
  }

  // A capsule that asks for a reset or the system table must also persist.
  if (((Header->Flags & (CAPSULE_FLAGS_PERSIST_ACROSS_RESET | CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE)) == CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE) ||
      ((Header->Flags & (CAPSULE_FLAGS_PERSIST_ACROSS_RESET | CAPSULE_FLAGS_INITIATE_RESET)) == CAPSULE_FLAGS_INITIATE_RESET))
  {
    return FALSE;
  }

  return SupportCapsuleImage ((EFI_CAPSULE_HEADER *)Header) == EFI_SUCCESS;
}

/**
  Reads the directory's file names (not its folders), at most
  CAPSULE_ON_DISK_MAX_FILES, sorted by name.

  @return  The number of names in Names; each an allocation of the caller's.
**/
STATIC
UINTN
ReadCapsuleFileNames (
  IN  EFI_FILE_PROTOCOL  *Directory,
  OUT CHAR16             *Names[CAPSULE_ON_DISK_MAX_FILES]
  )
{
  UINT8          InfoBuffer[SIZE_OF_EFI_FILE_INFO + (CAPSULE_ON_DISK_MAX_NAME + 1) * sizeof (CHAR16)];
  EFI_FILE_INFO  *Info;
  VOID           *LongInfo;
  UINTN          InfoSize;
  UINTN          Count;
  UINTN          Index;
  CHAR16         *Name;
  EFI_STATUS     Status;

  Info  = (EFI_FILE_INFO *)InfoBuffer;
  Count = 0;
  for ( ; ;) {
    InfoSize = sizeof (InfoBuffer);
    Status   = Directory->Read (Directory, &InfoSize, Info);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // A name longer than any capsule file this platform takes: the entry
      // is read (the directory's position moves past it only then) and left.
      LongInfo = AllocatePool (InfoSize);
      if (LongInfo == NULL) {
        break;
      }

      Status = Directory->Read (Directory, &InfoSize, LongInfo);
      FreePool (LongInfo);
      DEBUG ((DEBUG_WARN, "CapsuleOnDisk: a file name longer than %u characters is left\n", CAPSULE_ON_DISK_MAX_NAME));
      if (EFI_ERROR (Status)) {
        break;
      }

      continue;
    }

    if (EFI_ERROR (Status) || (InfoSize == 0)) {
      break;
    }

    if ((Info->Attribute & EFI_FILE_DIRECTORY) != 0) {
      continue;
    }

    if (Count == CAPSULE_ON_DISK_MAX_FILES) {
      DEBUG ((DEBUG_WARN, "CapsuleOnDisk: more than %u files; %s and later ones wait\n", CAPSULE_ON_DISK_MAX_FILES, Info->FileName));
      break;
    }

    Name = AllocateCopyPool (StrSize (Info->FileName), Info->FileName);
    if (Name == NULL) {
      break;
    }

    // Insertion in name order.
    for (Index = Count; (Index > 0) && (StrCmp (Names[Index - 1], Name) > 0); Index--) {
      Names[Index] = Names[Index - 1];
    }

    Names[Index] = Name;
    Count++;
  }

  return Count;
}

/**
  Returns the file's information (an allocation of the caller's), or NULL.
**/
STATIC
EFI_FILE_INFO *
GetFileInfo (
  IN EFI_FILE_PROTOCOL  *File
  )
{
  EFI_FILE_INFO  *Info;
  UINTN          Size;
  EFI_STATUS     Status;

  Size   = 0;
  Status = File->GetInfo (File, &gEfiFileInfoGuid, &Size, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return NULL;
  }

  Info = AllocatePool (Size);
  if ((Info != NULL) && EFI_ERROR (File->GetInfo (File, &gEfiFileInfoGuid, &Size, Info))) {
    FreePool (Info);
    Info = NULL;
  }

  return Info;
}

/**
  Reads, checks, processes and deletes one capsule file of the directory.
**/
STATIC
VOID
ProcessCapsuleFile (
  IN EFI_FILE_PROTOCOL  *Directory,
  IN CHAR16             *Name
  )
{
  EFI_FILE_PROTOCOL  *File;
  EFI_FILE_INFO      *Info;
  VOID               *Capsule;
  UINTN              Size;
  EFI_STATUS         Status;

  Status = Directory->Open (Directory, &File, Name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "CapsuleOnDisk: %s not opened: %r\n", Name, Status));
    return;
  }

  Capsule = NULL;
  Info    = GetFileInfo (File);
  if ((Info == NULL) || (Info->FileSize > CAPSULE_ON_DISK_MAX_BYTES)) {
    DEBUG ((DEBUG_ERROR, "CapsuleOnDisk: %s is larger than %u bytes (or unreadable): deleted unprocessed\n", Name, CAPSULE_ON_DISK_MAX_BYTES));
  } else {
    Size    = (UINTN)Info->FileSize;
    Capsule = AllocatePool (Size);
    if (Capsule == NULL) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      Status = File->Read (File, &Size, Capsule);
    }

    if (EFI_ERROR (Status) || (Size != Info->FileSize)) {
      DEBUG ((DEBUG_ERROR, "CapsuleOnDisk: %s not read: %r: deleted unprocessed\n", Name, Status));
    } else if (!IsCapsuleFile (Capsule, Size)) {
      DEBUG ((DEBUG_ERROR, "CapsuleOnDisk: %s is no capsule this firmware takes: deleted unprocessed\n", Name));
    } else {
      DEBUG ((DEBUG_INFO, "CapsuleOnDisk: %s: %u bytes, capsule %g\n", Name, (UINT32)Size, &((EFI_CAPSULE_HEADER *)Capsule)->CapsuleGuid));
      Status = ProcessCapsuleImage ((EFI_CAPSULE_HEADER *)Capsule);
      DEBUG ((DEBUG_INFO, "CapsuleOnDisk: %s processed: %r\n", Name, Status));
    }
  }

  if (Info != NULL) {
    FreePool (Info);
  }

  if (Capsule != NULL) {
    FreePool (Capsule);
  }

  // Each file goes once, whatever became of it: a file left would be taken
  // again at the next capsule-on-disk boot.
  Status = File->Delete (File);
  DEBUG ((EFI_ERROR (Status) ? DEBUG_ERROR : DEBUG_INFO, "CapsuleOnDisk: %s deleted: %r\n", Name, Status));
}

/**
  Processes the capsule files of \EFI\UpdateCapsule\ on one file system.
**/
STATIC
VOID
ProcessCapsuleDirectory (
  IN EFI_HANDLE  Handle
  )
{
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *FileSystem;
  EFI_FILE_PROTOCOL                *Root;
  EFI_FILE_PROTOCOL                *Directory;
  CHAR16                           *Names[CAPSULE_ON_DISK_MAX_FILES];
  UINTN                            Count;
  UINTN                            Index;
  EFI_STATUS                       Status;

  Status = gBS->HandleProtocol (Handle, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem);
  if (EFI_ERROR (Status)) {
    return;
  }

  Status = FileSystem->OpenVolume (FileSystem, &Root);
  if (EFI_ERROR (Status)) {
    return;
  }

  Status = Root->Open (Root, &Directory, CAPSULE_ON_DISK_DIRECTORY, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0);
  if (!EFI_ERROR (Status)) {
    Count = ReadCapsuleFileNames (Directory, Names);
    DEBUG ((DEBUG_INFO, "CapsuleOnDisk: %u file(s) in %s\n", Count, CAPSULE_ON_DISK_DIRECTORY));
    for (Index = 0; Index < Count; Index++) {
      ProcessCapsuleFile (Directory, Names[Index]);
      FreePool (Names[Index]);
    }

    Directory->Close (Directory);
  }

  Root->Close (Root);
}

VOID
PlatformProcessCapsulesOnDisk (
  VOID
  )
{
  UINT64      OsIndications;
  EFI_HANDLE  *Handles;
  UINTN       HandleCount;
  UINTN       Index;
  EFI_STATUS  Status;

  if (CapsuleOnDiskRequested (&OsIndications)) {
    DEBUG ((DEBUG_INFO, "CapsuleOnDisk: OsIndications 0x%lx asks for the capsules on disk\n", OsIndications));
    // The capsules may be on any disk: every device connected first.
    EfiBootManagerConnectAll ();
    Status = gBS->LocateHandleBuffer (ByProtocol, &gEfiSimpleFileSystemProtocolGuid, NULL, &HandleCount, &Handles);
    if (!EFI_ERROR (Status)) {
      for (Index = 0; Index < HandleCount; Index++) {
        ProcessCapsuleDirectory (Handles[Index]);
      }

      FreePool (Handles);
    }

    ClearCapsuleOnDiskRequest (OsIndications);
  }

  DEBUG ((DEBUG_INFO, "CapsuleOnDisk: signalling the platform's FMP lock event\n"));
  EfiEventGroupSignal (&mPlatformFmpLockEventGuid);
}

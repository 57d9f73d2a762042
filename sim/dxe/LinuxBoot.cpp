/** @file
  Starts a Linux kernel (bzImage) through its 32-bit EFI handover entry: the
  protected-mode part of the image copied to an aligned area of the size the
  kernel asks for, a zeroed boot_params page holding the image's setup header,
  the command line and the initramfs, then a call of the entry with this
  image's handle, the system table and boot_params. The kernel's EFI stub
  moves itself, decompresses, ends the boot services and boots; the firmware's
  configuration tables (the ESRT among them) go with the system table.
**/

#include "LinuxBoot.h"
#include "LoaderSupport.h"

extern "C" {
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Protocol/SimpleFileSystem.h>
#include <Guid/FileInfo.h>
}

namespace TouchLoader {

namespace {

// Where the fields of the setup header sit, in the image and in boot_params alike.
constexpr UINTN   kSetupSectsOffset     = 0x1F1;
constexpr UINTN   kHeaderEndByte        = 0x201;  // the header runs to 0x202 plus this byte
constexpr UINTN   kMagicOffset          = 0x202;
constexpr UINTN   kVersionOffset        = 0x206;
constexpr UINTN   kTypeOfLoaderOffset   = 0x210;
constexpr UINTN   kCode32StartOffset    = 0x214;
constexpr UINTN   kRamdiskImageOffset   = 0x218;
constexpr UINTN   kRamdiskSizeOffset    = 0x21C;
constexpr UINTN   kCmdLinePtrOffset     = 0x228;
constexpr UINTN   kInitrdAddrMaxOffset  = 0x22C;
constexpr UINTN   kKernelAlignOffset    = 0x230;
constexpr UINTN   kXLoadFlagsOffset     = 0x236;
constexpr UINTN   kCmdLineSizeOffset    = 0x238;
constexpr UINTN   kPrefAddressOffset    = 0x258;
constexpr UINTN   kInitSizeOffset       = 0x260;
constexpr UINTN   kHandoverOffset       = 0x264;
constexpr UINT32  kHeaderMagic          = 0x53726448;  // "HdrS"
constexpr UINT16  kHandoverVersion      = 0x020B;      // the first with handover_offset
constexpr UINT16  kXlfEfiHandover32     = 1 << 2;
constexpr UINT8   kUndefinedLoader      = 0xFF;
constexpr UINTN   kBootParamsBytes      = 4096;
constexpr UINTN   kMaxCommandLineBytes  = 1024;
constexpr UINTN   kSectorBytes          = 512;
constexpr EFI_PHYSICAL_ADDRESS  kBelow4G = 0xFFFFFFFF;

/// The kernel's 32-bit handover entry (cdecl, as EFIAPI is on IA-32).
typedef VOID (EFIAPI *HANDOVER_ENTRY)(
  EFI_HANDLE        ImageHandle,
  EFI_SYSTEM_TABLE  *SystemTable,
  VOID              *BootParams
  );

template<typename T>
T
Get (
  CONST UINT8  *Base,
  UINTN        Offset
  )
{
  T  Value;

  CopyMem (&Value, Base + Offset, sizeof (Value));
  return Value;
}

template<typename T>
VOID
Put (
  UINT8  *Base,
  UINTN  Offset,
  T      Value
  )
{
  CopyMem (Base + Offset, &Value, sizeof (Value));
}

/// Reads the whole file Path into pages below MaxAddress; Pages gets their
/// number (0 when nothing was allocated).
EFI_STATUS
ReadToPages (
  IN  EFI_HANDLE            Device,
  IN  CHAR16                *Path,
  IN  EFI_PHYSICAL_ADDRESS  MaxAddress,
  OUT EFI_PHYSICAL_ADDRESS  *Address,
  OUT UINTN                 *Size,
  OUT UINTN                 *Pages
  )
{
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *Fs;
  EFI_FILE_PROTOCOL                *Root;
  EFI_FILE_PROTOCOL                *File;
  EFI_FILE_INFO                    *Info;
  EFI_STATUS                       Status;

  *Pages = 0;
  Status = gBS->HandleProtocol (Device, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&Fs);
  if (!EFI_ERROR (Status)) {
    Status = Fs->OpenVolume (Fs, &Root);
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = Root->Open (Root, &File, Path, EFI_FILE_MODE_READ, 0);
  Root->Close (Root);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINTN  InfoSize = SIZE_OF_EFI_FILE_INFO + 512;
  Info   = (EFI_FILE_INFO *)AllocatePool (InfoSize);
  Status = (Info == NULL) ? EFI_OUT_OF_RESOURCES : File->GetInfo (File, &gEfiFileInfoGuid, &InfoSize, Info);
  if (!EFI_ERROR (Status)) {
    *Size     = (UINTN)Info->FileSize;
    *Address  = MaxAddress;
    Status    = gBS->AllocatePages (AllocateMaxAddress, EfiLoaderData, EFI_SIZE_TO_PAGES (*Size), Address);
    if (!EFI_ERROR (Status)) {
      *Pages = EFI_SIZE_TO_PAGES (*Size);
      UINTN  Read = *Size;
      Status = File->Read (File, &Read, (VOID *)(UINTN)*Address);
      if (!EFI_ERROR (Status) && (Read != *Size)) {
        Status = EFI_END_OF_FILE;
      }
    }
  }

  if (Info != NULL) {
    FreePool (Info);
  }

  File->Close (File);
  return Status;
}

/// Code pages aligned to Alignment for Bytes: at Preferred when free, else
/// the highest below 4 GiB. Address gets the aligned start, 0 when none.
EFI_STATUS
AllocateAligned (
  IN  UINTN                 Bytes,
  IN  UINT32                Alignment,
  IN  EFI_PHYSICAL_ADDRESS  Preferred,
  OUT EFI_PHYSICAL_ADDRESS  *Address
  )
{
  EFI_PHYSICAL_ADDRESS  Start = Preferred;

  if (((Preferred & (Alignment - 1)) == 0) &&
      !EFI_ERROR (gBS->AllocatePages (AllocateAddress, EfiLoaderCode, EFI_SIZE_TO_PAGES (Bytes), &Start)))
  {
    *Address = Start;
    return EFI_SUCCESS;
  }

  Start = kBelow4G;
  EFI_STATUS  Status = gBS->AllocatePages (AllocateMaxAddress, EfiLoaderCode, EFI_SIZE_TO_PAGES (Bytes + Alignment), &Start);
  *Address = EFI_ERROR (Status) ? 0 : ((Start + Alignment - 1) & ~(EFI_PHYSICAL_ADDRESS)(Alignment - 1));
  return Status;
}

/// The firmware's free memory, in MiB: all of it and its largest block.
VOID
FreeMemory (
  OUT UINT32  *TotalMiB,
  OUT UINT32  *LargestMiB
  )
{
  UINTN                  Size = 0;
  UINTN                  Key;
  UINTN                  DescriptorSize;
  UINT32                 Version;
  EFI_MEMORY_DESCRIPTOR  *Map = NULL;
  UINT64                 Total   = 0;
  UINT64                 Largest = 0;

  if (gBS->GetMemoryMap (&Size, Map, &Key, &DescriptorSize, &Version) == EFI_BUFFER_TOO_SMALL) {
    Size += 4 * DescriptorSize;
    Map   = (EFI_MEMORY_DESCRIPTOR *)AllocatePool (Size);
    if ((Map != NULL) && !EFI_ERROR (gBS->GetMemoryMap (&Size, Map, &Key, &DescriptorSize, &Version))) {
      for (UINTN Offset = 0; Offset + DescriptorSize <= Size; Offset += DescriptorSize) {
        EFI_MEMORY_DESCRIPTOR  *Entry = (EFI_MEMORY_DESCRIPTOR *)((UINT8 *)Map + Offset);
        if (Entry->Type == EfiConventionalMemory) {
          Total  += Entry->NumberOfPages;
          Largest = MAX (Largest, Entry->NumberOfPages);
        }
      }
    }
  }

  if (Map != NULL) {
    FreePool (Map);
  }

  *TotalMiB   = (UINT32)(Total / 256);
  *LargestMiB = (UINT32)(Largest / 256);
}

}  // namespace

EFI_STATUS
BootLinux (
  IN EFI_HANDLE  ImageHandle,
  IN EFI_HANDLE  Device,
  IN CHAR16      *Kernel,
  IN CHAR16      *Initrd,
  IN CHAR16      *CommandLine
  )
{
  EFI_PHYSICAL_ADDRESS  File;
  UINTN                 FileSize;
  UINTN                 FilePages;
  EFI_STATUS            Status;

  Status = ReadToPages (Device, Kernel, kBelow4G, &File, &FileSize, &FilePages);
  if (Status == EFI_NOT_FOUND) {
    return Status;
  }

  if (EFI_ERROR (Status)) {
    Print (TEXT ("touchcap: linux: %s not read: %r\n"), Kernel, Status);
    if (FilePages != 0) {
      gBS->FreePages (File, FilePages);
    }

    return Status;
  }

  // The image must be a bzImage whose setup header offers the 32-bit handover entry.
  CONST UINT8  *Image      = (CONST UINT8 *)(UINTN)File;
  UINTN        SetupSects  = (FileSize > kHandoverOffset + 4) ? Image[kSetupSectsOffset] : 0;
  UINTN        SetupBytes  = ((SetupSects == 0) ? 5 : SetupSects + 1) * kSectorBytes;
  UINTN        HeaderEnd   = (FileSize > kHandoverOffset + 4) ? 0x202 + Image[kHeaderEndByte] : 0;
  CONST CHAR16 *Refused    = NULL;
  if ((HeaderEnd == 0) || (Get<UINT32> (Image, kMagicOffset) != kHeaderMagic)) {
    Refused = TEXT ("no bzImage setup header");
  } else if (Get<UINT16> (Image, kVersionOffset) < kHandoverVersion) {
    Refused = TEXT ("boot protocol older than 2.11");
  } else if ((Get<UINT16> (Image, kXLoadFlagsOffset) & kXlfEfiHandover32) == 0) {
    Refused = TEXT ("no 32-bit EFI handover entry (XLF_EFI_HANDOVER_32)");
  } else if ((HeaderEnd > kBootParamsBytes) || (SetupBytes >= FileSize) ||
             (Get<UINT32> (Image, kHandoverOffset) >= FileSize - SetupBytes) ||
             (Get<UINT32> (Image, kInitSizeOffset) < FileSize - SetupBytes))
  {
    Refused = TEXT ("setup header inconsistent with the file's size");
  }

  if (Refused != NULL) {
    Print (TEXT ("touchcap: linux: %s: %s\n"), Kernel, Refused);
    gBS->FreePages (File, FilePages);
    return EFI_UNSUPPORTED;
  }

  UINT32  Handover = Get<UINT32> (Image, kHandoverOffset);
  UINT16  Version  = Get<UINT16> (Image, kVersionOffset);

  // The protected-mode part, at an address the kernel can run from: aligned
  // as it asks, with the room its decompression takes (init_size).
  UINT32                Alignment = Get<UINT32> (Image, kKernelAlignOffset);
  UINT32                InitSize  = Get<UINT32> (Image, kInitSizeOffset);
  UINT64                Preferred = Get<UINT64> (Image, kPrefAddressOffset);
  EFI_PHYSICAL_ADDRESS  KernelAddress;
  if ((Alignment == 0) || ((Alignment & (Alignment - 1)) != 0) || (Preferred > kBelow4G)) {
    Print (TEXT ("touchcap: linux: %s: kernel alignment 0x%x or preferred address unusable\n"), Kernel, Alignment);
    gBS->FreePages (File, FilePages);
    return EFI_UNSUPPORTED;
  }

  Status = AllocateAligned (InitSize, Alignment, Preferred, &KernelAddress);
  if (EFI_ERROR (Status) || (KernelAddress < Preferred)) {
    Print (TEXT ("touchcap: linux: no 0x%x bytes for the kernel at or above 0x%lx: %r\n"), InitSize, Preferred, Status);
    gBS->FreePages (File, FilePages);
    return EFI_OUT_OF_RESOURCES;
  }

  // The rest of the area zeroed: the image's own data there (its BSS: the
  // decompressor's heap among it) must not start as what the firmware left.
  CopyMem ((VOID *)(UINTN)KernelAddress, Image + SetupBytes, FileSize - SetupBytes);
  ZeroMem ((VOID *)(UINTN)(KernelAddress + FileSize - SetupBytes), InitSize - (FileSize - SetupBytes));

  // boot_params: zero but for the setup header, the loader type, the
  // protected-mode part's address, the command line and the initramfs.
  EFI_PHYSICAL_ADDRESS  Params = kBelow4G;
  EFI_PHYSICAL_ADDRESS  Line   = kBelow4G;
  if (EFI_ERROR (gBS->AllocatePages (AllocateMaxAddress, EfiLoaderData, EFI_SIZE_TO_PAGES (kBootParamsBytes), &Params)) ||
      EFI_ERROR (gBS->AllocatePages (AllocateMaxAddress, EfiLoaderData, EFI_SIZE_TO_PAGES (kMaxCommandLineBytes + 1), &Line)))
  {
    Print (TEXT ("touchcap: linux: no memory for boot_params\n"));
    return EFI_OUT_OF_RESOURCES;
  }

  UINT8  *BootParams = (UINT8 *)(UINTN)Params;
  ZeroMem (BootParams, kBootParamsBytes);
  CopyMem (BootParams + kSetupSectsOffset, Image + kSetupSectsOffset, HeaderEnd - kSetupSectsOffset);
  Put<UINT8> (BootParams, kTypeOfLoaderOffset, kUndefinedLoader);
  Put<UINT32> (BootParams, kCode32StartOffset, (UINT32)KernelAddress);

  CHAR8  *Text    = NULL;
  UINTN  Length   = 0;
  UINTN  MaxBytes = MIN (kMaxCommandLineBytes, (UINTN)Get<UINT32> (Image, kCmdLineSizeOffset));
  ZeroMem ((VOID *)(UINTN)Line, kMaxCommandLineBytes + 1);
  if (!EFI_ERROR (ReadFile (Device, CommandLine, &Text, MaxBytes, &Length))) {
    while ((Length > 0) && ((Text[Length - 1] == '\n') || (Text[Length - 1] == '\r'))) {
      Length--;
    }

    CopyMem ((VOID *)(UINTN)Line, Text, Length);
  }

  if (Text != NULL) {
    FreePool (Text);
  }

  Put<UINT32> (BootParams, kCmdLinePtrOffset, (UINT32)Line);

  EFI_PHYSICAL_ADDRESS  Ramdisk      = 0;
  UINTN                 RamdiskSize  = 0;
  UINTN                 RamdiskPages = 0;
  Status = ReadToPages (Device, Initrd, Get<UINT32> (Image, kInitrdAddrMaxOffset), &Ramdisk, &RamdiskSize, &RamdiskPages);
  if (Status == EFI_NOT_FOUND) {
    RamdiskSize = 0;
  } else if (EFI_ERROR (Status)) {
    Print (TEXT ("touchcap: linux: %s not read: %r\n"), Initrd, Status);
    return Status;
  } else {
    Put<UINT32> (BootParams, kRamdiskImageOffset, (UINT32)Ramdisk);
    Put<UINT32> (BootParams, kRamdiskSizeOffset, (UINT32)RamdiskSize);
  }

  gBS->FreePages (File, FilePages);
  UINT32  TotalMiB;
  UINT32  LargestMiB;
  FreeMemory (&TotalMiB, &LargestMiB);
  if ((UINT64)LargestMiB * SIZE_1MB < InitSize) {
    // Started from here, the stub always moves the kernel into an area of
    // its own of that size; without one it would fault, not say so.
    Print (
      TEXT ("touchcap: linux: not started: the kernel moves itself into 0x%x bytes, the largest free block is %u MiB (%u MiB free)\n"),
      InitSize,
      LargestMiB,
      TotalMiB
      );
    return EFI_OUT_OF_RESOURCES;
  }

  Print (
    TEXT ("touchcap: linux: %s (%u bytes, protocol %x.%02x) at 0x%lx, handover entry +0x%x; initramfs %u bytes; "
          "%u MiB free (largest block %u MiB) for the kernel's own 0x%x bytes; command line \"%a\"\n"),
    Kernel,
    (UINT32)FileSize,
    Version >> 8,
    Version & 0xFF,
    KernelAddress,
    Handover,
    (UINT32)RamdiskSize,
    TotalMiB,
    LargestMiB,
    InitSize,
    (CHAR8 *)(UINTN)Line
    );

  HANDOVER_ENTRY  Entry = (HANDOVER_ENTRY)(UINTN)(KernelAddress + Handover);
  Entry (ImageHandle, gST, BootParams);

  // The stub returns only when it failed before ending the boot services.
  Print (TEXT ("touchcap: linux: the kernel's EFI stub returned\n"));
  return EFI_LOAD_ERROR;
}

}  // namespace TouchLoader

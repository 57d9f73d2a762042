// Fuzz target: the updater's package readers over any text. The text sits
// in a buffer exactly its size, so a read past its end is caught.

#include <PackageHeader.h>
#include <UpdaterState.h>
#include <UpdaterView.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int
LLVMFuzzerTestOneInput (
  const std::uint8_t  *Data,
  std::size_t         Size
  )
{
  std::vector<CHAR8>  Text (Data, Data + Size);
  const CHAR8         *Start = Text.data ();
  const CHAR8         *End   = Start + Text.size ();

  gUpdater = UPDATER_STATE_AT_LOAD;
  PACKAGE_HEADER  Header;
  EFI_STATUS      Status = ReadPackageHeader (Start, Text.size (), &Header);

  // Every section the reader accepts lies inside the text.
  const PACKAGE_SECTION  *Sections[] = { &Header.Thqa, &Header.Cfg, &Header.Fw };
  for (const PACKAGE_SECTION *Section : Sections) {
    if (!EFI_ERROR (Status) && Section->Active) {
      if ((Section->Start == nullptr) || (Section->Offset + Section->Length > Header.TextLength)) {
        __builtin_trap ();
      }
    }
  }

  // The section readers, over what the header reader placed.
  if (!EFI_ERROR (Status)) {
    if (Header.Fw.Active) {
      touchfw::WalkFirmwareFrames (Header.Fw.Start, Header.Fw.Length);
    }

    if (Header.Cfg.Active) {
      touchfw::WalkConfigLines (Header.Cfg.Start, Header.Cfg.Length);
    }

    if (Header.Thqa.Active) {
      touchfw::WalkThqaBlob (Header.Thqa.Start, Header.Thqa.Length);
    }
  }

  // Line reads with the THQA buffer size, to the end of the text.
  const CHAR8  *Cursor = Start;
  CHAR8        Line[PACKAGE_THQA_LINE_SIZE];
  while (Cursor < End) {
    UINTN  Length = sizeof (Line);
    if (ReadPackageLine (&Cursor, End, Line, &Length)) {
      ParseHeaderLine (Line, Length);
    }
  }

  return 0;
}

// touchfw esrt: the firmware variable store reader, the record's decoding,
// and the command as scripts run it (output, JSON, exit codes).

#include <gtest/gtest.h>

#include <EsrtRecord.h>
#include <EsrtVarstore.h>
#include <Wire/FmpLastAttempt.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <Pi/PiFirmwareVolume.h>
#include <Guid/SystemNvDataGuid.h>
#include <Guid/VariableFormat.h>
}

namespace fs = std::filesystem;
using touchfw::varstore::StoreFormat;
using Bytes = std::vector<uint8_t>;

namespace {

// A vendor GUID other than the record's, so a variable named VR_ESRT under it shows that lookups
// match on the GUID as well as the name; the command tests also pass its text form to --guid.
constexpr EFI_GUID  kOtherGuid = { 0x8be4df61, 0x93ca, 0x11d2, { 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c } };

EFI_GUID
RecordGuid ()
{
  // Every lookup in these tests uses the library's default record GUID, the same one whose text
  // form names the efivarfs files written below.
  return touchfw::esrt::DefaultRecordGuid ();
}

/// A record whose every field differs from the others and from zero.
EFI_SYSTEM_RESOURCE_ENTRY
SampleEntry (uint32_t LastAttemptVersion = 0x0B000100, uint32_t LastAttemptStatus = 1)
{
  // Only the last two fields vary between calls, so copies built with different arguments are told
  // apart by their LastAttemptVersion and LastAttemptStatus, as kOld, kNew and kLong below are.
  EFI_SYSTEM_RESOURCE_ENTRY  Entry;
  Entry.FwClass                  = { 0x1b2c3d4e, 0x5f60, 0x7182, { 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9, 0x0a } };
  Entry.FwType                   = 2;
  Entry.FwVersion                = 0x0A010203;
  Entry.LowestSupportedFwVersion = 0x10000000;
  Entry.CapsuleFlags             = 0x00018000;
  Entry.LastAttemptVersion       = LastAttemptVersion;
  Entry.LastAttemptStatus        = LastAttemptStatus;
  return Entry;
}

Bytes
EntryBytes (const EFI_SYSTEM_RESOURCE_ENTRY &Entry)
{
  // Copies the record's in-memory bytes, so the result is exactly sizeof
  // (EFI_SYSTEM_RESOURCE_ENTRY) bytes (16 for the GUID plus six 32-bit fields, 40) in the layout
  // the readers must hand back unchanged.
  const uint8_t  *Raw = (const uint8_t *)&Entry;
  return Bytes (Raw, Raw + sizeof (Entry));
}

nlohmann::json
ExpectedJson (const EFI_SYSTEM_RESOURCE_ENTRY &Entry)
{
  // The JSON the command must print: the GUID as text through FormatGuid and every numeric field
  // as a plain JSON number, so one comparison with the parsed output checks all seven fields.
  return { { "FwClass", touchfw::esrt::FormatGuid (Entry.FwClass) },
           { "FwType", Entry.FwType },
           { "FwVersion", Entry.FwVersion },
           { "LowestSupportedFwVersion", Entry.LowestSupportedFwVersion },
           { "CapsuleFlags", Entry.CapsuleFlags },
           { "LastAttemptVersion", Entry.LastAttemptVersion },
           { "LastAttemptStatus", Entry.LastAttemptStatus } };
}

// --- A variable store as an EDK II firmware writes it ----------------------

struct StoredVariable {
  // UTF-16 name without its terminator; BuildVarstore adds the NUL when it sizes and copies the
  // name.
  std::u16string              Name;
  EFI_GUID                    Guid;
  // One of the state bytes below; it decides whether the reader takes this copy as the live one.
  uint8_t                     State;
  Bytes                       Data;
  std::optional<uint32_t>     DataSizeField;   ///< written in place of the real size
  bool                        Erased = false;  ///< header cut short: everything but StartId erased
};

// Flash only turns bits from 1 to 0, so the deleting states are VAR_ADDED with further bits
// cleared by ANDing, as kInTransition and kDeleted are built here.
constexpr uint8_t  kAdded        = VAR_ADDED;
constexpr uint8_t  kInTransition = VAR_ADDED & VAR_IN_DELETED_TRANSITION;
constexpr uint8_t  kDeleted      = VAR_ADDED & VAR_IN_DELETED_TRANSITION & VAR_DELETED;
// A copy whose header is valid but whose data is not yet; the live-copy cases expect it to be
// passed over in favour of an older copy in transition.
constexpr uint8_t  kHeaderOnly   = VAR_HEADER_VALID_ONLY;

StoredVariable
Record (uint8_t State, const Bytes &Data)
{
  // The record as the firmware names it, under the default GUID, with the true data size in its
  // header.
  return { u"VR_ESRT", RecordGuid (), State, Data, std::nullopt };
}

template <typename T>
void
Put (Bytes &Image, size_t Offset, const T &Value)
{
  // The caller must have sized Image so that Offset + sizeof (T) fits, since memcpy does no bounds
  // check.
  std::memcpy (Image.data () + Offset, &Value, sizeof (T));
}

/// A firmware volume of the non-volatile data file system holding one
/// variable store, erased flash (0xFF) after the last variable.
Bytes
BuildVarstore (StoreFormat Format, const std::vector<StoredVariable> &Variables, size_t StoreSize = 0x2000)
{
  // The volume header (64 bytes, its one block map entry included) is followed by an all-zero
  // entry that ends the map, so the store header begins 72 bytes in, the offset the refusal cases
  // below spoil.
  constexpr size_t  kFvHeaderLength = sizeof (EFI_FIRMWARE_VOLUME_HEADER) + sizeof (EFI_FV_BLOCK_MAP_ENTRY);
  // Every byte starts as 0xFF, as erased flash reads, so the space after the last variable looks
  // like unwritten flash.
  Bytes             Image (kFvHeaderLength + StoreSize, 0xFF);

  EFI_FIRMWARE_VOLUME_HEADER  Fv;
  // Zeroing also leaves the Checksum field at 0, which the sum below needs.
  std::memset (&Fv, 0, sizeof (Fv));
  Fv.FileSystemGuid     = EFI_SYSTEM_NV_DATA_FV_GUID;
  Fv.FvLength           = Image.size ();
  Fv.Signature          = EFI_FVH_SIGNATURE;
  Fv.Attributes         = 0x0004FEFF;
  Fv.HeaderLength       = kFvHeaderLength;
  Fv.Revision           = EFI_FVH_REVISION;
  // NumBlocks is the image size over 16, truncated: with the default store (72 + 0x2000) / 16
  // gives 516.
  Fv.BlockMap[0]        = { (UINT32)(Image.size () / 16), 16 };
  Put (Image, 0, Fv);
  Put (Image, sizeof (Fv), EFI_FV_BLOCK_MAP_ENTRY { 0, 0 });
  uint16_t  Sum = 0;
  // Sums the 72 header bytes as little-endian 16-bit words with wraparound, while the Checksum
  // field is still zero.
  for (size_t Offset = 0; Offset < kFvHeaderLength; Offset += 2) {
    Sum = (uint16_t)(Sum + (Image[Offset] | (Image[Offset + 1] << 8)));
  }

  // Storing 0x10000 - Sum makes all the words add to 0 modulo 0x10000: Sum 0x1234 gives 0xEDCC,
  // and Sum 0 gives 0x10000, which the uint16_t cast turns into 0.
  Put (Image, OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, Checksum), (uint16_t)(0x10000 - Sum));

  constexpr EFI_GUID     kAuthenticated = EFI_AUTHENTICATED_VARIABLE_GUID;
  constexpr EFI_GUID     kPlain         = EFI_VARIABLE_GUID;
  VARIABLE_STORE_HEADER  Store;
  std::memset (&Store, 0, sizeof (Store));
  // The store signature GUID tells the reader which of the two variable header layouts follows.
  Store.Signature = (Format == StoreFormat::Authenticated) ? kAuthenticated : kPlain;
  // Size counts the store header too, since the store region is StoreSize bytes from
  // kFvHeaderLength to the image end.
  Store.Size   = (UINT32)StoreSize;
  Store.Format = VARIABLE_STORE_FORMATTED;
  Store.State  = VARIABLE_STORE_HEALTHY;
  Put (Image, kFvHeaderLength, Store);

  size_t  Offset = kFvHeaderLength + sizeof (Store);
  for (const StoredVariable &V : Variables) {
    // Bytes of the UTF-16 name with its NUL: u"VR_ESRT" has 7 units, so (7 + 1) * 2 = 16.
    const uint32_t  NameSize   = (uint32_t)((V.Name.size () + 1) * 2);
    // The header's DataSize takes the override when one is given, but the bytes copied and the
    // step to the next variable use V.Data.size (), so a false size leaves the later variables
    // where they would be anyway.
    const uint32_t  DataSize   = V.DataSizeField.value_or ((uint32_t)V.Data.size ());
    size_t          HeaderSize = 0;
    if (Format == StoreFormat::Authenticated) {
      // Attributes 7; the monotonic count, timestamp and public key index are zero.
      AUTHENTICATED_VARIABLE_HEADER  H = { VARIABLE_DATA, V.State, 0, 7, 0, {}, 0, NameSize, DataSize, V.Guid };
      Put (Image, Offset, H);
      HeaderSize = sizeof (H);
    } else {
      VARIABLE_HEADER  H = { VARIABLE_DATA, V.State, 0, 7, NameSize, DataSize, V.Guid };
      Put (Image, Offset, H);
      HeaderSize = sizeof (H);
    }

    if (V.Erased) {
      // Keeps the 2-byte StartId and returns the rest of the header, State included, to 0xFF, then
      // steps past the header alone, since no name or data was written.
      std::memset (Image.data () + Offset + 2, 0xFF, HeaderSize - 2);
      Offset += HeaderSize;
      continue;
    }

    std::memcpy (Image.data () + Offset + HeaderSize, V.Name.c_str (), NameSize);
    std::memcpy (Image.data () + Offset + HeaderSize + NameSize, V.Data.data (), V.Data.size ());
    // The next header starts on a 4-byte boundary: Lang in the authenticated format takes 60 + 10
    // + 3 = 73 bytes, so the next variable starts 76 bytes on.
    Offset = (Offset + HeaderSize + NameSize + V.Data.size () + 3) & ~(size_t)3;
  }

  return Image;
}

std::optional<Bytes>
FindRecord (const Bytes &Image)
{
  // ParseStore throws VarstoreError on an image it refuses, as the refusal test catches; here it
  // yields the data of the copy FindVariable picks, or nullopt.
  const auto  Store = touchfw::varstore::ParseStore (Image);
  const auto  Copy  = touchfw::varstore::FindVariable (Store, u"VR_ESRT", RecordGuid ());
  return Copy ? std::optional<Bytes>(Copy->Data) : std::nullopt;
}

}  // namespace

// --- Names and GUIDs --------------------------------------------------------

TEST (EsrtNames, LastAttemptStatusIsNamedAsUefiNamesIt) {
  // Covers the UEFI codes 0 to 8, values on both sides of the vendor range 0x1000 to 0x3FFF, and
  // within that range FmpDxe's first and last codes, the one just past them, and the code a
  // refused frame leaves.
  const std::vector<std::pair<uint32_t, std::string>>  Cases = {
    { 0, "success" }, { 1, "unsuccessful" }, { 2, "insufficient resources" }, { 3, "incorrect version" },
    { 4, "invalid format" }, { 5, "authentication error" }, { 6, "power event, AC" }, { 7, "power event, battery" },
    { 8, "unsatisfied dependencies" }, { 9, "not a UEFI value" }, { 0x0FFF, "not a UEFI value" },
    { 0x17FF, "unsuccessful, vendor-defined" }, { 0x3FFF, "unsuccessful, vendor-defined" }, { 0x4000, "not a UEFI value" },
    // FmpDxe's own, from the first to the last it defines.
    { 0x1000, "unsuccessful, FmpDxe: the FMP payload header could not be read" },
    { 0x1013, "unsuccessful, FmpDxe: an argument is missing" }, { 0x1014, "unsuccessful, vendor-defined" },
    // The code a capsule leaves when the bootloader refuses a frame.
    { 0x1803, "unsuccessful, vendor-defined: the firmware update failed" },
  };
  for (const auto &[Status, Name] : Cases) {
    EXPECT_EQ (touchfw::esrt::LastAttemptStatusName (Status), Name) << "status " << Status;
  }
}

// Every code of the controller's FMP device, a code added later too, says
// which step failed, and no two say the same; the vendor range's values
// next to them are named as any other.
TEST (EsrtNames, EachCodeOfTheFmpDeviceNamesItsOwnStep) {
  const std::string      Vendor = "unsuccessful, vendor-defined";
  std::set<std::string>  Names;
  // TOUCH_FMP_LAS_END is one past the last code, so the loop covers exactly the device's codes and
  // the two checks after it probe the neighbours on each side.
  for (uint32_t Code = TOUCH_FMP_LAS_FIRST; Code < TOUCH_FMP_LAS_END; Code++) {
    const std::string  Name = touchfw::esrt::LastAttemptStatusName (Code);
    // rfind with position 0 is a starts-with test; the size check then demands text after the
    // colon, and a failed set insert means two codes share a name.
    EXPECT_EQ (Name.rfind (Vendor + ": ", 0), 0u) << "status " << Code << ": " << Name;
    EXPECT_GT (Name.size (), Vendor.size () + 2) << "status " << Code;
    EXPECT_TRUE (Names.insert (Name).second) << "status " << Code << " is named as another: " << Name;
  }

  EXPECT_EQ (touchfw::esrt::LastAttemptStatusName (TOUCH_FMP_LAS_FIRST - 1), Vendor);
  EXPECT_EQ (touchfw::esrt::LastAttemptStatusName (TOUCH_FMP_LAS_END), Vendor);
}

TEST (EsrtGuid, TheTextFormIsTheRegistryFormOfTheWireBytes) {
  // The record's default vendor GUID, byte for byte as it lies in memory.
  const uint8_t  Wire[16] = { 0xE2, 0x2B, 0xC2, 0x7F, 0xBE, 0x82, 0x26, 0x4B, 0x84, 0x03, 0xE8, 0xAC, 0x53, 0x8C, 0xEE, 0x9B };
  // The first three fields are stored little-endian, so E2 2B C2 7F reads as 7fc22be2 and BE 82 as
  // 82be, while the last eight bytes print in order.
  EFI_GUID       Guid;
  std::memcpy (&Guid, Wire, sizeof (Guid));

  EXPECT_EQ (touchfw::esrt::FormatGuid (Guid), "7fc22be2-82be-4b26-8403-e8ac538cee9b");
  // Parsing accepts either letter case and must give back the exact wire bytes.
  for (const char *Text : { "7fc22be2-82be-4b26-8403-e8ac538cee9b", "7FC22BE2-82BE-4B26-8403-E8AC538CEE9B" }) {
    const auto  Parsed = touchfw::esrt::ParseGuid (Text);
    ASSERT_TRUE (Parsed.has_value ()) << Text;
    EXPECT_EQ (std::memcmp (&*Parsed, Wire, 16), 0) << Text;
  }
}

TEST (EsrtGuid, TextThatIsNotAGuidIsRefused) {
  // Each is refused for one reason: one digit short, one digit too many, a hyphen dropped with the
  // length kept, an underscore for a hyphen, a non-hex digit, and a leading hyphen in text of the
  // right length.
  for (const char *Text : { "", "7fc22be2-82be-4b26-8403-e8ac538cee9", "7fc22be2-82be-4b26-8403-e8ac538cee9bb",
                            "7fc22be282be-4b26-8403-e8ac538cee9b0", "7fc22be2-82be-4b26-8403_e8ac538cee9b",
                            "7fc22be2-82be-4b26-8403-e8ac538cee9g", "-7fc22be2-82be-4b26-8403-e8ac538cee9" })
  {
    EXPECT_FALSE (touchfw::esrt::ParseGuid (Text).has_value ()) << Text;
  }
}

// --- The variable store: which copy is live --------------------------------

struct LiveCopyCase {
  const char                     *Name;
  std::vector<StoredVariable>    Variables;
  // The data the lookup must return, or nullopt when no copy is live.
  std::optional<Bytes>           Expected;
};

// googletest prints a parameter through this overload, so a failing case shows its name instead of
// a dump of its bytes.
void
PrintTo (const LiveCopyCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class VarstoreLiveCopyTest : public ::testing::TestWithParam<LiveCopyCase> {};

TEST_P (VarstoreLiveCopyTest, IsTheCopyTheFirmwareReads) {
  // Each case runs in both store formats, so the choice of live copy cannot depend on the header
  // layout.
  for (StoreFormat Format : { StoreFormat::Authenticated, StoreFormat::Plain }) {
    // Labels any failure below with the format it happened in.
    SCOPED_TRACE (std::string (touchfw::varstore::FormatName (Format)));
    EXPECT_EQ (FindRecord (BuildVarstore (Format, GetParam ().Variables)), GetParam ().Expected);
  }
}

namespace {

// kOld and kNew differ only in their last attempt fields, so a match on the bytes tells which copy
// was returned.
const Bytes  kOld  = EntryBytes (SampleEntry (0x0B000100, 1));
const Bytes  kNew  = EntryBytes (SampleEntry (0x0B000200, 0));
// A 48-byte variable: the 40-byte record and 8 more bytes, to show nothing past the record is cut
// off.
const Bytes  kLong = [] {
  Bytes  Data = EntryBytes (SampleEntry (0x0B000300, 0));
  Data.insert (Data.end (), { 1, 2, 3, 4, 5, 6, 7, 8 });
  return Data;
}();

}  // namespace

// A new copy that is added wins over an old one in transition, while a new copy with only its
// header valid leaves the old one live; names must match whole and the GUID too, and data shorter
// or longer than a record comes back as stored.
INSTANTIATE_TEST_SUITE_P (
  Copies,
  VarstoreLiveCopyTest,
  ::testing::Values (
    LiveCopyCase { "OneCopy", { Record (kAdded, kOld) }, kOld },
    LiveCopyCase { "AnUpdateAfterADeletedCopy", { Record (kDeleted, kOld), Record (kAdded, kNew) }, kNew },
    LiveCopyCase { "AnUpdateCutShortAfterItsNewCopy", { Record (kInTransition, kOld), Record (kAdded, kNew) }, kNew },
    LiveCopyCase { "AnUpdateCutShortBeforeItsNewCopy", { Record (kInTransition, kOld), Record (kHeaderOnly, kNew) }, kOld },
    LiveCopyCase { "OnlyDeletedCopies", { Record (kDeleted, kOld), Record (VAR_ADDED & VAR_DELETED, kNew) }, std::nullopt },
    LiveCopyCase { "AnotherVendorsVariableOfTheName", { { u"VR_ESRT", kOtherGuid, kAdded, kOld, std::nullopt } }, std::nullopt },
    LiveCopyCase { "NamesThatOnlyBeginOrEndAlike",
                   { { u"VR_ESRTX", RecordGuid (), kAdded, kOld, std::nullopt },
                     { u"VR_ESR", RecordGuid (), kAdded, kOld, std::nullopt } },
                   std::nullopt },
    LiveCopyCase { "AmongOtherVariables",
                   { { u"Boot0000", kOtherGuid, kAdded, Bytes (77, 0x11), std::nullopt }, Record (kAdded, kOld),
                     { u"Lang", kOtherGuid, kAdded, Bytes (3, 0x22), std::nullopt } },
                   kOld },
    LiveCopyCase { "ALongerVariableWhole", { Record (kAdded, kLong) }, kLong },
    LiveCopyCase { "AShortVariableAsItIs", { Record (kAdded, Bytes (20, 0x33)) }, Bytes (20, 0x33) }
    ),
  [] (const ::testing::TestParamInfo<LiveCopyCase> &Info) { return std::string (Info.param.Name); }
  );

TEST (Varstore, AHeaderCutShortIsSteppedOverAsTheFirmwareDoes) {
  // The cut header carries no name or data, so the walk must advance by the header size alone to
  // reach the copy after it.
  StoredVariable  Cut = Record (kAdded, kOld);
  Cut.Erased          = true;

  for (StoreFormat Format : { StoreFormat::Authenticated, StoreFormat::Plain }) {
    EXPECT_EQ (FindRecord (BuildVarstore (Format, { Cut, Record (kAdded, kNew) })), kNew);
  }
}

TEST (Varstore, SizesRunningPastTheStoreEndTheWalkAndKeepWhatCameBefore) {
  // The header claims 0x7FFFFFF0 bytes, far past the 0x2000 store, while only 8 are written.
  StoredVariable  Runaway = { u"Runaway", kOtherGuid, kAdded, Bytes (8, 0), 0x7FFFFFF0 };

  const auto  Store = touchfw::varstore::ParseStore (BuildVarstore (StoreFormat::Authenticated,
                                                                    { Record (kAdded, kOld), Runaway, Record (kAdded, kNew) }));
  // The walk stops at the runaway header, keeping the copy before it and never reaching the one
  // after.
  ASSERT_EQ (Store.Copies.size (), 1u);
  EXPECT_EQ (Store.Copies[0].Data, kOld);
}

struct NotAStoreCase {
  const char    *Name;
  // Damages a valid image in one place.
  void          (*Spoil)(Bytes &Image);
  // Text the error message must contain.
  const char    *Reason;
};

void
PrintTo (const NotAStoreCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class VarstoreRefusalTest : public ::testing::TestWithParam<NotAStoreCase> {};

TEST_P (VarstoreRefusalTest, SaysWhyTheBytesAreNotAVariableStore) {
  Bytes  Image = BuildVarstore (StoreFormat::Authenticated, { Record (kAdded, kOld) });
  ASSERT_EQ (FindRecord (Image), kOld);   // as built, it is one

  GetParam ().Spoil (Image);

  try {
    touchfw::varstore::ParseStore (Image);
    // Reached only if ParseStore returned; an exception of another type escapes the try and
    // googletest fails the test for it.
    FAIL () << "accepted";
  } catch (const touchfw::varstore::VarstoreError &Error) {
    EXPECT_NE (std::string (Error.what ()).find (GetParam ().Reason), std::string::npos) << Error.what ();
  }
}

// Offsets follow the header layouts: the volume signature at 40, the file system GUID from 16,
// byte 60 inside the block map entry, which only upsets the checksum, the store signature at 72,
// its Format byte at 72 + 20, and byte 72 + 18 of Size, which raises 0x2000 to 0x012000; 63 bytes
// are one short of the volume header.
INSTANTIATE_TEST_SUITE_P (
  Spoilt,
  VarstoreRefusalTest,
  ::testing::Values (
    NotAStoreCase { "TooShort", [] (Bytes &I) { I.resize (63); }, "too few" },
    NotAStoreCase { "NoVolumeSignature", [] (Bytes &I) { I[40] = 'X'; }, "_FVH" },
    NotAStoreCase { "AnotherFileSystem", [] (Bytes &I) { I[16] ^= 1; }, "file system" },
    NotAStoreCase { "HeaderChecksum", [] (Bytes &I) { I[60] ^= 0x40; }, "checksum" },
    NotAStoreCase { "Truncated", [] (Bytes &I) { I.resize (I.size () - 1); }, "truncated" },
    NotAStoreCase { "NoStoreSignature", [] (Bytes &I) { I[72] ^= 1; }, "no variable store header" },
    NotAStoreCase { "StoreNotFormatted", [] (Bytes &I) { I[72 + 20] = 0xFF; }, "formatted" },
    NotAStoreCase { "StoreLargerThanItsVolume", [] (Bytes &I) { I[72 + 18] = 0x01; }, "more than its volume" }
    ),
  [] (const ::testing::TestParamInfo<NotAStoreCase> &Info) { return std::string (Info.param.Name); }
  );

// Reads the OVMF variable images that are present; an empty store must parse as the authenticated
// format and hold no record.
TEST (Varstore, TheEmptyStoresOfOvmfHoldNoRecord) {
  int  Read = 0;
  for (const char *Path : { "/usr/share/OVMF/OVMF32_VARS_4M.fd", ".cache/ovmf-debug/OVMF_VARS.fd" }) {
    // Relative paths are resolved against the source tree.
    const fs::path  File = fs::path (Path).is_absolute () ? fs::path (Path) : fs::path (TOUCH_SOURCE_DIR) / Path;
    if (!fs::exists (File)) {
      continue;
    }

    std::ifstream  In (File, std::ios::binary);
    const Bytes    Image ((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    const auto     Store = touchfw::varstore::ParseStore (Image);
    EXPECT_EQ (Store.Format, StoreFormat::Authenticated) << File;
    EXPECT_FALSE (touchfw::varstore::FindVariable (Store, u"VR_ESRT", RecordGuid ()).has_value ()) << File;
    Read++;
  }

  // Skips only when neither image exists, so one present image is enough for the test to count.
  if (Read == 0) {
    GTEST_SKIP () << "no OVMF variable store installed";
  }
}

// --- The command ----------------------------------------------------------

class EsrtCommandTest : public ::testing::Test {
protected:
  // Exit is the process exit code, or -1 when the process did not exit normally.
  struct Outcome {
    int            Exit;
    std::string    Out;
    std::string    Err;
  };

  void SetUp () override
  {
    std::string  Template = (fs::temp_directory_path () / "touchfw-esrt-XXXXXX").string ();
    // mkdtemp replaces the XXXXXX in place and creates the directory, so each test gets its own
    // empty folder.
    ASSERT_NE (mkdtemp (Template.data ()), nullptr);
    Dir = Template;
  }

  // Removes everything the test wrote, the stderr capture included.
  void TearDown () override { fs::remove_all (Dir); }

  fs::path Write (const std::string &Name, const Bytes &Data)
  {
    // Creates any parent folders first, so nested names such as efivars/VR_ESRT-... work; the full
    // path is returned.
    fs::create_directories ((Dir / Name).parent_path ());
    std::ofstream (Dir / Name, std::ios::binary).write ((const char *)Data.data (), (std::streamsize)Data.size ());
    return Dir / Name;
  }

  static Bytes Efivarfs (uint32_t Attributes, const Bytes &Data)
  {
    // An efivarfs file is the 4-byte attribute word, little-endian, followed by the data:
    // attributes 7 become 07 00 00 00.
    Bytes  File (4 + Data.size ());
    for (std::size_t Index = 0; Index < 4; Index++) {
      File[Index] = (uint8_t)(Attributes >> (8 * Index));
    }

    std::copy (Data.begin (), Data.end (), File.begin () + 4);
    return File;
  }

  /// The text touchfw esrt prints for ENTRY, as efivarfs holds it with
  /// attributes 7, carries every one of LINES.
  void ExpectText (const EFI_SYSTEM_RESOURCE_ENTRY &Entry, std::initializer_list<const char *> Lines)
  {
    // efivarfs names a variable's file Name-GUID, so this is VR_ESRT under the default GUID.
    Write ("efivars/VR_ESRT-7fc22be2-82be-4b26-8403-e8ac538cee9b", Efivarfs (7, EntryBytes (Entry)));

    const Outcome  Result = Run ({ "--efivarfs", (Dir / "efivars").string () });

    EXPECT_EQ (Result.Exit, 0) << Result.Err;
    for (const char *Line : Lines) {
      EXPECT_NE (Result.Out.find (Line), std::string::npos) << "no \"" << Line << "\" in:\n" << Result.Out;
    }
  }

  Outcome Run (const std::vector<std::string> &Args)
  {
    // Runs the built touchfw through the shell with each argument in single quotes; stdout comes
    // through the pipe and stderr is read from a file in Dir afterwards.
    std::string  Command = "'" TOUCHFW_PATH "' esrt";
    for (const std::string &Arg : Args) {
      Command += " '" + Arg + "'";
    }

    // stderr goes to a file and not the pipe, so the two streams are checked apart.
    Command += " 2>'" + (Dir / "stderr").string () + "'";
    Outcome  Result;
    FILE     *Pipe = popen (Command.c_str (), "r");
    char     Buffer[4096];
    size_t   Got;
    // Reads until EOF, which comes when the command closes its stdout.
    while ((Got = fread (Buffer, 1, sizeof (Buffer), Pipe)) > 0) {
      Result.Out.append (Buffer, Got);
    }

    const int  Status = pclose (Pipe);
    // When a signal ended the process, WIFEXITED is false and -1 is reported, a value no exit code
    // can take.
    Result.Exit = WIFEXITED (Status) ? WEXITSTATUS (Status) : -1;
    std::ifstream      Err (Dir / "stderr");
    std::stringstream  Text;
    Text << Err.rdbuf ();
    Result.Err = Text.str ();
    return Result;
  }

  fs::path  Dir;
};

TEST_F (EsrtCommandTest, EverySourceDecodesToTheSameJson) {
  const EFI_SYSTEM_RESOURCE_ENTRY  Entry = SampleEntry ();
  // The store also holds a deleted copy of kNew before the live one, so that source must pass over
  // it.
  Write ("efivars/VR_ESRT-7fc22be2-82be-4b26-8403-e8ac538cee9b", Efivarfs (7, EntryBytes (Entry)));
  const fs::path  Raw  = Write ("record.bin", EntryBytes (Entry));
  const fs::path  Vars = Write ("VARS.fd", BuildVarstore (StoreFormat::Authenticated,
                                                          { Record (kDeleted, kNew), Record (kAdded, EntryBytes (Entry)) }));

  for (const std::vector<std::string> &Source : std::vector<std::vector<std::string>>{
         { "--efivarfs", (Dir / "efivars").string () }, { "--file", Raw.string () }, { "--varstore", Vars.string () } })
  {
    std::vector<std::string>  Args = Source;
    Args.push_back ("--json");
    const Outcome  Result = Run (Args);

    EXPECT_EQ (Result.Exit, 0) << Source[0] << ": " << Result.Err;
    // All three sources must produce the same JSON, so decoding cannot depend on where the bytes
    // came from.
    EXPECT_EQ (nlohmann::json::parse (Result.Out), ExpectedJson (Entry)) << Source[0];
  }
}

TEST_F (EsrtCommandTest, TheTextNamesEveryFieldAndDecodesWhatUefiNames) {
  // Field names are padded to one column; status 4 must be named, and attributes 7 decoded flag by
  // flag.
  ExpectText (SampleEntry (0x0B000100, 4),
              { "FwClass                   1b2c3d4e-5f60-7182-93a4-b5c6d7e8f90a\n",
                "FwType                    2 (device firmware)\n",
                "FwVersion                 0x0A010203\n",
                "LowestSupportedFwVersion  0x10000000 (as the updater made the record; it never writes this field)\n",
                "CapsuleFlags              0x00018000\n",
                "LastAttemptVersion        0x0B000100\n",
                "LastAttemptStatus         4 (invalid format)\n",
                "attributes 0x00000007 (non-volatile, boot service access, runtime access)" });
}

// A record as the updater made it: the fields it never writes say so, and
// one the platform set is shown bare.
TEST_F (EsrtCommandTest, TheFieldsTheUpdaterNeverWritesSaySoWhileAsItMadeThem) {
  // Zero-initialized with only the versions set, so FwClass, FwType and CapsuleFlags stay zero and
  // must carry the note, while FwVersion is shown bare.
  EFI_SYSTEM_RESOURCE_ENTRY  Made {};
  Made.FwVersion                = 0x20AD0304;
  Made.LowestSupportedFwVersion = 0x10000000;
  Made.LastAttemptVersion       = 0x20AD0304;
  ExpectText (Made,
              { "FwClass                   00000000-0000-0000-0000-000000000000 (all zero, as the updater made the record; it never writes this field)\n",
                "FwType                    0 (unknown, as the updater made the record; it never writes this field)\n",
                "FwVersion                 0x20AD0304\n",
                "LowestSupportedFwVersion  0x10000000 (as the updater made the record; it never writes this field)\n",
                "CapsuleFlags              0x00000000 (as the updater made the record; it never writes this field)\n" });
}

TEST_F (EsrtCommandTest, ALongerVariableIsDecodedFromItsFirst40BytesAndSaysSo) {
  // kLong is 48 bytes; the decoding reads the first 40 and reports the 8 left over, and the
  // expected LastAttemptVersion shows the fields came from the start.
  const fs::path  Raw = Write ("record.bin", kLong);

  const Outcome  Result = Run ({ "--file", Raw.string () });

  EXPECT_EQ (Result.Exit, 0) << Result.Err;
  EXPECT_NE (Result.Out.find ("48 bytes (the record and 8 more)"), std::string::npos) << Result.Out;
  EXPECT_NE (Result.Out.find ("LastAttemptVersion        0x0B000300\n"), std::string::npos) << Result.Out;
}

TEST_F (EsrtCommandTest, AnotherVendorGuidIsFollowedEverywhere) {
  // Both sources hold the record only under kOtherGuid.
  Write ("efivars/VR_ESRT-8be4df61-93ca-11d2-aa0d-00e098032b8c", Efivarfs (7, kNew));
  const fs::path  Vars = Write ("VARS.fd", BuildVarstore (StoreFormat::Authenticated,
                                                          { { u"VR_ESRT", kOtherGuid, kAdded, kNew, std::nullopt } }));

  // Without --guid neither source finds the record (exit 1); with it both do, whatever the letter
  // case.
  EXPECT_EQ (Run ({ "--efivarfs", (Dir / "efivars").string () }).Exit, 1);
  EXPECT_EQ (Run ({ "--varstore", Vars.string () }).Exit, 1);
  EXPECT_EQ (Run ({ "--efivarfs", (Dir / "efivars").string (), "--guid", "8be4df61-93ca-11d2-aa0d-00e098032b8c" }).Exit, 0);
  EXPECT_EQ (Run ({ "--varstore", Vars.string (), "--guid", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C" }).Exit, 0);
}

struct EsrtRefusalCase {
  const char                  *Name;
  std::vector<std::string>    Args;   ///< {dir} stands for the test's directory
  int                         Exit;
  const char                  *Message;
};

void
PrintTo (const EsrtRefusalCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class EsrtRefusalTest : public EsrtCommandTest, public ::testing::WithParamInterface<EsrtRefusalCase> {};

TEST_P (EsrtRefusalTest, SaysWhatIsWrongAndExitsWithItsCode) {
  // Fixtures for every case: a folder with no variable, a 39-byte variable, a 3-byte file too
  // short for the attribute word, a record file, a 39-byte file, and stores holding only a deleted
  // copy or a 20-byte variable.
  Write ("efivars/README", { 'x' });
  Write ("short-efivars/VR_ESRT-7fc22be2-82be-4b26-8403-e8ac538cee9b", Efivarfs (7, Bytes (39, 0)));
  Write ("cut-efivars/VR_ESRT-7fc22be2-82be-4b26-8403-e8ac538cee9b", { 7, 0, 0 });
  Write ("record.bin", kOld);
  Write ("short.bin", Bytes (39, 0));
  Write ("VARS.fd", BuildVarstore (StoreFormat::Authenticated, { Record (kDeleted, kOld) }));
  Write ("short-VARS.fd", BuildVarstore (StoreFormat::Plain, { Record (kAdded, Bytes (20, 0)) }));

  std::vector<std::string>  Args;
  for (std::string Arg : GetParam ().Args) {
    if (Arg.starts_with ("{dir}")) {
      // "{dir}/" is six characters, so substr (6) leaves the path under Dir: "{dir}/efivars"
      // becomes Dir / "efivars".
      Arg = (Dir / Arg.substr (6)).string ();
    }

    Args.push_back (Arg);
  }

  const Outcome  Result = Run (Args);

  EXPECT_EQ (Result.Exit, GetParam ().Exit) << Result.Err;
  EXPECT_NE (Result.Err.find (GetParam ().Message), std::string::npos) << Result.Err;
  // A refusal must leave stdout empty, with the message on stderr only.
  EXPECT_EQ (Result.Out, "");
}

// Exit 1 when the input is read but holds no usable record, 2 for conflicting options, a file that
// cannot be opened or a malformed GUID.
INSTANTIATE_TEST_SUITE_P (
  Inputs,
  EsrtRefusalTest,
  ::testing::Values (
    EsrtRefusalCase { "EfivarfsWithoutTheVariable", { "--efivarfs", "{dir}/efivars" }, 1, "no variable VR_ESRT-7fc22be2-82be-4b26-8403-e8ac538cee9b" },
    EsrtRefusalCase { "EfivarfsShortVariable", { "--efivarfs", "{dir}/short-efivars" }, 1, "holds 39 bytes, a firmware record needs 40" },
    EsrtRefusalCase { "EfivarfsFileWithoutAttributes", { "--efivarfs", "{dir}/cut-efivars" }, 1, "not an efivarfs variable" },
    EsrtRefusalCase { "ShortFile", { "--file", "{dir}/short.bin" }, 1, "holds 39 bytes" },
    EsrtRefusalCase { "FileThatIsAVariableStore", { "--file", "{dir}/VARS.fd" }, 1, "use --varstore" },
    EsrtRefusalCase { "VarstoreThatIsARecord", { "--varstore", "{dir}/record.bin" }, 1, "not a firmware variable store" },
    EsrtRefusalCase { "VarstoreWithOnlyADeletedCopy", { "--varstore", "{dir}/VARS.fd" }, 1, "no variable VR_ESRT" },
    EsrtRefusalCase { "VarstoreShortVariable", { "--varstore", "{dir}/short-VARS.fd" }, 1, "holds 20 bytes" },
    EsrtRefusalCase { "TwoSources", { "--file", "{dir}/record.bin", "--varstore", "{dir}/VARS.fd" }, 2, "excludes" },
    EsrtRefusalCase { "MissingFile", { "--file", "{dir}/absent.bin" }, 2, "absent.bin" },
    EsrtRefusalCase { "BadGuid", { "--file", "{dir}/record.bin", "--guid", "VR_ESRT" }, 2, "not a GUID" }
    ),
  [] (const ::testing::TestParamInfo<EsrtRefusalCase> &Info) { return std::string (Info.param.Name); }
  );

TEST_F (EsrtCommandTest, HelpNamesEverySourceAndTheExitCodes) {
  const Outcome  Result = Run ({ "--help" });

  EXPECT_EQ (Result.Exit, 0);
  // Each source option, --json, --guid and the exit status section must appear in the help text.
  for (const char *Text : { "--efivarfs", "--file", "--varstore", "--json", "--guid", "Exit status" }) {
    EXPECT_NE (Result.Out.find (Text), std::string::npos) << Text;
  }
}


// --- The ESRT as Linux shows it in sysfs ------------------------------------

/// A tree as Linux writes it: the controller's entry and a system firmware
/// entry, each value in the form Linux prints it.
std::map<std::string, std::string>
SysfsTree ()
{
  // Values are decimal except capsule_flags, which is 0x and hex, and each ends in a newline;
  // entry1's class is the one the command takes as the controller's, and its 548209412 is
  // 0x20AD0304.
  return {
    { "fw_resource_count", "2\n" },
    { "fw_resource_count_max", "3\n" },
    { "fw_resource_version", "1\n" },
    { "entries/entry0/fw_class", "8c8ce578-8a3d-4f1c-9935-896185c32dd3\n" },
    { "entries/entry0/fw_type", "1\n" },
    { "entries/entry0/fw_version", "65536\n" },
    { "entries/entry0/lowest_supported_fw_version", "1\n" },
    { "entries/entry0/capsule_flags", "0x8010\n" },
    { "entries/entry0/last_attempt_version", "0\n" },
    { "entries/entry0/last_attempt_status", "0\n" },
    { "entries/entry1/fw_class", "5d44408d-5964-4d58-8106-be43166e3923\n" },
    { "entries/entry1/fw_type", "2\n" },
    { "entries/entry1/fw_version", "548209412\n" },
    { "entries/entry1/lowest_supported_fw_version", "268435456\n" },
    { "entries/entry1/capsule_flags", "0x0\n" },
    { "entries/entry1/last_attempt_version", "548274944\n" },
    { "entries/entry1/last_attempt_status", "4113\n" },
  };
}

class EsrtSysfsTest : public EsrtCommandTest {
protected:
  fs::path Tree (const std::map<std::string, std::string> &Files)
  {
    // Writes each file under Dir/esrt and returns that root; it only adds files, so a caller
    // reusing the tree removes the old one first.
    const fs::path  Root = Dir / "esrt";
    fs::create_directories (Root);
    for (const auto &[Name, Value] : Files) {
      Write ("esrt/" + Name, Bytes (Value.begin (), Value.end ()));
    }

    return Root;
  }
};

TEST_F (EsrtSysfsTest, EveryEntryIsReadAndTheControllersIsMarkedWithItsVersionsAsFourBytes) {
  const Outcome  Result = Run ({ "--sysfs", Tree (SysfsTree ()).string (), "--json" });

  ASSERT_EQ (Result.Exit, 0) << Result.Err;
  const nlohmann::json  Json = nlohmann::json::parse (Result.Out);
  EXPECT_EQ (Json["fw_resource_count"], 2);
  EXPECT_EQ (Json["fw_resource_count_max"], 3);
  EXPECT_EQ (Json["fw_resource_version"], 1);
  ASSERT_EQ (Json["entries"].size (), 2u);

  const nlohmann::json  &Other = Json["entries"][0];
  EXPECT_EQ (Other["entry"], "entry0");
  EXPECT_EQ (Other["controller"], false);
  EXPECT_EQ (Other["fw_type"], 1);
  EXPECT_EQ (Other["fw_version"], 65536);
  // entry0 is not the controller, so its version text is just the decimal value.
  EXPECT_EQ (Other["fw_version_text"], "65536");
  EXPECT_EQ (Other["capsule_flags"], 0x8010);

  const nlohmann::json  &Ours = Json["entries"][1];
  EXPECT_EQ (Ours["entry"], "entry1");
  EXPECT_EQ (Ours["fw_class"], "5d44408d-5964-4d58-8106-be43166e3923");
  EXPECT_EQ (Ours["controller"], true);
  EXPECT_EQ (Ours["fw_type"], 2);
  EXPECT_EQ (Ours["fw_version"], 0x20AD0304);
  EXPECT_EQ (Ours["fw_version_text"], "32.173.3.4");
  EXPECT_EQ (Ours["lowest_supported_fw_version_text"], "16.0.0.0");
  EXPECT_EQ (Ours["last_attempt_version_text"], "32.174.3.0");
  // 4113 is 0x1011, a code FmpDxe defines, so it is named with FmpDxe's check.
  EXPECT_EQ (Ours["last_attempt_status"], 0x1011);
  EXPECT_EQ (Ours["last_attempt_status_name"], "unsuccessful, FmpDxe: the device is locked");

  const Outcome  Text = Run ({ "--sysfs", (Dir / "esrt").string () });
  EXPECT_EQ (Text.Exit, 0) << Text.Err;
  for (const char *Line : { "entry1: 5d44408d-5964-4d58-8106-be43166e3923 (the touch controller)\n",
                            "  fw_version                   0x20AD0304 (32.173.3.4)\n",
                            "  last_attempt_status          0x00001011 (unsuccessful, FmpDxe: the device is locked)\n",
                            "  capsule_flags                0x00008010\n" })
  {
    EXPECT_NE (Text.Out.find (Line), std::string::npos) << "no \"" << Line << "\" in:\n" << Text.Out;
  }
}

// Each code, whoever leaves it, is named: the controller's FMP device's with
// its step, FmpDxe's with its check.
TEST_F (EsrtSysfsTest, EveryKindOfLastAttemptStatusIsNamed) {
  struct Case {
    const char    *Status;
    const char    *Name;
  };
  // 4112 is 0x1010, 4114 is 0x1012, 6147 is 0x1803, the controller's failed update, and 8192 is
  // 0x2000, a vendor code with no name.
  for (const Case &Each : { Case { "0", "success" }, Case { "1", "unsuccessful" },
                            Case { "4112", "unsuccessful, FmpDxe: version below the lowest supported" },
                            Case { "4114", "unsuccessful, FmpDxe: signature not verified" },
                            Case { "6147", "unsuccessful, vendor-defined: the firmware update failed" },
                            Case { "8192", "unsuccessful, vendor-defined" } })
  {
    auto  Files = SysfsTree ();
    Files["entries/entry1/last_attempt_status"] = std::string (Each.Status) + "\n";
    // Tree only writes files, so the previous case's tree is removed before the next is written.
    fs::remove_all (Dir / "esrt");
    const Outcome  Result = Run ({ "--sysfs", Tree (Files).string (), "--json" });

    ASSERT_EQ (Result.Exit, 0) << Each.Status << ": " << Result.Err;
    EXPECT_EQ (nlohmann::json::parse (Result.Out)["entries"][1]["last_attempt_status_name"], Each.Name) << Each.Status;
  }
}

TEST_F (EsrtSysfsTest, AnotherClassIsTheControllerWhenNamed) {
  const fs::path  Root = Tree (SysfsTree ());

  // With --fw-class naming entry0's class in upper case, entry0 becomes the controller and its
  // 65536, 0x00010000, prints as 0.1.0.0.
  const Outcome  Result = Run ({ "--sysfs", Root.string (), "--fw-class", "8C8CE578-8A3D-4F1C-9935-896185C32DD3", "--json" });

  ASSERT_EQ (Result.Exit, 0) << Result.Err;
  const nlohmann::json  Json = nlohmann::json::parse (Result.Out);
  EXPECT_EQ (Json["entries"][0]["controller"], true);
  EXPECT_EQ (Json["entries"][0]["fw_version_text"], "0.1.0.0");
  EXPECT_EQ (Json["entries"][1]["controller"], false);
}

struct SysfsCase {
  const char                            *Name;
  std::map<std::string, std::string>    Set;      ///< files written over the good tree
  std::vector<std::string>              Remove;   ///< files and folders taken from it
  int                                   Exit;
  const char                            *Message;
};

void
PrintTo (const SysfsCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class EsrtSysfsRefusalTest : public EsrtSysfsTest, public ::testing::WithParamInterface<SysfsCase> {};

TEST_P (EsrtSysfsRefusalTest, SaysWhatIsWrongAndExitsWithItsCode) {
  auto  Files = SysfsTree ();
  for (const auto &[Name, Value] : GetParam ().Set) {
    Files[Name] = Value;
  }

  const fs::path  Root = Tree (Files);
  for (const std::string &Name : GetParam ().Remove) {
    // Removing "" removes the root itself, for the case where no ESRT tree exists at all.
    fs::remove_all (Root / Name);
  }

  const Outcome  Result = Run ({ "--sysfs", Root.string () });

  EXPECT_EQ (Result.Exit, GetParam ().Exit) << Result.Err;
  EXPECT_NE (Result.Err.find (GetParam ().Message), std::string::npos) << Result.Err;
  // Exactly one line on stderr: the error is reported once.
  EXPECT_EQ (std::count (Result.Err.begin (), Result.Err.end (), '\n'), 1) << Result.Err;
}

// NoControllerEntry moves entry1's class off the controller's, so no entry matches, exit 1; every
// malformed tree exits 2. 4294967296 is 2^32, one past the 32-bit range, and in AGapInTheEntries
// the count is 1 with only entry1 left.
INSTANTIATE_TEST_SUITE_P (
  Trees,
  EsrtSysfsRefusalTest,
  ::testing::Values (
    SysfsCase { "NoControllerEntry", { { "entries/entry1/fw_class", "8c8ce578-8a3d-4f1c-9935-896185c32dd4\n" } }, {}, 1,
                "no entry of the controller's class 5d44408d-5964-4d58-8106-be43166e3923" },
    SysfsCase { "NoTree", {}, { "" }, 2, "missing (no ESRT" },
    SysfsCase { "NoEntriesFolder", {}, { "entries" }, 2, "entries: missing" },
    SysfsCase { "AValueMissing", {}, { "entries/entry1/fw_version" }, 2, "entry1/fw_version: missing" },
    SysfsCase { "ACountMissing", {}, { "fw_resource_count" }, 2, "fw_resource_count: missing" },
    SysfsCase { "NotANumber", { { "entries/entry1/fw_version", "5482094l2\n" } }, {}, 2,
                "entry1/fw_version: '5482094l2' is not a number of at most 32 bits" },
    SysfsCase { "AVersionWrittenInHexadecimal", { { "entries/entry1/fw_version", "0x20AD0304\n" } }, {}, 2,
                "entry1/fw_version: '0x20AD0304' is not a decimal number, as Linux writes this field" },
    SysfsCase { "FlagsWrittenInDecimal", { { "entries/entry1/capsule_flags", "32784\n" } }, {}, 2,
                "entry1/capsule_flags: '32784' is not 0x and hexadecimal digits, as Linux writes this field" },
    SysfsCase { "FlagsNotHexadecimal", { { "entries/entry1/capsule_flags", "0x80z0\n" } }, {}, 2,
                "entry1/capsule_flags: '0x80z0' is not a number of at most 32 bits" },
    SysfsCase { "WiderThan32Bits", { { "entries/entry1/last_attempt_status", "4294967296\n" } }, {}, 2,
                "entry1/last_attempt_status: '4294967296' is not a number" },
    SysfsCase { "EmptyValue", { { "entries/entry0/fw_type", "\n" } }, {}, 2, "entry0/fw_type: '' is not a number" },
    SysfsCase { "ClassNotAGuid", { { "entries/entry1/fw_class", "5d44408d59644d588106be43166e3923\n" } }, {}, 2,
                "entry1/fw_class: not a GUID" },
    SysfsCase { "FewerEntriesThanCounted", { { "fw_resource_count", "3\n" } }, {}, 2,
                "holds 2 entries, but fw_resource_count is 3" },
    SysfsCase { "AGapInTheEntries", { { "fw_resource_count", "1\n" } }, { "entries/entry0" }, 2, "entry0 is missing" },
    SysfsCase { "AStrayName", { { "entries/README", "x" } }, {}, 2, "README: not an entry directory (entryN)" },
    SysfsCase { "ALeadingZero", { { "entries/entry01/fw_type", "1\n" } }, {}, 2, "entry01: not an entry directory" }
    ),
  [] (const ::testing::TestParamInfo<SysfsCase> &Info) { return std::string (Info.param.Name); }
  );

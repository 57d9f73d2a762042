// The package against a controller's object table. The rules are the
// updater's own, called here (ObjectRules.h: the object a type means, the
// report identifiers awaited, the version composed; ConfigPlacement.h: where
// a line lands): the configuration writer places a line in the first object of
// its type, type-35 lines one after another, refuses a line without a place
// and writes every instance at the object's instance size, its bytes padded
// with zeros; the blob transfer needs its type-68 object, an identifier to be
// acknowledged with and a message object long enough to carry the checksum;
// the version on record is composed from the information block and the
// type-38 object's first two bytes.

#include "DeviceCheck.h"

#include "UpdaterView.h"

#include <ConfigPlacement.h>
#include <FirmwareFrame.h>
#include <SectionReaders.h>
#include <Wire/ObjectTable.h>
#include <Wire/ThqaFrame.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <optional>

namespace touchfw {
namespace {

using TouchSim::DEVICE_DESCRIPTION;
using TouchSim::OBJECT_DESCRIPTION;

/// Characters from a configuration line's start to its instance, count and first byte.
constexpr std::size_t  kInstanceColumn = CONFIG_INSTANCE_COLUMN;
constexpr std::size_t  kCountColumn    = CONFIG_COUNT_COLUMN;
constexpr std::size_t  kDataColumn     = CONFIG_BYTE_COLUMN (0);

/// Bytes of the message object the updater reads: a message is SizeMinusOne
/// bytes, so the store confirmation needs 1 (the sender) and a blob
/// acknowledgement THQA_ACK_MESSAGE_BYTES (the sender and the checksum).
constexpr unsigned  kStoreMessageSize = 1 + 1;
constexpr unsigned  kAckMessageSize   = THQA_ACK_MESSAGE_BYTES + 1;
/// Smallest type-68 object that carries a frame with the 5 header bytes.
constexpr unsigned  kSmallestBlobObject = THQA_FRAME_OVERHEAD + THQA_HEADER_BYTES;

class DeviceChecker {
public:
  DeviceChecker (std::string_view Text, const DEVICE_DESCRIPTION &Device)
    : mText (Text), mDevice (Device), mTable (ObjectTableOf (Device)), mMemory (0x10000, 0)
  {
  }

  std::vector<Finding>
  Run (
    const std::vector<TouchSim::MEMORY_PATCH>  &Patches
    )
  {
    if (mDevice.ObjectCount > OBJECT_TABLE_CAPACITY) {
      Add (0, Severity::Error,
           fmt::format ("the controller reports {} objects; the updater keeps at most {}, refuses its object table and "
                        "every update fails", mDevice.ObjectCount, OBJECT_TABLE_CAPACITY));
      return std::move (mFindings);
    }

    const UpdaterView  View = ReadAsUpdater (mText);
    if (!View.Accepted) {
      return std::move (mFindings);
    }

    for (const auto &Patch : Patches) {
      for (std::size_t Index = 0; Index < Patch.Bytes.size (); Index++) {
        mMemory[(Patch.Address + Index) & 0xFFFF] = Patch.Bytes[Index];
      }
    }

    const PACKAGE_HEADER  &Header = View.Header;
    if (Header.Cfg.Active && Fits (Header, Header.Cfg)) {
      Configuration (Header.Cfg);
    }

    if (Header.Thqa.Active && Fits (Header, Header.Thqa)) {
      Blob (Header.Thqa);
    }

    // The version goes on record only when the firmware or the configuration runs.
    if (Header.Fw.Active || Header.Cfg.Active) {
      Version (Header);
    }

    std::stable_sort (mFindings.begin (), mFindings.end (),
                      [](const Finding &A, const Finding &B) { return A.Offset < B.Offset; });
    return std::move (mFindings);
  }

private:
  static bool
  Fits (
    const PACKAGE_HEADER   &Header,
    const PACKAGE_SECTION  &Section
    )
  {
    return Section.Offset + Section.Length <= Header.TextLength;
  }

  void
  Add (
    std::size_t  Offset,
    Severity     Level,
    std::string  Message
    )
  {
    mFindings.push_back ({ Offset, Level, std::move (Message) });
  }

  /// The first object of a type, as the updater's lookup finds it.
  const OBJECT_DESCRIPTION *
  Find (
    unsigned  Type
    ) const
  {
    UINT8  Index;
    return FindObjectEntry (mTable.data (), (UINT32)mTable.size (), (UINT8)Type, &Index) ? &mDevice.Objects[Index]
                                                                                        : nullptr;
  }

  /// The identifiers the updater awaits the store confirmation and the blob
  /// acknowledgements with.
  OBJECT_REPORT_IDS
  Identifiers () const
  {
    return ObjectReportIds (mTable.data (), (UINT32)mTable.size ());
  }

  /// The identifier the first object of a type sends its messages with: its
  /// first one, identifiers being numbered from 1 in table order, so many per
  /// instance; 0 for an object without identifiers.
  unsigned
  SenderId (
    unsigned  Type
    ) const
  {
    unsigned  Next = 1;

    for (std::size_t Index = 0; Index < mDevice.ObjectCount; Index++) {
      const OBJECT_DESCRIPTION  &Object = mDevice.Objects[Index];
      if (Object.Type == Type) {
        return (Object.ReportIds == 0) ? 0 : Next;
      }

      Next = (Next + Object.ReportIds * Object.Instances) % 256;
    }

    return 0;
  }

  /// Why the identifier the updater awaits from Type is not the one the
  /// object's messages carry, or nothing when they are the same.
  std::optional<std::string>
  AwaitedOtherThanSent (
    unsigned  Type,
    unsigned  Awaited
    ) const
  {
    const unsigned  Sent = SenderId (Type);
    if (Awaited == Sent) {
      return std::nullopt;
    }

    const OBJECT_DESCRIPTION  *Object = Find (Type);
    return fmt::format ("the type-{} object has {} report identifier{} per instance and {} instance{}: the updater awaits "
                        "its messages from identifier {}, the running count of identifiers up to and including it, "
                        "but they carry its first identifier, {}", Type, Object->ReportIds,
                        (Object->ReportIds == 1) ? "" : "s", Object->Instances, (Object->Instances == 1) ? "" : "s",
                        Awaited, Sent);
  }

  /// The message object, when it is long enough for messages of Size bytes.
  std::optional<std::string>
  MessageObjectShort (
    unsigned  Size
    ) const
  {
    const OBJECT_DESCRIPTION  *Messages = Find (OBJECT_TYPE_MESSAGE);
    if (Messages == nullptr) {
      return fmt::format ("the controller has no message object (type {})", OBJECT_TYPE_MESSAGE);
    }

    if (Messages->Size < Size) {
      return fmt::format ("the message object (type {}) is {} bytes, under the {} the updater needs (a message is "
                          "read as the object's size less one)", OBJECT_TYPE_MESSAGE, Messages->Size, Size);
    }

    return std::nullopt;
  }

  //
  // The configuration: every line the updater reads, placed as it places it.
  //
  void
  Configuration (
    const PACKAGE_SECTION  &Section
    )
  {
    const std::size_t  SectionOffset = (std::size_t)Section.Offset;

    if (Find (OBJECT_TYPE_COMMAND) == nullptr) {
      Add (SectionOffset, Severity::Error,
           fmt::format ("the controller has no command object (type {}): the updater cannot send the store command "
                        "(0x55) and the configuration update fails", OBJECT_TYPE_COMMAND));
    }

    if (Find (OBJECT_TYPE_COMMAND) != nullptr) {
      if (auto Other = AwaitedOtherThanSent (OBJECT_TYPE_COMMAND, Identifiers ().Command)) {
        Add (SectionOffset, Severity::Error,
             fmt::format ("{}: the store confirmation is never recognised and the configuration update fails", *Other));
      }
    }

    if (auto Short = MessageObjectShort (kStoreMessageSize)) {
      Add (SectionOffset, Severity::Error,
           fmt::format ("{}: the updater cannot read the store confirmation and the configuration update fails", *Short));
    }

    // The first instance of every object is cleared before any line is written.
    for (std::size_t Index = 0; Index < mDevice.ObjectCount; Index++) {
      Write (mDevice.Objects[Index].Start, mDevice.Objects[Index].Size, nullptr);
    }

    const CHAR8  *Start   = mText.data () + SectionOffset;
    const CHAR8  *End     = Start + Section.Length;
    const CHAR8  *Cursor  = Start;
    UINT32       Stacked  = 0;
    CONFIG_LINE  Line;
    std::array<UINT8, CONFIG_LINE_BUFFER_SIZE>  Bytes;

    for ( ; ; ) {
      const std::size_t   Offset = SectionOffset + (std::size_t)(Cursor - Start);
      const SECTION_READ  Read   = ReadConfigLine (&Cursor, End, &Line, Bytes.data ());
      if (Read != SectionItemRead) {
        return;   // the end, or a line the package check reports
      }

      ConfigLine (Offset, Line, Bytes.data (), Stacked);
    }
  }

  void
  ConfigLine (
    std::size_t        Offset,
    const CONFIG_LINE  &Line,
    const UINT8        *Bytes,
    UINT32             &Stacked
    )
  {
    UINT8                    Index;
    UINT32                   Slot;
    const UINT32             StackedBefore = Stacked;
    const CONFIG_LINE_PLACE  Place = PlaceConfigLine (mTable.data (), (UINT32)mTable.size (), Line.Type, Line.Instance,
                                                      &Stacked, &Index, &Slot);
    // A type above 0xFF matches nothing; the package check reports it.
    if (Line.Type > 0xFF) {
      return;
    }

    if (Place == ConfigLineNoObject) {
      Add (Offset, Severity::Error,
           fmt::format ("the controller has no object of type {} (0x{:04X}): the updater refuses this line and the "
                        "configuration update fails, nothing is stored", Line.Type, Line.Type));
      return;
    }

    const OBJECT_DESCRIPTION  *Object = &mDevice.Objects[Index];
    if (Place == ConfigLineNoInstance) {
      const std::string  Where = (Slot == Line.Instance)
                                 ? fmt::format ("instance {} of type {}", Line.Instance, Line.Type)
                                 : fmt::format ("instance {} of type {}, placed after the {} earlier type-35 line{} at "
                                                "instance {},", Line.Instance, Line.Type, StackedBefore,
                                                (StackedBefore == 1) ? "" : "s", Slot);
      Add (Offset + kInstanceColumn, Severity::Error,
           fmt::format ("{} is past the object's {} instance{}: the updater refuses this line and the configuration "
                        "update fails, nothing is stored", Where, Object->Instances, Object->Instances == 1 ? "" : "s"));
      return;
    }

    if (Line.Count > Object->Size) {
      Add (Offset + kCountColumn, Severity::Warning,
           fmt::format ("the line carries {} bytes but an instance of type {} holds {}: the updater writes the first "
                        "{} and drops the last {}", Line.Count, Line.Type, Object->Size, Object->Size,
                        Line.Count - Object->Size));
    } else if (Line.Count < Object->Size) {
      Add (Offset + kCountColumn, Severity::Warning,
           fmt::format ("the line carries {} byte{} but an instance of type {} holds {}: the updater writes the {} "
                        "and {} zero byte{} after them", Line.Count, (Line.Count == 1) ? "" : "s", Line.Type,
                        Object->Size, Line.Count, Object->Size - Line.Count, (Object->Size - Line.Count == 1) ? "" : "s"));
    }

    Write (InstanceAddress (&mTable[Index], Slot), Object->Size, Bytes);
    if ((Object == Find (OBJECT_TYPE_CONFIG_VERSION)) && (Slot == 0)) {
      mVersionLine = Offset;
    }
  }

  /// Size bytes of Bytes (zeros when null) written at Address, as the updater
  /// writes them; addresses are 16 bits wide.
  void
  Write (
    UINT16       Address,
    unsigned     Size,
    const UINT8  *Bytes
    )
  {
    for (unsigned Index = 0; Index < Size; Index++) {
      mMemory[(Address + Index) & 0xFFFF] = (Bytes == nullptr) ? 0 : Bytes[Index];
    }
  }

  //
  // The blob: what the transfer needs of the controller before its first frame.
  //
  void
  Blob (
    const PACKAGE_SECTION  &Section
    )
  {
    const std::size_t  Offset = (std::size_t)Section.Offset;
    THQA_BLOB          Read;

    if (ReadThqaBlob (mText.data () + Offset, Section.Length, &Read) != SectionItemRead) {
      return;   // refused by the reader; the package check reports it
    }

    const OBJECT_DESCRIPTION  *Receiver = Find (OBJECT_TYPE_THQA_BLOB);
    if (Receiver == nullptr) {
      Add (Offset, Severity::Error,
           fmt::format ("the controller has no blob object (type {}): the THQA update fails", OBJECT_TYPE_THQA_BLOB));
    } else if (Receiver->Size < kSmallestBlobObject) {
      Add (Offset, Severity::Error,
           fmt::format ("the blob object (type {}) is {} bytes: a frame takes {} bytes of it around its data and the "
                        "first frame carries the {} header bytes, so it needs {}; the THQA update fails",
                        OBJECT_TYPE_THQA_BLOB, Receiver->Size, THQA_FRAME_OVERHEAD, THQA_HEADER_BYTES,
                        kSmallestBlobObject));
    } else if (Identifiers ().Blob == 0) {
      Add (Offset, Severity::Error,
           (Receiver->ReportIds == 0)
             ? fmt::format ("the blob object (type {}) has no report identifier: no frame can be acknowledged and the "
                            "THQA update fails", OBJECT_TYPE_THQA_BLOB)
             : fmt::format ("the blob object's (type {}) report identifier is the running count of identifiers up to "
                            "it, which is 0 modulo 256: no frame can be acknowledged and the THQA update fails",
                            OBJECT_TYPE_THQA_BLOB));
    } else if (auto Other = AwaitedOtherThanSent (OBJECT_TYPE_THQA_BLOB, Identifiers ().Blob)) {
      Add (Offset, Severity::Error,
           fmt::format ("{}: no acknowledgement is recognised and the THQA update fails", *Other));
    }

    if (auto Short = MessageObjectShort (kAckMessageSize)) {
      Add (Offset, Severity::Error,
           fmt::format ("{}: the updater cannot read the frames' acknowledgements and the THQA update fails", *Short));
    }

    if (Find (OBJECT_TYPE_THQA_FLAGS) == nullptr) {
      Add (Offset, Severity::Warning,
           fmt::format ("the controller has no type-{} object: the blob is sent but bit 7 of that object's byte 0, "
                        "which turns it on, is never set", OBJECT_TYPE_THQA_FLAGS));
    }
  }

  //
  // The version: what the controller reports after the update, against the
  // package's target version.
  //

  void
  Version (
    const PACKAGE_HEADER  &Header
    )
  {
    std::optional<std::array<UINT8, 2>>  Firmware;
    std::string                          FirmwareFrom;

    if (!Header.Fw.Active) {
      Firmware     = std::array<UINT8, 2> { mDevice.InfoBlock[INFO_BLOCK_FW_VERSION], mDevice.InfoBlock[INFO_BLOCK_FW_BUILD] };
      FirmwareFrom = "the controller's information block, the firmware being left as it is";
    } else if (mDevice.Check == TouchSim::FrameCheck::None) {
      Firmware     = std::array<UINT8, 2> { mDevice.BootsVersion, mDevice.BootsBuild };
      FirmwareFrom = "what the controller boots after the frames";
    } else if (Fits (Header, Header.Fw)) {
      const CHAR8     *Cursor = mText.data () + Header.Fw.Offset;
      FIRMWARE_FRAME  Frame;
      if (  (ReadFirmwareFrame (&Cursor, Cursor + Header.Fw.Length, &Frame) == SectionItemRead)
         && TouchSim::FrameStartsFirmware (Frame.Bytes + FRAME_LENGTH_BYTES, Frame.DataLength))
      {
        Firmware     = std::array<UINT8, 2> { Frame.Bytes[FRAME_LENGTH_BYTES + 2], Frame.Bytes[FRAME_LENGTH_BYTES + 3] };
        FirmwareFrom = "the first firmware frame's header";
      }
    }

    const OBJECT_DESCRIPTION  *VersionObject = Find (OBJECT_TYPE_CONFIG_VERSION);
    std::array<UINT8, 2>      Config { 0, 0 };
    std::string               ConfigFrom;
    if (VersionObject == nullptr) {
      ConfigFrom = fmt::format ("0000, the controller having no type-{} object", OBJECT_TYPE_CONFIG_VERSION);
    } else {
      Config = { mMemory[VersionObject->Start], mMemory[(VersionObject->Start + 1) & 0xFFFF] };
      ConfigFrom = fmt::format ("{:02X}{:02X} from bytes 0-1 of the type-{} object", Config[0], Config[1],
                                OBJECT_TYPE_CONFIG_VERSION);
      if (!Header.Cfg.Active) {
        ConfigFrom += ", which the package leaves as the controller holds it";
      } else if (mVersionLine) {
        ConfigFrom += ", as the configuration writes it";
      } else {
        ConfigFrom += ", which the configuration clears and no line writes";
      }
    }

    const UINT32  Target       = Header.TargetVersion;
    const UINT32  ConfigHalf   = ((UINT32)Config[0] << 8) | Config[1];
    const bool    ConfigDiffer = (Target & 0xFFFF) != ConfigHalf;
    bool          FwDiffer     = false;
    std::string   Reported;
    if (Firmware) {
      const UINT32  Reports = ComposeDeviceVersion ((*Firmware)[0], (*Firmware)[1], Config[0], Config[1]);
      FwDiffer = (Target >> 16) != (Reports >> 16);
      Reported = fmt::format ("{:08X}: firmware version {:02X} and build {:02X} from {}; configuration version {}",
                              Reports, (*Firmware)[0], (*Firmware)[1], FirmwareFrom, ConfigFrom);
    } else {
      Reported = fmt::format ("....{:04X} (the firmware's version and build cannot be told from its first frame, so only "
                              "the low half is compared): configuration version {}", ConfigHalf, ConfigFrom);
    }

    if (!ConfigDiffer && !FwDiffer) {
      return;
    }

    const std::size_t  At = (ConfigDiffer && mVersionLine) ? *mVersionLine + kDataColumn
                                                            : (std::size_t)Header.LineStart[PackageVersionLine];
    Add (At, Severity::Warning,
         fmt::format ("the target version {:08X} is not the version the controller reports after the update, {}",
                      Target, Reported));
  }

  std::string_view            mText;
  const DEVICE_DESCRIPTION    &mDevice;
  std::vector<OBJECT_ENTRY>   mTable;    ///< the controller's object table as the updater reads it
  std::vector<UINT8>          mMemory;   ///< object memory as the update leaves it
  std::optional<std::size_t>  mVersionLine;   ///< the last line that writes the type-38 object's first instance
  std::vector<Finding>        mFindings;
};

}  // namespace

std::vector<Finding>
CheckAgainstDevice (
  std::string_view             Text,
  const TouchSim::DEVICE_FILE  &Device
  )
{
  return DeviceChecker (Text, Device.Config.Device).Run (Device.Memory);
}

std::vector<OBJECT_ENTRY>
ObjectTableOf (
  const TouchSim::DEVICE_DESCRIPTION  &Device
  )
{
  std::vector<OBJECT_ENTRY>  Table;

  for (std::size_t Index = 0; Index < Device.ObjectCount; Index++) {
    const TouchSim::OBJECT_DESCRIPTION  &Object = Device.Objects[Index];
    Table.push_back ({ Object.Type, (UINT8)(Object.Start & 0xFF), (UINT8)(Object.Start >> 8), (UINT8)(Object.Size - 1),
                       (UINT8)(Object.Instances - 1), Object.ReportIds });
  }

  return Table;
}

}  // namespace touchfw

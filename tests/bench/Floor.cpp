// The floor of an update's device time, counted step by step (Floor.h).

#include "Floor.h"

#include <Simulation.h>
#include <DeviceCheck.h>
#include <UpdaterView.h>

#include <Bus.h>
#include <ObjectMemory.h>
#include <ConfigPlacement.h>
#include <ObjectTable.h>
#include <PackageHeader.h>
#include <RunPackage.h>
#include <Updates.h>
#include <Wire/ObjectTable.h>

extern "C" {
#include <Library/PcdLib.h>
}

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string_view>

namespace touchbench {

std::uint64_t
Floor::WaitUs () const
{
  return std::accumulate (Steps.begin (), Steps.end (), std::uint64_t { 0 },
                          [](std::uint64_t Sum, const FloorStep &S) { return Sum + S.WaitUs; });
}

std::uint64_t
Floor::BusBits () const
{
  return std::accumulate (Steps.begin (), Steps.end (), std::uint64_t { 0 },
                          [](std::uint64_t Sum, const FloorStep &S) { return Sum + S.BusBits; });
}

std::uint64_t
Floor::Transfers () const
{
  return std::accumulate (Steps.begin (), Steps.end (), std::uint64_t { 0 },
                          [](std::uint64_t Sum, const FloorStep &S) { return Sum + S.Transfers; });
}

namespace {

/// Bootloader identities whose first sighting in a run the firmware update
/// marks with a trace point.
constexpr std::uint8_t  kTracedIdentities[] = { 0x14, 0x25, 0x2D, 0x2E, 0x35, 0x39 };

/// Bytes of a bootloader status read, of the unlock command, and of the
/// length in front of a frame.
constexpr std::uint64_t  kStatusBytes  = 3;
constexpr std::uint64_t  kUnlockBytes  = 2;
/// Bytes of the SMBus block read of the descriptor around its block:
/// address, command, address again, count.
constexpr std::uint64_t  kSmbusBlockFraming = 4;

std::uint64_t
Pieces (std::uint64_t Bytes, std::uint64_t Piece)
{
  return (Bytes + Piece - 1) / Piece;
}

/// Walks a successful run as the steps prescribe it, adding what each costs
/// to the step under way.
class Counter {
public:
  Counter (const TouchSim::DEVICE_FILE &Device, Floor &Result)
    : mDevice (Device.Config.Device), mTable (touchfw::ObjectTableOf (mDevice)), mPlatform (Device.Config.Platform),
      mResult (Result)
  {
    mResult.Steps.push_back ({ kOwnStep });
  }

  /// Costs go to a new step of this name until Leave.
  void Enter (const std::string &Name)
  {
    mResult.Steps.push_back ({ Name });
    mCurrent = mResult.Steps.size () - 1;
  }

  /// Costs go back to the run's own step, the first.
  void Leave () { mCurrent = 0; }

  void WaitMs (std::uint64_t Ms) { Step ().WaitUs += Ms * 1000; }
  void Trace (std::uint64_t Count = 1) { WaitMs (Count * TRACE_POINT_DELAY_MS); }

  /// One transfer of Bytes bytes after the address byte.
  void Transfer (std::uint64_t Bytes)
  {
    Step ().BusBits += TransferBits (1 + Bytes);
    Step ().Transfers++;
  }

  /// A write to the controller, in pieces of at most I2C_MAX_WRITE_PIECE bytes.
  void Write (std::uint64_t Bytes)
  {
    for (std::uint64_t Left = Bytes; Left > 0; Left -= std::min<std::uint64_t>(Left, I2C_MAX_WRITE_PIECE)) {
      Transfer (std::min<std::uint64_t>(Left, I2C_MAX_WRITE_PIECE));
    }
  }

  /// An address nobody acknowledges: only the address byte crosses.
  void Unanswered ()
  {
    Transfer (0);
    mResult.Unanswered++;
  }

  /// One object-memory request and its one answer.
  void Request ()
  {
    Transfer (sizeof (HID_OBJECT_REQUEST));
    Transfer (sizeof (HID_OBJECT_RESPONSE));
  }

  void ReadObject (std::uint64_t Bytes)
  {
    for (std::uint64_t N = Pieces (Bytes, HID_OBJECT_MAX_READ); N > 0; N--) {
      Request ();
    }
  }

  void WriteObject (std::uint64_t Bytes)
  {
    for (std::uint64_t N = Pieces (Bytes, HID_OBJECT_MAX_WRITE); N > 0; N--) {
      Request ();
    }
  }

  /// The first object of Type, as the updater's lookup finds it.
  const TouchSim::OBJECT_DESCRIPTION *Find (unsigned Type) const
  {
    UINT8  Index;
    return FindObjectEntry (mTable.data (), (UINT32)mTable.size (), (UINT8)Type, &Index) ? &mDevice.Objects[Index]
                                                                                        : nullptr;
  }

  /// The report identifiers the updater awaits messages with.
  OBJECT_REPORT_IDS ReportIds () const
  {
    return ObjectReportIds (mTable.data (), (UINT32)mTable.size ());
  }

  /// Where a configuration line goes, as the configuration writer places it.
  CONFIG_LINE_PLACE Place (unsigned Type, unsigned Instance, UINT32 &Stacked, UINT8 &Index, UINT32 &Slot) const
  {
    return PlaceConfigLine (mTable.data (), (UINT32)mTable.size (), (UINT16)Type, (UINT16)Instance, &Stacked, &Index,
                            &Slot);
  }

  void Probe ()
  {
    if (mFound) {
      return;
    }

    const std::size_t  Handles = std::min<std::size_t>(mPlatform.SmbusHandles, TouchSim::kMaxSmbusHandles);
    for (std::size_t Handle = 0; Handle < Handles; Handle++) {
      if (Handle == mPlatform.AnsweringHandle) {
        Transfer (kSmbusBlockFraming - 1 + HID_DESCRIPTOR_LENGTH);
        mFound = true;
        return;
      }

      Unanswered ();
    }

    throw std::invalid_argument ("no SMBus host controller leads to the controller");
  }

  void LoadTable ()
  {
    if (mLoaded) {
      return;
    }

    if (mDevice.ObjectCount > OBJECT_TABLE_CAPACITY) {
      throw std::invalid_argument ("the controller has more objects than the updater's table holds");
    }

    ReadObject (sizeof (INFO_BLOCK));
    for (std::size_t Index = 0; Index < mDevice.ObjectCount; Index++) {
      ReadObject (sizeof (OBJECT_ENTRY));
    }

    // The block and the table read a second time, in one run of bytes.
    ReadObject (sizeof (INFO_BLOCK) + sizeof (OBJECT_ENTRY) * mDevice.ObjectCount);
    mLoaded = true;
  }

  void ReadVersion ()
  {
    LoadTable ();
    if (Find (OBJECT_TYPE_CONFIG_VERSION) != nullptr) {
      ReadObject (2);
      ReadObject (2);   // read again: the two must agree
    } else {
      Trace ();
    }

    Trace ();
  }

  /// One message read: the awaited one is first in line.
  void ReadMessage ()
  {
    const auto  *Messages = Find (OBJECT_TYPE_MESSAGE);
    ReadObject (std::min<std::uint64_t>(Messages->Size - 1u, MESSAGE_BUFFER_SIZE));
  }

  bool  mLoaded = false;
  bool  mFound  = false;

private:
  FloorStep &Step () { return mResult.Steps[mCurrent]; }

  std::size_t                         mCurrent = 0;

  const TouchSim::DEVICE_DESCRIPTION  &mDevice;
  const std::vector<OBJECT_ENTRY>     mTable;   ///< the controller's object table as the updater reads it
  const TouchSim::PLATFORM_CONFIG     &mPlatform;
  Floor                               &mResult;
};


void
CountFirmware (Counter &C, std::string_view Section, const FloorSettings &Settings)
{
  // Restart into the bootloader: nobody answers at 0x26 yet.
  C.Enter ("UpdateFirmware");
  C.Unanswered ();
  C.Trace ();
  if (C.Find (OBJECT_TYPE_COMMAND) != nullptr) {
    C.WriteObject (1);
  }

  C.WaitMs (BOOTLOADER_ENTRY_DELAY_MS);

  // One readiness check that finds the bootloader waiting for its unlock.
  C.Transfer (kStatusBytes);
  if (std::find (std::begin (kTracedIdentities), std::end (kTracedIdentities), Settings.BootloaderIdentity) !=
      std::end (kTracedIdentities))
  {
    C.Trace ();
  }

  C.Trace ();
  C.WaitMs (BOOTLOADER_UNLOCK_DELAY_MS);
  C.Transfer (kUnlockBytes);
  C.Trace ();

  // The frames, as the frame sender's reader takes them from the section.
  const CHAR8     *Cursor = Section.data ();
  FIRMWARE_FRAME  Frame;
  for ( ; ; ) {
    const SECTION_READ  Read = ReadFirmwareFrame (&Cursor, Section.data () + Section.size (), &Frame);
    if (Read == SectionItemCut) {
      throw std::invalid_argument ("a firmware frame is cut by the end of its section");
    }

    if ((Read == SectionEnded) || (Read == SectionZeroLength)) {
      break;
    }

    if (Frame.DataLength > FRAME_TRACE_LENGTH) {
      C.Trace ();
    }

    if (Read == SectionFrameTooLong) {
      break;
    }

    if (!FrameIsSent (Frame.DataLength)) {
      C.Trace ();   // skipped, not sent
    } else {
      C.Transfer (kStatusBytes);   // ready for the frame
      C.Write (FrameSentBytes (Frame.DataLength));
      C.Transfer (kStatusBytes);   // accepted
    }

    C.Trace ();
  }

  C.Trace ();   // the frames sent
  C.Trace ();   // the transfer over
  C.WaitMs (BOOTLOADER_RESTART_DELAY_MS);
  C.mLoaded = false;
  C.mFound  = false;
  C.Leave ();
}

/// The blob transfer: its frames, their acknowledgements, the closing frame
/// and the type-43 flag.
void
CountBlob (Counter &C, const touchfw::PackageTarget &Target)
{
  C.Enter ("WriteThqaBlob");
  const auto  *Object = C.Find (OBJECT_TYPE_THQA_BLOB);
  if ((Object == nullptr) || (Object->Size < THQA_FRAME_OVERHEAD + THQA_HEADER_BYTES) || (Target.Blob.size () <= THQA_HEADER_BYTES)) {
    throw std::invalid_argument ("the blob cannot be transferred to this controller");
  }

  C.WriteObject (1);   // the control byte
  if ((C.ReportIds ().Blob == 0) || (C.Find (OBJECT_TYPE_MESSAGE) == nullptr)) {
    C.Trace ();
    C.Leave ();
    return;
  }

  const std::uint64_t  Capacity  = Object->Size - THQA_FRAME_OVERHEAD;
  std::uint64_t        Remaining = Target.Blob.size () - THQA_HEADER_BYTES;
  std::uint64_t        Pending   = THQA_HEADER_BYTES;
  for ( ; ; ) {
    const std::uint64_t  Chunk = std::min (Remaining, Capacity);
    C.WriteObject (Chunk + THQA_FRAME_DATA_OFFSET);
    C.WriteObject (1);   // its command byte
    C.WaitMs (THQA_ACK_DELAY_MS);
    C.ReadMessage ();
    Remaining -= Chunk - Pending;
    Pending    = 0;
    if (Remaining == 0) {
      break;
    }
  }

  // The closing frame, its command byte, its acknowledgement.
  C.WriteObject (Capacity + THQA_FRAME_DATA_OFFSET);
  C.WriteObject (1);
  C.WaitMs (THQA_ACK_DELAY_MS);
  C.ReadMessage ();

  // Bit 7 of the type-43 object's byte 0.
  if (const auto *Flags = C.Find (OBJECT_TYPE_THQA_FLAGS)) {
    // The object's first bytes (at most 16), twice, then back after the write.
    const unsigned  Length = std::min<unsigned> (Flags->Size, 16);
    C.ReadObject (Length);
    C.ReadObject (Length);   // read again: the two must agree
    C.WriteObject (1);
    C.ReadObject (Length);   // and read back
  } else {
    C.Trace ();
  }

  C.Leave ();
}

/// The configuration update: the objects cleared, every line written, read
/// back when the image reads back, then stored and confirmed.
void
CountConfiguration (Counter &C, const TouchSim::DEVICE_DESCRIPTION &Objects, const touchfw::PackageTarget &Target)
{
  C.Enter ("UpdateConfiguration");
  C.mLoaded = false;
  C.Probe ();
  C.LoadTable ();
  C.WriteObject (1);   // 0x33
  C.WaitMs (CONFIG_PREPARE_DELAY_MS);
  for (std::size_t Index = 0; Index < Objects.ObjectCount; Index++) {
    C.WriteObject (Objects.Objects[Index].Size);   // its first instance cleared
  }

  C.Trace ();
  // Where each line goes: its object's first entry and the instance it fills.
  std::vector<std::pair<const TouchSim::OBJECT_DESCRIPTION *, unsigned>>  Filled;
  UINT32                                                                  Stacked = 0;
  for (const auto &Line : Target.Config) {
    UINT8                    Index;
    UINT32                   Slot;
    const CONFIG_LINE_PLACE  Place = C.Place (Line.Type, Line.Instance, Stacked, Index, Slot);
    if (Place == ConfigLineNoObject) {
      throw std::invalid_argument (fmt::format ("the controller has no type-{} object for a configuration line", Line.Type));
    }

    const auto  *Object = &Objects.Objects[Index];
    if (Place == ConfigLineNoInstance) {
      throw std::invalid_argument (fmt::format ("a type-{} line fills instance {} of {}", Line.Type, Slot, Object->Instances));
    }

    Filled.push_back ({ Object, Slot });
    C.WriteObject (Object->Size);   // the whole instance, whatever the line's count
  }

  C.Trace ();
  if (FixedPcdGetBool (PcdConfigurationReadBack)) {
    // Read back: each instance a line filled, once (its last line), and the
    // first instance of every other object (the zeros that cleared it, read
    // once when they are there); the message and command objects are no
    // configuration.
    const auto  Configuration = [](const TouchSim::OBJECT_DESCRIPTION *Object) {
      return (Object->Type != OBJECT_TYPE_MESSAGE) && (Object->Type != OBJECT_TYPE_COMMAND);
    };
    for (std::size_t Index = 0; Index < Filled.size (); Index++) {
      const bool  Again = std::find (Filled.begin () + Index + 1, Filled.end (), Filled[Index]) != Filled.end ();
      if (!Again && Configuration (Filled[Index].first)) {
        C.ReadObject (Filled[Index].first->Size);
      }
    }

    for (std::size_t Index = 0; Index < Objects.ObjectCount; Index++) {
      const auto  *Object = &Objects.Objects[Index];
      const bool  First   = std::find (Filled.begin (), Filled.end (), std::make_pair (Object, 0u)) != Filled.end ();
      if (!First && Configuration (Object)) {
        C.ReadObject (Object->Size);
      }
    }
  }

  C.mLoaded = false;
  C.Trace ();
  C.WaitMs (CONFIG_STORE_DELAY_MS);

  // The store command and its confirmation.
  C.LoadTable ();
  C.WriteObject (1);   // 0x55
  if (C.Find (OBJECT_TYPE_MESSAGE) == nullptr) {
    throw std::invalid_argument ("the controller has no message object to confirm the store");
  }

  C.WaitMs (CONFIG_CONFIRM_DELAY_MS);
  C.ReadMessage ();
  C.WaitMs (CONFIG_SETTLE_DELAY_MS);
  C.Trace ();
  C.WaitMs (CONFIG_SETTLE_DELAY_MS);
  C.Leave ();
}

}  // namespace

Floor
CountFloor (const TouchSim::DEVICE_FILE &Device, const std::string &Text, const FloorSettings &Settings)
{
  Floor  Result;
  Result.BusRateHz = Device.Config.Platform.BusRateHz;
  if (Result.BusRateHz == 0) {
    throw std::invalid_argument ("the floor needs a bus rate");
  }

  if (Device.Config.Device.Mode != TouchSim::ControllerMode::Application) {
    throw std::invalid_argument ("the floor is counted for a controller that starts in application mode");
  }

  const touchfw::UpdaterView    View   = touchfw::ReadAsUpdater (Text);
  const touchfw::PackageTarget  Target = touchfw::ReadTarget (Text);
  const auto                    &Objects = Device.Config.Device;
  Counter                       C (Device, Result);

  const auto  Section = [&](const PACKAGE_SECTION &S) {
    return std::string_view (Text).substr (S.Offset, S.Length);
  };

  // The run sequence: a trace point, the probe, the version query.
  C.Trace ();
  C.Enter ("ProbeController");
  C.Probe ();
  C.Enter ("ReadDeviceVersion");
  C.ReadVersion ();
  C.Leave ();

  // The header: a trace point, one a character of the date, one more, and
  // one for the version line.
  if (!View.Accepted) {
    throw std::invalid_argument ("the updater refuses the package");
  }

  C.Trace (1 + std::strlen (View.Header.Date) + 1 + 1);
  const bool  Fw   = View.Header.Fw.Active;
  const bool  Cfg  = View.Header.Cfg.Active;
  const bool  Thqa = View.Header.Thqa.Active;

  if (!Fw && !Cfg) {
    if (Thqa) {
      CountBlob (C, Target);
      C.Trace ();
    }

    return Result;
  }

  C.Enter ("OpenFirmwareRecord");
  if (Settings.RecordKept) {
    C.Trace ();
  }

  C.Leave ();
  if (Fw) {
    CountFirmware (C, Section (View.Header.Fw), Settings);
  }

  if (Cfg) {
    CountConfiguration (C, Objects, Target);
  }

  // The version on record (a controller its firmware update left unprobed
  // is probed first), the blob, the reset.
  if (!C.mFound) {
    C.Enter ("ProbeController");
    C.Probe ();
  }

  C.Enter ("ReadDeviceVersion");
  C.ReadVersion ();
  C.Enter ("MarkSuccess");
  C.Leave ();
  C.Trace ();
  if (Thqa) {
    CountBlob (C, Target);
    C.Trace ();
  }

  C.WaitMs (RUN_RESET_DELAY_MS);
  C.Enter ("SendResetCommand");
  C.LoadTable ();
  C.Transfer (sizeof (HID_OBJECT_REQUEST));   // no answer: the controller resets
  C.Leave ();
  C.WaitMs (RUN_SETTLE_DELAY_MS);
  return Result;
}

}  // namespace touchbench

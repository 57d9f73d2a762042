// The touch controller as a Firmware Management Protocol device (fmp/): the
// device library called as FmpDxe calls it, on the simulated machine the
// application runs on. A capsule update is judged by what the controller, the
// firmware record "VR_ESRT" and the bus end up with, held against the
// application's own run of the same package on a fresh machine.

#include "HostFixture.h"
#include "PackageCorpus.h"
#include "SimulationSupport.h"
#include "ToolSupport.h"

#include <HostLibraries.h>
#include <PackageBlock.h>
#include <PackageScan.h>
#include <Simulation.h>
#include <TouchFmpDevice.h>
#include <UpdaterView.h>
#include <host/DeviceJson.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

extern "C" {
#include <Library/FmpDeviceLib.h>
#include <Library/MemoryAllocationLib.h>
#include <LastAttemptStatus.h>
}

using tooltest::ReadText;

namespace {

using simtest::Reference;
using simtest::WithoutObject;
using tooltest::kReferenceDevice;
using tooltest::kReferencePackage;

const std::string &
ReferenceText ()
{
  static const std::string  Text = ReadText (kReferencePackage);
  return Text;
}

/// The reference controller's description with Change made to its JSON.
TouchSim::DEVICE_FILE
Described (const std::function<void (nlohmann::json &)> &Change)
{
  nlohmann::json  Description = nlohmann::json::parse (ReadText (kReferenceDevice));
  Change (Description);
  return TouchSim::ParseDeviceJson (Description.dump ());
}

/// The package with its header line replaced.
std::string
WithHeader (const std::string &Text, const std::string &Header)
{
  return Header + Text.substr (Text.find ("\r\n"));
}

/// A capsule's payload as FmpDxe hands it over: the package text and
/// nothing after it. It ends against a page that cannot be read, so that a
/// read past its end stops the test, and its own pages cannot be written.
class Payload {
public:
  explicit Payload (const std::string &Text)
    : mSize (Text.size ())
  {
    const std::size_t  Page = (std::size_t)sysconf (_SC_PAGESIZE);
    const std::size_t  Data = std::max<std::size_t>((mSize + Page - 1) / Page, 1) * Page;
    mLength = Data + Page;
    mBase   = (char *)mmap (nullptr, mLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mBase == (char *)MAP_FAILED) {
      throw std::runtime_error ("no memory for a payload");
    }

    mData = mBase + Data - mSize;
    std::memcpy (mData, Text.data (), mSize);
    mprotect (mBase, Data, PROT_READ);
    mprotect (mBase + Data, Page, PROT_NONE);
  }

  ~Payload () { munmap (mBase, mLength); }

  Payload (const Payload &)            = delete;
  Payload &operator= (const Payload &) = delete;

  const VOID *Data () const { return mData; }
  UINTN Size () const { return mSize; }

private:
  char         *mBase;
  char         *mData;
  std::size_t  mSize;
  std::size_t  mLength;
};

/// One transfer as both kinds of run see it: what crossed the bus, and when,
/// counted from the run's first transfer.
struct BusStep {
  std::string                Op;
  std::uint64_t              Bus;
  std::uint8_t               Address;
  std::vector<std::uint8_t>  Data;
  std::uint32_t              Status;
  std::uint64_t              SinceFirstUs;
  bool operator== (const BusStep &) const = default;
};

std::string
Describe (const BusStep &Step)
{
  std::string  Data;
  for (const auto Byte : Step.Data) {
    Data += fmt::format ("{:02X}", Byte);
  }

  return fmt::format ("{} bus {} addr 0x{:02X} data {} status 0x{:08X} at +{} us", Step.Op, Step.Bus, Step.Address,
                      Data.empty () ? "-" : Data, Step.Status, Step.SinceFirstUs);
}

::testing::AssertionResult
SameTransfers (const std::vector<BusStep> &Got, const std::vector<BusStep> &Want)
{
  for (std::size_t Index = 0; Index < std::min (Got.size (), Want.size ()); Index++) {
    if (!(Got[Index] == Want[Index])) {
      return ::testing::AssertionFailure () << "transfer " << Index + 1 << " differs: " << Describe (Got[Index])
                                            << ", where the application made " << Describe (Want[Index]);
    }
  }

  if (Got.size () != Want.size ()) {
    return ::testing::AssertionFailure () << Got.size () << " transfers, where the application made " << Want.size ();
  }

  return ::testing::AssertionSuccess ();
}

/// What an update leaves behind: the controller's mode and firmware, its
/// object memory as it runs and as it is stored, its stored blob, and the
/// firmware record as the variable store holds it (empty: none).
struct Holding {
  TouchSim::ControllerMode   Mode;
  bool                       FirmwareValid;
  UINT8                      FirmwareVersion;
  UINT8                      FirmwareBuild;
  std::vector<UINT8>         Memory;
  std::vector<UINT8>         Stored;
  std::vector<UINT8>         Blob;
  std::vector<UINT8>         Record;
};

std::vector<UINT8>
RecordBytes (const TouchSim::HostSystem &Machine)
{
  const auto  *Variable = Machine.Runtime.Find (FIRMWARE_RECORD_NAME, *(const EFI_GUID *)FixedPcdGetPtr (PcdFirmwareRecordGuid));
  return (Variable == nullptr) ? std::vector<UINT8>() : std::vector<UINT8>(Variable->Data, Variable->Data + Variable->Size);
}

Holding
Hold (const TouchSim::HostSystem &Machine)
{
  const auto  &C = Machine.Controller;
  return { C.Mode (),
           C.FirmwareValid () != FALSE,
           C.FirmwareVersion (),
           C.FirmwareBuild (),
           std::vector<UINT8>(C.Memory (), C.Memory () + TouchSim::kMemorySize),
           std::vector<UINT8>(C.StoredMemory (), C.StoredMemory () + TouchSim::kMemorySize),
           std::vector<UINT8>(C.StoredBlob (), C.StoredBlob () + C.StoredBlobLength ()),
           RecordBytes (Machine) };
}

::testing::AssertionResult
SameHolding (const Holding &Got, const Holding &Want)
{
  const auto  FirstDifference = [](const std::vector<UINT8> &A, const std::vector<UINT8> &B) {
    const auto  Where = std::mismatch (A.begin (), A.end (), B.begin (), B.end ());
    return (std::size_t)(Where.first - A.begin ());
  };

  if ((Got.Mode != Want.Mode) || (Got.FirmwareValid != Want.FirmwareValid)) {
    return ::testing::AssertionFailure () << "the controller is in mode " << (int)Got.Mode << ", firmware "
                                          << (Got.FirmwareValid ? "valid" : "invalid") << "; after the application: mode "
                                          << (int)Want.Mode << ", " << (Want.FirmwareValid ? "valid" : "invalid");
  }

  if ((Got.FirmwareVersion != Want.FirmwareVersion) || (Got.FirmwareBuild != Want.FirmwareBuild)) {
    return ::testing::AssertionFailure () << fmt::format ("firmware 0x{:02X} build 0x{:02X}; after the application 0x{:02X} build 0x{:02X}",
                                                          Got.FirmwareVersion, Got.FirmwareBuild, Want.FirmwareVersion,
                                                          Want.FirmwareBuild);
  }

  for (const auto &[Name, A, B] : { std::tuple ("object memory", &Got.Memory, &Want.Memory),
                                    std::tuple ("stored object memory", &Got.Stored, &Want.Stored),
                                    std::tuple ("stored blob", &Got.Blob, &Want.Blob),
                                    std::tuple ("firmware record", &Got.Record, &Want.Record) })
  {
    if (*A != *B) {
      const std::size_t  At = FirstDifference (*A, *B);
      return ::testing::AssertionFailure () << Name << " differs from the application's at byte " << At << " ("
                                            << A->size () << " bytes against " << B->size () << ")";
    }
  }

  return ::testing::AssertionSuccess ();
}

/// The controller's counts of what reached it.
struct Counts {
  UINTN  FramesReceived, FramesAccepted, BootloaderEntries, Stores, Resets;
  bool operator== (const Counts &) const = default;
};

Counts
CountsOf (const TouchSim::HostSystem &Machine)
{
  const auto  &C = Machine.Controller;
  return { C.FramesReceived (), C.FramesAccepted (), C.BootloaderEntries (), C.Stores (), C.Resets () };
}

void
PrintTo (const Counts &C, std::ostream *Out)
{
  *Out << fmt::format ("{{frames received {}, accepted {}, bootloader entries {}, stores {}, resets {}}}", C.FramesReceived,
                       C.FramesAccepted, C.BootloaderEntries, C.Stores, C.Resets);
}

/// The application's run of a package on a fresh machine (touchfw
/// simulate's run: the image's run sequence over the package text).
struct ApplicationRun {
  std::uint32_t           Status = 0;
  std::uint32_t           VersionBefore = 0;   ///< the version it read before its update, from its messages
  bool                    VersionRead = false;
  Holding                 Held;
  Counts                  Count;
  std::vector<BusStep>    Bus;
  std::uint64_t           ElapsedUs = 0;
  std::uint64_t           FirstTransferUs = 0;   ///< from the run's start
  UINTN                   VariableWrites = 0;    ///< SetVariable calls the run made
};

ApplicationRun
RunApplication (const TouchSim::DEVICE_FILE &Device, const std::string &Text,
                const std::function<void (TouchSim::HostSystem &)> &Misbehave = {}, const touchfw::Fault &Injected = {})
{
  touchfw::Simulation  Sim (Device, Text);
  if (Misbehave) {
    Misbehave (Sim.Machine ());
  }

  const touchfw::RunResult  Run = Sim.Run (Injected, true);
  ApplicationRun            App;
  App.Status    = Run.Status;
  App.Held      = Hold (Sim.Machine ());
  App.Count     = CountsOf (Sim.Machine ());
  App.ElapsedUs = Run.ElapsedUs;
  App.VariableWrites = Sim.Machine ().Runtime.SetVariableCalls ();
  if (!Run.Trace.empty ()) {
    App.FirstTransferUs = Run.Trace.front ().TimeUs - Run.StartUs;
  }

  for (const auto &E : Run.Trace) {
    App.Bus.push_back ({ E.Op, E.Bus, E.Address, E.Data, E.Status, E.TimeUs - Run.Trace.front ().TimeUs });
  }

  const std::regex  VersionLine ("controller version 0x([0-9a-fA-F]{8})");
  for (const auto &Line : Run.Log) {
    std::smatch  Match;
    if (std::regex_search (Line.Text, Match, VersionLine)) {
      App.VersionBefore = (std::uint32_t)std::stoul (Match[1].str (), nullptr, 16);
      App.VersionRead   = true;
    }
  }

  return App;
}

/// The application's run of the reference package on the reference
/// controller, made once.
const ApplicationRun &
ReferenceRun ()
{
  static const ApplicationRun  Run = RunApplication (Reference (), ReferenceText ());
  return Run;
}

/// One call of the progress callback FmpDxe hands the library.
struct ProgressReport {
  UINTN  Completion;
  bool   DuringFirmware;   ///< the firmware update (UpdateFirmware) was under way
  bool   AfterAFailure;    ///< a step of the package run had ended with an error, this one's end included
};

/// The first byte of the controller's object of Type.
UINT16
StartOf (
  const TouchSim::DEVICE_FILE  &Device,
  UINT8                        Type
  )
{
  const auto  &D = Device.Config.Device;
  for (UINTN Index = 0; Index < D.ObjectCount; Index++) {
    if (D.Objects[Index].Type == Type) {
      return D.Objects[Index].Start;
    }
  }

  throw std::runtime_error (fmt::format ("no type {} object", Type));
}

/// The transfer numbers (the first of Bus is 1) of the requests that read
/// object memory from Address on: each is answered by the transfer after it.
std::vector<std::size_t>
ReadRequestsAt (
  const std::vector<BusStep>  &Bus,
  UINT16                      Address
  )
{
  std::vector<std::size_t>  Numbers;
  for (std::size_t Index = 0; Index < Bus.size (); Index++) {
    const auto  &E = Bus[Index];
    const auto  Request = ObjectRequest::Of (E.Data);
    if ((E.Op == "i2c_write") && (E.Address == CONTROLLER_APP_ADDRESS) && Request && Request->IsRead () && (Request->Address () == Address)) {
      Numbers.push_back (Index + 1);
    }
  }

  return Numbers;
}

/// A step the phase bridge reports besides the updater's own, as an updater
/// whose steps nest or follow one another otherwise would report it: when the
/// updater's step At ends, Name is reported as a step of its own that ends
/// with Status, inside At (just before At's end) or just after it.
struct ExtraStep {
  UPDATE_PHASE  At;
  bool          Inside;
  UPDATE_PHASE  Name;
  EFI_STATUS    Status;
};

}  // namespace

class FmpDeviceTest : public HostFixture {
protected:
  // Each test boots the machine it needs once the application's runs it
  // compares with are made: one simulated machine is active at a time.
  void SetUp () override { gTest = this; }

  void TearDown () override
  {
    TouchHostLib::SetPhaseHooks (nullptr, nullptr, nullptr);
    gTest = nullptr;
    if (Machine != nullptr) {
      HostFixture::TearDown ();
    }
  }

  /// Powers the machine up with Device's controller, and loads the driver.
  void Boot (const TouchSim::DEVICE_FILE &Device)
  {
    HostFixture::Boot (Device.Config);
    TouchSim::ApplyMemory (*Machine, Device.Memory);
    Load ();
  }

  /// The driver as it is loaded: the updater's state as at load, no version
  /// known, and the phase marks handed to the device library as the image's
  /// UpdatePhaseLib instance (fmp/UpdatePhaseLibFmp.cpp) hands them.
  void Load ()
  {
    gUpdater = UPDATER_STATE_AT_LOAD;
    Machine->BindLibraries ();
    TouchFmpForgetVersion ();
    Open.clear ();
    TouchHostLib::SetPhaseHooks (ForwardBegin, ForwardEnd, this, ForwardProgress);
  }

  /// An ordinary warm reboot, as touchfw simulate's runs follow one another:
  /// no fault of the last boot is armed and the driver is loaded afresh; the
  /// controller keeps its power and whatever state it is in.
  void WarmReboot ()
  {
    Machine->Platform.FailTransferAt (0);
    Machine->Platform.PowerCutAt (0);
    Load ();
  }

  static VOID ForwardBegin (VOID *Context, UPDATE_PHASE Phase)
  {
    static_cast<FmpDeviceTest *>(Context)->Open.push_back (Phase);
    TouchFmpPhaseBegin (Phase);
  }

  static VOID ForwardEnd (VOID *Context, UPDATE_PHASE Phase, EFI_STATUS Status)
  {
    auto  *Self = static_cast<FmpDeviceTest *>(Context);
    Self->ReportExtraStep (Phase, true);
    if (EFI_ERROR (Status) && (std::find (Self->Open.begin (), Self->Open.end (), UpdatePhaseRunPackage) != Self->Open.end ())) {
      Self->StepFailed = true;
    }

    TouchFmpPhaseEnd (Phase, Status);
    Self->Open.pop_back ();
    Self->ReportExtraStep (Phase, false);
  }

  /// Reports the extra step, once, where it belongs: inside the step At as
  /// it ends, or after it.
  void ReportExtraStep (UPDATE_PHASE Ending, bool Inside)
  {
    if (!Extra || (Extra->Inside != Inside) || (Extra->At != Ending)) {
      return;
    }

    const ExtraStep  Step = *Extra;
    Extra.reset ();
    ForwardBegin (this, Step.Name);
    ForwardEnd (this, Step.Name, Step.Status);
  }

  static VOID ForwardProgress (VOID *Context, UPDATE_PHASE Phase, UINTN Done, UINTN Total)
  {
    (VOID)Context;
    TouchFmpPhaseProgress (Phase, Done, Total);
  }

  static EFI_STATUS EFIAPI RecordProgress (IN UINTN Completion)
  {
    const auto  &Open = gTest->Open;
    gTest->Reports.push_back ({ Completion, std::find (Open.begin (), Open.end (), UpdatePhaseUpdateFirmware) != Open.end (),
                                gTest->StepFailed });
    return gTest->ProgressAnswer;
  }

  /// What FmpDxe asks the library for when it builds the image descriptor:
  /// before the first GetImageInfo or SetImage, and again after each SetImage.
  struct Descriptor {
    EFI_GUID    *ImageTypeId = nullptr;
    EFI_STATUS  VersionStatus = EFI_SUCCESS;
    UINT32      Version = 0;
    std::string VersionName;
    UINT32      LowestSupportedVersion = 0;
    UINT64      Supported = 0, Setting = 0;
    UINTN       Size = 1;
  };

  Descriptor Populate ()
  {
    Descriptor  D;
    UINT64      Instance;
    CHAR16      *Name = nullptr;
    EXPECT_EQ (FmpDeviceGetImageTypeIdGuidPtr (&D.ImageTypeId), EFI_SUCCESS);
    EXPECT_EQ (FmpDeviceGetHardwareInstance (&Instance), EFI_UNSUPPORTED);
    D.VersionStatus = FmpDeviceGetVersion (&D.Version);
    if (FmpDeviceGetVersionString (&Name) == EFI_SUCCESS) {
      for (const CHAR16 *C = Name; *C != 0; C++) {
        D.VersionName += (char)*C;
      }

      FreePool (Name);
    }

    EXPECT_EQ (FmpDeviceGetLowestSupportedVersion (&D.LowestSupportedVersion), EFI_SUCCESS);
    EXPECT_EQ (FmpDeviceGetAttributes (&D.Supported, &D.Setting), EFI_SUCCESS);
    EXPECT_EQ (FmpDeviceGetSize (&D.Size), EFI_SUCCESS);
    return D;
  }

  struct CheckResult {
    EFI_STATUS  Status;
    UINT32      Updatable;
    UINT32      LastAttemptStatus;
  };

  CheckResult CheckImage (const std::string &Text)
  {
    const Payload  Image (Text);
    CheckResult    Result { EFI_SUCCESS, 0xFFFFFFFF, 0xFFFFFFFF };
    Result.Status = FmpDeviceCheckImageWithStatus (Image.Data (), Image.Size (), &Result.Updatable, &Result.LastAttemptStatus);
    return Result;
  }

  struct SetResult {
    EFI_STATUS                   Status;
    UINT32                       LastAttemptStatus;
    std::vector<ProgressReport>  Progress;
    std::uint64_t                StartUs;
    std::uint64_t                ElapsedUs;
    std::size_t                  FirstTransfer;   ///< index in Transfers of the update's first
  };

  /// SetImage of the package as a capsule whose FMP payload header names
  /// Version (by default the package's target version, as touchfw capsule
  /// writes it).
  SetResult SetImage (const std::string &Text, std::optional<UINT32> Version = std::nullopt)
  {
    const Payload  Image (Text);
    SetResult      Result { EFI_SUCCESS, 0xFFFFFFFF, {}, Machine->Platform.NowUs (), 0, Transfers.size () };
    CHAR16         *AbortReason = nullptr;

    Reports.clear ();
    StepFailed    = false;
    Result.Status = FmpDeviceSetImageWithStatus (Image.Data (), Image.Size (), nullptr, RecordProgress,
                                                 Version ? *Version
                                                 : (Text.size () <= TOUCH_PACKAGE_TEXT_SIZE) ? touchfw::ReadTarget (Text).TargetVersion : 0,
                                                 &AbortReason,
                                                 &Result.LastAttemptStatus);
    Result.ElapsedUs = Machine->Platform.NowUs () - Result.StartUs;
    Result.Progress  = Reports;
    EXPECT_EQ (AbortReason, nullptr);
    EXPECT_TRUE (Open.empty ()) << "every phase that began ended";
    return Result;
  }

  /// The transfers from index First on, counted from the first of them.
  std::vector<BusStep> BusFrom (std::size_t First) const
  {
    std::vector<BusStep>  Steps;
    for (std::size_t Index = First; Index < Transfers.size (); Index++) {
      const auto  &T = Transfers[Index];
      Steps.push_back ({ touchfw::BusOpName (T.Op), T.Bus, T.Address, T.Data, touchfw::Status32 (T.Status),
                         T.TimeUs - Transfers[First].TimeUs });
    }

    return Steps;
  }

  /// The test under way: the progress callback takes no context.
  static inline FmpDeviceTest  *gTest;

  std::vector<UPDATE_PHASE>    Open;      ///< the updater's phases under way
  std::vector<ProgressReport>  Reports;
  bool                         StepFailed = false;   ///< a step of the package run ended with an error
  std::optional<ExtraStep>     Extra;                ///< reported besides the updater's steps
  EFI_STATUS                   ProgressAnswer = EFI_SUCCESS;
};

// The reference package as a capsule on the reference controller: the
// controller and the firmware record end up exactly as after the
// application's run of the same package, and the bus saw the same transfers
// at the same intervals; the capsule's run only starts later, by the time
// the library's own check of the package takes.
TEST_F (FmpDeviceTest, TheReferenceCapsuleDoesWhatTheApplicationDoes) {
  const ApplicationRun  &App = ReferenceRun ();
  ASSERT_EQ (App.Status, 0u);
  Boot (Reference ());

  ASSERT_EQ (Populate ().VersionStatus, EFI_SUCCESS);   // FmpDxe's descriptor, at load
  const std::uint64_t  CheckStart = Machine->Platform.NowUs ();
  const std::size_t    Before     = Transfers.size ();
  const CheckResult    Check      = CheckImage (ReferenceText ());
  const std::uint64_t  CheckUs    = Machine->Platform.NowUs () - CheckStart;
  EXPECT_EQ (Check.Status, EFI_SUCCESS);
  EXPECT_EQ (Check.Updatable, (UINT32)IMAGE_UPDATABLE_VALID);
  EXPECT_EQ (Check.LastAttemptStatus, (UINT32)LAST_ATTEMPT_STATUS_SUCCESS);
  EXPECT_EQ (Transfers.size (), Before) << "the check reaches nothing";

  const SetResult  Set = SetImage (ReferenceText ());
  EXPECT_EQ (Set.Status, EFI_SUCCESS);
  EXPECT_EQ (Set.LastAttemptStatus, (UINT32)LAST_ATTEMPT_STATUS_SUCCESS);

  EXPECT_TRUE (SameHolding (Hold (*Machine), App.Held));
  EXPECT_EQ (CountsOf (*Machine), App.Count);
  EXPECT_TRUE (SameTransfers (BusFrom (Set.FirstTransfer), App.Bus));
  ASSERT_LT (Set.FirstTransfer, Transfers.size ());
  EXPECT_EQ (Transfers[Set.FirstTransfer].TimeUs - Set.StartUs, App.FirstTransferUs + CheckUs);
  EXPECT_EQ (Set.ElapsedUs, App.ElapsedUs + CheckUs);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
}

// The progress FmpDxe passes on: it never goes back nor gives the same value
// twice, starts low, ends at 100, and the firmware frames, most of the work,
// take most of the bar in small steps.
TEST_F (FmpDeviceTest, ProgressClimbsToAHundredMostlyWhileTheFramesGo) {
  Boot (Reference ());
  const SetResult  Set = SetImage (ReferenceText ());
  ASSERT_EQ (Set.Status, EFI_SUCCESS);
  ASSERT_FALSE (Set.Progress.empty ());

  for (std::size_t Index = 1; Index < Set.Progress.size (); Index++) {
    EXPECT_GT (Set.Progress[Index].Completion, Set.Progress[Index - 1].Completion) << "report " << Index;
  }

  EXPECT_LT (Set.Progress.front ().Completion, 10u);
  EXPECT_EQ (Set.Progress.back ().Completion, 100u);
  EXPECT_FALSE (Set.Progress.back ().DuringFirmware);

  std::vector<UINTN>  Firmware;
  for (const auto &Report : Set.Progress) {
    if (Report.DuringFirmware) {
      Firmware.push_back (Report.Completion);
    }
  }

  ASSERT_FALSE (Firmware.empty ());
  const UINTN  Span = Firmware.back () - Firmware.front ();
  EXPECT_GT (Span, 50u) << "from " << Firmware.front () << " to " << Firmware.back ();
  EXPECT_GT (Firmware.size (), Span / 2) << "the bar moves with the frames, not in a few jumps";
}

// A progress callback that fails is not called again, and the update goes on.
TEST_F (FmpDeviceTest, AProgressCallbackThatFailsIsLeftAloneAndTheUpdateGoesOn) {
  const ApplicationRun  &App = ReferenceRun ();
  Boot (Reference ());
  ProgressAnswer = EFI_UNSUPPORTED;

  const SetResult  Set = SetImage (ReferenceText ());
  EXPECT_EQ (Set.Status, EFI_SUCCESS);
  EXPECT_EQ (Set.LastAttemptStatus, (UINT32)LAST_ATTEMPT_STATUS_SUCCESS);
  EXPECT_EQ (Set.Progress.size (), 1u);
  EXPECT_TRUE (SameHolding (Hold (*Machine), App.Held));
}

// The version is the controller's, composed as the record composes it, read
// once; an update makes it read again, and it is then what the record holds.
TEST_F (FmpDeviceTest, TheVersionIsReadOnceAndAgainAfterAnUpdate) {
  const ApplicationRun  &App = ReferenceRun ();
  ASSERT_TRUE (App.VersionRead);
  Boot (Reference ());

  const auto    &C   = Machine->Controller;
  UINT16        T38  = 0;
  for (UINTN Index = 0; Index < C.Device ().ObjectCount; Index++) {
    if (C.Device ().Objects[Index].Type == OBJECT_TYPE_CONFIG_VERSION) {
      T38 = C.Device ().Objects[Index].Start;
    }
  }

  const UINT32  Composed = ((UINT32)C.FirmwareVersion () << 24) | ((UINT32)C.FirmwareBuild () << 16) |
                           ((UINT32)C.Memory ()[T38] << 8) | C.Memory ()[T38 + 1];
  const auto    First = Populate ();
  ASSERT_EQ (First.VersionStatus, EFI_SUCCESS);
  EXPECT_EQ (First.Version, Composed) << "the information block's firmware and build, the type-38 object's bytes";
  EXPECT_EQ (First.Version, App.VersionBefore) << "the version the application read before its update";
  EXPECT_EQ (First.VersionName, fmt::format ("0x{:08X}", First.Version));
  EXPECT_FALSE (Transfers.empty ());

  Transfers.clear ();
  const auto  Second = Populate ();
  EXPECT_EQ (Second.Version, First.Version);
  EXPECT_TRUE (Transfers.empty ()) << "the version known is not read again";

  ASSERT_EQ (SetImage (ReferenceText ()).Status, EFI_SUCCESS);
  Transfers.clear ();
  const auto  After = Populate ();
  ASSERT_EQ (After.VersionStatus, EFI_SUCCESS);
  EXPECT_FALSE (Transfers.empty ()) << "read again after the update";
  ASSERT_NE (StoredRecord (), nullptr);
  EXPECT_EQ (After.Version, StoredRecord ()->FwVersion);
  EXPECT_NE (After.Version, First.Version);
  EXPECT_EQ (After.VersionName, fmt::format ("0x{:08X}", After.Version));
}

// A version query that fails gives no version and leaves none known: FmpDxe's
// next call asks the controller again and gets the version it runs, not what
// the failed query had put together (the firmware version and build without
// the configuration version).
TEST_F (FmpDeviceTest, AFailedVersionQueryIsNotKeptAndIsMadeAgain) {
  const TouchSim::DEVICE_FILE  Device = Reference ();
  Boot (Device);
  Transfers.clear ();
  UINT32  Clean = 0;
  ASSERT_EQ (FmpDeviceGetVersion (&Clean), EFI_SUCCESS);
  const auto  Reads = ReadRequestsAt (BusFrom (0), StartOf (Device, 38));
  ASSERT_EQ (Reads.size (), 2u) << "the configuration version is read twice";

  // The same query once more, the answer to its last read failing.
  Load ();
  Transfers.clear ();
  Machine->Platform.FailTransferAt (Reads.back () + 1);
  UINT32  Failed = 0x5A5A5A5A;
  EXPECT_EQ (FmpDeviceGetVersion (&Failed), EFI_DEVICE_ERROR);
  EXPECT_EQ (Failed, 0x5A5A5A5Au) << "no version given";
  EXPECT_EQ (Transfers.size (), Reads.back () + 1) << "the query went as far as the failed answer";

  Transfers.clear ();
  UINT32  Again = 0;
  EXPECT_EQ (FmpDeviceGetVersion (&Again), EFI_SUCCESS);
  EXPECT_EQ (Again, Clean);
  EXPECT_FALSE (Transfers.empty ()) << "the controller is asked again";

  CHAR16  *Name = nullptr;
  ASSERT_EQ (FmpDeviceGetVersionString (&Name), EFI_SUCCESS);
  std::string  Text;
  for (const CHAR16 *C = Name; *C != 0; C++) {
    Text += (char)*C;
  }

  FreePool (Name);
  EXPECT_EQ (Text, fmt::format ("0x{:08X}", Clean));
}

// A controller waiting in its bootloader runs no firmware: version 0, so that
// the device stays listed and a capsule can bring it back. Asking leaves the
// bootloader as it was.
TEST_F (FmpDeviceTest, AControllerInItsBootloaderHasVersionZero) {
  Boot (Described ([](nlohmann::json &D) { D["mode"] = "bootloader"; }));

  const auto  D = Populate ();
  EXPECT_EQ (D.VersionStatus, EFI_SUCCESS);
  EXPECT_EQ (D.Version, 0u);
  EXPECT_EQ (D.VersionName, "0x00000000");
  for (const auto &T : Transfers) {
    EXPECT_NE (T.Op, TouchSim::BusOp::I2cWrite) << "nothing is written to ask for a version";
  }

  EXPECT_EQ (Machine->Controller.Mode (), TouchSim::ControllerMode::Bootloader);
}

// What FmpDxe takes from the library for the descriptor and the checks it
// makes before it hands a capsule over: the image type GUID capsules for the
// controller carry and the lowest supported version, both the package
// declaration's build settings; no image to read back; and no system reset
// asked for, as the update resets the controller itself.
TEST_F (FmpDeviceTest, TheDescriptorCarriesTheBuildSettings) {
  Boot (Reference ());
  const auto  D = Populate ();

  // The settings as TouchUpdatePkg.dec declares them.
  const std::string  Dec = ReadText (TOUCH_SOURCE_DIR "/TouchUpdatePkg.dec");
  std::smatch        Guid, Lowest;
  ASSERT_TRUE (std::regex_search (Dec, Guid, std::regex (R"re(PcdTouchFmpImageTypeIdGuid\|\{GUID\("([0-9A-Fa-f-]{36})"\)\})re")));
  ASSERT_TRUE (std::regex_search (Dec, Lowest, std::regex (R"re(PcdTouchFmpLowestSupportedVersion\|(0x[0-9A-Fa-f]+))re")));
  ASSERT_NE (D.ImageTypeId, nullptr);
  const EFI_GUID  &G = *D.ImageTypeId;
  EXPECT_EQ (fmt::format ("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", G.Data1, G.Data2, G.Data3,
                          G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]),
             [&] { std::string S = Guid[1].str (); std::transform (S.begin (), S.end (), S.begin (), ::toupper); return S; }());
  EXPECT_NE (std::memcmp (D.ImageTypeId, FixedPcdGetPtr (PcdFirmwareRecordGuid), sizeof (EFI_GUID)), 0)
    << "not the record's vendor GUID";
  EXPECT_EQ (D.LowestSupportedVersion, (UINT32)std::stoul (Lowest[1].str (), nullptr, 16));

  EXPECT_NE (D.Supported & IMAGE_ATTRIBUTE_IMAGE_UPDATABLE, 0u);
  EXPECT_EQ (D.Setting & IMAGE_ATTRIBUTE_RESET_REQUIRED, 0u);
  EXPECT_EQ (D.Size, 0u);
  UINTN  Size = 0;
  EXPECT_EQ (FmpDeviceGetImage (nullptr, &Size), EFI_UNSUPPORTED);
}

namespace {

/// A package the checks are put to: the reference package changed, and the
/// refusal `touchfw inspect` reports for it ("" none; "large" where it is
/// too large for inspect to read, as for an image's block).
struct CheckCase {
  const char                                     *Name;
  std::function<std::string (const std::string &)>  Make;
  const char                                     *Refuses;
};

void
PrintTo (const CheckCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

/// The reference package with its sections changed by Change.
std::string
Resectioned (const std::string &Text, const std::function<void (corpus::SplitPackage &)> &Change)
{
  corpus::SplitPackage  Split = corpus::SplitPackage::Of (Text);
  Change (Split);
  return Split.Whole ();
}

/// Text followed by line ends up to Size bytes.
std::string
PaddedTo (const std::string &Text, std::size_t Size)
{
  return Text + std::string (Size - Text.size (), '\n');
}

}  // namespace

class FmpCheckImageTest : public FmpDeviceTest, public ::testing::WithParamInterface<CheckCase> {};

// A package every reader takes is valid; any other is refused before the
// update, and SetImage refuses it too without a transfer, a record write or a
// progress report.
TEST_P (FmpCheckImageTest, ThePackageIsJudgedBeforeAnythingIsSent) {
  const CheckCase    &Case = GetParam ();
  const std::string  Text  = Case.Make (ReferenceText ());
  Boot (Reference ());
  const bool  Refused = std::string (Case.Refuses) != "";

  if (Text.size () <= TOUCH_PACKAGE_TEXT_SIZE) {
    EXPECT_EQ (touchfw::ReadAsUpdater (Text).Refuses (), Case.Refuses) << "inspect's refusal";
  }

  const CheckResult  Check = CheckImage (Text);
  EXPECT_EQ (Check.Status, EFI_SUCCESS);
  EXPECT_EQ (Check.Updatable, Refused ? (UINT32)IMAGE_UPDATABLE_INVALID : (UINT32)IMAGE_UPDATABLE_VALID);
  EXPECT_EQ (Check.LastAttemptStatus, Refused ? (UINT32)TOUCH_FMP_LAS_PACKAGE_REFUSED : (UINT32)LAST_ATTEMPT_STATUS_SUCCESS);
  EXPECT_TRUE (Transfers.empty ());

  if (Refused) {
    const SetResult  Set = SetImage (Text);
    EXPECT_TRUE (EFI_ERROR (Set.Status));
    EXPECT_EQ (Set.LastAttemptStatus, (UINT32)TOUCH_FMP_LAS_PACKAGE_REFUSED);
    EXPECT_TRUE (Transfers.empty ()) << "nothing reached the controller";
    EXPECT_TRUE (Set.Progress.empty ());
    EXPECT_EQ (Machine->Runtime.SetVariableCalls (), 0u) << "the record is not touched";
  }
}

INSTANTIATE_TEST_SUITE_P (
  Packages,
  FmpCheckImageTest,
  ::testing::Values (
    CheckCase { "TheReferencePackage", [](const std::string &T) { return T; }, "" },
    CheckCase { "AsLargeAsAnImageCarries", [](const std::string &T) { return PaddedTo (T, TOUCH_PACKAGE_TEXT_SIZE); }, "" },
    CheckCase { "OneByteLargerThanAnImageCarries",
                [](const std::string &T) { return PaddedTo (T, TOUCH_PACKAGE_TEXT_SIZE + 1); }, "large" },
    CheckCase { "ALastFrameCutByTheSectionsEnd", [](const std::string &T) {
                  return Resectioned (T, [](corpus::SplitPackage &S) { S.Fw.resize (S.Fw.size () - 3); });
                }, "fw" },
    CheckCase { "AConfigurationLineCutInItsBytes", [](const std::string &T) {
                  // the last line loses its last byte and line end; its count still claims it
                  return Resectioned (T, [](corpus::SplitPackage &S) { S.Cfg.resize (S.Cfg.size () - 5); });
                }, "cfg" },
    CheckCase { "AThqaSectionWithoutItsBody", [](const std::string &T) {
                  return Resectioned (T, [](corpus::SplitPackage &S) {
                    std::size_t  End = 0;
                    for (int Line = 0; Line < 3; Line++) {
                      End = S.Thqa.find ('\n', End) + 1;
                    }
                    S.Thqa.resize (End);
                  });
                }, "thqa" },
    CheckCase { "AVersionLineOfSevenCharacters", [](const std::string &T) {
                  corpus::SplitPackage  S = corpus::SplitPackage::Of (T);
                  S.HeaderLines[2] = S.HeaderLines[2].substr (1);
                  return S.Whole ();
                }, "header" }),
  [](const auto &Info) { return std::string (Info.param.Name); });

// The library's check and `touchfw inspect` read a package through the same
// readers: over the corpus the agreement test runs, the check takes exactly
// the packages inspect does not refuse, and refuses the others at the same
// step.
TEST_F (FmpDeviceTest, TheCheckRefusesWhatInspectRefuses) {
  Boot (Reference ());
  const auto  Packages = corpus::Corpus ();
  std::size_t Taken    = 0;
  for (const auto &Package : Packages) {
    SCOPED_TRACE (Package.Name);
    const std::string  Refuses = touchfw::ReadAsUpdater (Package.Text).Refuses ();
    const CheckResult  Check   = CheckImage (Package.Text);
    EXPECT_EQ (Check.Updatable == IMAGE_UPDATABLE_VALID, Refuses.empty ());

    PACKAGE_HEADER              Header;
    const PACKAGE_SCAN          Scan = ScanPackage (Package.Text.data (), Package.Text.size (), &Header);
    const std::map<PACKAGE_SCAN, std::string>  Step {
      { PackageScanAccepted, "" }, { PackageScanHeaderRefused, "header" }, { PackageScanFirmwareRefused, "fw" },
      { PackageScanConfigurationRefused, "cfg" }, { PackageScanThqaRefused, "thqa" }, { PackageScanTooLarge, "large" }
    };
    EXPECT_EQ (Step.at (Scan), Refuses) << "the step that refuses it";
    Taken += Refuses.empty () ? 1 : 0;
  }

  EXPECT_TRUE (Transfers.empty ());
  EXPECT_GT (Taken, 0u);
  EXPECT_LT (Taken, Packages.size ());
}

namespace {

/// A controller, platform or package an update fails on, as FailureLogTest
/// sets them up, and the last-attempt code the failure leaves.
struct FailingUpdate {
  const char                                         *Name;
  std::function<void (TouchSim::DEVICE_FILE &)>      Describe;    ///< the description, before power-up
  std::function<void (TouchSim::HostSystem &)>       Misbehave;   ///< the knobs, once it is up
  std::function<std::string (const std::string &)>   Package;     ///< the reference package, changed
  UINT32                                             Code;
};

void
PrintTo (const FailingUpdate &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

}  // namespace

class FmpSetImageFailureTest : public FmpDeviceTest, public ::testing::WithParamInterface<FailingUpdate> {};

// Each failure leaves the code of the step that failed; the run's status and
// what the controller and the record hold are what the application's run of
// the same package leaves on the same machine; the bar never reaches 100,
// and stays where it was when the step failed.
TEST_P (FmpSetImageFailureTest, TheFailedStepsCodeAndTheApplicationsOutcome) {
  const FailingUpdate    &Case = GetParam ();
  TouchSim::DEVICE_FILE  Device = Reference ();
  if (Case.Describe) {
    Case.Describe (Device);
  }

  const std::string     Text = Case.Package ? Case.Package (ReferenceText ()) : ReferenceText ();
  const ApplicationRun  App  = RunApplication (Device, Text, Case.Misbehave);
  ASSERT_NE (App.Status, 0u) << "the application's run fails too";

  Boot (Device);
  if (Case.Misbehave) {
    Case.Misbehave (*Machine);
  }

  Populate ();
  ASSERT_EQ (CheckImage (Text).Updatable, (UINT32)IMAGE_UPDATABLE_VALID);
  const SetResult  Set = SetImage (Text);
  EXPECT_EQ (touchfw::Status32 (Set.Status), App.Status);
  EXPECT_EQ (Set.LastAttemptStatus, Case.Code);
  EXPECT_TRUE (SameHolding (Hold (*Machine), App.Held));
  EXPECT_EQ (CountsOf (*Machine), App.Count);
  for (const auto &Report : Set.Progress) {
    EXPECT_LT (Report.Completion, 100u);
    EXPECT_FALSE (Report.AfterAFailure) << "the bar moved to " << Report.Completion << " once the step had failed";
  }

  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
}

INSTANTIATE_TEST_SUITE_P (
  Failures,
  FmpSetImageFailureTest,
  ::testing::Values (
    FailingUpdate { "FrameRejectedAtFrameSeven", nullptr,
                    [](TouchSim::HostSystem &M) { M.Controller.Knobs.RejectFrame = 7; }, nullptr, TOUCH_FMP_LAS_FIRMWARE },
    FailingUpdate { "WrongUnlockValue", [](TouchSim::DEVICE_FILE &D) { D.Config.Device.UnlockCommand[0] ^= 0xFF; }, nullptr,
                    nullptr, TOUCH_FMP_LAS_FIRMWARE },
    FailingUpdate { "ChangeLineNeverAsserts",
                    [](TouchSim::DEVICE_FILE &D) { D.Config.Platform.ChangeLineMask = 0x00000001; }, nullptr, nullptr,
                    TOUCH_FMP_LAS_FIRMWARE },
    // With a firmware, the restart into the bootloader needs the command
    // object first: the firmware step fails.
    FailingUpdate { "NoCommandObject", [](TouchSim::DEVICE_FILE &D) { WithoutObject (D, 6); }, nullptr, nullptr,
                    TOUCH_FMP_LAS_FIRMWARE },
    FailingUpdate { "NoCommandObjectForAConfigurationAlone", [](TouchSim::DEVICE_FILE &D) { WithoutObject (D, 6); }, nullptr,
                    [](const std::string &T) { return WithHeader (T, "<THQA=ON CFG=ON FW=OFF>"); },
                    TOUCH_FMP_LAS_CONFIGURATION },
    FailingUpdate { "StoreNeverConfirmed", nullptr,
                    [](TouchSim::HostSystem &M) { M.Controller.Knobs.NoStoreConfirmation = TRUE; }, nullptr,
                    TOUCH_FMP_LAS_CONFIGURATION },
    FailingUpdate { "BlobAcknowledgedWithAnotherChecksum", nullptr,
                    [](TouchSim::HostSystem &M) { M.Controller.Knobs.WrongBlobChecksum = TRUE; }, nullptr,
                    TOUCH_FMP_LAS_THQA_BLOB },
    FailingUpdate { "NoI2cAccessProtocol", [](TouchSim::DEVICE_FILE &D) { D.Config.WithI2cAccess = FALSE; }, nullptr, nullptr,
                    TOUCH_FMP_LAS_NO_I2C_ACCESS },
    FailingUpdate { "TheRecordCannotBeCreated", nullptr,
                    [](TouchSim::HostSystem &M) { M.Runtime.FailSetVariableAt (1, EFI_WRITE_PROTECTED); }, nullptr,
                    TOUCH_FMP_LAS_RECORD_OPEN }),
  [](const auto &Info) { return std::string (Info.param.Name); });

namespace {

/// A failing update, and a step reported besides the updater's own that ends
/// after the failure.
struct OtherStepCase {
  const char                                                           *Name;
  std::function<void (TouchSim::HostSystem &, const ApplicationRun &)>  Misbehave;   ///< Run: the clean reference run
  ExtraStep                                                            Extra;
  UINT32                                                               Code;
};

void
PrintTo (const OtherStepCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

}  // namespace

class FmpOtherStepTest : public FmpDeviceTest, public ::testing::WithParamInterface<OtherStepCase> {};

// The code names the step the update failed at, whatever steps end after it:
// one that ends well after the failed one does not take its place, and a
// success that could not be recorded is reported as such even when a step
// the run got over failed after it.
TEST_P (FmpOtherStepTest, TheCodeNamesTheStepTheUpdateFailedAt) {
  const ApplicationRun  &Clean = ReferenceRun ();
  ASSERT_EQ (Clean.Status, 0u);
  Boot (Reference ());
  ASSERT_EQ (Populate ().VersionStatus, EFI_SUCCESS);
  GetParam ().Misbehave (*Machine, Clean);
  Extra = GetParam ().Extra;

  const SetResult  Set = SetImage (ReferenceText ());
  EXPECT_FALSE (Extra.has_value ()) << "the extra step was reported";
  EXPECT_TRUE (EFI_ERROR (Set.Status));
  EXPECT_EQ (Set.LastAttemptStatus, GetParam ().Code);
}

INSTANTIATE_TEST_SUITE_P (
  Steps,
  FmpOtherStepTest,
  ::testing::Values (
    OtherStepCase { "AVersionQueryEndingWellAfterTheFailedConfiguration",
                    [](TouchSim::HostSystem &M, const ApplicationRun &) { M.Controller.Knobs.NoStoreConfirmation = TRUE; },
                    { UpdatePhaseUpdateConfiguration, false, UpdatePhaseReadDeviceVersion, EFI_SUCCESS }, TOUCH_FMP_LAS_CONFIGURATION },
    // The success mark is a clean run's last variable write; the blob after
    // it goes through, a version query inside it failing.
    OtherStepCase { "AVersionQueryFailingInsideTheBlobAfterAnUnrecordedSuccess",
                    [](TouchSim::HostSystem &M, const ApplicationRun &Run) {
                      M.Runtime.FailSetVariableAt (Run.VariableWrites, EFI_DEVICE_ERROR);
                    },
                    { UpdatePhaseWriteThqaBlob, true, UpdatePhaseReadDeviceVersion, EFI_DEVICE_ERROR }, TOUCH_FMP_LAS_RECORD_MARK }),
  [](const auto &Info) { return std::string (Info.param.Name); });

namespace {

/// A package whose success cannot be put on record.
struct UnrecordedSuccess {
  const char   *Name;
  const char   *Header;
};

void
PrintTo (const UnrecordedSuccess &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

}  // namespace

class FmpSuccessMarkTest : public FmpDeviceTest, public ::testing::WithParamInterface<UnrecordedSuccess> {};

// The updates are applied, but the success cannot be written to the record:
// the record keeps the attempt, and the capsule must not report a success the
// record does not show (the run fails with the mark's status, as
// RunPackageTest's RunSuccessMarkTest holds the application's run to). Only
// the package's THQA blob, sent after the mark, differs between the cases.
TEST_P (FmpSuccessMarkTest, ASuccessThatCannotBeRecordedFailsTheUpdate) {
  const std::string     Text = WithHeader (ReferenceText (), GetParam ().Header);
  const ApplicationRun  Clean = RunApplication (Reference (), Text);
  ASSERT_EQ (Clean.Status, 0u);
  Boot (Reference ());
  ASSERT_EQ (Populate ().VersionStatus, EFI_SUCCESS);
  // The success mark is a clean run's last variable write.
  Machine->Runtime.FailSetVariableAt (Clean.VariableWrites, EFI_DEVICE_ERROR);

  const SetResult  Set = SetImage (Text);
  ASSERT_NE (StoredRecord (), nullptr);
  EXPECT_EQ (StoredRecord ()->LastAttemptStatus, 1u) << "the record keeps the attempt";
  ASSERT_GE (Clean.Held.Record.size (), sizeof (EFI_SYSTEM_RESOURCE_ENTRY));
  EXPECT_NE (StoredRecord ()->FwVersion, ((const EFI_SYSTEM_RESOURCE_ENTRY *)Clean.Held.Record.data ())->FwVersion)
    << "no success on record";
  EXPECT_TRUE (EFI_ERROR (Set.Status)) << "the capsule reports a success the record does not show";
  EXPECT_EQ (Set.LastAttemptStatus, (UINT32)TOUCH_FMP_LAS_RECORD_MARK);
  Holding  Held = Hold (*Machine);
  Held.Record   = Clean.Held.Record;   // all but the record is the clean run's
  EXPECT_TRUE (SameHolding (Held, Clean.Held)) << "the updates were applied";
}

INSTANTIATE_TEST_SUITE_P (
  Packages,
  FmpSuccessMarkTest,
  ::testing::Values (
    UnrecordedSuccess { "FirmwareAndConfiguration", "<THQA=OFF CFG=ON FW=ON>" },
    UnrecordedSuccess { "FirmwareConfigurationAndBlob", "<THQA=ON CFG=ON FW=ON>" }),
  [](const auto &Info) { return std::string (Info.param.Name); });

namespace {

/// A package's sections, and whether the application's run of it fails when
/// the version query after the updates fails.
struct QueryAfterUpdates {
  const char  *Name;
  const char  *Header;
  bool        ApplicationFails;
};

void
PrintTo (const QueryAfterUpdates &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

}  // namespace

class FmpVersionQueryTest : public FmpDeviceTest, public ::testing::WithParamInterface<QueryAfterUpdates> {};

// The version is read again once the updates are in place, to put it on
// record as a success and to hold it against the capsule's. When that query
// fails there is no success to record and nothing to judge the update by:
// the update fails with the query's own code, and the controller and the
// record hold what the application's run leaves (the updates applied, the
// attempt on record). The application's run ends with the blob's status when
// a blob follows; the capsule's does not.
TEST_P (FmpVersionQueryTest, AVersionQueryFailingAfterTheUpdatesLeavesItsOwnCode) {
  const std::string     Text  = WithHeader (ReferenceText (), GetParam ().Header);
  const ApplicationRun  Clean = RunApplication (Reference (), Text);
  ASSERT_EQ (Clean.Status, 0u);
  const auto  Reads = ReadRequestsAt (Clean.Bus, StartOf (Reference (), 38));
  ASSERT_GE (Reads.size (), 4u) << "read twice before the updates and twice after";
  const std::size_t     Answer = Reads.back () + 1;   // the last read's answer, after the updates
  const ApplicationRun  App    = RunApplication (Reference (), Text, {}, { .Kind = touchfw::FaultKind::FailTransfer, .Transfer = Answer });
  EXPECT_EQ (App.Status != 0u, GetParam ().ApplicationFails);

  Boot (Reference ());
  ASSERT_EQ (Populate ().VersionStatus, EFI_SUCCESS);
  ASSERT_EQ (CheckImage (Text).Updatable, (UINT32)IMAGE_UPDATABLE_VALID);
  Machine->Platform.FailTransferAt (Answer);
  const SetResult  Set = SetImage (Text);

  EXPECT_TRUE (EFI_ERROR (Set.Status));
  if (GetParam ().ApplicationFails) {
    EXPECT_EQ (touchfw::Status32 (Set.Status), App.Status);
  }

  EXPECT_EQ (Set.LastAttemptStatus, (UINT32)TOUCH_FMP_LAS_VERSION_QUERY);
  EXPECT_TRUE (SameHolding (Hold (*Machine), App.Held));
  EXPECT_EQ (CountsOf (*Machine), App.Count);
  EXPECT_EQ (Machine->Controller.FirmwareVersion (), Clean.Held.FirmwareVersion) << "the firmware is in place";
  ASSERT_NE (StoredRecord (), nullptr);
  EXPECT_EQ (StoredRecord ()->LastAttemptStatus, 1u) << "the attempt on record, no success";
  for (const auto &Report : Set.Progress) {
    EXPECT_LT (Report.Completion, 100u);
  }
}

INSTANTIATE_TEST_SUITE_P (
  Packages,
  FmpVersionQueryTest,
  ::testing::Values (
    QueryAfterUpdates { "FirmwareAndConfiguration", "<THQA=OFF CFG=ON FW=ON>", true },
    QueryAfterUpdates { "FirmwareConfigurationAndBlob", "<THQA=ON CFG=ON FW=ON>", false }),
  [](const auto &Info) { return std::string (Info.param.Name); });

// A capsule names the version the controller reports after it, and an OS
// updater judges the update by that alone. The update of a capsule that
// names another version runs whole, as the application's run does, and then
// fails with a code of its own; the ESRT then shows the version the
// controller does report. A blob alone does not change the version: its
// capsule is held to the version the controller already runs.
TEST_F (FmpDeviceTest, TheVersionTheControllerReportsAfterTheUpdateMustBeTheCapsules) {
  struct Case {
    const char    *Name;
    const char    *Header;
    UINT32        Version;         ///< the capsule's; 0 stands for the version the controller reports after the run
    UINT32        Code;
  };
  for (const Case &Each : { Case { "ThePackagesTarget", "<THQA=ON CFG=ON FW=ON>", 0, LAST_ATTEMPT_STATUS_SUCCESS },
                            Case { "OneMore", "<THQA=ON CFG=ON FW=ON>", 1, TOUCH_FMP_LAS_VERSION_MISMATCH },
                            Case { "AnotherFirmware", "<THQA=OFF CFG=ON FW=ON>", 0x01000000, TOUCH_FMP_LAS_VERSION_MISMATCH },
                            Case { "ABlobAloneAtTheVersionRunning", "<THQA=ON CFG=OFF FW=OFF>", 0, LAST_ATTEMPT_STATUS_SUCCESS },
                            Case { "ABlobAloneClaimingAnother", "<THQA=ON CFG=OFF FW=OFF>", 0x00000100,
                                   TOUCH_FMP_LAS_VERSION_MISMATCH } })
  {
    SCOPED_TRACE (Each.Name);
    const std::string     Text = WithHeader (ReferenceText (), Each.Header);
    const ApplicationRun  App  = RunApplication (Reference (), Text);
    ASSERT_EQ (App.Status, 0u);

    Boot (Reference ());
    const UINT32  Running = Populate ().Version;
    // The version the controller reports after the run: the target the
    // package brings, or the running one when only a blob goes.
    const UINT32  After   = (Text.find ("FW=OFF") != std::string::npos) ? Running : touchfw::ReadTarget (Text).TargetVersion;
    const SetResult  Set  = SetImage (Text, After + Each.Version);

    EXPECT_EQ (Set.LastAttemptStatus, Each.Code);
    EXPECT_EQ (EFI_ERROR (Set.Status), Each.Code != LAST_ATTEMPT_STATUS_SUCCESS);
    EXPECT_TRUE (SameHolding (Hold (*Machine), App.Held)) << "the update ran whole";
    const bool  Finished = !Set.Progress.empty () && (Set.Progress.back ().Completion == 100u);
    EXPECT_EQ (Finished, !EFI_ERROR (Set.Status)) << "the bar reaches 100 only for a success";
    UINT32  Reported = 0;
    ASSERT_EQ (FmpDeviceGetVersion (&Reported), EFI_SUCCESS);
    EXPECT_EQ (Reported, After) << "the ESRT shows what the controller reports";
  }
}

// A package sets the bytes of the version its sections bring: a firmware
// alone its version and build, not the board's configuration version, which
// the controller goes on reporting. Such a capsule succeeds with the
// firmware in place, whatever configuration version the board runs, and
// still fails when the firmware's own bytes are not the capsule's.
TEST_F (FmpDeviceTest, AFirmwareAloneIsHeldToTheFirmwaresBytesNotToTheBoardsConfigurationVersion) {
  const std::string  Text   = WithHeader (ReferenceText (), "<THQA=OFF CFG=OFF FW=ON>");
  const UINT32       Target = touchfw::ReadTarget (Text).TargetVersion;
  const auto         Board  = Described ([](nlohmann::json &J) { J["memory"]["515"] = "05 02"; });
  struct Case {
    const char  *Name;
    UINT32      Claimed;
    UINT32      Code;
  };
  for (const Case &Each : { Case { "TheTarget", Target, LAST_ATTEMPT_STATUS_SUCCESS },
                            Case { "TheTargetsFirmwareWithTheBoardsConfiguration", (Target & 0xFFFF0000u) | 0x0502u,
                                   LAST_ATTEMPT_STATUS_SUCCESS },
                            Case { "AnotherBuild", Target + 0x00010000u, TOUCH_FMP_LAS_VERSION_MISMATCH } })
  {
    SCOPED_TRACE (Each.Name);
    Boot (Board);
    const SetResult  Set = SetImage (Text, Each.Claimed);

    EXPECT_EQ (Set.LastAttemptStatus, Each.Code);
    EXPECT_EQ (EFI_ERROR (Set.Status), Each.Code != LAST_ATTEMPT_STATUS_SUCCESS);
    UINT32  Reported = 0;
    ASSERT_EQ (FmpDeviceGetVersion (&Reported), EFI_SUCCESS);
    EXPECT_EQ (Reported, (Target & 0xFFFF0000u) | 0x0502u) << "the firmware in place, the board's configuration version kept";
  }
}

namespace {

/// A fault in the middle of the firmware frames, armed on the machine just
/// before the capsule's update; Run is the application's clean run.
struct FirmwareFault {
  const char  *Name;
  void        (*Arm)(TouchSim::HostSystem &Machine, const ApplicationRun &Run);
};

void
PrintTo (const FirmwareFault &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

/// The transfer number (the run's first is 1) of the write that starts the
/// middle frame of a clean run: outside a frame, two bytes are the unlock
/// command or a zero pair.
std::uint64_t
MiddleFrameWrite (const ApplicationRun &Run)
{
  std::vector<std::uint64_t>  FrameWrites;
  std::size_t                 Owed = 0;
  for (std::size_t Index = 0; Index < Run.Bus.size (); Index++) {
    const auto  &E = Run.Bus[Index];
    if ((E.Op != "i2c_write") || (E.Address != CONTROLLER_BOOTLOADER_ADDRESS) || ((Owed == 0) && (E.Data.size () <= 2))) {
      continue;
    }

    if (Owed == 0) {
      FrameWrites.push_back (Index + 1);
      Owed = 2 + (std::size_t)((E.Data[0] << 8) | E.Data[1]);
    }

    Owed -= std::min (Owed, E.Data.size ());
  }

  return FrameWrites.empty () ? 0 : FrameWrites[FrameWrites.size () / 2];
}

}  // namespace

class FmpRecoveryTest : public FmpDeviceTest, public ::testing::WithParamInterface<FirmwareFault> {};

// A capsule whose firmware transfer stops part-way leaves the controller in
// its bootloader; after an ordinary warm reboot the driver lists it with
// version 0, and the same capsule again brings it to what a clean
// application run leaves.
TEST_P (FmpRecoveryTest, TheSameCapsuleAfterAWarmRebootFinishesTheUpdate) {
  const ApplicationRun  &App = ReferenceRun ();
  ASSERT_EQ (App.Status, 0u);
  Boot (Reference ());
  ASSERT_EQ (Populate ().VersionStatus, EFI_SUCCESS);

  GetParam ().Arm (*Machine, App);
  const SetResult  Failed = SetImage (ReferenceText ());
  EXPECT_TRUE (EFI_ERROR (Failed.Status));
  EXPECT_EQ (Failed.LastAttemptStatus, (UINT32)TOUCH_FMP_LAS_FIRMWARE);
  EXPECT_GT (Machine->Controller.FramesReceived (), 0u) << "the fault came during the frames";
  ASSERT_NE (StoredRecord (), nullptr);
  EXPECT_EQ (StoredRecord ()->LastAttemptStatus, 1u) << "the attempt on record";
  EXPECT_EQ (StoredRecord ()->LastAttemptVersion, touchfw::ReadTarget (ReferenceText ()).TargetVersion);

  WarmReboot ();
  const std::size_t  Asked  = Transfers.size ();
  const auto         Listed = Populate ();
  EXPECT_EQ (Listed.VersionStatus, EFI_SUCCESS);
  EXPECT_EQ (Listed.Version, 0u) << "in its bootloader, the controller runs no firmware";
  for (std::size_t Index = Asked; Index < Transfers.size (); Index++) {
    EXPECT_NE (Transfers[Index].Op, TouchSim::BusOp::I2cWrite) << "asking for the version writes nothing";
  }

  ASSERT_EQ (CheckImage (ReferenceText ()).Updatable, (UINT32)IMAGE_UPDATABLE_VALID);
  const SetResult  Again = SetImage (ReferenceText ());
  EXPECT_EQ (Again.Status, EFI_SUCCESS);
  EXPECT_EQ (Again.LastAttemptStatus, (UINT32)LAST_ATTEMPT_STATUS_SUCCESS);
  EXPECT_TRUE (SameHolding (Hold (*Machine), App.Held));
  EXPECT_EQ (Populate ().Version, StoredRecord ()->FwVersion);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
}

INSTANTIATE_TEST_SUITE_P (
  MidFirmware,
  FmpRecoveryTest,
  ::testing::Values (
    // A one-off: the Nth frame the bootloader ever receives.
    FirmwareFault { "TheMiddleFrameRejected",
                    [](TouchSim::HostSystem &M, const ApplicationRun &Run) {
                      M.Controller.Knobs.RejectFrame = (UINT32)(Run.Count.FramesAccepted / 2);
                    } },
    // The bootloader is left unlocked, waiting for the rest: asking for the
    // version must not disturb it.
    FirmwareFault { "ATransferFailingAtTheMiddleFrame",
                    [](TouchSim::HostSystem &M, const ApplicationRun &Run) {
                      ASSERT_GT (MiddleFrameWrite (Run), 0u);
                      M.Platform.FailTransferAt (MiddleFrameWrite (Run));
                    } },
    FirmwareFault { "APowerCutAtTheMiddleFrame",
                    [](TouchSim::HostSystem &M, const ApplicationRun &Run) {
                      ASSERT_GT (MiddleFrameWrite (Run), 0u);
                      M.Platform.PowerCutAt (MiddleFrameWrite (Run));   // the check before it sends nothing
                    } }),
  [](const auto &Info) { return std::string (Info.param.Name); });

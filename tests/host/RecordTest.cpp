// The firmware record variable "VR_ESRT": created on a first run, read and
// written back on later ones, marked, released; every failure of the
// variable and pool services; short and long variables; the task priority
// the variable services are called at.

#include "HostFixture.h"

#include <FirmwareRecord.h>
#include <RecordProbe.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <Library/PcdLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
}

namespace {

using Bytes = std::vector<UINT8>;

const EFI_GUID &
RecordGuid ()
{
  return *(const EFI_GUID *)FixedPcdGetPtr (PcdFirmwareRecordGuid);
}

Bytes
EntryBytes (const EFI_SYSTEM_RESOURCE_ENTRY &Entry)
{
  const UINT8  *Raw = (const UINT8 *)&Entry;
  return Bytes (Raw, Raw + sizeof (Entry));
}

EFI_SYSTEM_RESOURCE_ENTRY
EntryFrom (const Bytes &Data)
{
  EFI_SYSTEM_RESOURCE_ENTRY  Entry;
  EXPECT_GE (Data.size (), sizeof (Entry));
  std::memcpy (&Entry, Data.data (), std::min (Data.size (), sizeof (Entry)));
  return Entry;
}

/// A record as an earlier run and the platform may have left it: every field
/// set, none to a value the updater writes.
EFI_SYSTEM_RESOURCE_ENTRY
EarlierRecord ()
{
  EFI_SYSTEM_RESOURCE_ENTRY  Entry;
  Entry.FwClass                  = { 0x1b2c3d4e, 0x5f60, 0x7182, { 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9, 0x0a } };
  Entry.FwType                   = ESRT_FW_TYPE_DEVICEFIRMWARE;
  Entry.FwVersion                = 0x0A010203;
  Entry.LowestSupportedFwVersion = 0x09000000;
  Entry.CapsuleFlags             = 0x00018000;
  Entry.LastAttemptVersion       = 0x0A010200;
  Entry.LastAttemptStatus        = LAST_ATTEMPT_STATUS_ERROR_INVALID_FORMAT;
  return Entry;
}

}  // namespace

class RecordTest : public HostFixture {
protected:
  const TouchSim::SIM_VARIABLE *Stored () { return Machine->Runtime.Find (FIRMWARE_RECORD_NAME, RecordGuid ()); }

  Bytes StoredBytes ()
  {
    const TouchSim::SIM_VARIABLE  *Variable = Stored ();
    return (Variable == nullptr) ? Bytes () : Bytes (Variable->Data, Variable->Data + Variable->Size);
  }

  EFI_SYSTEM_RESOURCE_ENTRY StoredEntry () { return EntryFrom (StoredBytes ()); }

  Bytes HeldBytes ()
  {
    const UINT8  *Raw = (const UINT8 *)gUpdater.FirmwareRecord;
    return Bytes (Raw, Raw + gUpdater.FirmwareRecordSize);
  }

  void PutRecord (const Bytes &Data, UINT32 Attributes = FIRMWARE_RECORD_ATTRIBUTES)
  {
    ASSERT_EQ (Machine->Runtime.Put (FIRMWARE_RECORD_NAME, RecordGuid (), Attributes, Data.data (), Data.size ()), EFI_SUCCESS);
  }
};

TEST_F (RecordTest, AFirstOpenCreatesA40ByteRecordZeroButTheLowestSupportedVersion) {
  EXPECT_EQ (OpenFirmwareRecord (), EFI_SUCCESS);

  Bytes  Expected (40, 0);
  Expected[27] = 0x10;   // LowestSupportedFwVersion 0x10000000, little-endian at 24
  ASSERT_NE (Stored (), nullptr);
  EXPECT_EQ (Stored ()->Attributes, 7u);
  EXPECT_EQ (StoredBytes (), Expected);
  // The copy held for the marks is what was written.
  ASSERT_NE (gUpdater.FirmwareRecord, nullptr);
  EXPECT_EQ (gUpdater.FirmwareRecordSize, 40u);
  EXPECT_EQ (HeldBytes (), Expected);
  // Creating is not a failure: no trace point; and no bus was touched.
  EXPECT_EQ (Machine->Boot.TracePoints (), 0u);
  EXPECT_TRUE (Transfers.empty ());

  ReleaseFirmwareRecord ();
  EXPECT_EQ (gUpdater.FirmwareRecord, nullptr);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
}

TEST_F (RecordTest, TheVariableIsVR_ESRTUnderTheDefaultVendorGuid) {
  // What efivarfs shows as VR_ESRT-7fc22be2-82be-4b26-8403-e8ac538cee9b.
  constexpr EFI_GUID  kDefaultGuid = { 0x7fc22be2, 0x82be, 0x4b26, { 0x84, 0x03, 0xe8, 0xac, 0x53, 0x8c, 0xee, 0x9b } };
  const CHAR16        Name[]       = { 'V', 'R', '_', 'E', 'S', 'R', 'T', 0 };

  ASSERT_EQ (OpenFirmwareRecord (), EFI_SUCCESS);
  ReleaseFirmwareRecord ();

  EXPECT_NE (Machine->Runtime.Find (Name, kDefaultGuid), nullptr);
}

TEST_F (RecordTest, AnExistingRecordIsReadWithoutAWriteAndMarkedAt40BytesKeepingWhatTheUpdaterDoesNotOwn) {
  const EFI_SYSTEM_RESOURCE_ENTRY  Earlier = EarlierRecord ();
  PutRecord (EntryBytes (Earlier));

  ASSERT_EQ (OpenFirmwareRecord (), EFI_SUCCESS);
  EXPECT_EQ (Machine->Runtime.SetVariableCalls (), 0u);
  EXPECT_EQ (HeldBytes (), EntryBytes (Earlier));
  EXPECT_EQ (Machine->Boot.TracePoints (), 1u);   // the record was found

  MarkAttempt (0x0B000100);
  EFI_SYSTEM_RESOURCE_ENTRY  Attempted = StoredEntry ();
  EXPECT_EQ (Attempted.LastAttemptStatus, 1u);
  EXPECT_EQ (Attempted.LastAttemptVersion, 0x0B000100u);
  EXPECT_EQ (Attempted.FwVersion, Earlier.FwVersion);

  EXPECT_EQ (MarkSuccess (0x0B000107), EFI_SUCCESS);
  ReleaseFirmwareRecord ();

  EFI_SYSTEM_RESOURCE_ENTRY  Expected = Earlier;
  Expected.FwVersion          = 0x0B000107;
  Expected.LastAttemptVersion = 0x0B000100;
  Expected.LastAttemptStatus  = 0;
  EXPECT_EQ (StoredBytes (), EntryBytes (Expected));
  EXPECT_EQ (Stored ()->Attributes, 7u);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
}

TEST_F (RecordTest, ASuccessWithoutAnAttemptKeepsTheLastAttemptVersion) {
  // A configuration-only run never marks an attempt.
  const EFI_SYSTEM_RESOURCE_ENTRY  Earlier = EarlierRecord ();
  PutRecord (EntryBytes (Earlier));

  ASSERT_EQ (OpenFirmwareRecord (), EFI_SUCCESS);
  EXPECT_EQ (MarkSuccess (0x0A010305), EFI_SUCCESS);

  EFI_SYSTEM_RESOURCE_ENTRY  Expected = Earlier;
  Expected.FwVersion         = 0x0A010305;
  Expected.LastAttemptStatus = 0;
  EXPECT_EQ (StoredBytes (), EntryBytes (Expected));
  ReleaseFirmwareRecord ();
}

TEST_F (RecordTest, AnAttemptThatNeverSucceedsStaysRecordedAsAttempted) {
  ASSERT_EQ (OpenFirmwareRecord (), EFI_SUCCESS);
  MarkAttempt (0x0C000001);
  // The firmware update fails here: no success, and the run ends holding the record.

  EFI_SYSTEM_RESOURCE_ENTRY  Entry = StoredEntry ();
  EXPECT_EQ (Entry.LastAttemptStatus, LAST_ATTEMPT_STATUS_ERROR_UNSUCCESSFUL);
  EXPECT_EQ (Entry.LastAttemptVersion, 0x0C000001u);
  EXPECT_EQ (Entry.FwVersion, 0u);
  EXPECT_EQ (Entry.LowestSupportedFwVersion, 0x10000000u);
  ReleaseFirmwareRecord ();
}

// --- Failures while opening ----------------------------------------------

struct OpenFailureCase {
  const char    *Name;
  bool          Existing;          ///< a record is stored before the open
  UINTN         FailAllocationAt;  ///< 0: the pool never fails
  UINTN         FailGetAt;         ///< 0: GetVariable never fails
  EFI_STATUS    GetStatus;
  UINTN         FailSetAt;         ///< 0: SetVariable never fails
  EFI_STATUS    SetStatus;
  EFI_STATUS    Expected;
  UINTN         GetCalls;
  UINTN         SetCalls;
  UINT64        TracePoints;
};

void
PrintTo (const OpenFailureCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

class RecordOpenFailureTest : public RecordTest, public ::testing::WithParamInterface<OpenFailureCase> {};

TEST_P (RecordOpenFailureTest, FailsWithItsStatusHoldingNoRecordAndLeavingTheVariableAsItWas) {
  const OpenFailureCase  &Case = GetParam ();
  const Bytes            Earlier = EntryBytes (EarlierRecord ());

  if (Case.Existing) {
    PutRecord (Earlier);
  }

  Machine->Boot.FailAllocationAt (Case.FailAllocationAt);
  Machine->Runtime.FailGetVariableAt (Case.FailGetAt, Case.GetStatus);
  Machine->Runtime.FailSetVariableAt (Case.FailSetAt, Case.SetStatus);

  EXPECT_EQ (OpenFirmwareRecord (), Case.Expected);

  EXPECT_EQ (gUpdater.FirmwareRecord, nullptr);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);   // freed once: the fixture fails a double free
  EXPECT_EQ (Machine->Runtime.GetVariableCalls (), Case.GetCalls);
  EXPECT_EQ (Machine->Runtime.SetVariableCalls (), Case.SetCalls);
  EXPECT_EQ (Machine->Boot.TracePoints (), Case.TracePoints);
  EXPECT_EQ (StoredBytes (), Case.Existing ? Earlier : Bytes ());
  // With no record open the marks write nothing.
  MarkAttempt (0x01020304);
  EXPECT_EQ (MarkSuccess (0x01020304), EFI_NOT_STARTED);
  EXPECT_EQ (Machine->Runtime.SetVariableCalls (), Case.SetCalls);
}

INSTANTIATE_TEST_SUITE_P (
  Failures,
  RecordOpenFailureTest,
  ::testing::Values (
    OpenFailureCase { "NoPoolToCreate", false, 1, 0, 0, 0, 0, EFI_OUT_OF_RESOURCES, 1, 0, 1 },
    OpenFailureCase { "NoPoolToRead", true, 1, 0, 0, 0, 0, EFI_OUT_OF_RESOURCES, 1, 0, 1 },
    OpenFailureCase { "SecondGetVariableFails", true, 0, 2, EFI_DEVICE_ERROR, 0, 0, EFI_INVALID_PARAMETER, 2, 0, 1 },
    OpenFailureCase { "FirstGetVariableDeviceError", true, 0, 1, EFI_DEVICE_ERROR, 0, 0, EFI_DEVICE_ERROR, 1, 0, 1 },
    OpenFailureCase { "FirstGetVariableUnsupported", false, 0, 1, EFI_UNSUPPORTED, 0, 0, EFI_UNSUPPORTED, 1, 0, 1 },
    OpenFailureCase { "CreateFails", false, 0, 0, 0, 1, EFI_WRITE_PROTECTED, EFI_WRITE_PROTECTED, 1, 1, 1 },
    // Not an error: the status is the result, with no record and no trace point.
    OpenFailureCase { "FirstGetVariableWarns", true, 0, 1, EFI_WARN_STALE_DATA, 0, 0, EFI_WARN_STALE_DATA, 1, 0, 0 }
    ),
  [] (const ::testing::TestParamInfo<OpenFailureCase> &Info) { return std::string (Info.param.Name); }
  );

// --- Failures while marking ----------------------------------------------

TEST_F (RecordTest, AFailedAttemptWriteIsIgnoredAndTheNextWriteCarriesTheAttempt) {
  PutRecord (EntryBytes (EarlierRecord ()));
  ASSERT_EQ (OpenFirmwareRecord (), EFI_SUCCESS);
  Machine->Runtime.FailSetVariableAt (1, EFI_DEVICE_ERROR);

  MarkAttempt (0x0B000100);

  EXPECT_EQ (StoredBytes (), EntryBytes (EarlierRecord ()));   // the write failed
  ASSERT_NE (gUpdater.FirmwareRecord, nullptr);                // and the record is still open
  EXPECT_EQ (MarkSuccess (0x0B000100), EFI_SUCCESS);
  EFI_SYSTEM_RESOURCE_ENTRY  Entry = StoredEntry ();
  EXPECT_EQ (Entry.LastAttemptVersion, 0x0B000100u);
  EXPECT_EQ (Entry.LastAttemptStatus, 0u);
  EXPECT_EQ (Entry.FwVersion, 0x0B000100u);
  ReleaseFirmwareRecord ();
}

TEST_F (RecordTest, AFailedSuccessWriteIsPassedToTheCaller) {
  PutRecord (EntryBytes (EarlierRecord ()));
  ASSERT_EQ (OpenFirmwareRecord (), EFI_SUCCESS);
  MarkAttempt (0x0B000100);
  Machine->Runtime.FailSetVariableAt (1, EFI_WRITE_PROTECTED);

  EXPECT_EQ (MarkSuccess (0x0B000100), EFI_WRITE_PROTECTED);

  EFI_SYSTEM_RESOURCE_ENTRY  Entry = StoredEntry ();
  EXPECT_EQ (Entry.LastAttemptStatus, 1u);   // still the attempt
  ReleaseFirmwareRecord ();
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
}

TEST_F (RecordTest, ReleasingTwiceOrWithNoRecordFreesNothingTwice) {
  ReleaseFirmwareRecord ();
  EXPECT_EQ (Machine->Boot.Calls ("FreePool"), 0u);

  ASSERT_EQ (OpenFirmwareRecord (), EFI_SUCCESS);
  ReleaseFirmwareRecord ();
  ReleaseFirmwareRecord ();

  EXPECT_EQ (gUpdater.FirmwareRecord, nullptr);
  EXPECT_EQ (Machine->Boot.Calls ("FreePool"), 1u);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
}

// --- Variables of another size -------------------------------------------

class RecordShortVariableTest : public RecordTest, public ::testing::WithParamInterface<UINTN> {};

TEST_P (RecordShortVariableTest, IsWidenedToAWholeRecordWithoutAWritePastItsBuffer) {
  const UINTN  Size = GetParam ();
  Bytes        Short (Size);
  for (UINTN Index = 0; Index < Size; Index++) {
    Short[Index] = (UINT8)(0xA0 + Index);
  }

  PutRecord (Short);

  ASSERT_EQ (OpenFirmwareRecord (), EFI_SUCCESS);
  EXPECT_EQ (gUpdater.FirmwareRecordSize, 40u);

  // The pool hands out blocks one after the other: a block taken now sits
  // right behind the record's buffer, so a mark written past the end of that
  // buffer lands in it.
  UINT8  *Neighbour = nullptr;
  ASSERT_EQ (gBS->AllocatePool (EfiBootServicesData, 64, (VOID **)&Neighbour), EFI_SUCCESS);
  std::memset (Neighbour, 0x5A, 64);

  MarkAttempt (0x0B000100);
  EXPECT_EQ (MarkSuccess (0x0B000107), EFI_SUCCESS);

  EXPECT_EQ (Bytes (Neighbour, Neighbour + 64), Bytes (64, 0x5A));
  gBS->FreePool (Neighbour);
  ReleaseFirmwareRecord ();

  // The stored bytes keep their offsets; the missing ones are a new record's.
  EFI_SYSTEM_RESOURCE_ENTRY  Expected = {};
  Expected.LowestSupportedFwVersion = 0x10000000;
  std::memcpy (&Expected, Short.data (), Size);
  Expected.FwVersion          = 0x0B000107;
  Expected.LastAttemptVersion = 0x0B000100;
  Expected.LastAttemptStatus  = 0;
  EXPECT_EQ (StoredBytes (), EntryBytes (Expected));
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
}

INSTANTIATE_TEST_SUITE_P (Sizes, RecordShortVariableTest, ::testing::Values (1, 16, 20, 26, 39));

class RecordLongVariableTest : public RecordTest, public ::testing::WithParamInterface<UINTN> {};

TEST_P (RecordLongVariableTest, IsWrittenBackWholeWithItsBytesPastTheRecord) {
  const UINTN  Size = GetParam ();
  Bytes        Long = EntryBytes (EarlierRecord ());
  for (UINTN Index = 40; Index < Size; Index++) {
    Long.push_back ((UINT8)(Index * 7));
  }

  PutRecord (Long);

  ASSERT_EQ (OpenFirmwareRecord (), EFI_SUCCESS);
  EXPECT_EQ (gUpdater.FirmwareRecordSize, Size);
  MarkAttempt (0x0B000100);
  EXPECT_EQ (MarkSuccess (0x0B000107), EFI_SUCCESS);
  ReleaseFirmwareRecord ();

  EFI_SYSTEM_RESOURCE_ENTRY  Expected = EarlierRecord ();
  Expected.FwVersion          = 0x0B000107;
  Expected.LastAttemptVersion = 0x0B000100;
  Expected.LastAttemptStatus  = 0;
  Bytes  ExpectedBytes = EntryBytes (Expected);
  ExpectedBytes.insert (ExpectedBytes.end (), Long.begin () + 40, Long.end ());
  EXPECT_EQ (StoredBytes (), ExpectedBytes);
}

INSTANTIATE_TEST_SUITE_P (Sizes, RecordLongVariableTest, ::testing::Values (41, 48, 1000));

// --- Task priority of the variable calls ---------------------------------

namespace {

// The level each variable call was made at, seen through the runtime
// services table the updater calls.
TouchSim::SimBootServices  *mTplSource;
std::vector<EFI_TPL>       mCallTpls;
EFI_GET_VARIABLE           mRealGetVariable;
EFI_SET_VARIABLE           mRealSetVariable;

EFI_STATUS EFIAPI
RecordingGetVariable (CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data)
{
  mCallTpls.push_back (mTplSource->CurrentTpl ());
  return mRealGetVariable (Name, Guid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI
RecordingSetVariable (CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, VOID *Data)
{
  mCallTpls.push_back (mTplSource->CurrentTpl ());
  return mRealSetVariable (Name, Guid, Attributes, DataSize, Data);
}

}  // namespace

class RecordTplTest : public RecordTest, public ::testing::WithParamInterface<EFI_TPL> {
protected:
  void SetUp () override
  {
    RecordTest::SetUp ();
    mTplSource       = &Machine->Boot;
    mCallTpls.clear ();
    mRealGetVariable = gRT->GetVariable;
    mRealSetVariable = gRT->SetVariable;
    gRT->GetVariable = RecordingGetVariable;
    gRT->SetVariable = RecordingSetVariable;
  }
};

TEST_P (RecordTplTest, VariableCallsRunAtTplCallbackAtMostAndTheCallersLevelComesBack) {
  const EFI_TPL  Entry    = GetParam ();
  const EFI_TPL  CallTpl  = (Entry > TPL_CALLBACK) ? (EFI_TPL)TPL_CALLBACK : Entry;

  Machine->Boot.RaiseTpl (Entry);
  const UINTN  LogStart = Machine->Boot.TplLogCount ();

  // Create, then find: every variable call the record makes.
  ASSERT_EQ (OpenFirmwareRecord (), EFI_SUCCESS);
  EXPECT_EQ (Machine->Boot.CurrentTpl (), Entry);
  ReleaseFirmwareRecord ();
  ASSERT_EQ (OpenFirmwareRecord (), EFI_SUCCESS);
  EXPECT_EQ (Machine->Boot.CurrentTpl (), Entry);
  MarkAttempt (0x0B000100);
  EXPECT_EQ (Machine->Boot.CurrentTpl (), Entry);
  EXPECT_EQ (MarkSuccess (0x0B000100), EFI_SUCCESS);
  EXPECT_EQ (Machine->Boot.CurrentTpl (), Entry);
  ReleaseFirmwareRecord ();

  // GetVariable and SetVariable to create; two GetVariable to read; two marks.
  EXPECT_EQ (mCallTpls, std::vector<EFI_TPL>(6, CallTpl));
  // The level only ever went to the variable level and back, besides the
  // momentary TPL_HIGH_LEVEL that reads it: never below TPL_CALLBACK, and
  // never lowered at all from a level at or below it.
  ASSERT_LT (Machine->Boot.TplLogCount (), TouchSim::kMaxTplLog);
  for (UINTN Index = LogStart; Index < Machine->Boot.TplLogCount (); Index++) {
    const EFI_TPL  Tpl = Machine->Boot.TplLog (Index);
    EXPECT_TRUE ((Tpl == TPL_HIGH_LEVEL) || (Tpl == Entry) || (Tpl == CallTpl)) << "entry " << Index << ": " << Tpl;
    EXPECT_GE (Tpl, CallTpl);
  }

  EXPECT_EQ (StoredEntry ().FwVersion, 0x0B000100u);
  Machine->Boot.RestoreTpl (TPL_APPLICATION);
}

INSTANTIATE_TEST_SUITE_P (
  Levels,
  RecordTplTest,
  ::testing::Values ((EFI_TPL)TPL_APPLICATION, (EFI_TPL)TPL_CALLBACK, (EFI_TPL)TPL_NOTIFY),
  [] (const ::testing::TestParamInfo<EFI_TPL> &Info) { return "Tpl" + std::to_string (Info.param); }
  );

TEST_F (RecordTest, AtTheRunsLevelEachVariableCallIsLoweredToTplCallbackAndRaisedBack) {
  Machine->Boot.RaiseTpl (FixedPcdGet32 (PcdUpdaterRunTpl));
  ASSERT_GT ((EFI_TPL)FixedPcdGet32 (PcdUpdaterRunTpl), (EFI_TPL)TPL_CALLBACK);
  const UINTN  LogStart = Machine->Boot.TplLogCount ();

  MarkAttempt (1);   // no record: no call, no change of level
  EXPECT_EQ (Machine->Boot.TplLogCount (), LogStart);
  ASSERT_EQ (OpenFirmwareRecord (), EFI_SUCCESS);   // GetVariable, SetVariable

  // Each call: read the level, lower to TPL_CALLBACK, raise back.
  const std::vector<EFI_TPL>  Expected = {
    TPL_HIGH_LEVEL, TPL_CALLBACK, FixedPcdGet32 (PcdUpdaterRunTpl),
    TPL_HIGH_LEVEL, TPL_CALLBACK, FixedPcdGet32 (PcdUpdaterRunTpl),
  };
  std::vector<EFI_TPL>  Log;
  for (UINTN Index = LogStart; Index < Machine->Boot.TplLogCount (); Index++) {
    Log.push_back (Machine->Boot.TplLog (Index));
  }

  EXPECT_EQ (Log, Expected);
  ReleaseFirmwareRecord ();
  Machine->Boot.RestoreTpl (TPL_APPLICATION);
}

// --- The record pass of the QEMU test builds ------------------------------

TEST_F (RecordTest, TheProbeCreatesTheRecordOnAFirstBootAndFindsItOnTheNext) {
  Machine->Boot.RaiseTpl (FixedPcdGet32 (PcdUpdaterRunTpl));
  EXPECT_EQ (RunRecordProbe (), EFI_SUCCESS);
  Machine->Boot.RestoreTpl (TPL_APPLICATION);

  EFI_SYSTEM_RESOURCE_ENTRY  First = StoredEntry ();
  EXPECT_EQ (First.LastAttemptVersion, (UINT32)RECORD_PROBE_FIRST_TARGET);
  EXPECT_EQ (First.FwVersion, (UINT32)RECORD_PROBE_FIRST_TARGET);
  EXPECT_EQ (First.LastAttemptStatus, 0u);
  EXPECT_EQ (First.LowestSupportedFwVersion, 0x10000000u);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
  EXPECT_EQ (Machine->Boot.ViolationCount (), 0u);

  // Reboot with the store kept, as NVRAM keeps it; meanwhile the platform
  // has set the fields the updater never writes.
  std::array<TouchSim::SIM_VARIABLE, TouchSim::kMaxVariables>  Nvram;
  std::memcpy (Nvram.data (), Machine->Runtime.Variables (), sizeof (Nvram));
  Boot ();
  std::memcpy (Machine->Runtime.Variables (), Nvram.data (), sizeof (Nvram));
  EFI_SYSTEM_RESOURCE_ENTRY  Platform = First;
  Platform.FwClass      = EarlierRecord ().FwClass;
  Platform.FwType       = ESRT_FW_TYPE_DEVICEFIRMWARE;
  Platform.CapsuleFlags = 0x00018000;
  PutRecord (EntryBytes (Platform));

  EXPECT_EQ (RunRecordProbe (), EFI_SUCCESS);

  EFI_SYSTEM_RESOURCE_ENTRY  Expected = Platform;
  Expected.LastAttemptVersion = RECORD_PROBE_FIRST_TARGET + 1;
  Expected.FwVersion          = RECORD_PROBE_FIRST_TARGET + 1;
  EXPECT_EQ (StoredBytes (), EntryBytes (Expected));
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
}

TEST_F (RecordTest, TheProbePassesOnAFailedOpen) {
  Machine->Runtime.FailGetVariableAt (1, EFI_DEVICE_ERROR);
  EXPECT_EQ (RunRecordProbe (), EFI_DEVICE_ERROR);
  EXPECT_EQ (Machine->Runtime.SetVariableCalls (), 0u);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 0u);
}

// The simulated platform must catch what a real firmware would: the host
// tests' leak, double-free and task-priority checks are only worth what these
// detectors are.

#include "HostFixture.h"

using TouchSim::Violation;

class SimPlatformTest : public HostFixture {
protected:
  void TearDown () override {}   // these tests make violations on purpose
};

TEST_F (SimPlatformTest, PoolFindsLeaksAndDoubleFrees) {
  VOID  *A = nullptr;
  VOID  *B = nullptr;

  ASSERT_EQ (Machine->Boot.AllocatePool (40, &A), EFI_SUCCESS);
  ASSERT_EQ (Machine->Boot.AllocatePool (40, &B), EFI_SUCCESS);
  EXPECT_NE (A, B);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 2u);

  EXPECT_EQ (Machine->Boot.FreePool (A), EFI_SUCCESS);
  EXPECT_EQ (Machine->Boot.LiveAllocations (), 1u);
  EXPECT_EQ (Machine->Boot.FreePool (A), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Machine->Boot.FirstViolation ().Kind, Violation::DoubleFree);

  UINT8  NotFromPool;
  EXPECT_EQ (Machine->Boot.FreePool (&NotFromPool), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Machine->Boot.ViolationCount (), 2u);
}

TEST_F (SimPlatformTest, ServicesCalledAboveTheirLimitAreCaught) {
  VOID  *Buffer = nullptr;

  Machine->Boot.RaiseTpl (TPL_HIGH_LEVEL);
  EXPECT_EQ (Machine->Boot.Stall (10), EFI_SUCCESS);   // allowed at any level
  EXPECT_EQ (Machine->Boot.ViolationCount (), 0u);

  EXPECT_EQ (Machine->Boot.AllocatePool (8, &Buffer), EFI_SUCCESS);
  EXPECT_EQ (Machine->Boot.ViolationCount (), 1u);
  EXPECT_EQ (Machine->Boot.FirstViolation ().Kind, Violation::TplTooHigh);
  EXPECT_EQ (Machine->Boot.FirstViolation ().Tpl, (EFI_TPL)TPL_HIGH_LEVEL);
}

TEST_F (SimPlatformTest, VariableServicesAreLimitedToCallback) {
  UINTN     Size = 0;
  EFI_GUID  Guid = {};
  CHAR16    Name[] = { 'V', 0 };

  Machine->Boot.RaiseTpl (TPL_NOTIFY);
  Machine->Runtime.GetVariable (Name, &Guid, nullptr, &Size, nullptr);
  EXPECT_EQ (Machine->Boot.FirstViolation ().Kind, Violation::TplTooHigh);
}

TEST_F (SimPlatformTest, LoweringWithRaiseTplIsCaught) {
  Machine->Boot.RaiseTpl (TPL_NOTIFY);
  Machine->Boot.RaiseTpl (TPL_CALLBACK);
  EXPECT_EQ (Machine->Boot.FirstViolation ().Kind, Violation::RaiseTplLower);
}

TEST_F (SimPlatformTest, VariableStoreBehavesAsFirmwareDoes) {
  EFI_GUID  Guid     = { 0x7fc22be2, 0x82be, 0x4b26, { 0x84, 0x03, 0xe8, 0xac, 0x53, 0x8c, 0xee, 0x9b } };
  CHAR16    Name[]   = { 'X', 0 };
  UINT8     Data[40] = { 1, 2, 3 };
  UINT8     Back[40] = {};
  UINTN     Size     = 0;
  UINT32    Attributes;

  EXPECT_EQ (Machine->Runtime.GetVariable (Name, &Guid, nullptr, &Size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ (Machine->Runtime.SetVariable (Name, &Guid, 7, sizeof (Data), Data), EFI_SUCCESS);
  EXPECT_EQ (Machine->Runtime.GetVariable (Name, &Guid, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (Size, sizeof (Data));
  EXPECT_EQ (Machine->Runtime.GetVariable (Name, &Guid, &Attributes, &Size, Back), EFI_SUCCESS);
  EXPECT_EQ (Attributes, 7u);
  EXPECT_EQ (0, memcmp (Data, Back, sizeof (Data)));
  // Runtime access without boot-service access is refused, as is a change of
  // attributes; a size of 0 deletes.
  EXPECT_EQ (Machine->Runtime.SetVariable (Name, &Guid, 5, sizeof (Data), Data), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Machine->Runtime.SetVariable (Name, &Guid, 3, sizeof (Data), Data), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Machine->Runtime.SetVariable (Name, &Guid, 7, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ (Machine->Runtime.Find (Name, Guid), nullptr);
}

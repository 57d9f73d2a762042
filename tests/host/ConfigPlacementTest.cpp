// Where the configuration writer places a line, on small object tables: the
// first object of the line's type, type-35 lines one after another, a line
// without an object or an instance refused. The same placement is what
// touchfw check --device reports, so both are held to these cases.

#include <ConfigPlacement.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/// Type, start, size, instances, report identifiers: an entry as a controller reports it.
OBJECT_ENTRY
Entry (UINT8 Type, UINT16 Start, UINT16 Size, UINT16 Instances)
{
  return { Type, (UINT8)(Start & 0xFF), (UINT8)(Start >> 8), (UINT8)(Size - 1), (UINT8)(Instances - 1), 0 };
}

struct Line {
  UINT16  Type;
  UINT16  Instance;
};

struct Placed {
  CONFIG_LINE_PLACE  Place;
  UINT16             Address;   ///< where the line's instance starts, when placed
};

struct PlacementCase {
  const char           *Name;
  std::vector<Line>    Lines;
  std::vector<Placed>  Want;
};

void
PrintTo (const PlacementCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

/// Type 7 at 0x100 (10 bytes, 2 instances), type 35 at 0x200 (4 bytes, 4
/// instances), a second type-7 entry at 0x300 that no line reaches.
const std::vector<OBJECT_ENTRY>  kTable = {
  Entry (7, 0x100, 10, 2), Entry (35, 0x200, 4, 4), Entry (7, 0x300, 10, 5)
};

class ConfigPlacementTest : public ::testing::TestWithParam<PlacementCase> {};

TEST_P (ConfigPlacementTest, EachLineLandsWhereTheWriterPutsIt) {
  UINT32  Stacked = 0;

  ASSERT_EQ (GetParam ().Lines.size (), GetParam ().Want.size ());
  for (std::size_t Number = 0; Number < GetParam ().Lines.size (); Number++) {
    const Line  &L = GetParam ().Lines[Number];
    UINT8       Index = 0xEE;
    UINT32      Slot  = 0xEEEE;
    const auto  Place = PlaceConfigLine (kTable.data (), (UINT32)kTable.size (), L.Type, L.Instance, &Stacked, &Index, &Slot);

    EXPECT_EQ (Place, GetParam ().Want[Number].Place) << "line " << Number;
    if ((Place == ConfigLinePlaced) && (GetParam ().Want[Number].Place == ConfigLinePlaced)) {
      EXPECT_EQ (InstanceAddress (&kTable[Index], Slot), GetParam ().Want[Number].Address) << "line " << Number;
    }
  }
}

INSTANTIATE_TEST_SUITE_P (
  Tables,
  ConfigPlacementTest,
  ::testing::Values (
    PlacementCase { "TheFirstObjectOfTheTypeTakesTheLine", { { 7, 1 } }, { { ConfigLinePlaced, 0x10A } } },
    PlacementCase { "AnInstancePastTheFirstObjectsLastIsRefused", { { 7, 2 } }, { { ConfigLineNoInstance, 0 } } },
    PlacementCase { "TypeThirtyFiveLinesStackWhateverTheirInstance",
                    { { 35, 0 }, { 35, 0 }, { 35, 1 } },
                    { { ConfigLinePlaced, 0x200 }, { ConfigLinePlaced, 0x204 }, { ConfigLinePlaced, 0x20C } } },
    PlacementCase { "AStackedLinePastTheLastInstanceIsRefused",
                    { { 35, 3 }, { 35, 3 } }, { { ConfigLinePlaced, 0x20C }, { ConfigLineNoInstance, 0 } } },
    PlacementCase { "OtherTypesDoNotMoveTheStack",
                    { { 7, 0 }, { 35, 0 }, { 7, 1 }, { 35, 0 } },
                    { { ConfigLinePlaced, 0x100 }, { ConfigLinePlaced, 0x200 }, { ConfigLinePlaced, 0x10A },
                      { ConfigLinePlaced, 0x204 } } },
    PlacementCase { "ATypeAboveAByteMatchesNothingEvenInItsLowByte", { { 0x107, 0 } }, { { ConfigLineNoObject, 0 } } },
    PlacementCase { "AMissingTypeIsRefused", { { 9, 0 } }, { { ConfigLineNoObject, 0 } } }
    ),
  [] (const ::testing::TestParamInfo<PlacementCase> &Info) { return std::string (Info.param.Name); }
  );

}  // namespace

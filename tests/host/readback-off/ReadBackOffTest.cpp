// The configuration update built with its read-back turned off
// (PcdConfigurationReadBack FALSE), for a controller whose configuration
// bytes change on their own between the write and the read.

#include "ConfigurationFixture.h"

class ReadBackOffTest : public ConfigurationFixture {};

TEST_F (ReadBackOffTest, TheConfigurationIsStoredWithoutBeingReadBack) {
  ReadsBackOtherwiseAt (120);

  EXPECT_EQ (Update (CfgLine (20, 0, { 1, 2, 3 }) + CfgLine (35, 0, { 4 })), EFI_SUCCESS);

  EXPECT_EQ (Machine->Controller.Stores (), 1u);
  EXPECT_EQ (Stored (120, 4), (std::vector<UINT8>{ 1, 2, 3, 0 }));
  EXPECT_EQ (Stored (160, 4), (std::vector<UINT8>{ 4, 0, 0, 0 }));
  // Reads of the table and of messages only: no object instance is read.
  for (const UINT16 Address : ReadAddresses ()) {
    EXPECT_TRUE ((Address < 120) || (Address == 100)) << "read at " << Address;
  }
}

// touchfw check --device: small packages against the reference controller
// and variants of it, each with the exact findings the built tool prints and
// its exit status; and the findings held to what the simulated run does with
// the same package on the same controller.

#include "SimulationSupport.h"
#include "ToolSupport.h"

#include <DeviceCheck.h>
#include <PackageWriter.h>
#include <Simulation.h>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>

using namespace tooltest;
using Json = nlohmann::json;

namespace {

/// A package from its sections; an empty one is left out and turned off.
struct Package {
  // Configuration text, one object instance per line as "TYPE INSTANCE bytes…"; an empty string
  // leaves the section out of the package.
  std::string                Config;
  std::vector<std::uint8_t>  Thqa;
  std::vector<std::uint8_t>  Firmware;
  // The default target matches kVersionLine's configuration version 03 04, so a package that
  // carries that line draws no version finding, as the first case expects.
  std::string                Version = "20AC0304";

  // Each non-empty section is named and switched on in the inputs; an empty one stays off, so a
  // Package with only Config packs no THQA or firmware section and shifts no line numbers for
  // them.
  std::string
  Text () const
  {
    touchfw::PackInputs  In;
    In.Date          = "20260101";
    // The version string is parsed here, so every case packs the same target unless it sets
    // Version, as the case for a controller without a version object does with 20AC0000.
    In.TargetVersion = touchfw::ParseTargetVersion (Version);
    if (!Config.empty ()) {
      In.Config    = touchfw::NamedInput<std::string> { "config", Config };
      In.EnableCfg = true;
    }

    if (!Thqa.empty ()) {
      In.Thqa       = touchfw::NamedInput<std::vector<std::uint8_t>> { "thqa", Thqa };
      In.EnableThqa = true;
    }

    if (!Firmware.empty ()) {
      In.Firmware = touchfw::NamedInput<std::vector<std::uint8_t>> { "firmware", Firmware };
      In.EnableFw = true;
    }

    return touchfw::PackPackage (In);
  }
};

// Full instances of the reference controller: type 38 (8 bytes) carries the
// configuration version 03 04, type 7 holds 4 bytes in one instance.
const std::string  kVersionLine = "38 0 03 04 00 00 00 00 00 00\n";
const std::string  kType7Line   = "7 0 C1 A2 1C E5\n";
// Ten bytes for type 35, which the reference controller holds in several instances; a second
// type-35 line is placed by its order rather than by its instance field, so a line after this one
// is written to instance 12.
const std::string  kType35Line  = "35 0 01 02 03 04 05 06 07 08 09 0A\n";

/// A blob of 5 header bytes and a 16-byte body: THQA lines 7 to 11.
const std::vector<std::uint8_t>  kBlob = { 0x84, 0x50, 0x03, 0x01, 0x05, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };

/// One frame of a firmware whose header names version Version and build Build.
std::vector<std::uint8_t>
FirmwareNaming (
  std::uint8_t  Version,
  std::uint8_t  Build
  )
{
  // A frame starts with its length, high byte first: 0x0008 counts the 8 bytes after it. Version
  // and Build sit at offsets 4 and 5, where check reads the firmware version it compares with the
  // target, e.g. 0x21 and 0xAC give 21AC0304.
  return { 0x00, 0x08, 0x54, 0x46, Version, Build, 0x00, 0x01, 0xAB, 0xCD };
}

// Parsed afresh on each call, so each case changes a copy of its own and no change leaks into
// another case.
Json
ReferenceJson ()
{
  return Json::parse (ReadText (kReferenceDevice));
}

/// The reference controller with an object taken out, or changed.
std::function<void (Json &)>
Without (
  unsigned  Type
  )
{
  // Erase-remove takes out every object of the given type; a type the description lacks leaves it
  // as it is.
  return [Type](Json &Device) {
    auto  &Objects = Device["objects"];
    Objects.erase (std::remove_if (Objects.begin (), Objects.end (), [&](const Json &O) { return O["type"] == Type; }),
                   Objects.end ());
  };
}

// Sets Key on every object of the type, adding the key if the object lacks it; no object of that
// type means no change.
std::function<void (Json &)>
Setting (
  unsigned     Type,
  const char   *Key,
  unsigned     Value
  )
{
  // Captures by copy because the lambda outlives this call; Key is copied only as a pointer, so it
  // must point to text that lives as long as the lambda, as the string literals in the calls do.
  return [=](Json &Device) {
    for (Json &Object : Device["objects"]) {
      if (Object["type"] == Type) {
        Object[Key] = Value;
      }
    }
  };
}

/// One expected output line: "LINE:COLUMN: severity: " and words of its message.
struct Expected {
  // Appended to the package path and a colon to form the prefix each printed line must start with,
  // e.g. "…/p.pkg:8:1: error: ".
  std::string               Where;
  // Each word must appear somewhere in the line; their order is not checked.
  std::vector<std::string>  Words;
};

struct DeviceCase {
  const char                    *Name;
  std::function<Package ()>     Make;
  std::function<void (Json &)>  Change;   ///< of the reference controller; null: as it is
  std::vector<Expected>         Lines;    ///< every line check prints, in order
  // The status check must end with: 0 in the cases with no finding or only warnings, 1 in those
  // with an error.
  int                           Exit;
};

// Lets googletest print a parameter by its name in failure messages instead of its raw bytes.
void
PrintTo (
  const DeviceCase  &Case,
  std::ostream      *Out
  )
{
  *Out << Case.Name;
}

// getline drops each newline, and a last line without one is still kept; empty output gives no
// lines, which is what the cases with no findings expect.
std::vector<std::string>
SplitLines (
  const std::string  &Text
  )
{
  std::vector<std::string>  Lines;
  std::istringstream        In (Text);
  for (std::string Line; std::getline (In, Line);) {
    Lines.push_back (Line);
  }

  return Lines;
}

class DeviceCheckTest : public ::testing::TestWithParam<DeviceCase> {};

TEST_P (DeviceCheckTest, PrintsEachFindingWhereItIsAndExitsAsCheckDoes) {
  const DeviceCase  &Case = GetParam ();
  TempDir           Dir;
  const auto        PackagePath = Dir.Path / "p.pkg";
  const auto        DevicePath  = Dir.Path / "d.json";
  Json              Device      = ReferenceJson ();

  // A null Change runs against the reference controller as it is.
  if (Case.Change) {
    Case.Change (Device);
  }

  // Package and description are written for each case, so the tool reads exactly what the case
  // built.
  WriteText (PackagePath, Case.Make ().Text ());
  WriteText (DevicePath, Device.dump ());

  const ShellResult               Run   = RunShell (Touchfw (fmt::format ("check {} --device {}", PackagePath.string (),
                                                                           DevicePath.string ())));
  const std::vector<std::string>  Lines = SplitLines (Run.Output);
  EXPECT_EQ (Run.Exit, Case.Exit) << Run.Output;
  // An assertion, not an expectation: the loop below indexes Case.Lines by the printed lines, so
  // the counts must agree before it runs.
  ASSERT_EQ (Lines.size (), Case.Lines.size ()) << Run.Output;
  for (std::size_t Index = 0; Index < Lines.size (); Index++) {
    const std::string  Prefix = PackagePath.string () + ":" + Case.Lines[Index].Where;
    // rfind with a start of 0 can only match at the front, so this is a starts-with test that also
    // pins the line, column and severity.
    EXPECT_EQ (Lines[Index].rfind (Prefix, 0), 0u) << "expected " << Prefix << "\n" << Run.Output;
    for (const std::string &Word : Case.Lines[Index].Words) {
      EXPECT_NE (Lines[Index].find (Word), std::string::npos) << "\"" << Word << "\" in\n" << Lines[Index];
    }
  }
}

// Package lines: 1 header, 2 date, 3 version, 4-6 lengths; then the THQA
// lines (7-11 when there is a blob), then the configuration lines, then the
// firmware.
INSTANTIATE_TEST_SUITE_P (
  Findings,
  DeviceCheckTest,
  ::testing::Values (
    DeviceCase { "FullInstancesOfTheReferenceController", [] { return Package { kVersionLine + kType7Line + kType35Line }; },
                 nullptr, {}, 0 },
    DeviceCase { "TypeTheControllerLacks", [] { return Package { kVersionLine + "3 0 01 02\n" + kType7Line }; }, nullptr,
                 { { "8:1: error: ", { "no object of type 3", "configuration update fails" } } }, 1 },
    DeviceCase { "InstancePastTheCount", [] { return Package { kVersionLine + kType7Line + "7 1 C1 A2 1C E5\n" }; },
                 nullptr, { { "9:6: error: ", { "instance 1 of type 7", "past the object's 1 instance" } } }, 1 },
    DeviceCase { "Type35PlacedByOrderPastTheCount",
                 [] { return Package { kVersionLine + kType35Line + "35 11 01 02 03 04 05 06 07 08 09 0A\n" }; }, nullptr,
                 { { "9:6: warning: ", { "writes instance 12" } },
                   { "9:6: error: ", { "instance 11 of type 35", "after the 1 earlier type-35 line at instance 12",
                                       "past the object's 12 instances" } } }, 1 },
    DeviceCase { "LineLongerThanTheInstance", [] { return Package { kVersionLine + "7 0 C1 A2 1C E5 99 98\n" }; },
                 nullptr, { { "8:11: warning: ", { "carries 6 bytes", "holds 4", "writes the first 4 and drops the last 2" } } },
                 0 },
    DeviceCase { "LineShorterThanTheInstance", [] { return Package { kVersionLine + "7 0 C1 A2\n" }; }, nullptr,
                 { { "8:11: warning: ", { "carries 2 bytes", "holds 4", "writes the 2 and 2 zero bytes after them" } } },
                 0 },
    DeviceCase { "ConfigurationVersionOtherThanTheTarget",
                 [] { return Package { "38 0 03 05 00 00 00 00 00 00\n" + kType7Line }; }, nullptr,
                 { { "7:16: warning: ", { "target version 20AC0304", "reports after the update, 20AC0305",
                                          "configuration version 0305", "as the configuration writes it" } } }, 0 },
    DeviceCase { "NoVersionLineLeavesTheClearedVersion", [] { return Package { kType7Line }; }, nullptr,
                 { { "3:1: warning: ", { "20AC0000", "which the configuration clears and no line writes" } } }, 0 },
    DeviceCase { "FirmwareVersionOtherThanTheTarget",
                 [] { Package P { kVersionLine }; P.Firmware = FirmwareNaming (0x21, 0xAC); return P; }, nullptr,
                 { { "3:1: warning: ", { "21AC0304", "firmware version 21 and build AC", "first firmware frame" } } }, 0 },
    DeviceCase { "FirmwareAloneKeepsTheControllersConfigurationVersion",
                 [] { Package P; P.Firmware = FirmwareNaming (0x20, 0xAC); return P; }, nullptr,
                 { { "3:1: warning: ", { "20AC0301", "leaves as the controller holds it" } } }, 0 },
    DeviceCase { "ControllerWithoutAVersionObject", [] { return Package { kType7Line, {}, {}, "20AC0000" }; },
                 Without (38), {}, 0 },
    DeviceCase { "NoBlobObject", [] { Package P { kVersionLine }; P.Thqa = kBlob; return P; }, Without (68),
                 { { "7:1: error: ", { "no blob object (type 68)", "THQA update fails" } } }, 1 },
    DeviceCase { "BlobObjectTooSmallForTheHeader", [] { Package P { kVersionLine }; P.Thqa = kBlob; return P; },
                 Setting (68, "size", 13), { { "7:1: error: ", { "is 13 bytes", "needs 14" } } }, 1 },
    DeviceCase { "BlobObjectJustLargeEnough", [] { Package P { kVersionLine }; P.Thqa = kBlob; return P; },
                 Setting (68, "size", 14), {}, 0 },
    DeviceCase { "BlobObjectWithoutReportIdentifier", [] { Package P; P.Thqa = kBlob; return P; },
                 Setting (68, "report_ids", 0), { { "7:1: error: ", { "no report identifier" } } }, 1 },
    DeviceCase { "BlobObjectWithTwoIdentifiers", [] { Package P; P.Thqa = kBlob; return P; },
                 Setting (68, "report_ids", 2),
                 // Ahead of type 68 the reference table has 29 identifiers: 1 (type 6), 2 x 10 (type 9),
                 // 1 (type 19), 1 (type 25), 6 x 1 (type 61).
                 { { "7:1: error: ", { "type-68 object has 2 report identifiers per instance and 1 instance",
                                       "awaits its messages from identifier 31", "first identifier, 30",
                                       "THQA update fails" } } }, 1 },
    DeviceCase { "CommandObjectWithTwoIdentifiers", [] { return Package { kVersionLine }; }, Setting (6, "report_ids", 2),
                 { { "7:1: error: ", { "type-6 object has 2 report identifiers", "from identifier 2",
                                       "first identifier, 1", "store confirmation is never recognised" } } }, 1 },
    DeviceCase { "MessageObjectTooShortForTheChecksum", [] { Package P { kVersionLine }; P.Thqa = kBlob; return P; },
                 Setting (5, "size", 5), { { "7:1: error: ", { "message object (type 5) is 5 bytes", "under the 6",
                                                               "acknowledgements" } } }, 1 },
    DeviceCase { "NoMessageObject", [] { Package P { kVersionLine }; P.Thqa = kBlob; return P; }, Without (5),
                 { { "7:1: error: ", { "no message object (type 5)", "acknowledgements" } },
                   { "12:1: error: ", { "no message object (type 5)", "store confirmation" } } }, 1 },
    DeviceCase { "NoCommandObject", [] { return Package { kVersionLine }; }, Without (6),
                 { { "7:1: error: ", { "no command object (type 6)", "store command (0x55)" } } }, 1 },
    DeviceCase { "NoFlagObject", [] { Package P; P.Thqa = kBlob; return P; }, Without (43),
                 { { "7:1: warning: ", { "no type-43 object", "never set" } } }, 0 },
    DeviceCase { "MoreObjectsThanTheUpdaterKeeps", [] { return Package { kVersionLine }; },
                 [](Json &Device) {
                   // The table of 101 entries ends at 613: every object lies past it.
                   Device["objects"] = Json::array ();
                   // 101 objects of types 0 to 100, each 8 bytes and 8 apart, so none overlaps:
                   // the last starts at 1000 + 8 × 100 = 1800 and ends at 1807.
                   for (unsigned Index = 0; Index < 101; Index++) {
                     Device["objects"].push_back ({ { "type", Index }, { "start", 1000 + 8 * Index }, { "size", 8 },
                                                    { "instances", 1 }, { "report_ids", 0 } });
                   }
                 },
                 { { "1:1: error: ", { "reports 101 objects", "at most 100" } } }, 1 }
  ),
  [](const ::testing::TestParamInfo<DeviceCase> &Info) { return std::string (Info.param.Name); }
);

// The reference package and the reference controller must agree completely: no warning, no error,
// exit 0.
TEST (DeviceCheckToolTest, TheReferencePackageFitsTheReferenceController) {
  const ShellResult  Run = RunShell (Touchfw (fmt::format ("check {} --device {}", kReferencePackage, kReferenceDevice)));
  EXPECT_EQ (Run.Exit, 0) << Run.Output;
  EXPECT_EQ (Run.Output, "");
}

// Without --device, check has no object table, so the line for type 3, which the controller lacks,
// draws no finding and the exit is 0.
TEST (DeviceCheckToolTest, WithoutADeviceTheLineWithoutAPlaceIsNotSeen) {
  TempDir  Dir;
  WriteText (Dir.Path / "p.pkg", Package { kVersionLine + "3 0 01 02\n" }.Text ());

  const ShellResult  Run = RunShell (Touchfw ("check " + (Dir.Path / "p.pkg").string ()));
  EXPECT_EQ (Run.Exit, 0) << Run.Output;
  EXPECT_EQ (Run.Output, "");
}

// Both an unknown key and a file that does not exist must give exit 2 and one line that names the
// path given.
TEST (DeviceCheckToolTest, AnUnusableDescriptionIsOneLineNamingTheFileAndExit2) {
  TempDir  Dir;
  Json     Device = ReferenceJson ();
  // A key the description does not know makes it unusable, as the unknown-key cases of the
  // description tests show.
  Device["colour"] = "blue";
  WriteText (Dir.Path / "d.json", Device.dump ());

  for (const std::string &Path : { (Dir.Path / "d.json").string (), (Dir.Path / "missing.json").string () }) {
    const ShellResult  Run = RunShell (Touchfw (fmt::format ("check {} --device {}", kReferencePackage, Path)));
    EXPECT_EQ (Run.Exit, 2) << Run.Output;
    ASSERT_EQ (SplitLines (Run.Output).size (), 1u) << Run.Output;
    EXPECT_NE (Run.Output.find (Path), std::string::npos) << Run.Output;
  }
}

//
// Agreement with the simulated run: the lines check refuses are the lines
// the updater refuses, and the ones it warns about are stored as it says.
//
struct AgreementCase {
  const char   *Name;
  std::string  Config;
  bool         Refused;     ///< check reports an error and the run fails
  unsigned     Type;        ///< the instance looked at after a run that succeeds
  unsigned     Instance;
  // Expected bytes of that instance after the run; empty for a case that is refused.
  std::vector<std::uint8_t>  Stored;
};

void
PrintTo (
  const AgreementCase  &Case,
  std::ostream         *Out
  )
{
  *Out << Case.Name;
}

class DeviceCheckAgreementTest : public ::testing::TestWithParam<AgreementCase> {};

// Check and the simulator run in process on the same text and the same description, so any
// disagreement lies between them and not in the files.
TEST_P (DeviceCheckAgreementTest, TheSimulatedRunDoesWhatCheckSays) {
  const AgreementCase          &Case   = GetParam ();
  const std::string            Text    = Package { kVersionLine + Case.Config }.Text ();
  const TouchSim::DEVICE_FILE  Device  = simtest::Reference ();
  const auto                   Found   = touchfw::CheckAgainstDevice (Text, Device);
  std::string                  Printed;
  for (const auto &Item : Found) {
    // FormatFinding prints with the same "path:LINE:COLUMN:" prefix as the tool, here with the
    // path "p", so a refused case's line reads "p:8:…".
    Printed += touchfw::FormatFinding ("p", Text, Item) + "\n";
  }

  touchfw::Simulation         Sim (Device, Text);
  const touchfw::RunResult    Run = Sim.Run ();
  EXPECT_EQ (touchfw::HasErrors (Found), Case.Refused) << Printed;
  // A refused case must both draw an error from check and end the run with a nonzero status; one
  // that is not must do neither.
  EXPECT_EQ (Run.Status != 0, Case.Refused) << touchfw::StatusName (Run.Status) << "\n" << Printed;
  if (Case.Refused) {
    std::string  Log;
    for (const auto &Line : Run.Log) {
      Log += Line.Text + "\n";
    }

    // The run fails at the configuration's second line, the one check names.
    EXPECT_NE (Log.find ("configuration: line 2 "), std::string::npos) << Log;
    EXPECT_NE (Printed.find ("p:8:"), std::string::npos) << Printed;
    return;
  }

  // The loop does not stop at the first match, so every stored entry for the instance must hold
  // the expected bytes.
  bool  Seen = false;
  for (const auto &Instance : Run.Device.Stored) {
    if ((Instance.Type == Case.Type) && (Instance.Instance == Case.Instance)) {
      EXPECT_EQ (Instance.Data, Case.Stored);
      Seen = true;
    }
  }

  // A run that succeeds but never stores the instance fails here.
  EXPECT_TRUE (Seen) << "type " << Case.Type << " instance " << Case.Instance << " not stored";
}

INSTANTIATE_TEST_SUITE_P (
  WithTheSimulator,
  DeviceCheckAgreementTest,
  ::testing::Values (
    AgreementCase { "TypeTheControllerLacks", "3 0 01 02\n", true, 0, 0, {} },
    AgreementCase { "InstancePastTheCount", "7 1 C1 A2 1C E5\n", true, 0, 0, {} },
    AgreementCase { "LongerLineIsCutToTheInstance", "7 0 C1 A2 1C E5 99 98\n", false, 7, 0, { 0xC1, 0xA2, 0x1C, 0xE5 } },
    AgreementCase { "ShorterLineIsPaddedWithZeros", "7 0 C1 A2\n", false, 7, 0, { 0xC1, 0xA2, 0x00, 0x00 } }
  ),
  [](const ::testing::TestParamInfo<AgreementCase> &Info) { return std::string (Info.param.Name); }
);

TEST (DeviceCheckAgreementTest, AnIdentifierTheUpdaterDoesNotAwaitFailsTheRun) {
  // Built by a lambda called at once so that Text can be const; the blob puts the THQA lines at 7
  // to 11 ahead of the configuration.
  const std::string  Text = [] { Package P { kVersionLine + kType7Line }; P.Thqa = kBlob; return P.Text (); }();

  // Two report identifiers on the command object fail the configuration update, and on the blob
  // object the THQA transfer; each type is paired with the log phrase its failure must leave.
  for (const auto &[Type, Phase] : { std::pair<unsigned, const char *> { 6, "configuration update failed" },
                                     std::pair<unsigned, const char *> { 68, "THQA blob transfer failed" } })
  {
    Json  Changed = ReferenceJson ();
    // Setting returns a function; it is called at once on this copy of the reference description.
    Setting (Type, "report_ids", 2) (Changed);
    const TouchSim::DEVICE_FILE  Device = TouchSim::ParseDeviceJson (Changed.dump ());

    // Check must already report the error that the run then meets.
    EXPECT_TRUE (touchfw::HasErrors (touchfw::CheckAgainstDevice (Text, Device))) << "type " << Type;
    touchfw::Simulation       Sim (Device, Text);
    const touchfw::RunResult  Run = Sim.Run ();
    std::string               Log;
    for (const auto &Line : Run.Log) {
      Log += Line.Text + "\n";
    }

    EXPECT_NE (Run.Status, 0u) << "type " << Type;
    EXPECT_NE (Log.find (Phase), std::string::npos) << Log;
  }
}

TEST (DeviceCheckAgreementTest, TheVersionCheckNamesIsTheVersionTheRunRecords) {
  // Configuration version 03 05 against the target 20AC0304: the run succeeds and check gives one
  // warning, naming the version recorded after the update.
  const std::string            Text   = Package { "38 0 03 05 00 00 00 00 00 00\n" + kType7Line }.Text ();
  const TouchSim::DEVICE_FILE  Device = simtest::Reference ();
  const auto                   Found  = touchfw::CheckAgainstDevice (Text, Device);

  touchfw::Simulation       Sim (Device, Text);
  const touchfw::RunResult  Run = Sim.Run ();
  ASSERT_EQ (Run.Status, 0u) << touchfw::StatusName (Run.Status);
  ASSERT_TRUE (Run.RecordAfter.has_value ());
  ASSERT_EQ (Found.size (), 1u);
  // The recorded version formatted as 8 upper-case hex digits, e.g. 20AC0305 in the case above,
  // must be the one the warning names.
  EXPECT_NE (Found[0].Message.find (fmt::format ("after the update, {:08X}", Run.RecordAfter->FwVersion)),
             std::string::npos) << Found[0].Message;
  // The recorded version differs from the last attempted one, so the warning names a real
  // difference.
  EXPECT_NE (Run.RecordAfter->FwVersion, Run.RecordAfter->LastAttemptVersion);
}

}  // namespace

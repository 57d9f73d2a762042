// Controllers drawn at random (touchfw simulate --random): the generator is
// the one its definition fixes, a seed draws the same controllers, every
// drawn description is one the parser takes and keeps what the contract
// fixes, every key's every value and every kind of drawing comes up, a
// failing controller is kept as a description that fails the same way, and
// a contract gap is counted apart rather than as a failure.

#include "ToolSupport.h"

#include <Matrix.h>
#include <RandomDraw.h>
#include <Simulation.h>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

using tooltest::kReferenceDevice;
using tooltest::kReferencePackage;
using tooltest::ReadText;
using tooltest::RunShell;
using tooltest::ShellQuote;
using tooltest::TempDir;
using tooltest::Tool;
using tooltest::Touchfw;
using tooltest::WriteText;

namespace {

using Json = nlohmann::ordered_json;

const std::string  kSmall = TOUCH_SOURCE_DIR "/packages/small/";

Json
Reference ()
{
  return Json::parse (ReadText (kReferenceDevice));
}

touchfw::PackageTarget
TargetOf (const std::string &Package)
{
  return touchfw::ReadTarget (ReadText (Package));
}

long long
Field (const Json &Object, const char *Name)
{
  return Object.at (Name).get<long long>();
}

const Json *
ObjectOfType (const Json &Description, unsigned Type)
{
  for (const auto &Object : Description.at ("objects")) {
    if (Field (Object, "type") == Type) {
      return &Object;
    }
  }

  return nullptr;
}

const touchfw::MatrixSetting *
SettingOf (const touchfw::DrawnController &C, const std::string &Key)
{
  for (const auto &S : C.Settings) {
    if (S.Key == Key) {
      return &S;
    }
  }

  return nullptr;
}

}  // namespace

// The generator is SplitMix64 as its authors publish it: the first outputs
// from the state 1234567 are the reference implementation's. Any machine and
// any standard library draw the same numbers from a seed.
TEST (DrawGeneratorTest, IsSplitMix64AsPublished) {
  touchfw::DrawGenerator  G (1234567);
  for (const std::uint64_t Expected : { 6457827717110365317ull, 3203168211198807973ull, 9817491932198370423ull,
                                        4593380528125082431ull, 16408922859458223821ull })
  {
    EXPECT_EQ (G.Next (), Expected);
  }
}

// Between keeps to its bounds and reaches every number in them; a shuffle
// keeps every item.
TEST (DrawGeneratorTest, BetweenReachesEveryNumberInItsBoundsAndAShuffleKeepsEveryItem) {
  touchfw::DrawGenerator  G (99);
  std::map<std::uint64_t, unsigned>  Seen;
  for (unsigned Draw = 0; Draw < 2000; Draw++) {
    const auto  N = G.Between (3, 9);
    ASSERT_GE (N, 3u);
    ASSERT_LE (N, 9u);
    Seen[N]++;
  }

  EXPECT_EQ (Seen.size (), 7u);
  for (const auto &[N, Count] : Seen) {
    // About 2000 / 7 each; a lopsided draw (a plain modulo of a narrow
    // generator, say) would leave some far behind.
    EXPECT_GT (Count, 200u) << N;
  }

  EXPECT_EQ (G.Between (5, 5), 5u);
  std::vector<int>  Items { 1, 2, 3, 4, 5, 6, 7, 8 };
  G.Shuffle (Items);
  std::vector<int>  Sorted = Items;
  std::sort (Sorted.begin (), Sorted.end ());
  EXPECT_EQ (Sorted, (std::vector<int> { 1, 2, 3, 4, 5, 6, 7, 8 }));
}

// The same seed draws the same controller, whatever was drawn before it;
// another seed draws others.
TEST (RandomDrawTest, TheSameSeedDrawsTheSameControllers) {
  const auto  Target = TargetOf (kSmall + "all.pkg");
  std::size_t  Differ = 0;
  for (std::uint64_t Index = 1; Index <= 20; Index++) {
    const auto  A = touchfw::DrawController (Reference (), Target, 7, Index);
    const auto  B = touchfw::DrawController (Reference (), Target, 7, Index);
    EXPECT_EQ (A.Description, B.Description) << Index;
    EXPECT_EQ (A.Settings, B.Settings) << Index;
    EXPECT_EQ (A.Gap, B.Gap) << Index;
    const auto  Other = touchfw::DrawController (Reference (), Target, 8, Index);
    Differ += (Other.Description != A.Description) ? 1 : 0;
  }

  EXPECT_EQ (Differ, 20u);

  // The command draws them too: the first three of a draw of five are a draw of three.
  const auto  Three = Tool ("simulate " + kSmall + "fw-only.pkg --random 3 --seed 11 --sample 1 --json");
  const auto  Five  = Tool ("simulate " + kSmall + "fw-only.pkg --random 5 --seed 11 --sample 1 --json");
  ASSERT_NE (Three.Exit, 2) << Three.Err;
  ASSERT_NE (Five.Exit, 2) << Five.Err;
  const auto  A = nlohmann::json::parse (Three.Out);
  const auto  B = nlohmann::json::parse (Five.Out);
  ASSERT_EQ (A["controllers"].size (), 3u);
  ASSERT_EQ (B["controllers"].size (), 5u);
  for (std::size_t Index = 0; Index < 3; Index++) {
    EXPECT_EQ (A["controllers"][Index]["description"], B["controllers"][Index]["description"]) << Index;
    EXPECT_EQ (A["controllers"][Index]["passes"], B["controllers"][Index]["passes"]) << Index;
    EXPECT_EQ (A["controllers"][Index]["description"],
               nlohmann::json::parse (touchfw::DrawController (Reference (), TargetOf (kSmall + "fw-only.pkg"), 11, Index + 1).Description.dump ()))
      << Index;
  }
}

// Every drawn description is one the parser takes, and keeps what the
// contract and the package fix: the objects of the description with their
// sizes, instances and report identifiers (wherever they now start and in
// whatever order), the memory it sets inside them, at most the updater's 100
// entries, report identifiers a byte can number; the added objects are of
// types the table and the package do not use and have no part of their own.
// Over the draw, every value of every key of the matrix comes up, and so
// does every kind of drawing.
TEST (RandomDrawTest, EveryDrawnDescriptionParsesAndKeepsWhatTheContractFixes) {
  const Json  Base = Reference ();
  for (const std::string &Package : { kReferencePackage, kSmall + "all.pkg", kSmall + "fw-only.pkg", kSmall + "cfg-thqa.pkg" }) {
    const auto                                   Target = TargetOf (Package);
    std::set<unsigned>                           Filled;
    std::map<std::string, std::set<std::string>> Labels;
    std::set<std::string>                        Orders, Starts;
    std::size_t  Added = 0, Owned = 0, OwnedByKey = 0, TwoDevices = 0, OddRate = 0, OffLabel = 0, Timeouts = 0, Take = 0;
    for (const auto &Line : Target.Config) {
      Filled.insert (Line.Type);
    }

    for (std::uint64_t Index = 1; Index <= 300; Index++) {
      const auto  C     = touchfw::DrawController (Base, Target, 2024, Index);
      const auto  &D    = C.Description;
      const auto  Where = fmt::format ("{} controller {}", Package, Index);
      TouchSim::DEVICE_FILE  File;
      ASSERT_NO_THROW (File = TouchSim::ParseDeviceJson (D.dump ())) << Where << "\n" << D.dump ();

      // The description's objects, as they were but for where they start.
      for (const auto &Object : Base.at ("objects")) {
        const Json  *Now = ObjectOfType (D, (unsigned)Field (Object, "type"));
        ASSERT_NE (Now, nullptr) << Where;
        for (const char *Name : { "size", "instances", "report_ids" }) {
          EXPECT_EQ (Field (*Now, Name), Field (Object, Name)) << Where << " type " << Field (Object, "type") << " " << Name;
        }
      }

      // The configuration's version set by the description moved with its object.
      const Json  *Version = ObjectOfType (D, 38);
      ASSERT_NE (Version, nullptr);
      ASSERT_TRUE (D.contains ("memory")) << Where;
      EXPECT_EQ (D.at ("memory").at (std::to_string (Field (*Version, "start"))), "03 01") << Where;

      EXPECT_LE (D.at ("objects").size (), 100u) << Where;
      unsigned  Ids = 0;
      for (const auto &Object : D.at ("objects")) {
        Ids += (unsigned)(Field (Object, "report_ids") * Field (Object, "instances"));
      }

      EXPECT_LE (Ids, 254u) << Where;
      for (const auto &Object : C.Drawn.at ("objects").at ("added")) {
        const auto  Type = (unsigned)Field (Object, "type");
        EXPECT_EQ (ObjectOfType (Base, Type), nullptr) << Where << " type " << Type;
        EXPECT_EQ (Filled.count (Type), 0u) << Where << " type " << Type;
        EXPECT_FALSE (touchfw::HasOwnRole (Type)) << Where << " type " << Type;
        EXPECT_GE (Field (Object, "size"), 1);
        EXPECT_LE (Field (Object, "size"), 256);
        Added++;
      }

      // The platform: 1 to 4 handles, the controller behind one, the other
      // devices behind others.
      const auto  &P = File.Config.Platform;
      EXPECT_GE (P.SmbusHandles, 1u) << Where;
      EXPECT_LE (P.SmbusHandles, 4u) << Where;
      EXPECT_LT (P.AnsweringHandle, P.SmbusHandles) << Where;
      std::set<unsigned>  DeviceHandles;
      for (std::size_t Other = 0; Other < P.OtherDeviceCount; Other++) {
        EXPECT_NE (P.OtherDevices[Other].Handle, P.AnsweringHandle) << Where;
        DeviceHandles.insert (P.OtherDevices[Other].Handle);
      }

      EXPECT_EQ (DeviceHandles.size (), P.OtherDeviceCount) << Where;
      TwoDevices += (P.OtherDeviceCount > 1) ? 1 : 0;
      EXPECT_GE (P.BusRateHz, 100000u) << Where;
      EXPECT_LE (P.BusRateHz, 1000000u) << Where;
      OddRate += ((P.BusRateHz != 100000) && (P.BusRateHz != 330000) && (P.BusRateHz != 400000) && (P.BusRateHz != 1000000)) ? 1 : 0;
      Timeouts += (File.Config.Device.PartialFrameTimeoutMs != 0) ? 1 : 0;
      Take += File.Config.Device.TakesOversizeFrames ? 1 : 0;

      // Every key of the matrix has a value drawn, by one of its labels or
      // (an integer key) a number the parser takes.
      ASSERT_EQ (C.Settings.size (), touchfw::MatrixKeys ().size ()) << Where;
      for (const auto &Key : touchfw::MatrixKeys ()) {
        const auto  *S = SettingOf (C, Key.Key);
        ASSERT_NE (S, nullptr) << Where << " " << Key.Key;
        const bool  IsLabel = std::find (Key.Labels.begin (), Key.Labels.end (), S->Label) != Key.Labels.end ();
        if (!IsLabel) {
          EXPECT_TRUE ((S->Key == "restart_ms") || (S->Key == "warm_reboot_ms")) << Where << " " << S->Key << "=" << S->Label;
          OffLabel++;
        } else {
          Labels[Key.Key].insert (S->Label);
        }
      }

      EXPECT_EQ (File.Config.Device.RestartMs, std::stoul (SettingOf (C, "restart_ms")->Label)) << Where;
      EXPECT_EQ (P.WarmRebootMs, std::stoul (SettingOf (C, "warm_reboot_ms")->Label)) << Where;

      // Objects whose bytes the controller owns: never the message, command
      // or blob object, which the contract gives a part of their own; any
      // other, one the package fills, the version's and the blob flag's too.
      std::size_t  OwnedFilled = 0;
      for (std::size_t Object = 0; Object < File.Config.Device.ObjectCount; Object++) {
        const auto  Type = File.Config.Device.Objects[Object].Type;
        if (File.Config.Device.Behaviour[Object] != TouchSim::ObjectBehaviour::Plain) {
          EXPECT_TRUE ((Type != 5) && (Type != 6) && (Type != 68)) << Where << " type " << (unsigned)Type;
          OwnedFilled += (Filled.count (Type) != 0) ? 1 : 0;
        }
      }

      EXPECT_TRUE (C.Owned.empty ()) << Where << ": such a controller is one the updater serves";
      Owned      += (OwnedFilled != 0) ? 1 : 0;
      OwnedByKey += (SettingOf (C, "changing_objects")->Label != "none") ? 1 : 0;
      Orders.insert (C.Drawn.at ("objects").at ("order").get<std::string>());
      Starts.insert (C.Drawn.at ("objects").at ("starts").get<std::string>());
    }

    for (const auto &Key : touchfw::MatrixKeys ()) {
      for (const auto &Label : Key.Labels) {
        EXPECT_EQ (Labels[Key.Key].count (Label), 1u) << Package << ": " << Key.Key << "=" << Label << " never drawn";
      }
    }

    EXPECT_EQ (Orders, (std::set<std::string> { "as described", "shuffled" })) << Package;
    EXPECT_EQ (Starts, (std::set<std::string> { "as described", "packed after the table", "anywhere after the table" })) << Package;
    EXPECT_GT (Added, 0u) << Package;
    EXPECT_GT (OwnedByKey, 0u) << Package;
    EXPECT_EQ (Owned > 0, !Filled.empty ()) << Package;
    EXPECT_GT (TwoDevices, 0u) << Package;
    EXPECT_GT (OddRate, 0u) << Package;
    EXPECT_GT (OffLabel, 0u) << Package;
    EXPECT_GT (Timeouts, 0u) << Package;
    EXPECT_GT (Take, 0u) << Package;
  }
}

// A draw's gap follows the table of gaps for the values drawn, its other
// devices' among them: a controller with an unlock value other than the
// build's is a gap, with its reason, and one with no gap value is allowed.
TEST (RandomDrawTest, GapsFollowTheTableForTheValuesDrawn) {
  const auto  IsGap = [](const std::string &Key, const std::string &Label) {
    for (const auto &Gap : touchfw::ContractGaps ()) {
      const auto  &Labels = std::find_if (touchfw::MatrixKeys ().begin (), touchfw::MatrixKeys ().end (),
                                          [&](const auto &K) { return Key == K.Key; })->Labels;
      if ((Key == Gap.Key) && ((Label == Gap.Label) || ((std::string (Gap.Label) == "*") && (Label != Labels.front ())))) {
        return true;
      }
    }

    return false;
  };

  const auto   Target = TargetOf (kSmall + "fw-only.pkg");
  std::size_t  Unlock = 0, Gaps = 0;
  for (std::uint64_t Index = 1; Index <= 300; Index++) {
    const auto  C        = touchfw::DrawController (Reference (), Target, 5, Index);
    bool        Expected = false;
    for (const auto &S : C.Settings) {
      Expected = Expected || IsGap (S.Key, S.Label);
    }

    for (const auto &Label : C.OtherDevices) {
      Expected = Expected || IsGap ("other_devices", Label);
    }

    // And the one gap of two keys together: a verdict readable less than
    // the change line's 20 ms poll, from a bootloader whose check takes time.
    const auto  Check   = std::stoul (SettingOf (C, "frame_check_ms")->Label);
    const auto  Restart = std::stoul (SettingOf (C, "restart_ms")->Label);
    Expected = Expected || ((Check > 0) && (Restart > 0) && (Restart < 20));

    EXPECT_EQ (!C.Gap.empty (), Expected) << Index << ": " << C.Gap;
    Gaps += Expected ? 1 : 0;
    if (SettingOf (C, "unlock_command")->Label != "0xDCAA") {
      Unlock++;
      EXPECT_NE (C.Gap.find ("unlock"), std::string::npos) << Index << ": " << C.Gap;
    }
  }

  EXPECT_GT (Unlock, 0u);
  // Gaps are held to no crash alone and hide what else was drawn: a few only.
  EXPECT_LT (Gaps, 300u / 3);
}

// The faults of one kind: one in each of K equal stretches of the clean
// update, in order and each within its stretch; every transfer of a shorter
// update.
TEST (RandomDrawTest, TheSampleHitsEveryStretchOfTheCleanUpdateOnce) {
  struct Case {
    std::uint64_t  Transfers, Count;
  };
  for (const Case C : { Case { 100, 8 }, Case { 3278, 8 }, Case { 9, 8 }, Case { 8, 8 }, Case { 5, 8 }, Case { 40, 1 } }) {
    touchfw::DrawGenerator  G (C.Transfers * 31 + C.Count);
    const auto              At = touchfw::SampleTransfers (G, C.Transfers, C.Count);
    ASSERT_EQ (At.size (), std::min (C.Transfers, C.Count)) << C.Transfers;
    for (std::size_t Index = 0; Index < At.size (); Index++) {
      if (C.Transfers <= C.Count) {
        EXPECT_EQ (At[Index], Index + 1);
        continue;
      }

      EXPECT_GE (At[Index], 1 + (Index * C.Transfers) / C.Count) << C.Transfers;
      EXPECT_LE (At[Index], ((Index + 1) * C.Transfers) / C.Count) << C.Transfers;
    }
  }
}

// The rule a drawn controller is held to: the matrix's, and for one whose
// package fills bytes the controller owns (no update can make it hold the
// package) no crash, false success or record lie, its clean update's
// included; a contract gap is held to no crash alone, whatever else it has.
TEST (RandomDrawTest, AControllerFillingOwnedBytesMustFailHonestly) {
  struct Case {
    const char     *Name;
    bool           Gap, Owned, CleanCrashed;
    std::uint32_t  Status;
    bool           Holds;
    std::uint64_t  Crashed, FalseSuccesses, RecordLies, NotRecovered;
    bool           Passes;
  };
  const Case  Cases[] = {
    { "owned, the update fails",              false, true,  false, 0x80000000, false, 0, 0, 0, 9, true  },
    { "owned, a clean false success",         false, true,  false, 0,          false, 0, 0, 0, 0, false },
    { "owned, a fault's false success",       false, true,  false, 0x80000000, false, 0, 1, 0, 0, false },
    { "owned, a record lie",                  false, true,  false, 0x80000000, false, 0, 0, 1, 0, false },
    { "owned, a crash",                       false, true,  false, 0x80000000, false, 1, 0, 0, 0, false },
    { "owned, the clean update crashed",      false, true,  true,  0,          false, 0, 0, 0, 0, false },
    { "owned and a gap, a clean false success", true, true, false, 0,          false, 0, 3, 3, 9, true  },
    { "allowed, the update fails",            false, false, false, 0x80000000, false, 0, 0, 0, 0, false },
    { "allowed, sound",                       false, false, false, 0,          true,  0, 0, 0, 0, true  },
    { "allowed, not recovered",               false, false, false, 0,          true,  0, 0, 0, 2, false },
  };
  for (const auto &C : Cases) {
    touchfw::RandomRow  R;
    R.Drawn.Owned         = C.Owned ? "type 100 is the controller's" : "";
    R.Row.Variant.Gap     = C.Gap ? "a reason" : "";
    R.Row.Clean.Crashed   = C.CleanCrashed;
    R.Row.Clean.Status    = C.Status;
    R.Row.Clean.Holds     = C.Holds;
    if (!C.CleanCrashed) {
      touchfw::CampaignReport  Report;
      Report.Row (touchfw::FaultKind::PowerCut).Crashed           = C.Crashed;
      Report.Row (touchfw::FaultKind::CorruptTransfer).FalseSuccesses = C.FalseSuccesses;
      Report.Row (touchfw::FaultKind::FailTransfer).RecordLies    = C.RecordLies;
      Report.Row (touchfw::FaultKind::FailTransfer).NotRecovered  = C.NotRecovered;
      R.Row.Campaign = Report;
    }

    EXPECT_EQ (R.Passes (), C.Passes) << C.Name;
    EXPECT_EQ (R.IsOwned (), C.Owned && !C.Gap) << C.Name;
  }
}

// A controller that fails the rule is written to --keep-dir as a description
// that fails the same way when run on its own, with the command that runs
// it; the exit status is 1. The description here lacks the object the
// package's type-100 lines fill, so every controller drawn from it fails.
TEST (RandomCommandTest, AFailingControllerIsKeptAsADescriptionThatFailsTheSameWay) {
  TempDir  Dir;
  Json     Lacking = Reference ();
  auto     &Objects = Lacking["objects"];
  Objects.erase (std::remove_if (Objects.begin (), Objects.end (), [](const auto &O) { return O.at ("type") == 100; }), Objects.end ());
  WriteText (Dir.Path / "lacking.json", Lacking.dump ());
  const auto  Keep = Dir.Path / "kept";
  const std::string  Arguments = "simulate " + kSmall + "cfg-thqa.pkg --device " + ShellQuote ((Dir.Path / "lacking.json").string ()) +
                                 " --random 3 --seed 3 --sample 2 --keep-dir " + ShellQuote (Keep.string ());

  const auto  Result = Tool (Arguments + " --json");
  ASSERT_EQ (Result.Exit, 1) << Result.Err;
  const auto  Report = nlohmann::json::parse (Result.Out);
  EXPECT_EQ (Report["keep_dir"], Keep.string ());
  std::size_t  Failing = 0;
  for (const auto &C : Report["controllers"]) {
    if (C["passes"].get<bool>()) {
      continue;
    }

    Failing++;
    const std::string  File = C["description_file"];
    EXPECT_EQ (std::filesystem::path (File).parent_path (), Keep) << File;
    EXPECT_EQ (nlohmann::json::parse (ReadText (File)), C["description"]) << File;
    ASSERT_FALSE (C["rerun"].empty ());

    // Run on its own, the kept description ends as the draw's clean update did.
    const std::string  Rerun = C["rerun"][0];
    EXPECT_NE (Rerun.find (" --device " + File), std::string::npos) << Rerun;
    const auto  Again = RunShell (Rerun + " --json 2>/dev/null");
    EXPECT_EQ (Again.Exit, 1) << Rerun << "\n" << Again.Output;
    const auto  Run = nlohmann::json::parse (Again.Output);
    EXPECT_EQ (Run["status"], C["clean"]["status"]) << Rerun;
    EXPECT_EQ (Run["holds"]["configuration"], C["clean"]["holds"]) << Rerun;
  }

  EXPECT_EQ (Failing, Report["summary"]["failing"].get<std::size_t>());
  EXPECT_GT (Failing, 0u);

  // The text says where the descriptions are and how to run them again.
  const auto  Text = Tool (Arguments);
  EXPECT_EQ (Text.Exit, 1) << Text.Err;
  EXPECT_NE (Text.Out.find ("failing the rule"), std::string::npos) << Text.Out;
  EXPECT_NE (Text.Out.find ("descriptions of the failing controllers are in " + Keep.string ()), std::string::npos) << Text.Out;
  EXPECT_NE (Text.Out.find ("    rerun: "), std::string::npos) << Text.Out;
  EXPECT_NE (Text.Out.find ("the controller does not hold the package"), std::string::npos) << Text.Out;
}

// A controller whose unlock value is not the build's cannot be updated: the
// draw reports it as a contract gap with the reason, not as a failure, and
// keeps no description of it. The seed is the first whose first controller
// is drawn so, found with the draw itself.
TEST (RandomCommandTest, AContractGapIsCountedApartAndNotAsAFailure) {
  const auto     Target = TargetOf (kSmall + "fw-only.pkg");
  std::uint64_t  Seed   = 0;
  for (std::uint64_t Candidate = 1; (Candidate < 5000) && (Seed == 0); Candidate++) {
    const auto  C = touchfw::DrawController (Reference (), Target, Candidate, 1);
    if (SettingOf (C, "unlock_command")->Label != "0xDCAA") {
      Seed = Candidate;
    }
  }

  ASSERT_NE (Seed, 0u);
  TempDir     Dir;
  const auto  Result = Tool (fmt::format ("simulate {}fw-only.pkg --random 1 --seed {} --sample 2 --json --keep-dir {}", kSmall, Seed,
                                          ShellQuote ((Dir.Path / "kept").string ())));
  ASSERT_EQ (Result.Exit, 0) << Result.Err << Result.Out;
  const auto  Report = nlohmann::json::parse (Result.Out);
  const auto  &C     = Report["controllers"][0];
  EXPECT_EQ (C["expected"], "contract gap");
  EXPECT_NE (C["gap_reason"].get<std::string>().find ("unlock"), std::string::npos) << C["gap_reason"];
  EXPECT_NE (C["clean"]["status"], 0) << "the bootloader was unlocked with another value";
  EXPECT_FALSE (C["clean"]["holds"].get<bool>());
  EXPECT_TRUE (C["passes"].get<bool>());
  EXPECT_EQ (Report["summary"]["contract_gaps"], 1);
  EXPECT_EQ (Report["summary"]["failing"], 0);
  EXPECT_TRUE (Report["keep_dir"].is_null ());
  EXPECT_TRUE (C["description_file"].is_null ());
  EXPECT_FALSE (std::filesystem::exists (Dir.Path / "kept" / fmt::format ("seed{}-controller1.json", Seed)));
}

// Each drawn controller is given --sample faults of each kind (every
// transfer of a clean update that has fewer), and the JSON says the seed, the
// count and each controller's settings.
TEST (RandomCommandTest, EachControllerIsGivenTheSampleOfEveryKind) {
  const auto  Result = Tool ("simulate " + kSmall + "all.pkg --random 2 --seed 9 --sample 3 --json");
  ASSERT_NE (Result.Exit, 2) << Result.Err;
  const auto  Report = nlohmann::json::parse (Result.Out);
  EXPECT_EQ (Report["seed"], 9);
  EXPECT_EQ (Report["count"], 2);
  EXPECT_EQ (Report["sample"], 3);
  EXPECT_EQ (Report["passes"], Result.Exit == 0);
  for (const auto &C : Report["controllers"]) {
    for (const auto &Key : touchfw::MatrixKeys ()) {
      EXPECT_TRUE (C["settings"].contains (Key.Key)) << Key.Key;
    }

    EXPECT_NO_THROW (TouchSim::ParseDeviceJson (C["description"].dump ()));
    if (C["clean"]["crashed"].get<bool>()) {
      continue;
    }

    const auto  Transfers = C["clean"]["transfers"].get<std::uint64_t>();
    for (const auto &Kind : touchfw::kFaultKinds) {
      EXPECT_EQ (C["campaign"][Kind.Key]["injected"].get<std::uint64_t>(), std::min<std::uint64_t> (3, Transfers)) << Kind.Key;
    }
  }
}

// The matrix of controllers the contract allows: every key at every value,
// pairs that cover every key, the changing object fitted to the package, the
// contract gaps, the rule a row is held to, the command line; and the small
// packages the matrix's own test runs whole.

#include "ToolSupport.h"

#include <Matrix.h>
#include <Simulation.h>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

using tooltest::ReadText;
using tooltest::RunShell;
using tooltest::ShellQuote;
using tooltest::TempDir;
using tooltest::Touchfw;
using tooltest::WriteText;

namespace {

using Json = nlohmann::ordered_json;

using tooltest::kReferencePackage;
using tooltest::kReferenceDevice;
const std::string  kSmall            = TOUCH_SOURCE_DIR "/packages/small/";

Json
ReferenceDescription ()
{
  return Json::parse (ReadText (kReferenceDevice));
}

touchfw::MatrixVariants
Build (const Json &Description, const std::string &Package)
{
  return touchfw::BuildMatrixVariants (Description, touchfw::ReadTarget (ReadText (Package)), "base");
}

std::size_t
LabelIndex (const touchfw::MatrixKey &Key, const std::string &Label)
{
  return (std::size_t)(std::find (Key.Labels.begin (), Key.Labels.end (), Label) - Key.Labels.begin ());
}

/// Whether the controller the description makes has Key at Label. The labels
/// of a key are listed in the order of the description's names for it, the
/// default first.
::testing::AssertionResult
Has (const Json &Description, const touchfw::MatrixKey &Key, const std::string &Label)
{
  const auto         File  = TouchSim::ParseDeviceJson (Description.dump ());
  const auto         &D    = File.Config.Device;
  const auto         &P    = File.Config.Platform;
  const std::size_t  Index = LabelIndex (Key, Label);
  const std::string  Name  = Key.Key;
  std::string        Seen;
  bool               Same = false;
  if (Name == "unlock_command") {
    const unsigned  Value = ((unsigned)D.UnlockCommand[0] << 8) | D.UnlockCommand[1];
    Same = Value == std::stoul (Label, nullptr, 16);
    Seen = fmt::format ("0x{:04X}", Value);
  } else if (Name == "blob_close_ack") {
    Same = (std::size_t)D.CloseAck == Index;
    Seen = std::to_string ((int)D.CloseAck);
  } else if (Name == "type43_flag") {
    Same = (std::size_t)D.FlagKeeping == Index;
    Seen = std::to_string ((int)D.FlagKeeping);
  } else if (Name == "frame_rest") {
    Same = (std::size_t)D.Rest == Index;
    Seen = std::to_string ((int)D.Rest);
  } else if (Name == "header_frame") {
    Same = (std::size_t)D.Header == Index;
    Seen = std::to_string ((int)D.Header);
  } else if (Name == "zero_pair_when_ready") {
    Same = (std::size_t)D.ZeroPair == Index;
    Seen = std::to_string ((int)D.ZeroPair);
  } else if (Name == "verdict_read") {
    Same = (std::size_t)D.Verdict == Index;
    Seen = std::to_string ((int)D.Verdict);
  } else if (Name == "table_writes") {
    Same = (std::size_t)D.TableWriting == Index;
    Seen = std::to_string ((int)D.TableWriting);
  } else if (Name == "restart_ms") {
    Same = D.RestartMs == std::stoul (Label);
    Seen = std::to_string (D.RestartMs);
  } else if (Name == "warm_reboot_ms") {
    Same = P.WarmRebootMs == std::stoul (Label);
    Seen = std::to_string (P.WarmRebootMs);
  } else if (Name == "frame_check_ms") {
    Same = D.FrameCheckMs == std::stoul (Label);
    Seen = std::to_string (D.FrameCheckMs);
  } else if (Name == "partial_frame_timeout_ms") {
    Same = D.PartialFrameTimeoutMs == std::stoul (Label);
    Seen = std::to_string (D.PartialFrameTimeoutMs);
  } else if (Name == "line_while_checking") {
    Same = (std::size_t)D.CheckLine == Index;
    Seen = std::to_string ((int)D.CheckLine);
  } else if (Name == "write_answer") {
    Same = (std::size_t)D.WriteAnswers == Index;
    Seen = std::to_string ((int)D.WriteAnswers);
  } else if (Name == "command_object") {
    // Which of two command objects is obeyed: the second is added.
    const auto  Commands = std::count_if (D.Objects, D.Objects + D.ObjectCount, [](const auto &O) { return O.Type == 6; });
    Same = ((std::size_t)D.CommandObject == Index) && ((Index == 0) || (Commands == 2));
    Seen = fmt::format ("{} with {} command objects", (int)D.CommandObject, Commands);
  } else if (Name == "oversize_frame") {
    Same = (D.TakesOversizeFrames != 0) == (Index == 1);
    Seen = D.TakesOversizeFrames ? "take" : "refuse";
  } else if (Name == "changing_objects") {
    // One object at most behaves otherwise than holding what was written,
    // with the label's behaviour ("BEHAVIOUR", "filled-BEHAVIOUR",
    // "typeT-BEHAVIOUR"), and of type T where the label names one.
    static const std::vector<std::string>  kBehaviours = { "plain", "counter", "status", "read_only" };
    const auto         Dash      = Label.find ('-');
    const std::string  Shown     = (Dash == std::string::npos) ? Label : Label.substr (Dash + 1);
    const std::string  Place     = (Dash == std::string::npos) ? "" : Label.substr (0, Dash);
    const auto         Wanted    = (std::size_t)(std::find (kBehaviours.begin (), kBehaviours.end (), Shown) - kBehaviours.begin ());
    std::size_t        Changing = 0, Behaviour = 0, Type = 0;
    for (std::size_t Object = 0; Object < D.ObjectCount; Object++) {
      if (D.Behaviour[Object] != TouchSim::ObjectBehaviour::Plain) {
        Changing++;
        Behaviour = (std::size_t)D.Behaviour[Object];
        Type      = D.Objects[Object].Type;
      }
    }

    Same = (Index == 0) ? (Changing == 0) : ((Changing == 1) && (Behaviour == Wanted));
    if (Same && (Place.rfind ("type", 0) == 0)) {
      Same = Type == std::stoul (Place.substr (4));
    }

    Seen = fmt::format ("{} changing objects, behaviour {}, type {}", Changing, Behaviour, Type);
  } else if (Name == "other_devices") {
    if (Index == 0) {
      Same = P.OtherDeviceCount == 0;
    } else {
      const auto  &Other = P.OtherDevices[0];
      Same = (P.OtherDeviceCount == 1) && (Other.Handle != P.AnsweringHandle) && (Other.Handle < P.SmbusHandles) &&
             (Other.Address == ((Label.rfind ("0x26", 0) == 0) ? 0x26 : 0x4A)) &&
             ((Other.AnswersSmbus != 0) == (Label.find ("smbus") != std::string::npos)) && (Other.ReplyLength > 0);
    }

    Seen = fmt::format ("{} other devices", P.OtherDeviceCount);
  } else {
    return ::testing::AssertionFailure () << "the test knows no key " << Name;
  }

  if (Same) {
    return ::testing::AssertionSuccess ();
  }

  return ::testing::AssertionFailure () << Name << " is " << Seen << ", not " << Label;
}

}  // namespace

// Every key at every value but the description's own, one variant each, whose
// controller has that value and every other key as the description has it;
// for a package that fills every object and for one that does not.
TEST (MatrixVariantTest, EveryKeyComesUpAtEveryOtherValueAndOnlyThatKeyChanges) {
  for (const std::string &Package : { kReferencePackage, kSmall + "all.pkg", kSmall + "fw-only.pkg" }) {
    const auto  Built = Build (ReferenceDescription (), Package);
    ASSERT_FALSE (Built.Variants.empty ());
    EXPECT_EQ (Built.Variants.front ().Name, "base");
    EXPECT_TRUE (Built.Variants.front ().Settings.empty ());
    for (const auto &Key : touchfw::MatrixKeys ()) {
      ASSERT_GE (Key.Labels.size (), 2u) << Key.Key;
      EXPECT_TRUE (Has (Built.Variants.front ().Description, Key, Key.Labels.front ())) << Package;
      for (const auto &Label : Key.Labels) {
        if (Label == Key.Labels.front ()) {
          continue;
        }

        const std::vector<touchfw::MatrixSetting>  Wanted = { { Key.Key, Label } };
        const auto  Count = std::count_if (Built.Variants.begin (), Built.Variants.end (), [&](const auto &V) { return V.Settings == Wanted; });
        ASSERT_EQ (Count, 1) << Key.Key << "=" << Label << " in " << Package;
        const auto  &V = *std::find_if (Built.Variants.begin (), Built.Variants.end (), [&](const auto &V) { return V.Settings == Wanted; });
        EXPECT_EQ (V.Name, std::string (Key.Key) + "=" + Label);
        for (const auto &Other : touchfw::MatrixKeys ()) {
          EXPECT_TRUE (Has (V.Description, Other, (&Other == &Key) ? Label : Other.Labels.front ())) << V.Name << " in " << Package;
        }
      }
    }
  }
}

// The pairs: each of two keys or more, each at a value other than the
// default, every key in one at least, and each run as a variant whose
// controller has all of its values.
TEST (MatrixVariantTest, TheCombinationsPairDifferentKeysAndCoverEveryKey) {
  std::set<std::string>  Covered;
  const auto             Built = Build (ReferenceDescription (), kReferencePackage);
  for (const auto &Pair : touchfw::MatrixCombinations ()) {
    ASSERT_GE (Pair.size (), 2u);
    std::set<std::string>  Keys;
    std::string            Name;
    for (const auto &S : Pair) {
      const auto  Key = std::find_if (touchfw::MatrixKeys ().begin (), touchfw::MatrixKeys ().end (),
                                      [&](const auto &K) { return S.Key == K.Key; });
      ASSERT_NE (Key, touchfw::MatrixKeys ().end ()) << S.Key;
      const std::size_t  Index = LabelIndex (*Key, S.Label);
      EXPECT_LT (Index, Key->Labels.size ()) << S.Key << "=" << S.Label << " is no value of the key";
      EXPECT_NE (Index, 0u) << S.Key << "=" << S.Label << " is the default";
      Keys.insert (S.Key);
      Covered.insert (S.Key);
      Name += (Name.empty () ? "" : " + ") + S.Key + "=" + S.Label;
    }

    EXPECT_EQ (Keys.size (), Pair.size ()) << Name << ": a key twice";
    const auto  Found = std::find_if (Built.Variants.begin (), Built.Variants.end (), [&](const auto &V) { return V.Name == Name; });
    ASSERT_NE (Found, Built.Variants.end ()) << Name;
    for (const auto &Key : touchfw::MatrixKeys ()) {
      const auto  Set = std::find_if (Pair.begin (), Pair.end (), [&](const auto &S) { return S.Key == Key.Key; });
      EXPECT_TRUE (Has (Found->Description, Key, (Set != Pair.end ()) ? Set->Label : Key.Labels.front ())) << Name;
    }
  }

  for (const auto &Key : touchfw::MatrixKeys ()) {
    EXPECT_EQ (Covered.count (Key.Key), 1u) << Key.Key << " is in no combination";
  }
}

// The changing object is one no configuration line fills and that has no
// part of its own in the update (messages, commands, the version, the blob's
// flag, the blob receiver); when the package fills every other object, one
// is added past the last, which the description's parser takes.
TEST (MatrixVariantTest, TheChangingObjectIsOneNoConfigurationLineFills) {
  struct Case {
    std::string  Package;
    bool         Added;
  };
  const Case  Cases[] = { { kReferencePackage, true }, { kSmall + "all.pkg", false }, { kSmall + "fw-only.pkg", false } };
  const Json  Base    = ReferenceDescription ();
  for (const auto &C : Cases) {
    const auto  Target = touchfw::ReadTarget (ReadText (C.Package));
    const auto  Built  = Build (Base, C.Package);
    for (const char *Behaviour : { "counter", "status", "read_only" }) {
      const std::string  Name  = std::string ("changing_objects=") + Behaviour;
      const auto         Found = std::find_if (Built.Variants.begin (), Built.Variants.end (), [&](const auto &V) { return V.Name == Name; });
      ASSERT_NE (Found, Built.Variants.end ()) << Name;
      const auto      &D    = Found->Description;
      const unsigned  Type  = D.at ("changing_objects").at (0).at ("type").get<unsigned>();
      for (const auto &Line : Target.Config) {
        EXPECT_NE (Line.Type, Type) << C.Package << ": a line fills type " << Type;
      }

      for (const unsigned Own : { 5u, 6u, 38u, 43u, 68u }) {
        EXPECT_NE (Type, Own) << C.Package;
      }

      EXPECT_EQ (D.at ("objects").size (), Base.at ("objects").size () + (C.Added ? 1 : 0)) << C.Package;
      if (C.Added) {
        // Past every object of the description, and a type it did not have.
        const auto  &Added = D.at ("objects").back ();
        EXPECT_EQ (Added.at ("type").get<unsigned>(), Type);
        for (const auto &Object : Base.at ("objects")) {
          EXPECT_NE (Object.at ("type").get<unsigned>(), Type);
          EXPECT_GE (Added.at ("start").get<unsigned>(),
                     Object.at ("start").get<unsigned>() + Object.at ("size").get<unsigned>() * Object.at ("instances").get<unsigned>());
        }
      }

      EXPECT_NO_THROW (TouchSim::ParseDeviceJson (D.dump ())) << C.Package << " " << Name;
    }

    // Said once, in the notes, whichever way it was fitted.
    const auto  Note = std::find_if (Built.Notes.begin (), Built.Notes.end (), [](const auto &N) { return N.rfind ("changing_objects:", 0) == 0; });
    ASSERT_NE (Note, Built.Notes.end ()) << C.Package;
    EXPECT_EQ (Note->find ("added") != std::string::npos, C.Added) << *Note;
  }
}

// A variant is a contract gap when one of its values, or the description's
// own, is in the table of gaps: the reason is shown with it.
TEST (MatrixVariantTest, ContractGapsFollowTheTableAndTheDescriptionsOwnValues) {
  const auto  IsGapSetting = [](const touchfw::MatrixSetting &S) -> const touchfw::ContractGap * {
    for (const auto &Gap : touchfw::ContractGaps ()) {
      if ((S.Key == Gap.Key) && ((S.Label == Gap.Label) || (std::string (Gap.Label) == "*"))) {
        return &Gap;
      }
    }

    return nullptr;
  };

  std::size_t  Gaps = 0;
  for (const auto &V : Build (ReferenceDescription (), kReferencePackage).Variants) {
    std::vector<const touchfw::ContractGap *>  Expected;
    for (const auto &S : V.Settings) {
      if (const auto *Gap = IsGapSetting (S)) {
        Expected.push_back (Gap);
      }
    }

    EXPECT_EQ (V.Gap.empty (), Expected.empty ()) << V.Name << ": " << V.Gap;
    for (const auto *Gap : Expected) {
      EXPECT_NE (V.Gap.find (Gap->Reason), std::string::npos) << V.Name << ": " << V.Gap;
    }

    Gaps += V.Gap.empty () ? 0 : 1;
  }

  EXPECT_GE (Gaps, touchfw::ContractGaps ().size ());

  // A description that keeps the verdict itself: it is the gap, and the
  // variant that takes it is not.
  Json  Keeps = ReferenceDescription ();
  Keeps["verdict_read"] = "keeps";
  const auto  Built = Build (Keeps, kReferencePackage);
  EXPECT_NE (Built.Variants.front ().Gap.find ("ready for a frame"), std::string::npos) << Built.Variants.front ().Gap;
  const auto  Takes = std::find_if (Built.Variants.begin (), Built.Variants.end (), [](const auto &V) { return V.Name == "verdict_read=takes"; });
  ASSERT_NE (Takes, Built.Variants.end ());
  EXPECT_TRUE (Takes->Gap.empty ()) << Takes->Gap;
  EXPECT_EQ (std::count_if (Built.Variants.begin (), Built.Variants.end (), [](const auto &V) { return V.Name == "verdict_read=keeps"; }), 0);
}

// The rule a row is held to: a controller the updater is meant to serve needs
// a clean update that holds and no crash, false success or record lie, and
// unrecovered faults or corrupted state kept only where a reason is on file;
// a contract gap only no crash.
TEST (MatrixRuleTest, AllowedRowsNeedAHoldingCleanUpdateAndNoCrashFalseSuccessOrLieGapsOnlyNoCrash) {
  struct Case {
    const char     *Name;
    bool           Gap;
    bool           CleanCrashed;
    std::uint32_t  Status;
    bool           Holds;
    std::uint64_t  Crashed, FalseSuccesses, RecordLies, NotRecovered;
    bool           Passes;
    bool           Explained = false;
  };
  const Case  Cases[] = {
    { "allowed, sound",                      false, false, 0,          true,  0, 0, 0, 0, true  },
    { "allowed, faults not recovered",       false, false, 0,          true,  0, 0, 0, 9, false },
    { "allowed, faults not recovered, named", false, false, 0,         true,  0, 0, 0, 9, true, true },
    { "allowed, clean update fails",         false, false, 0x80000000, false, 0, 0, 0, 0, false },
    { "allowed, clean success not held",     false, false, 0,          false, 0, 0, 0, 0, false },
    { "allowed, clean update crashed",       false, true,  0,          false, 0, 0, 0, 0, false },
    { "allowed, a crash",                    false, false, 0,          true,  1, 0, 0, 0, false },
    { "allowed, a false success",            false, false, 0,          true,  0, 1, 0, 0, false },
    { "allowed, a record lie",               false, false, 0,          true,  0, 0, 1, 0, false },
    { "gap, clean update fails",             true,  false, 0x80000000, false, 0, 0, 0, 9, true  },
    { "gap, false successes and lies",       true,  false, 0,          false, 0, 5, 5, 9, true  },
    { "gap, a crash",                        true,  false, 0x80000000, false, 1, 0, 0, 0, false },
    { "gap, clean update crashed",           true,  true,  0,          false, 0, 0, 0, 0, false },
  };
  for (const auto &C : Cases) {
    touchfw::MatrixRow  Row;
    Row.Variant.Name  = C.Name;
    Row.Variant.Gap   = C.Gap ? "a reason" : "";
    Row.Variant.Explained = C.Explained ? "what catching it would take" : "";
    Row.Clean.Crashed = C.CleanCrashed;
    Row.Clean.Status  = C.Status;
    Row.Clean.Holds   = C.Holds;
    if (!C.CleanCrashed) {
      touchfw::CampaignReport  Report;
      // Each count in one kind of fault only, the other kinds clean.
      Report.Row (touchfw::FaultKind::PowerCut).Crashed            = C.Crashed;
      Report.Row (touchfw::FaultKind::PowerCut).FalseSuccesses     = C.FalseSuccesses;
      Report.Row (touchfw::FaultKind::CorruptTransfer).RecordLies  = C.RecordLies;
      Report.Row (touchfw::FaultKind::FailTransfer).NotRecovered   = C.NotRecovered;
      Row.Campaign = Report;
    }

    EXPECT_EQ (Row.Passes (), C.Passes) << C.Name;
    EXPECT_EQ (Row.Unexplained (), !C.Gap && !C.Explained && (C.NotRecovered != 0)) << C.Name;
    touchfw::MatrixReport  Report;
    Report.Rows.push_back (Row);
    EXPECT_EQ (Report.Passes (), C.Passes) << C.Name;
  }
}

TEST (MatrixCommandTest, BadArgumentsAreRefusedWithExitTwoAndOneLine) {
  struct Case {
    std::string  Arguments;
    std::string  Says;
  };
  const std::string  Fw = kSmall + "fw-only.pkg";
  std::vector<Case>  Cases = {
    { Fw + " --matrix --runs 2", "--matrix runs its own faults, runs and reports: it takes no --runs" },
    { Fw + " --matrix --campaign", "it takes no --campaign" },
    { Fw + " --matrix --trace /tmp/never.jsonl", "it takes no --trace" },
    { Fw + " --sample 5", "--sample thins the faults of --campaign, --matrix or --random" },
    { Fw + " --variant restart_ms", "--variant is for --matrix alone" },
    { Fw + " --matrix --sample 0", "--sample" },
    { Fw + " --matrix --variant no_such_key", "no variant's name contains no_such_key" },
    { Fw + " --jobs 2", "--campaign, --matrix or --random" },
  };
  for (const auto &Kind : touchfw::kFaultKinds) {
    Cases.push_back ({ fmt::format ("{} --matrix {} 3", Fw, Kind.Option), fmt::format ("it takes no {}", Kind.Option) });
  }

  for (const auto &C : Cases) {
    const auto  Result = RunShell ("{ " + Touchfw ("simulate " + C.Arguments) + " >/dev/null; }");
    EXPECT_EQ (Result.Exit, 2) << C.Arguments << "\n" << Result.Output;
    EXPECT_NE (Result.Output.find (C.Says), std::string::npos) << C.Arguments << "\n" << Result.Output;
    EXPECT_LE (std::count (Result.Output.begin (), Result.Output.end (), '\n'), 2) << C.Arguments << "\n" << Result.Output;
  }
}

// --variant runs the variants named; the JSON carries each variant's
// settings, its clean update and each kind's counts, and the exit status
// says what the JSON's verdict says: a controller whose clean update fails
// where it is meant to work makes it 1.
TEST (MatrixCommandTest, TheChosenVariantsRunAndTheExitStatusFollowsTheRule) {
  TempDir  Dir;
  // A controller without the type-100 object: the configuration's line for
  // it is refused, and the clean update fails.
  Json  Lacking = ReferenceDescription ();
  auto  &Objects = Lacking["objects"];
  Objects.erase (std::remove_if (Objects.begin (), Objects.end (), [](const auto &O) { return O.at ("type") == 100; }), Objects.end ());
  WriteText (Dir.Path / "lacking.json", Lacking.dump ());

  struct Case {
    std::string               Arguments;
    std::vector<std::string>  Names;
    int                       Exit;   ///< -1: 0 or 1, as the verdict says
  };
  const Case  Cases[] = {
    { kSmall + "fw-only.pkg --variant reference --variant frame_rest=",
      { "reference", "frame_rest=next_frame", "frame_rest=next_frame + header_frame=start_only" }, -1 },
    { kSmall + "cfg-thqa.pkg --device " + ShellQuote ((Dir.Path / "lacking.json").string ()) + " --variant 'as described'",
      { "as described" }, 1 },
  };
  for (const auto &C : Cases) {
    const auto  Result = RunShell (Touchfw ("simulate " + C.Arguments + " --matrix --json 2>/dev/null"));
    ASSERT_TRUE ((Result.Exit == C.Exit) || ((C.Exit < 0) && ((Result.Exit == 0) || (Result.Exit == 1))))
      << C.Arguments << "\n" << Result.Output;
    const auto                Report = nlohmann::json::parse (Result.Output);
    std::vector<std::string>  Names;
    for (const auto &V : Report["variants"]) {
      Names.push_back (V["name"]);
      EXPECT_EQ (V["expected"], "allowed") << V["name"];
      for (const auto &Row : touchfw::kFaultKinds) {
        // Every transfer of the clean update, once for each kind.
        const char  *Kind = Row.Key;
        EXPECT_EQ (V["campaign"][Kind]["injected"], V["clean"]["transfers"]) << V["name"] << " " << Kind;
      }
    }

    EXPECT_EQ (Names, C.Names) << C.Arguments;
    EXPECT_EQ (Report["passes"], Result.Exit == 0);
    bool  Every = true;
    for (const auto &V : Report["variants"]) {
      Every = Every && V["passes"].get<bool>();
    }

    EXPECT_EQ (Report["passes"], Every);
  }

  const auto  Result = RunShell (Touchfw ("simulate " + kSmall + "fw-only.pkg --matrix --json --variant restart_ms=2500 2>/dev/null"));
  const auto  Report = nlohmann::json::parse (Result.Output);
  ASSERT_EQ (Report["variants"].size (), 1u);
  EXPECT_EQ (Report["variants"][0]["settings"], nlohmann::json ({ { "restart_ms", 2500 } }));
  EXPECT_GT (Report["variants"][0]["clean"]["transfers"].get<std::uint64_t>(), 0u);
}

// --sample N injects each kind of fault at one transfer in N: transfers 1,
// 1+N, ... of the clean update.
TEST (MatrixCommandTest, ASampleInjectsOneTransferInN) {
  const auto  Result = RunShell (Touchfw ("simulate " + kSmall + "fw-only.pkg --matrix --json --sample 7 --variant reference 2>/dev/null"));
  ASSERT_NE (Result.Exit, 2) << Result.Output;
  const auto  Report    = nlohmann::json::parse (Result.Output);
  const auto  &Variant  = Report["variants"][0];
  const auto  Transfers = Variant["clean"]["transfers"].get<std::uint64_t>();
  EXPECT_EQ (Report["sample"], 7);
  for (const auto &Row : touchfw::kFaultKinds) {
    const char  *Kind = Row.Key;
    EXPECT_EQ (Variant["campaign"][Kind]["injected"].get<std::uint64_t>(), (Transfers + 6) / 7) << Kind;
  }
}

// The small packages are what their one command makes, and touchfw check
// finds nothing wrong in them, alone or held to the reference controller.
TEST (SmallPackagesTest, AreWhatTheirOneCommandMakesAndPassTheChecks) {
  TempDir      Out;
  const auto   Made = RunShell (fmt::format ("{}regenerate.sh --touchfw {} --out {}", kSmall, TOUCHFW_PATH, Out.Path.string ()));
  ASSERT_EQ (Made.Exit, 0) << Made.Output;
  for (const char *Name : { "fw-only.frames", "all.frames", "thqa.bin", "fw-only.pkg", "cfg-thqa.pkg", "all.pkg" }) {
    EXPECT_TRUE (ReadText ((Out.Path / Name).string ()) == ReadText (kSmall + Name))
      << Name << " differs from what packages/small/regenerate.sh makes";
  }

  for (const char *Name : { "fw-only.pkg", "cfg-thqa.pkg", "all.pkg" }) {
    for (const std::string &Device : { std::string (), " --device " + kReferenceDevice }) {
      const auto  Check = RunShell (Touchfw ("check " + kSmall + Name + Device));
      EXPECT_EQ (Check.Exit, 0) << Name << Device << "\n" << Check.Output;
      // A firmware alone says that the configuration version is the board's.
      std::string  Others = Check.Output;
      if ((std::string (Name) == "fw-only.pkg") && Device.empty ()) {
        const auto  Said = Others.find ("warning: the package carries firmware and no configuration");
        EXPECT_NE (Said, std::string::npos) << Name << Device << "\n" << Check.Output;
        Others.erase (0, (Said == std::string::npos) ? 0 : Others.find ('\n', Said));
      }

      EXPECT_EQ (Others.find ("warning"), std::string::npos) << Name << Device << "\n" << Check.Output;
    }
  }
}

// What `touchfw inspect` says the updater reads from a package, held against
// what the updater does with it in `touchfw simulate`, over a corpus: the
// reference package, the fuzzers' seed packages, and the reference package
// with each section's length cut or stretched at its items' boundaries and
// with its text cut at every section boundary. Both run as the built tool.

#include "PackageCorpus.h"
#include "ToolSupport.h"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace tooltest;
using corpus::CorpusPackage;

namespace {

const std::string  kSource = TOUCH_SOURCE_DIR;

const nlohmann::json *
Phase (const nlohmann::json &Run, const std::string &Name)
{
  for (const auto &Each : Run["phases"]) {
    if (Each["name"] == Name) {
      return &Each;
    }
  }

  return nullptr;
}

bool
Failed (const nlohmann::json *Phase)
{
  return (Phase != nullptr) && (Phase->at ("status") != 0);
}

/// Frames the bootloader (0x26) received. A frame may reach it in several
/// writes; the zero pairs and the unlock command are writes of two bytes on
/// their own.
std::size_t
FramesSent (const std::filesystem::path &Trace)
{
  std::size_t    Frames = 0;
  std::size_t    Owed   = 0;   // bytes of the frame under way still to come
  std::ifstream  Lines (Trace);
  std::string    Line;
  while (std::getline (Lines, Line)) {
    const auto  Event = nlohmann::json::parse (Line);
    if ((Event["op"] != "i2c_write") || (Event["addr"] != 0x26) || (Event["status"] != 0)) {
      continue;
    }

    const std::string  Data = Event["data"];
    if ((Owed == 0) && (Data.size () == 4)) {
      continue;
    }

    for (std::size_t At = 0; At < Data.size (); At += 2) {
      if (Owed == 0) {
        // A frame starts: its length, high byte first, then its data.
        if (At + 4 > Data.size ()) {
          break;
        }

        Owed = 2 + std::stoul (Data.substr (At, 4), nullptr, 16);
        Frames++;
      }

      Owed--;
    }
  }

  return Frames;
}

TEST (CorpusAgreementTest, InspectSaysWhatTheUpdaterReadsAndRefuses) {
  TempDir             Dir;
  // A bootloader that takes any frame stream, so that the seeds' frames,
  // which are no firmware, reach the end of their section too.
  nlohmann::json      Device = nlohmann::json::parse (ReadText (tooltest::kReferenceDevice));
  Device["frame_check"] = "none";
  Device["boots"]       = { { "version", 0x20 }, { "build", 0xAC } };
  WriteText (Dir.Path / "device.json", Device.dump ());

  const auto   Packages   = corpus::Corpus ();
  std::size_t  Refused[5] = {};
  for (const CorpusPackage &Package : Packages) {
    SCOPED_TRACE (Package.Name);
    const auto  Path  = Dir.Path / "package.pkg";
    const auto  Trace = Dir.Path / "trace.jsonl";
    WriteText (Path, Package.Text);

    const ShellResult  Inspected = RunShell (Touchfw ("inspect --json " + Path.string () + " 2>/dev/null"));
    const ShellResult  Simulated = RunShell (Touchfw ("simulate --json --device " + (Dir.Path / "device.json").string () +
                                                      " --trace " + Trace.string () + " " + Path.string () + " 2>/dev/null"));
    ASSERT_NE (Simulated.Exit, 2) << Simulated.Output;
    const auto  View = nlohmann::json::parse (Inspected.Output);
    const auto  Run  = nlohmann::json::parse (Simulated.Output);

    const std::string  Refuses  = View["refuses"].is_null () ? "" : View["refuses"].get<std::string>();
    EXPECT_EQ (Inspected.Exit, Refuses.empty () ? 0 : 1) << "inspect's exit status says whether the updater refuses";
    const auto         *Fw      = Phase (Run, "UpdateFirmware");
    const auto         *Cfg     = Phase (Run, "UpdateConfiguration");
    const auto         *Thqa    = Phase (Run, "WriteThqaBlob");
    const bool         Success  = Run["status"] == 0;
    Refused[Refuses.empty () ? 0 : Refuses == "header" ? 1 : Refuses == "fw" ? 2 : Refuses == "cfg" ? 3 : 4]++;

    // Refused at the header: nothing reaches the controller.
    EXPECT_EQ (Refuses == "header", !View["accepted"].get<bool>());
    if (Refuses == "header") {
      EXPECT_FALSE (Success);
      EXPECT_EQ (Fw, nullptr);
      EXPECT_EQ (Cfg, nullptr);
      EXPECT_EQ (Thqa, nullptr);
      continue;
    }

    // The frames inspect counts as sent are the frames the bootloader gets,
    // and a cut frame fails the firmware update and ends the run.
    const bool  FwActive = View["sections"]["fw"]["active"];
    EXPECT_EQ (Fw != nullptr, FwActive);
    if (Fw != nullptr) {
      EXPECT_EQ (FramesSent (Trace), View["fw_frames"]["sent"].get<std::size_t>());
      EXPECT_EQ (Failed (Fw), Refuses == "fw");
    }

    if (Refuses == "fw") {
      EXPECT_FALSE (Success);
      EXPECT_EQ (Cfg, nullptr);
      EXPECT_EQ (Thqa, nullptr);
      continue;
    }

    // A configuration section inspect refuses fails its update; one it
    // reads, of the reference's own lines, is stored.
    if (Cfg != nullptr) {
      if (Refuses == "cfg") {
        EXPECT_TRUE (Failed (Cfg));
      } else if (Package.FromReference) {
        EXPECT_FALSE (Failed (Cfg));
      }
    } else if (!Failed (Fw)) {
      EXPECT_NE (Refuses, "cfg");
    }

    // The blob: refused, it fails the run; read, the controller stores the
    // header and the body inspect counts.
    if (Thqa != nullptr) {
      if (Refuses == "thqa") {
        EXPECT_TRUE (Failed (Thqa));
        EXPECT_FALSE (Success);
      } else if (Package.FromReference) {
        EXPECT_FALSE (Failed (Thqa));
        EXPECT_EQ (Run["device"]["thqa"].get<std::string>().size () / 2, 5 + View["thqa_body_length"].get<std::size_t>());
      }
    } else if (!Failed (Fw) && !Failed (Cfg)) {
      EXPECT_NE (Refuses, "thqa");
    }

    if (Refuses.empty () && Package.FromReference) {
      EXPECT_TRUE (Success) << Run["status_name"];
    }
  }

  // The corpus reaches every kind of answer.
  for (std::size_t Kind = 0; Kind < 5; Kind++) {
    EXPECT_GT (Refused[Kind], 0u) << "no package of kind " << Kind;
  }
}

}  // namespace

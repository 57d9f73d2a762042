// What `touchfw inspect` says the updater reads from a package, held against
// what the updater does with it in `touchfw simulate`, over a corpus: the
// reference package, the fuzzers' seed packages, and the reference package
// with each section's length cut or stretched at its items' boundaries and
// with its text cut at every section boundary. Both run as the built tool.

#include "ToolSupport.h"

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace tooltest;

namespace {

const std::string  kSource = TOUCH_SOURCE_DIR;

struct CorpusPackage {
  std::string  Name;
  std::string  Text;
  /// Built from the reference package's own lines: every line names an
  /// object the reference controller has, so a section its reader accepts
  /// must update.
  bool         FromReference;
};

/// The reference package taken apart: six header lines, then the sections.
struct SplitPackage {
  std::vector<std::string>  HeaderLines;   ///< with their line ends
  std::string               Thqa, Cfg, Fw, Rest;

  static SplitPackage
  Of (const std::string &Text)
  {
    SplitPackage  Split;
    std::size_t   Position = 0;
    for (int Line = 0; Line < 6; Line++) {
      const std::size_t  End = Text.find ('\n', Position) + 1;
      Split.HeaderLines.push_back (Text.substr (Position, End - Position));
      Position = End;
    }

    std::size_t  Lengths[3];
    for (int Section = 0; Section < 3; Section++) {
      Lengths[Section] = std::stoul (Split.HeaderLines[3 + Section], nullptr, 16);
    }

    Split.Thqa = Text.substr (Position, Lengths[0]);
    Split.Cfg  = Text.substr (Position + Lengths[0], Lengths[1]);
    Split.Fw   = Text.substr (Position + Lengths[0] + Lengths[1], Lengths[2]);
    Split.Rest = Text.substr (Position + Lengths[0] + Lengths[1] + Lengths[2]);
    return Split;
  }

  /// The text with the sections as they are and the given length lines.
  std::string
  With (long Thqa, long Cfg, long Fw) const
  {
    std::string  Text = HeaderLines[0] + HeaderLines[1] + HeaderLines[2];
    for (long Length : { Thqa, Cfg, Fw }) {
      Text += fmt::format ("{:X}\r\n", Length);
    }

    return Text + this->Thqa + this->Cfg + this->Fw + Rest;
  }

  std::string
  Whole () const
  {
    return With ((long)Thqa.size (), (long)Cfg.size (), (long)Fw.size ());
  }
};

/// Offsets, from a section's end, of the last few item boundaries and of
/// points inside its last item: lines end in LF; frames are read by length.
std::vector<long>
CutsOf (const std::string &Section, bool Frames)
{
  std::vector<std::size_t>  Starts;
  if (Frames) {
    for (std::size_t At = 0; At + 4 <= Section.size ();) {
      Starts.push_back (At);
      At += 4 + 2 * std::stoul (Section.substr (At, 4), nullptr, 16);
    }
  } else {
    Starts.push_back (0);
    for (std::size_t At = Section.find ('\n'); At != std::string::npos; At = Section.find ('\n', At + 1)) {
      Starts.push_back (At + 1);
    }
  }

  std::vector<long>  Cuts { 1, 2, 3, 4, 5, 8, 9 };
  const long         Size = (long)Section.size ();
  for (std::size_t Back = 1; Back <= 3 && Back < Starts.size (); Back++) {
    const long  Boundary = (long)Starts[Starts.size () - 1 - Back];
    const long  Next     = (long)Starts[Starts.size () - Back];
    for (long At : { Boundary - 1, Boundary, Boundary + 1, (Boundary + Next) / 2, Next - 1 }) {
      if ((At > 0) && (At < Size)) {
        Cuts.push_back (Size - At);
      }
    }
  }

  return Cuts;
}

std::vector<CorpusPackage>
Corpus ()
{
  std::vector<CorpusPackage>  Packages;
  const std::string           Reference = ReadText (kSource + "/packages/reference/reference.pkg");
  const SplitPackage          Split     = SplitPackage::Of (Reference);

  Packages.push_back ({ "reference", Reference, true });
  for (const auto &Entry : std::filesystem::directory_iterator (kSource + "/tests/fuzz/seeds")) {
    Packages.push_back ({ "seed " + Entry.path ().filename ().string (), ReadText (Entry.path ()), false });
  }

  // Each section cut inside or at the edge of its last items, its length
  // saying so, the sections after it where they belong.
  const long  T = (long)Split.Thqa.size (), C = (long)Split.Cfg.size (), F = (long)Split.Fw.size ();
  for (long Cut : CutsOf (Split.Thqa, false)) {
    SplitPackage  Cutting = Split;
    Cutting.Thqa.resize ((std::size_t)(T - Cut));
    Packages.push_back ({ fmt::format ("THQA cut by {}", Cut), Cutting.Whole (), true });
  }

  for (long Cut : CutsOf (Split.Cfg, false)) {
    SplitPackage  Cutting = Split;
    Cutting.Cfg.resize ((std::size_t)(C - Cut));
    Packages.push_back ({ fmt::format ("CFG cut by {}", Cut), Cutting.Whole (), true });
  }

  for (long Cut : CutsOf (Split.Fw, true)) {
    Packages.push_back ({ fmt::format ("FW length less {}", Cut), Split.With (T, C, F - Cut), true });
  }

  // A length that is wrong the other way: the text as it is, the section
  // ending early or late, and every section after it read from the wrong
  // place.
  for (long Delta : { -9, -2, -1, 1, 2, 9 }) {
    Packages.push_back ({ fmt::format ("THQA length {:+}", Delta), Split.With (T + Delta, C, F), false });
    Packages.push_back ({ fmt::format ("CFG length {:+}", Delta), Split.With (T, C + Delta, F), false });
  }

  // The text itself cut at each section's start and end.
  const std::size_t  Sections = Split.Whole ().size () - Split.Rest.size () - (std::size_t)(T + C + F);
  for (std::size_t Boundary : { Sections, Sections + T, Sections + T + C, Sections + T + C + F }) {
    for (long Delta : { -1, 0, 1 }) {
      const std::size_t  At = Boundary + Delta;
      if (At < Reference.size ()) {
        Packages.push_back ({ fmt::format ("text cut at {}", At), Reference.substr (0, At), true });
      }
    }
  }

  // The configuration's only line cut short by its length, and a blob of 64
  // body lines: the two places an earlier view and the updater parted.
  const std::string  OneLine = "0007 0000 0003 01 02 03\r\n";
  SplitPackage       Short   = Split;
  Short.Cfg = OneLine.substr (0, OneLine.size () - 3);
  Packages.push_back ({ "CFG length cuts its only line", Short.Whole (), true });

  SplitPackage  Long = Split;
  Long.Thqa = "84 50\r\n03 01\r\n05\r\n";
  for (int Line = 0; Line < 64; Line++) {
    Long.Thqa += "00 01 02 03 04 05 06 07\r\n";
  }

  Packages.push_back ({ "THQA of 64 body lines", Long.Whole (), true });
  return Packages;
}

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
  nlohmann::json      Device = nlohmann::json::parse (ReadText (kSource + "/packages/reference-controller.json"));
  Device["frame_check"] = "none";
  Device["boots"]       = { { "version", 0x20 }, { "build", 0xAC } };
  WriteText (Dir.Path / "device.json", Device.dump ());

  const auto   Packages   = Corpus ();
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

// The package corpus the agreement tests run: the reference package, the
// fuzzers' seed packages, and the reference package with each section's
// length cut or stretched at its items' boundaries and with its text cut at
// every section boundary.
#pragma once

#include "ToolSupport.h"

#include <fmt/core.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corpus {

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
inline std::vector<long>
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

inline std::vector<CorpusPackage>
Corpus ()
{
  std::vector<CorpusPackage>  Packages;
  const std::string           Reference = tooltest::ReadText (tooltest::kReferencePackage);
  const SplitPackage          Split     = SplitPackage::Of (Reference);

  Packages.push_back ({ "reference", Reference, true });
  for (const auto &Entry : std::filesystem::directory_iterator (TOUCH_SOURCE_DIR "/tests/fuzz/seeds")) {
    Packages.push_back ({ "seed " + Entry.path ().filename ().string (), tooltest::ReadText (Entry.path ()), false });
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

}  // namespace corpus

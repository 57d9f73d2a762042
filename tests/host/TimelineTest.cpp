// The timeline picture of touchfw simulate, read back as XML and judged by
// what a person looking at it sees: the steps' names and bus times as text,
// the colours of the steps, one time axis for every run, the fault's mark
// and the bytes on the bus; texts that keep clear of one another, and every
// step, however short, drawn where it can be seen.

#include "SimulationSupport.h"
#include "ToolSupport.h"

#include <Simulation.h>
#include <Timeline.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

using tooltest::ReadText;
using tooltest::RunShell;
using tooltest::TempDir;
using tooltest::Touchfw;

namespace {

using tooltest::kReferencePackage;
using tooltest::kReferenceDevice;

// ---------------------------------------------------------------------------
// A small XML reader: elements, attributes, text and the predefined and
// numeric character references; anything else malformed throws.

struct Element {
  std::string                         Name;
  std::map<std::string, std::string>  Attributes;
  std::vector<Element>                Children;
  std::string                         Text;   ///< the character data directly inside

  const std::string &Attr (const std::string &Key) const
  {
    const auto  Found = Attributes.find (Key);
    if (Found == Attributes.end ()) {
      throw std::runtime_error ("<" + Name + "> has no " + Key);
    }

    return Found->second;
  }

  double Number (const std::string &Key) const { return std::stod (Attr (Key)); }
};

class XmlReader {
public:
  explicit XmlReader (const std::string &Text) : mText (Text) {}

  Element Document ()
  {
    SkipMisc ();
    Element  Root = ReadElement ();
    SkipMisc ();
    if (mAt != mText.size ()) {
      Fail ("content after the root element");
    }

    return Root;
  }

private:
  [[noreturn]] void Fail (const std::string &What) const
  {
    throw std::runtime_error (fmt::format ("not well-formed at byte {}: {}", mAt, What));
  }

  bool Next (std::string_view Token) const { return mText.compare (mAt, Token.size (), Token) == 0; }

  void SkipSpace ()
  {
    while ((mAt < mText.size ()) && std::isspace ((unsigned char)mText[mAt])) {
      mAt++;
    }
  }

  void SkipPast (std::string_view End)
  {
    const auto  Found = mText.find (End, mAt);
    if (Found == std::string::npos) {
      Fail (fmt::format ("no closing {}", End));
    }

    mAt = Found + End.size ();
  }

  /// Space, the XML declaration and comments.
  void SkipMisc ()
  {
    for (;;) {
      SkipSpace ();
      if (Next ("<?")) {
        SkipPast ("?>");
      } else if (Next ("<!--")) {
        SkipPast ("-->");
      } else {
        return;
      }
    }
  }

  std::string ReadName ()
  {
    const std::size_t  Start = mAt;
    while ((mAt < mText.size ()) && (std::isalnum ((unsigned char)mText[mAt]) || (std::string_view ("-_:.").find (mText[mAt]) != std::string_view::npos))) {
      mAt++;
    }

    if (Start == mAt) {
      Fail ("a name expected");
    }

    return mText.substr (Start, mAt - Start);
  }

  /// Character data up to Stop, references resolved; a '<' or '&' out of place throws.
  std::string ReadCharacters (char Stop)
  {
    std::string  Out;
    while ((mAt < mText.size ()) && (mText[mAt] != Stop)) {
      const char  C = mText[mAt];
      if ((C == '<') && (Stop != '<')) {
        Fail ("'<' inside an attribute value");
      }

      if (C != '&') {
        Out += C;
        mAt++;
        continue;
      }

      const auto  End = mText.find (';', mAt);
      if ((End == std::string::npos) || (End - mAt > 10)) {
        Fail ("a bare '&'");
      }

      const std::string  Reference = mText.substr (mAt + 1, End - mAt - 1);
      static const std::map<std::string, char>  kNamed = { { "amp", '&' }, { "lt", '<' }, { "gt", '>' }, { "quot", '"' }, { "apos", '\'' } };
      if (kNamed.count (Reference) != 0) {
        Out += kNamed.at (Reference);
      } else if ((Reference.size () > 1) && (Reference[0] == '#')) {
        const bool  IsHex = Reference[1] == 'x';
        Out += (char)std::stoul (Reference.substr (IsHex ? 2 : 1), nullptr, IsHex ? 16 : 10);
      } else {
        Fail ("an unknown reference &" + Reference + ";");
      }

      mAt = End + 1;
    }

    return Out;
  }

  Element ReadElement ()
  {
    if (!Next ("<")) {
      Fail ("an element expected");
    }

    mAt++;
    Element  E;
    E.Name = ReadName ();
    for (;;) {
      SkipSpace ();
      if (Next ("/>")) {
        mAt += 2;
        return E;
      }

      if (Next (">")) {
        mAt++;
        break;
      }

      const std::string  Key = ReadName ();
      SkipSpace ();
      if (!Next ("=")) {
        Fail ("'=' expected after " + Key);
      }

      mAt++;
      SkipSpace ();
      if ((mAt >= mText.size ()) || ((mText[mAt] != '"') && (mText[mAt] != '\''))) {
        Fail ("a quoted value expected for " + Key);
      }

      const char  Quote = mText[mAt++];
      std::string Value = ReadCharacters (Quote);
      if (mAt >= mText.size ()) {
        Fail ("an unclosed value");
      }

      mAt++;
      if (!E.Attributes.emplace (Key, std::move (Value)).second) {
        Fail ("attribute " + Key + " twice");
      }
    }

    for (;;) {
      E.Text += ReadCharacters ('<');
      if (mAt >= mText.size ()) {
        Fail ("<" + E.Name + "> never closed");
      }

      if (Next ("<!--")) {
        SkipPast ("-->");
      } else if (Next ("</")) {
        mAt += 2;
        if (ReadName () != E.Name) {
          Fail ("a closing tag that is not </" + E.Name + ">");
        }

        SkipSpace ();
        if (!Next (">")) {
          Fail ("'>' expected");
        }

        mAt++;
        return E;
      } else {
        E.Children.push_back (ReadElement ());
      }
    }
  }

  const std::string  &mText;
  std::size_t        mAt = 0;
};

Element
ParseXml (const std::string &Text)
{
  return XmlReader (Text).Document ();
}

bool
HasClass (const Element &E, const std::string &Class)
{
  const auto  Found = E.Attributes.find ("class");
  if (Found == E.Attributes.end ()) {
    return false;
  }

  std::string  Padded = " " + Found->second + " ";
  return Padded.find (" " + Class + " ") != std::string::npos;
}

void
Collect (const Element &E, const std::function<bool (const Element &)> &Match, std::vector<const Element *> &Out)
{
  if (Match (E)) {
    Out.push_back (&E);
  }

  for (const auto &Child : E.Children) {
    Collect (Child, Match, Out);
  }
}

std::vector<const Element *>
FindAll (const Element &Root, const std::function<bool (const Element &)> &Match)
{
  std::vector<const Element *>  Out;
  Collect (Root, Match, Out);
  return Out;
}

std::vector<const Element *>
WithClass (const Element &Root, const std::string &Class)
{
  return FindAll (Root, [&](const Element &E) { return HasClass (E, Class); });
}

/// What is drawn as text: every <text>, never a tooltip's <title>.
std::vector<const Element *>
VisibleTexts (const Element &Root)
{
  return FindAll (Root, [](const Element &E) { return E.Name == "text"; });
}

/// The step group of the name in one run's band.
const Element &
Step (const Element &Run, const std::string &Name)
{
  const auto  Found = FindAll (Run, [&](const Element &E) { return HasClass (E, "step") && (E.Attr ("data-name") == Name); });
  if (Found.empty ()) {
    throw std::runtime_error ("no step " + Name);
  }

  return *Found.front ();
}

/// The bar of a step: its first rectangle.
const Element &
Bar (const Element &StepGroup)
{
  for (const auto &Child : StepGroup.Children) {
    if (Child.Name == "rect") {
      return Child;
    }
  }

  throw std::runtime_error ("a step without a bar");
}

/// The time axis of a band as a person reads it off the tick labels: pixels
/// at 0 s and pixels per second.
struct Axis {
  double  Zero;
  double  PerSecond;
  double  X (double Us) const { return Zero + PerSecond * Us / 1e6; }
};

Axis
AxisOf (const Element &Run)
{
  std::vector<std::pair<double, double>>  Ticks;   // seconds, x
  for (const auto *T : WithClass (Run, "tick")) {
    Ticks.emplace_back (std::stod (T->Text), T->Number ("x"));
  }

  if (Ticks.size () < 2) {
    throw std::runtime_error ("an axis with fewer than two ticks");
  }

  std::sort (Ticks.begin (), Ticks.end ());
  const auto  [T0, X0] = Ticks.front ();
  const auto  [T1, X1] = Ticks.back ();
  return { X0 - T0 * (X1 - X0) / (T1 - T0), (X1 - X0) / (T1 - T0) };
}

std::vector<const Element *>
Runs (const Element &Svg)
{
  return WithClass (Svg, "run");
}

/// One or more boots of the update of Package (the reference by default);
/// Faults for the first.
std::vector<touchfw::RunResult>
Simulate (const touchfw::Fault &First, unsigned Count, bool KeepTrace = true, const std::string &Package = kReferencePackage)
{
  touchfw::Simulation              Sim (simtest::Reference (), ReadText (Package));
  std::vector<touchfw::RunResult>  Runs;
  for (unsigned Index = 0; Index < Count; Index++) {
    Runs.push_back (Sim.Run ((Index == 0) ? First : touchfw::Fault {}, KeepTrace));
  }

  return Runs;
}

using simtest::FindPhase;

/// A visible text and the room its letters can take.
struct TextExtent {
  std::string  Text;
  double       Size;
  double       Left, Right, Top, Bottom;
};

/// Every <text> under E with its extent: its position moved by the
/// translations of the groups around it, its width reckoned from its anchor
/// at 0.6 em a character, its height from 0.76 em above the baseline to
/// 0.24 em below. DejaVu Sans, the sans-serif of most Linux systems and one
/// of the widest, reaches 0.76 and 0.24 em, and advances the picture's labels
/// (mixed case, digits, a status in capitals) by at most 0.59 em a character
/// on average; bold by as much.
void
CollectExtents (const Element &E, double Dx, double Dy, std::vector<TextExtent> &Out)
{
  const auto  Transform = E.Attributes.find ("transform");
  if (Transform != E.Attributes.end ()) {
    double  X = 0, Y = 0;
    if (std::sscanf (Transform->second.c_str (), "translate(%lf,%lf)", &X, &Y) != 2) {
      throw std::runtime_error ("a transform other than a translation: " + Transform->second);
    }

    Dx += X;
    Dy += Y;
  }

  if (E.Name == "text") {
    const double       Size   = E.Number ("font-size");
    const double       Width  = 0.6 * Size * (double)E.Text.size ();
    const auto         Found  = E.Attributes.find ("text-anchor");
    const std::string  Anchor = (Found == E.Attributes.end ()) ? "start" : Found->second;
    const double       X      = Dx + E.Number ("x");
    const double       Left   = (Anchor == "end") ? X - Width : (Anchor == "middle") ? X - Width / 2 : X;
    const double       Y      = Dy + E.Number ("y");
    Out.push_back ({ E.Text, Size, Left, Left + Width, Y - 0.76 * Size, Y + 0.24 * Size });
  }

  for (const auto &Child : E.Children) {
    CollectExtents (Child, Dx, Dy, Out);
  }
}

std::vector<TextExtent>
Extents (const Element &Root)
{
  std::vector<TextExtent>  Out;
  CollectExtents (Root, 0, 0, Out);
  return Out;
}

/// Whether the segment from (X0, Y0) to (X1, Y1) has a point inside the box.
bool
SegmentMeetsBox (double X0, double Y0, double X1, double Y1, double Left, double Right, double Top, double Bottom)
{
  double  Low = 0, High = 1;
  const auto  Clip = [&](double Start, double Delta, double Min, double Max) {
    if (Delta == 0) {
      return (Start > Min) && (Start < Max);
    }

    double  A = (Min - Start) / Delta, B = (Max - Start) / Delta;
    if (A > B) {
      std::swap (A, B);
    }

    Low  = std::max (Low, A);
    High = std::min (High, B);
    return Low < High;
  };
  return Clip (X0, X1 - X0, Left, Right) && Clip (Y0, Y1 - Y0, Top, Bottom);
}

/// The runs of the timelines judged by their geometry: the reference, a
/// package whose steps are all short but its waits, and a failed run cut
/// short (its steps a few pixels on the axis of the whole run after it).
struct PictureCase {
  const char       *Name;
  std::string      Package;
  touchfw::Fault   Fault;
  unsigned         Runs;
};

void
PrintTo (const PictureCase &Case, std::ostream *Out)
{
  *Out << Case.Name;
}

const PictureCase  kPictures[] = {
  { "Reference", kReferencePackage, {}, 1 },
  { "ConfigurationAndBlobOnly", TOUCH_SOURCE_DIR "/packages/small/cfg-thqa.pkg", {}, 1 },
  { "AFailedRunCutShortThenAWholeOne", kReferencePackage, { .Kind = touchfw::FaultKind::FailTransfer, .Transfer = 60 }, 2 },
  { "APowerCutThenAWholeRun", kReferencePackage, { .Kind = touchfw::FaultKind::PowerCut, .Transfer = 500 }, 2 },
};

class TimelinePictureTest : public ::testing::TestWithParam<PictureCase> {
protected:
  void SetUp () override
  {
    Results = Simulate (GetParam ().Fault, GetParam ().Runs, true, GetParam ().Package);
    Root    = ParseXml (touchfw::TimelineSvg (Results, GetParam ().Name));
  }

  std::vector<touchfw::RunResult>  Results;
  Element                          Root;
};

class TimelineTest : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    Reference = Simulate ({}, 1).front ();
    Svg       = touchfw::TimelineSvg ({ Reference }, "reference");
  }

  static inline touchfw::RunResult  Reference;
  static inline std::string         Svg;
};

}  // namespace

TEST (XmlReaderTest, RejectsWhatIsNotWellFormed) {
  const char *const  Bad[] = {
    "<svg><g></svg>",                     // a tag left open
    "<svg><g></text></svg>",              // closed by another name
    "<svg><text>a & b</text></svg>",      // a bare ampersand
    "<svg><text>&nbsp;</text></svg>",     // a reference XML does not define
    "<svg width=1></svg>",                // an unquoted value
    "<svg a=\"1\" a=\"2\"/>",             // an attribute twice
    "<svg title=\"a<b\"/>",               // '<' in a value
    "<svg/><svg/>",                       // two roots
  };
  for (const char *Text : Bad) {
    EXPECT_THROW (ParseXml (Text), std::runtime_error) << Text;
  }

  const auto  Good = ParseXml ("<?xml version=\"1.0\"?>\n<svg a='x &amp; y'><text>1 &lt; 2</text><g/></svg>\n");
  EXPECT_EQ (Good.Attr ("a"), "x & y");
  ASSERT_EQ (Good.Children.size (), 2u);
  EXPECT_EQ (Good.Children[0].Text, "1 < 2");
}

TEST_F (TimelineTest, IsWellFormedWhateverTheTitleHolds) {
  const std::string  Title = "a <b> & \"c\" 'd'";
  const auto         Root  = ParseXml (touchfw::TimelineSvg ({ Reference }, Title));
  EXPECT_EQ (Root.Name, "svg");
  EXPECT_EQ (Root.Attr ("xmlns"), "http://www.w3.org/2000/svg");
  const auto  Texts = VisibleTexts (Root);
  EXPECT_TRUE (std::any_of (Texts.begin (), Texts.end (), [&](const auto *T) { return T->Text == Title; }));
  // Self-contained: nothing is fetched from elsewhere.
  EXPECT_TRUE (FindAll (Root, [](const Element &E) { return (E.Attributes.count ("href") != 0) || (E.Attributes.count ("xlink:href") != 0); })
                 .empty ());
}

TEST_F (TimelineTest, EveryStepIsNamedInVisibleTextOnTheCanvasWithItsBusTime) {
  const auto    Root  = ParseXml (Svg);
  const double  Width = Root.Number ("width");
  const auto    Texts = VisibleTexts (Root);

  for (const auto &P : Reference.Phases) {
    if (P.IsWait) {
      continue;
    }

    const auto  Label = std::find_if (Texts.begin (), Texts.end (), [&](const auto *T) {
      return (T->Text.rfind (P.Name + " ", 0) == 0) || (T->Text == P.Name);
    });
    ASSERT_NE (Label, Texts.end ()) << P.Name << " is not drawn as text";
    EXPECT_GE ((*Label)->Number ("x"), 0.0) << P.Name;
    EXPECT_LT ((*Label)->Number ("x"), Width) << P.Name;
    if (P.BusUs > 0) {
      EXPECT_NE ((*Label)->Text.find (", bus "), std::string::npos) << (*Label)->Text;
    }
  }

  // The firmware's seconds on the bus, as its label says them.
  const auto  &Firmware = FindPhase (Reference, "UpdateFirmware");
  ASSERT_GE (Firmware.BusUs, 1000000u);
  const auto  FirmwareLabel = std::find_if (Texts.begin (), Texts.end (), [](const auto *T) { return T->Text.rfind ("UpdateFirmware ", 0) == 0; });
  ASSERT_NE (FirmwareLabel, Texts.end ());
  EXPECT_NE ((*FirmwareLabel)->Text.find (fmt::format ("bus {:.2f} s", Firmware.BusUs / 1e6)), std::string::npos) << (*FirmwareLabel)->Text;
}

TEST_F (TimelineTest, StepsOfOneKindShareAColourAndKindsDiffer) {
  const auto  Root = ParseXml (Svg);
  const auto  Fill = [&](const std::string &Name) { return Bar (Step (Root, Name)).Attr ("fill"); };
  struct Pair {
    const char  *A, *B;
    bool        Same;
  };
  const Pair  Pairs[] = {
    { "WriteThqaBlob",      "UpdateConfiguration", false },
    { "UpdateFirmware",     "UpdateConfiguration", false },
    { "WriteThqaBlob",      "UpdateFirmware",      false },
    { "ProbeController",    "MarkAttempt",         false },
    { "SendResetCommand",   "UpdateFirmware",      false },
    { "SendResetCommand",   "ProbeController",     false },
    { "ProbeController",    "ReadDeviceVersion",   true  },
    { "OpenFirmwareRecord", "MarkSuccess",         true  },
    { "MarkAttempt",        "MarkSuccess",         true  },
  };
  for (const auto &P : Pairs) {
    EXPECT_EQ (Fill (P.A) == Fill (P.B), P.Same) << P.A << " " << Fill (P.A) << ", " << P.B << " " << Fill (P.B);
  }

  // The blob's bar is there to see, and its colour is explained in the legend.
  const auto  &Blob = Bar (Step (Root, "WriteThqaBlob"));
  EXPECT_GE (Blob.Number ("width"), 1.0);
  const auto  Legend = WithClass (Root, "legend");
  ASSERT_EQ (Legend.size (), 1u);
  for (const char *Name : { "WriteThqaBlob", "UpdateConfiguration", "UpdateFirmware" }) {
    const auto  Swatches = FindAll (*Legend.front (), [&](const Element &E) {
      return (E.Name == "rect") && (E.Attributes.count ("fill") != 0) && (E.Attr ("fill") == Fill (Name));
    });
    EXPECT_FALSE (Swatches.empty ()) << Name;
  }
}

TEST_F (TimelineTest, TheBusLaneShowsTheFirmwareFramesAndNothingDuringTheWaits) {
  const auto  Root = ParseXml (Svg);
  const auto  Run  = Runs (Root);
  ASSERT_EQ (Run.size (), 1u);
  const auto  Bus = WithClass (*Run.front (), "bus");
  ASSERT_FALSE (Bus.empty ());

  // The bytes the trace carried while the firmware was written, against
  // the bytes the lane draws under the firmware's bar.
  const auto     &Firmware = FindPhase (Reference, "UpdateFirmware");
  std::uint64_t  Sent      = 0;
  for (const auto &E : Reference.Trace) {
    const auto  At = E.TimeUs - Reference.StartUs;
    Sent += ((At >= Firmware.StartUs) && (At < Firmware.StartUs + Firmware.DurationUs)) ? E.Data.size () : 0;
  }

  ASSERT_GT (Sent, 10000u);
  const auto     &FirmwareBar = Bar (Step (*Run.front (), "UpdateFirmware"));
  const double   Left         = FirmwareBar.Number ("x");
  const double   Right        = Left + FirmwareBar.Number ("width");
  std::uint64_t  Drawn        = 0;
  for (const auto *R : Bus) {
    const double  X = R->Number ("x");
    if ((X + R->Number ("width") > Left) && (X < Right)) {
      Drawn += std::stoull (R->Attr ("data-bytes"));
      EXPECT_GT (R->Number ("height"), 0.0);
    }
  }

  EXPECT_GE (Drawn, Sent);
  EXPECT_LE (Drawn, Sent + Sent / 20);   // the columns at the bar's ends hold a little of what came before and after

  // Nothing crosses the bus while the updater waits: no column inside a wait.
  const Axis  A = AxisOf (*Run.front ());
  for (const auto &P : Reference.Phases) {
    if (!P.IsWait) {
      continue;
    }

    const double  WaitLeft = A.X ((double)P.StartUs), WaitRight = A.X ((double)(P.StartUs + P.DurationUs));
    for (const auto *R : Bus) {
      const double  X = R->Number ("x");
      EXPECT_FALSE ((X > WaitLeft + 2) && (X + R->Number ("width") < WaitRight - 2)) << P.Name << " at " << X;
    }
  }
}

TEST (TimelineRunsTest, RunsOfOneFileShareOneTimeScale) {
  // A run cut short by a failing transfer, then a whole one.
  const auto  Results = Simulate ({ .Kind = touchfw::FaultKind::FailTransfer, .Transfer = 60 }, 2);
  ASSERT_LT (Results[0].ElapsedUs * 2, Results[1].ElapsedUs);
  const auto  Root = ParseXml (touchfw::TimelineSvg (Results, "two runs"));
  const auto  Run  = Runs (Root);
  ASSERT_EQ (Run.size (), 2u);

  const Axis  First = AxisOf (*Run[0]), Second = AxisOf (*Run[1]);
  EXPECT_NEAR (First.Zero, Second.Zero, 0.01);
  EXPECT_NEAR (First.PerSecond, Second.PerSecond, 0.01);

  // A bar's width is its length read on that one axis, in either run.
  for (std::size_t Index = 0; Index < 2; Index++) {
    for (const char *Name : { "TouchUpdate", "ProbeController" }) {
      const auto  &P   = FindPhase (Results[Index], Name);
      const auto  &R   = Bar (Step (*Run[Index], Name));
      const Axis  &A   = (Index == 0) ? First : Second;
      EXPECT_NEAR (R.Number ("x"), A.X ((double)P.StartUs), 0.05) << "run " << Index + 1 << " " << Name;
      EXPECT_NEAR (R.Number ("width"), std::max (1.0, A.PerSecond * (double)P.DurationUs / 1e6), 0.05) << "run " << Index + 1 << " " << Name;
    }
  }

  // The short run's whole bar is as much shorter as its run was.
  const double  Ratio = Bar (Step (*Run[0], "TouchUpdate")).Number ("width") / Bar (Step (*Run[1], "TouchUpdate")).Number ("width");
  EXPECT_NEAR (Ratio, (double)Results[0].ElapsedUs / (double)Results[1].ElapsedUs, 0.001);
}

TEST (TimelineRunsTest, AFaultIsMarkedAtItsTransfersTimeAndNamed) {
  struct Case {
    touchfw::FaultKind  Kind;
    std::uint64_t       Transfer;
    std::string         Named;
    bool                Came;   ///< the run reached the transfer
  };
  const Case  Cases[] = {
    { touchfw::FaultKind::FailTransfer,    60,   "transfer 60 fails",         true  },
    { touchfw::FaultKind::PowerCut,        500,  "power cut at transfer 500", true  },
    { touchfw::FaultKind::CorruptTransfer, 700,  "transfer 700: bit",         true  },
    { touchfw::FaultKind::FailTransfer,    9000, "transfer 9000 fails",       false },
  };
  for (const auto &C : Cases) {
    const auto  Results = Simulate ({ .Kind = C.Kind, .Transfer = C.Transfer }, 2);
    const auto  Root    = ParseXml (touchfw::TimelineSvg (Results, "fault"));
    const auto  Run     = Runs (Root);
    ASSERT_EQ (Run.size (), 2u);
    const auto  Marks = WithClass (*Run[0], "fault");

    // The clean run after it carries no mark.
    EXPECT_TRUE (WithClass (*Run[1], "fault").empty ()) << C.Named;
    if (!C.Came) {
      // No mark, and the run's heading says why.
      EXPECT_TRUE (Marks.empty ()) << C.Named;
      const auto  Texts = VisibleTexts (*Run[0]);
      EXPECT_TRUE (std::any_of (Texts.begin (), Texts.end (), [&](const auto *T) {
        return T->Text.find (C.Named + " (never came") != std::string::npos;
      })) << C.Named;
      continue;
    }

    ASSERT_EQ (Marks.size (), 1u) << C.Named;

    // Drawn alone, the faulty run fills the width: a transfer's neighbour
    // is then a few tenths of a pixel away, far more than the tolerance.
    ASSERT_GE (Results[0].Trace.size (), C.Transfer);
    const double  At    = (double)(Results[0].Trace[C.Transfer - 1].TimeUs - Results[0].StartUs);
    const auto    Alone = ParseXml (touchfw::TimelineSvg ({ Results[0] }, "fault"));
    const auto    Mark  = WithClass (Alone, "fault");
    ASSERT_EQ (Mark.size (), 1u) << C.Named;
    const auto  Lines = FindAll (*Mark.front (), [](const Element &E) { return E.Name == "line"; });
    ASSERT_EQ (Lines.size (), 1u);
    EXPECT_NEAR (Lines.front ()->Number ("x1"), AxisOf (Alone).X (At), 0.05) << C.Named;
    EXPECT_EQ (Lines.front ()->Number ("x1"), Lines.front ()->Number ("x2"));
    const auto  Texts = VisibleTexts (*Mark.front ());
    ASSERT_EQ (Texts.size (), 1u);
    EXPECT_EQ (Texts.front ()->Text.rfind (C.Named, 0), 0u) << Texts.front ()->Text;
    EXPECT_NE (Texts.front ()->Text.find (fmt::format ("at {:.3f} s", At / 1e6)), std::string::npos) << Texts.front ()->Text;
  }
}

TEST (TimelineRunsTest, FailedStepsAreMarkedAndTheFailedTransferFallsInOne) {
  const auto  Results = Simulate ({ .Kind = touchfw::FaultKind::FailTransfer, .Transfer = 60 }, 1);
  ASSERT_NE (Results[0].Status, 0u);
  const auto  Root = ParseXml (touchfw::TimelineSvg (Results, "failed"));
  const auto  Run  = Runs (Root);
  ASSERT_EQ (Run.size (), 1u);
  const double  Mark = FindAll (*WithClass (*Run[0], "fault").front (), [](const Element &E) { return E.Name == "line"; }).front ()->Number ("x1");

  const auto   Texts  = VisibleTexts (Root);
  std::size_t  Failed = 0, UnderMark = 0;
  for (const auto &P : Results[0].Phases) {
    if (P.IsWait) {
      continue;
    }

    // A failed step carries a red outline over its bar, and says its status;
    // a step that succeeded has none.
    const auto  &Group   = Step (*Run[0], P.Name);
    const auto  Outlined = FindAll (Group, [](const Element &E) { return (E.Name == "rect") && (E.Attributes.count ("stroke") != 0); });
    EXPECT_EQ (Outlined.empty (), P.Status == 0) << P.Name;
    if (P.Status == 0) {
      continue;
    }

    Failed++;
    const auto  &R = Bar (Group);
    UnderMark += ((R.Number ("x") <= Mark + 0.05) && (R.Number ("x") + R.Number ("width") >= Mark - 0.05)) ? 1 : 0;
    EXPECT_TRUE (std::any_of (Texts.begin (), Texts.end (), [&](const auto *T) {
      return (T->Text.rfind (P.Name + " ", 0) == 0) && (T->Text.find (touchfw::StatusName (P.Status)) != std::string::npos);
    })) << P.Name;
  }

  EXPECT_GE (Failed, 1u);
  // The failed transfer is under a failed step: the one it made fail.
  EXPECT_GE (UnderMark, 1u);
}

TEST (TimelineCommandTest, TheTimelineAloneKeepsTheBusTraceItDraws) {
  TempDir     Dir;
  const auto  Path   = (Dir.Path / "timeline.svg").string ();
  const auto  Result = RunShell (Touchfw (fmt::format ("simulate {} --quiet --fail-transfer 60 --runs 2 --timeline {}", kReferencePackage, Path)));
  ASSERT_EQ (Result.Exit, 0) << Result.Output;
  const auto  Root = ParseXml (ReadText (Path));
  const auto  Run  = Runs (Root);
  ASSERT_EQ (Run.size (), 2u);
  for (const auto *R : Run) {
    EXPECT_FALSE (WithClass (*R, "bus").empty ());
  }

  EXPECT_EQ (WithClass (*Run[0], "fault").size (), 1u);
}

TEST_P (TimelinePictureTest, TextsKeepClearOfOneAnotherAndOfTheLinesToOtherLabels) {
  const double  Width  = Root.Number ("width");
  const double  Height = Root.Number ("height");
  const auto    Texts  = Extents (Root);
  ASSERT_GT (Texts.size (), 20u);

  for (std::size_t A = 0; A < Texts.size (); A++) {
    const auto  &T = Texts[A];
    EXPECT_TRUE ((T.Left >= 0) && (T.Right <= Width) && (T.Top >= 0) && (T.Bottom <= Height))
      << "'" << T.Text << "' reaches past the picture: " << T.Left << ".." << T.Right << " x " << T.Top << ".." << T.Bottom;

    // Two texts on one line are at least a letter's width apart.
    for (std::size_t B = A + 1; B < Texts.size (); B++) {
      const auto    &U   = Texts[B];
      const double  Room = std::max (T.Size, U.Size);
      if ((T.Top < U.Bottom) && (U.Top < T.Bottom)) {
        EXPECT_TRUE ((T.Right + Room <= U.Left) || (U.Right + Room <= T.Left))
          << "'" << T.Text << "' (" << T.Left << ".." << T.Right << ") and '" << U.Text << "' (" << U.Left << ".." << U.Right
          << ") run together at y " << T.Top << ".." << T.Bottom;
      }
    }
  }

  // The line from a step to its label passes through no other text: it
  // ends above its own label, where that label's letters begin.
  const auto  Leaders = WithClass (Root, "leader");
  ASSERT_FALSE (Leaders.empty ());
  for (const auto *L : Leaders) {
    const double  X1 = L->Number ("x1"), Y1 = L->Number ("y1"), X2 = L->Number ("x2"), Y2 = L->Number ("y2");
    std::size_t   Below = 0;
    for (const auto &T : Texts) {
      EXPECT_FALSE (SegmentMeetsBox (X1, Y1, X2, Y2, T.Left, T.Right, T.Top, T.Bottom))
        << "the line from (" << X1 << ", " << Y1 << ") to (" << X2 << ", " << Y2 << ") crosses '" << T.Text << "'";
      Below += ((X2 >= T.Left - 1) && (X2 <= T.Right + 1) && (T.Top >= Y2) && (T.Top - Y2 <= 3)) ? 1 : 0;
    }

    EXPECT_EQ (Below, 1u) << "the line ending at (" << X2 << ", " << Y2 << ") leads to no label";
  }
}

TEST_P (TimelinePictureTest, EveryStepIsDrawnWideEnoughToSeeInItsLegendColour) {
  constexpr double  kVisible = 3;   // pixels: a bar or mark narrower than this is a hairline
  const auto        Legend   = WithClass (Root, "legend");
  ASSERT_EQ (Legend.size (), 1u);
  const auto  InLegend = [&](const std::string &Fill) {
    return !FindAll (*Legend.front (), [&](const Element &E) { return (E.Name == "rect") && (E.Attributes.count ("fill") != 0) && (E.Attr ("fill") == Fill); })
              .empty ();
  };
  const auto  Texts = Extents (Root);

  std::set<std::string>  MarkedKinds;
  const auto             Bands = Runs (Root);
  ASSERT_EQ (Bands.size (), Results.size ());
  for (std::size_t Index = 0; Index < Bands.size (); Index++) {
    const auto  Steps = WithClass (*Bands[Index], "step");
    const auto  Marks = WithClass (*Bands[Index], "step-mark");
    ASSERT_EQ (Steps.size (), Results[Index].Phases.size ());

    // The marks are drawn over every bar, so no bar hides one.
    std::vector<const Element *>  InOrder;
    Collect (*Bands[Index], [](const Element &E) { return HasClass (E, "step") || HasClass (E, "step-mark"); }, InOrder);
    const auto  FirstMark = std::find_if (InOrder.begin (), InOrder.end (), [](const auto *E) { return HasClass (*E, "step-mark"); });
    EXPECT_TRUE (std::none_of (FirstMark, InOrder.end (), [](const auto *E) { return HasClass (*E, "step"); }));

    for (const auto *S : Steps) {
      const auto  &Drawn = Bar (*S);
      const auto  Fill   = Drawn.Attr ("fill");
      EXPECT_TRUE (InLegend (Fill)) << S->Attr ("data-name") << " in " << Fill;
      if (Drawn.Number ("width") >= kVisible) {
        continue;
      }

      // Too thin to see: a mark of its own, in its colour, as tall as a bar.
      const auto  Own = std::find_if (Marks.begin (), Marks.end (), [&](const auto *M) {
        return (M->Attr ("data-name") == S->Attr ("data-name")) && (M->Attr ("data-start-us") == S->Attr ("data-start-us"));
      });
      ASSERT_NE (Own, Marks.end ()) << S->Attr ("data-name") << " at " << S->Attr ("data-start-us") << " us is a hairline with no mark";
      const auto  &Mark = Bar (**Own);
      EXPECT_EQ (Mark.Attr ("fill"), Fill) << S->Attr ("data-name");
      EXPECT_GE (Mark.Number ("width"), kVisible) << S->Attr ("data-name");
      EXPECT_GE (Mark.Number ("height"), Drawn.Number ("height")) << S->Attr ("data-name");
      MarkedKinds.insert (S->Attr ("data-kind"));
    }

    // Marks side by side do not cover one another, and no text covers one.
    for (std::size_t A = 0; A < Marks.size (); A++) {
      const auto    &M    = Bar (*Marks[A]);
      const double  Left  = M.Number ("x"), Right = Left + M.Number ("width");
      const double  Top   = M.Number ("y"), Bottom = Top + M.Number ("height");
      for (std::size_t B = A + 1; B < Marks.size (); B++) {
        const auto  &N = Bar (*Marks[B]);
        if ((N.Number ("y") < Bottom) && (Top < N.Number ("y") + N.Number ("height"))) {
          EXPECT_TRUE ((N.Number ("x") >= Right) || (N.Number ("x") + N.Number ("width") <= Left))
            << Marks[A]->Attr ("data-name") << " and " << Marks[B]->Attr ("data-name") << " overlap";
        }
      }

      for (const auto &T : Texts) {
        EXPECT_FALSE ((T.Left < Right) && (Left < T.Right) && (T.Top < Bottom) && (Top < T.Bottom))
          << "'" << T.Text << "' is under the mark of " << Marks[A]->Attr ("data-name");
      }
    }
  }

  // Among the hairlines of every one of these pictures: the record's steps
  // of 0 ms, the probe of a millisecond and the reset of half of one.
  for (const char *Kind : { "record", "probe", "reset" }) {
    EXPECT_EQ (MarkedKinds.count (Kind), 1u) << Kind;
  }
}

INSTANTIATE_TEST_SUITE_P (Pictures, TimelinePictureTest, ::testing::ValuesIn (kPictures),
                          [](const ::testing::TestParamInfo<PictureCase> &Info) { return std::string (Info.param.Name); });

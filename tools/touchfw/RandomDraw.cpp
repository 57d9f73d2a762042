// Controllers drawn at random: each description is the starting one with
// every key of the matrix set to a value drawn from its labels (fitted as
// the matrix fits them), then the object table, the timings, the bus and the
// SMBus platform drawn from what the description's parser and the contract
// allow. Each is run as a variant of the matrix is, with a sample of the
// campaign's faults, and the descriptions of those that fail are kept.

#include "RandomDraw.h"

#include "Commands.h"
#include "Files.h"

#include <Wire/ObjectTable.h>

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <unistd.h>

namespace touchfw {
namespace {

using Json = nlohmann::ordered_json;

constexpr long long  kMemorySize        = 0x10000;
constexpr long long  kObjectTableStart  = OBJECT_TABLE_ADDRESS;
constexpr long long  kObjectEntrySize   = sizeof (OBJECT_ENTRY);
/// Report identifiers are numbered from 1 in one byte, and 0xFF is "no
/// message": a controller has 254 at most.
constexpr unsigned   kMaxReportIds      = 254;
/// The bytes the added objects may take together, so that the objects of a
/// drawn table always fit the memory after it, wherever they are put.
constexpr long long  kAddedBytes        = 0x6000;
constexpr unsigned   kMaxAddedObjects   = 8;
constexpr unsigned   kMaxSmbusHandles   = 4;
/// Bit rates a real bus runs at; one draw in four takes any rate from the
/// first to the last.
constexpr unsigned   kBusRates[]        = { 100000, 330000, 400000, 1000000 };
/// One key's gap values come up in one draw in this many, all of them
/// together: a contract gap is held to no crash alone, and hides whatever
/// else was drawn with it.
constexpr std::uint64_t  kGapOneIn      = 32;

/// The integer keys drawn off their labels too, over the range the
/// description's parser takes.
struct IntegerRange {
  const char  *Key;
  long long   Low, High;
};
constexpr IntegerRange  kIntegerRanges[] = {
  { "restart_ms",     0,   5000  },
  { "warm_reboot_ms", 500, 10000 },
};
constexpr long long  kNearTheLowest = 50;

/// How long the last frame's verdict must stay readable before the new
/// firmware starts, when the bootloader's check of a frame takes time: the
/// change line is polled every 20 ms (and a check that says "checking" is
/// read again every 2 to 20 ms).
constexpr long long  kVerdictReadableMs = 20;
constexpr const char *kShortVerdictGap =
  "the new firmware starts less than 20 ms after the last frame's verdict while the bootloader's frame check takes time: "
  "the verdict is looked for at the change line's 20 ms polls, and is gone before one comes";

/// The SplitMix64 finaliser: a one-to-one mixing of 64 bits.
std::uint64_t
Mix (std::uint64_t Z)
{
  Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
  Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
  return Z ^ (Z >> 31);
}

long long
Field (const Json &Object, const char *Name)
{
  return Object.at (Name).get<long long>();
}

long long
Extent (const Json &Object)
{
  return Field (Object, "size") * Field (Object, "instances");
}

const MatrixKey *
FindKey (const std::string &Name)
{
  for (const auto &Key : MatrixKeys ()) {
    if (Name == Key.Key) {
      return &Key;
    }
  }

  return nullptr;
}

bool
IsGapLabel (const MatrixKey &Key, const std::string &Label)
{
  return !ContractGapReasons (Json::object (), { { Key.Key, Label } }).empty ();
}

/// One of the key's labels: its gap values, all together, one time in
/// kGapOneIn; the others each as likely.
std::string
DrawLabel (DrawGenerator &G, const MatrixKey &Key, bool WithDefault = true)
{
  std::vector<std::string>  Gaps, Others;
  for (const auto &Label : Key.Labels) {
    if (!WithDefault && (Label == Key.Labels.front ())) {
      continue;
    }

    (IsGapLabel (Key, Label) ? Gaps : Others).push_back (Label);
  }

  if (!Gaps.empty () && (Others.empty () || G.OneIn (kGapOneIn))) {
    return Gaps[(std::size_t)G.Between (0, Gaps.size () - 1)];
  }

  return Others[(std::size_t)G.Between (0, Others.size () - 1)];
}

void
SetLabel (std::vector<MatrixSetting> &Settings, const std::string &Key, const std::string &Label)
{
  for (auto &S : Settings) {
    if (S.Key == Key) {
      S.Label = Label;
    }
  }
}

/// A stretch of object memory, [Start, End).
struct Stretch {
  long long  Start, End;
};

/// What is free of Taken in [From, kMemorySize), in address order.
std::vector<Stretch>
FreeStretches (long long From, std::vector<Stretch> Taken)
{
  std::sort (Taken.begin (), Taken.end (), [](const Stretch &A, const Stretch &B) { return A.Start < B.Start; });
  std::vector<Stretch>  Free;
  long long             Cursor = From;
  for (const auto &T : Taken) {
    if (T.Start > Cursor) {
      Free.push_back ({ Cursor, T.Start });
    }

    Cursor = std::max (Cursor, T.End);
  }

  if (Cursor < kMemorySize) {
    Free.push_back ({ Cursor, kMemorySize });
  }

  return Free;
}

/// Puts each object (largest first) at a start drawn from every start in the
/// free stretches where it fits, each as likely. False when one fits nowhere.
bool
PlaceAnywhere (DrawGenerator &G, std::vector<Json *> Objects, std::vector<Stretch> &Free)
{
  std::stable_sort (Objects.begin (), Objects.end (), [](const Json *A, const Json *B) { return Extent (*A) > Extent (*B); });
  for (Json *Object : Objects) {
    const long long  Size    = Extent (*Object);
    std::uint64_t    Choices = 0;
    for (const auto &F : Free) {
      Choices += (F.End - F.Start >= Size) ? (std::uint64_t)(F.End - F.Start - Size + 1) : 0;
    }

    if (Choices == 0) {
      return false;
    }

    std::uint64_t  Pick = G.Between (0, Choices - 1);
    for (std::size_t Index = 0; Index < Free.size (); Index++) {
      const Stretch  F = Free[Index];
      if (F.End - F.Start < Size) {
        continue;
      }

      const std::uint64_t  Here = (std::uint64_t)(F.End - F.Start - Size + 1);
      if (Pick >= Here) {
        Pick -= Here;
        continue;
      }

      const long long  Start = F.Start + (long long)Pick;
      (*Object)["start"]     = Start;
      Free.erase (Free.begin () + (std::ptrdiff_t)Index);
      if (Start + Size < F.End) {
        Free.insert (Free.begin () + (std::ptrdiff_t)Index, Stretch { Start + Size, F.End });
      }

      if (F.Start < Start) {
        Free.insert (Free.begin () + (std::ptrdiff_t)Index, Stretch { F.Start, Start });
      }

      break;
    }
  }

  return true;
}

/// Puts the objects one after another in table order from From, past the
/// stretches Taken. False when they do not fit.
bool
PlacePacked (std::vector<Json> &Objects, long long From, const std::vector<Stretch> &Taken)
{
  long long  Cursor = From;
  for (auto &Object : Objects) {
    const long long  Size = Extent (Object);
    for (bool Moved = true; Moved;) {
      Moved = false;
      for (const auto &T : Taken) {
        if ((Cursor < T.End) && (T.Start < Cursor + Size)) {
          Cursor = T.End;
          Moved  = true;
        }
      }
    }

    if (Cursor + Size > kMemorySize) {
      return false;
    }

    Object["start"] = Cursor;
    Cursor         += Size;
  }

  return true;
}

/// The object table drawn: objects of unused types added, the entries
/// reordered, the objects moved; the memory the description sets inside an
/// object moves with it. Says what was drawn in Drawn.
void
DrawObjectTable (DrawGenerator &G, Json &D, const PackageTarget &Target, Json &Drawn)
{
  Json  &Objects = D["objects"];

  // Memory set by the description: inside an object it moves with the
  // object; elsewhere it stays, and no object is put over it.
  struct Patch {
    std::string  Address;
    Json         Bytes;
    long long    At;
    long long    Length;
    long long    Object;   ///< the index of the object it lies in; -1: none
  };
  std::vector<Patch>  Patches;
  if (D.contains ("memory")) {
    for (const auto &Item : D.at ("memory").items ()) {
      const long long  At     = std::stoll (Item.key ());
      long long        Length = 0;
      std::istringstream  Words (Item.value ().get<std::string>());
      for (std::string Word; Words >> Word;) {
        Length++;
      }

      long long        In     = -1;
      for (std::size_t Index = 0; Index < Objects.size (); Index++) {
        if ((At >= Field (Objects[Index], "start")) && (At < Field (Objects[Index], "start") + Extent (Objects[Index]))) {
          In = (long long)Index;
        }
      }

      Patches.push_back ({ Item.key (), Item.value (), At, Length, In });
    }
  }

  std::vector<Stretch>  Reserved;
  long long             TableLimit = kMemorySize;   ///< the table may grow up to here
  for (const auto &P : Patches) {
    if (P.Object < 0) {
      Reserved.push_back ({ P.At, P.At + P.Length });
      if (P.At >= kObjectTableStart + kObjectEntrySize * (long long)Objects.size ()) {
        TableLimit = std::min (TableLimit, P.At);
      }
    }
  }

  // The entries as they are, each with where it started and the patches in it.
  struct Entry {
    Json       Object;
    long long  OldStart;
    bool       Added;
    std::vector<std::size_t>  Patches;
  };
  std::vector<Entry>  Entries;
  for (std::size_t Index = 0; Index < Objects.size (); Index++) {
    Entry  E { Objects[Index], Field (Objects[Index], "start"), false, {} };
    for (std::size_t P = 0; P < Patches.size (); P++) {
      if (Patches[P].Object == (long long)Index) {
        E.Patches.push_back (P);
      }
    }

    Entries.push_back (std::move (E));
  }

  // Objects of types the table lacks, no part of their own in the update and
  // no configuration line for them: any size, instances and report
  // identifiers, within what a controller can number and the updater can hold.
  std::set<unsigned>  Unusable;
  unsigned            ReportIds = 0;
  long long           Bytes     = 0;
  for (const auto &E : Entries) {
    Unusable.insert ((unsigned)Field (E.Object, "type"));
    ReportIds += (unsigned)(Field (E.Object, "report_ids") * Field (E.Object, "instances"));
    Bytes     += Extent (E.Object);
  }

  if (Target.Cfg) {
    for (const auto &Line : Target.Config) {
      Unusable.insert (Line.Type);
    }
  }

  std::vector<unsigned>  Types;
  for (unsigned Type = 0; Type < 256; Type++) {
    if ((Unusable.count (Type) == 0) && !HasOwnRole (Type)) {
      Types.push_back (Type);
    }
  }

  const long long  RoomInTable = std::min<long long> ((TableLimit - kObjectTableStart) / kObjectEntrySize, OBJECT_TABLE_CAPACITY) -
                                 (long long)Entries.size ();
  const unsigned   Wanted      = G.OneIn (3) ? 0u : (unsigned)G.Between (1, kMaxAddedObjects);
  const unsigned   ToAdd       = (unsigned)std::max<long long> (0, std::min<long long> ({ (long long)Wanted, RoomInTable, (long long)Types.size () }));
  Json             Added       = Json::array ();
  long long        AddedBytes  = 0;
  for (unsigned Count = 0; Count < ToAdd; Count++) {
    const std::size_t  Which = (std::size_t)G.Between (0, Types.size () - 1);
    const unsigned     Type  = Types[Which];
    Types.erase (Types.begin () + (std::ptrdiff_t)Which);
    const long long  Size      = (long long)G.Between (1, 256);
    long long        Instances = G.OneIn (2) ? 1 : G.OneIn (4) ? (long long)G.Between (9, 32) : (long long)G.Between (2, 8);
    Instances = std::max<long long> (1, std::min (Instances, (kAddedBytes - AddedBytes) / Size));
    if (Size * Instances > kAddedBytes - AddedBytes) {
      break;
    }

    unsigned  Ids = G.OneIn (2) ? 0u : (unsigned)G.Between (1, 4);
    while ((Ids > 0) && (ReportIds + Ids * (unsigned)Instances > kMaxReportIds)) {
      Ids--;
    }

    ReportIds  += Ids * (unsigned)Instances;
    AddedBytes += Size * Instances;
    Json  Object = { { "type", Type }, { "start", 0 }, { "size", Size }, { "instances", Instances }, { "report_ids", Ids } };
    Added.push_back (Object);
    // Anywhere in the table.
    Entries.insert (Entries.begin () + (std::ptrdiff_t)G.Between (0, Entries.size ()), Entry { Object, -1, true, {} });
  }

  const bool  Shuffled = !G.OneIn (4);
  if (Shuffled) {
    G.Shuffle (Entries);
  }

  // Where the objects start: as described (the added ones wherever they
  // fit), one after another right after the table, or anywhere after it.
  const long long  TableEnd = kObjectTableStart + kObjectEntrySize * (long long)Entries.size ();
  std::string      Starts;
  switch (G.Between (0, 3)) {
    case 0:  Starts = "as described"; break;
    case 1:  Starts = "packed after the table"; break;
    default: Starts = "anywhere after the table"; break;
  }

  if (Starts == "as described") {
    std::vector<Stretch>  Taken = Reserved;
    std::vector<Json *>   ToPlace;
    bool                  Fits = true;
    for (auto &E : Entries) {
      if (E.Added) {
        ToPlace.push_back (&E.Object);
      } else {
        Fits = Fits && (Field (E.Object, "start") >= TableEnd);
        Taken.push_back ({ Field (E.Object, "start"), Field (E.Object, "start") + Extent (E.Object) });
      }
    }

    std::vector<Stretch>  Free = FreeStretches (TableEnd, Taken);
    if (!Fits || !PlaceAnywhere (G, ToPlace, Free)) {
      Starts = "anywhere after the table";
    }
  }

  if (Starts == "anywhere after the table") {
    std::vector<Json *>  All;
    for (auto &E : Entries) {
      All.push_back (&E.Object);
    }

    std::vector<Stretch>  Free = FreeStretches (TableEnd, Reserved);
    if (!PlaceAnywhere (G, All, Free)) {
      Starts = "packed after the table";
    }
  }

  if (Starts == "packed after the table") {
    std::vector<Json>  InOrder;
    for (const auto &E : Entries) {
      InOrder.push_back (E.Object);
    }

    if (!PlacePacked (InOrder, TableEnd, Reserved)) {
      throw CommandError { kExitUsage, "the description's objects do not fit the object memory after its table" };
    }

    for (std::size_t Index = 0; Index < Entries.size (); Index++) {
      Entries[Index].Object = InOrder[Index];
    }
  }

  Objects = Json::array ();
  Json  Memory = Json::object ();
  for (const auto &E : Entries) {
    Objects.push_back (E.Object);
    for (const auto P : E.Patches) {
      Patches[P].At += Field (E.Object, "start") - E.OldStart;
    }
  }

  for (const auto &P : Patches) {
    Memory[std::to_string (P.At)] = P.Bytes;
  }

  if (D.contains ("memory")) {
    D["memory"] = Memory;
  }

  // The added objects as they were placed.
  Json  Placed = Json::array ();
  for (const auto &E : Entries) {
    if (E.Added) {
      Placed.push_back (E.Object);
    }
  }

  Drawn["objects"] = { { "count", Entries.size () }, { "order", Shuffled ? "shuffled" : "as described" }, { "starts", Starts },
                       { "added", Placed } };
}

/// Objects whose bytes the controller owns, besides the one the matrix's key
/// fits: added objects (which no line fills) one in four, and one the
/// package's configuration fills one draw in eight.
void
DrawChangingObjects (DrawGenerator &G, Json &D, const PackageTarget &Target, const Json &Drawn, std::string &Owned)
{
  const MatrixKey           *Key = FindKey ("changing_objects");
  std::vector<std::string>  Behaviours;
  if (Key != nullptr) {
    // The behaviours alone: a label with a place ("filled-status") is the
    // matrix's fitting of one to an object of its choice.
    std::copy_if (Key->Labels.begin () + 1, Key->Labels.end (), std::back_inserter (Behaviours),
                  [](const std::string &Label) { return Label.find ('-') == std::string::npos; });
  }

  if (Behaviours.empty ()) {
    return;
  }

  Json  List = D.contains ("changing_objects") ? D.at ("changing_objects") : Json::array ();
  std::set<unsigned>  Changing;
  for (const auto &C : List) {
    Changing.insert (C.at ("type").get<unsigned>());
  }

  const auto  Behaviour = [&] { return Behaviours[(std::size_t)G.Between (0, Behaviours.size () - 1)]; };
  for (const auto &Object : Drawn.at ("objects").at ("added")) {
    const auto  Type = Object.at ("type").get<unsigned>();
    if ((Changing.count (Type) == 0) && G.OneIn (4)) {
      List.push_back ({ { "type", Type }, { "behaviour", Behaviour () } });
      Changing.insert (Type);
    }
  }

  std::vector<unsigned>  Filled;
  if (Target.Cfg) {
    std::set<unsigned>  Present;
    for (const auto &Object : D.at ("objects")) {
      Present.insert ((unsigned)Field (Object, "type"));
    }

    for (const auto &Line : Target.Config) {
      if ((Present.count (Line.Type) != 0) && !HasOwnRole (Line.Type) && (Changing.count (Line.Type) == 0) &&
          (std::find (Filled.begin (), Filled.end (), Line.Type) == Filled.end ()))
      {
        Filled.push_back (Line.Type);
      }
    }
  }

  //
  // Bytes the controller owns in an object a line fills hold none of the
  // package (the judge leaves them to the controller, as the updater does):
  // such a controller is one the updater serves like any other. Owned stays
  // for a draw that ever needs to keep controllers apart.
  //
  (void)Owned;
  if (!Filled.empty () && G.OneIn (8)) {
    const unsigned  Type = Filled[(std::size_t)G.Between (0, Filled.size () - 1)];
    List.push_back ({ { "type", Type }, { "behaviour", Behaviour () } });
  }

  if (!List.empty ()) {
    D["changing_objects"] = List;
  }
}

/// The register the controller's HID descriptor names, the bus, and the
/// bootloader's handling of broken frames.
void
DrawBus (DrawGenerator &G, Json &D)
{
  if (G.OneIn (2)) {
    D["output_register"] = (long long)G.Between (0, 0xFFFF);
  }

  constexpr std::size_t  Rates = std::size (kBusRates);
  D["bus_rate"] = G.OneIn (4) ? (long long)G.Between (kBusRates[0], kBusRates[Rates - 1])
                              : (long long)kBusRates[(std::size_t)G.Between (0, Rates - 1)];
  if (G.OneIn (2)) {
    D.erase ("partial_frame_timeout_ms");
  } else {
    D["partial_frame_timeout_ms"] = G.OneIn (2) ? (long long)G.Between (10, 1000) : (long long)G.Between (1000, 60000);
  }

  D["oversize_frame"] = G.OneIn (2) ? "refuse" : "take";
}

/// The SMBus platform: 1 to 4 handles, the controller behind any one, the
/// other devices behind others (one more drawn one time in four).
void
DrawPlatform (DrawGenerator &G, Json &D, const PackageTarget &Target, std::vector<std::string> &Labels)
{
  Json  Devices = D.contains ("other_devices") ? D.at ("other_devices") : Json::array ();
  const MatrixKey  *Key = FindKey ("other_devices");
  if ((Key != nullptr) && (Key->Labels.size () > 1) && G.OneIn (4)) {
    // The device as the key's own fitting makes it, on a platform of its own.
    const std::string  Label   = DrawLabel (G, *Key, false);
    Json               Scratch = { { "objects", Json::array () }, { "smbus_handles", 1 }, { "answering_handle", 0 } };
    ApplyMatrixSetting (Scratch, { Key->Key, Label }, Target);
    if (Scratch.contains ("other_devices") && !Scratch.at ("other_devices").empty ()) {
      Devices.push_back (Scratch.at ("other_devices").at (0));
      Labels.push_back (Label);
    }
  }

  const bool  NoController = D.contains ("answering_handle") && D.at ("answering_handle").is_null ();
  const auto  Needed       = (std::uint64_t)Devices.size () + (NoController ? 0 : 1);
  const auto  Handles      = (Needed > kMaxSmbusHandles) ? Needed : G.Between (std::max<std::uint64_t> (1, Needed), kMaxSmbusHandles);
  D["smbus_handles"] = Handles;
  std::vector<std::uint64_t>  Free;
  for (std::uint64_t Handle = 0; Handle < Handles; Handle++) {
    Free.push_back (Handle);
  }

  G.Shuffle (Free);
  if (!NoController) {
    D["answering_handle"] = Free.back ();
    Free.pop_back ();
  }

  for (std::size_t Index = 0; Index < Devices.size (); Index++) {
    Devices[Index]["handle"] = Free[Index];
  }

  if (!Devices.empty ()) {
    D["other_devices"] = Devices;
  }
}

/// The reasons of a table (gaps, explained outcomes) for the settings, and
/// those each other device drawn besides the key's own adds.
std::string
ReasonsWith (const Json &D, const std::vector<MatrixSetting> &Settings, const std::vector<std::string> &OtherDevices,
             std::string (*Reasons)(const Json &, const std::vector<MatrixSetting> &))
{
  std::string  Out = Reasons (D, Settings);
  for (const auto &Label : OtherDevices) {
    const std::string  More = Reasons (Json::object (), { { "other_devices", Label } });
    if (!More.empty () && (Out.find (More) == std::string::npos)) {
      Out += (Out.empty () ? "" : "; ") + More;
    }
  }

  return Out;
}

/// A word of a shell command line: quoted when it holds anything but the
/// characters paths and options are usually made of.
std::string
ShellWord (const std::string &Text)
{
  if (!Text.empty () && (Text.find_first_not_of ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-./=:,+@%") ==
                         std::string::npos))
  {
    return Text;
  }

  std::string  Out = "'";
  for (const char Character : Text) {
    Out += (Character == '\'') ? std::string ("'\\''") : std::string (1, Character);
  }

  return Out + "'";
}

bool
ShowsProgress ()
{
  return isatty (STDERR_FILENO) != 0;
}

/// The directory the descriptions go to: the one asked for (made when
/// missing), else one made under the system's temporary directory.
std::string
MakeKeepDir (const std::string &Asked)
{
  if (!Asked.empty ()) {
    std::error_code  Error;
    std::filesystem::create_directories (Asked, Error);
    RequireDirectory (Asked);
    return Asked;
  }

  std::string  Pattern = (std::filesystem::temp_directory_path () / "touchfw-random-XXXXXX").string ();
  if (mkdtemp (Pattern.data ()) == nullptr) {
    throw CommandError { kExitUsage, fmt::format ("{}: no directory can be made there for the failing controllers' descriptions",
                                                  std::filesystem::temp_directory_path ().string ()) };
  }

  return Pattern;
}

/// The first fault that makes the verdict, else the first with no reason on file.
const FaultOutcome *
FirstFinding (const MatrixRow &Row)
{
  if (!Row.Campaign) {
    return nullptr;
  }

  for (const auto &O : Row.Campaign->Outcomes) {
    if (MakesVerdict (Row, O)) {
      return &O;
    }
  }

  if (Row.Unexplained ()) {
    for (const auto &O : Row.Campaign->Outcomes) {
      if ((O.NotRecovered || O.CorruptedStateKept) && !O.Crashed) {
        return &O;
      }
    }
  }

  return nullptr;
}

/// The drawn settings in one line, for people.
std::string
DrawnText (const RandomRow &R)
{
  const auto   &D = R.Drawn.Description;
  std::string  Out;
  for (const auto &S : R.Drawn.Settings) {
    Out += fmt::format ("{}{}={}", Out.empty () ? "" : ", ", S.Key, S.Label);
  }

  for (const auto &Label : R.Drawn.OtherDevices) {
    Out += ", other_devices+=" + Label;
  }

  const auto  &Objects = R.Drawn.Drawn.at ("objects");
  std::string  Added;
  for (const auto &Object : Objects.at ("added")) {
    Added += fmt::format ("{}{}", Added.empty () ? "" : ", ", Object.at ("type").get<unsigned>());
  }

  Out += fmt::format ("; {} objects in the table ({}{}), starts {}", Objects.at ("count").get<std::size_t>(),
                      Objects.at ("order").get<std::string>(), Added.empty () ? std::string () : ", types " + Added + " added",
                      Objects.at ("starts").get<std::string>());
  if (D.contains ("changing_objects")) {
    Out += "; owned bytes in";
    for (const auto &C : D.at ("changing_objects")) {
      Out += fmt::format (" type {} ({})", C.at ("type").get<unsigned>(), C.at ("behaviour").get<std::string>());
    }
  }

  Out += fmt::format ("; output register {}; bus {} Hz; partial frames {}; oversize frames {}; {} SMBus handle{}, the controller behind {}",
                      D.at ("output_register").get<long long>(), D.at ("bus_rate").get<long long>(),
                      D.contains ("partial_frame_timeout_ms")
                        ? fmt::format ("dropped after {} ms", D.at ("partial_frame_timeout_ms").get<long long>())
                        : std::string ("kept"),
                      D.at ("oversize_frame").get<std::string>(), D.at ("smbus_handles").get<long long>(),
                      (D.at ("smbus_handles").get<long long>() == 1) ? "" : "s",
                      D.at ("answering_handle").is_null () ? std::string ("none") : D.at ("answering_handle").dump ());
  return Out;
}

/// The settings as the description carries them, for the JSON: every key
/// of the matrix, then the keys drawn beside them.
Json
SettingsJson (const DrawnController &C)
{
  Json  Settings = Json::object ();
  for (const auto &S : C.Settings) {
    Settings[S.Key] = C.Description.contains (S.Key) ? C.Description.at (S.Key) : Json (nullptr);
  }

  for (const char *Key : { "changing_objects", "other_devices", "output_register", "bus_rate", "partial_frame_timeout_ms", "oversize_frame",
                           "smbus_handles", "answering_handle" })
  {
    Settings[Key] = C.Description.contains (Key) ? C.Description.at (Key) : Json (nullptr);
  }

  return Settings;
}

const char *
Expected (const RandomRow &R)
{
  return R.IsGap () ? "contract gap" : R.IsOwned () ? "package fills owned bytes" : "allowed";
}

}  // namespace

std::uint64_t
DrawGenerator::Next ()
{
  mState += 0x9E3779B97F4A7C15ull;
  return Mix (mState);
}

std::uint64_t
DrawGenerator::Between (std::uint64_t Low, std::uint64_t High)
{
  const std::uint64_t  Range = High - Low + 1;
  if (Range == 0) {
    return Next ();   // the whole 64-bit range
  }

  // Outputs below Limit would make the low numbers likelier: drawn again.
  const std::uint64_t  Limit = (0 - Range) % Range;
  for (;;) {
    const std::uint64_t  X = Next ();
    if (X >= Limit) {
      return Low + X % Range;
    }
  }
}

DrawGenerator
ControllerGenerator (std::uint64_t Seed, std::uint64_t Index, DrawStream Stream)
{
  return DrawGenerator (Mix (Mix (Mix (Seed) ^ (std::uint64_t)Stream) ^ Index));
}

DrawnController
DrawController (const nlohmann::ordered_json &Base, const PackageTarget &Target, std::uint64_t Seed, std::uint64_t Index)
{
  DrawGenerator    G = ControllerGenerator (Seed, Index, DrawStream::Description);
  DrawnController  C;
  C.Index       = Index;
  C.Description = Base;
  Json  &D      = C.Description;

  // Every key of the matrix at one of its labels, fitted as the matrix fits it.
  for (const auto &Key : MatrixKeys ()) {
    std::string  Label = DrawLabel (G, Key);
    try {
      ApplyMatrixSetting (D, { Key.Key, Label }, Target, &C.Notes);
    } catch (const CommandError &Error) {
      C.Notes.push_back (fmt::format ("{}={}: {}; the default drawn instead", Key.Key, Label, Error.Message));
      Label = Key.Labels.front ();
      ApplyMatrixSetting (D, { Key.Key, Label }, Target, &C.Notes);
    }

    C.Settings.push_back ({ Key.Key, Label });
  }

  // Integer keys one time in two at any value the parser takes, one of
  // those times in four close to the lowest, where timing is tightest.
  for (const auto &Range : kIntegerRanges) {
    if (G.OneIn (2)) {
      const auto  High  = G.OneIn (4) ? std::min (Range.High, Range.Low + kNearTheLowest) : Range.High;
      const auto  Value = (long long)G.Between ((std::uint64_t)Range.Low, (std::uint64_t)High);
      D[Range.Key]      = Value;
      SetLabel (C.Settings, Range.Key, std::to_string (Value));
    }
  }

  C.Drawn = Json::object ();
  DrawObjectTable (G, D, Target, C.Drawn);
  DrawChangingObjects (G, D, Target, C.Drawn, C.Owned);
  DrawBus (G, D);
  DrawPlatform (G, D, Target, C.OtherDevices);
  // The other devices' handles are drawn, not where the key's fitting put them.
  C.Notes.erase (std::remove_if (C.Notes.begin (), C.Notes.end (), [](const std::string &N) { return N.rfind ("other_devices:", 0) == 0; }),
                 C.Notes.end ());

  C.Gap       = ReasonsWith (D, C.Settings, C.OtherDevices, &ContractGapReasons);
  C.Explained = ReasonsWith (D, C.Settings, C.OtherDevices, &ExplainedReasons);

  // A gap of two keys together, which no row of one key says.
  const long long  CheckMs   = D.value ("frame_check_ms", 0LL);
  const long long  RestartMs = D.value ("restart_ms", 100LL);
  if ((CheckMs > 0) && (RestartMs > 0) && (RestartMs < kVerdictReadableMs)) {
    C.Gap += std::string (C.Gap.empty () ? "" : "; ") + kShortVerdictGap;
  }

  return C;
}

std::vector<std::uint64_t>
SampleTransfers (DrawGenerator &Generator, std::uint64_t Transfers, std::uint64_t Count)
{
  std::vector<std::uint64_t>  At;
  if (Transfers <= Count) {
    for (std::uint64_t N = 1; N <= Transfers; N++) {
      At.push_back (N);
    }

    return At;
  }

  // Stretch i holds transfers from 1 + i*T/K up to (i+1)*T/K.
  for (std::uint64_t Index = 0; Index < Count; Index++) {
    const std::uint64_t  First = 1 + (Index * Transfers) / Count;
    const std::uint64_t  Last  = ((Index + 1) * Transfers) / Count;
    At.push_back (Generator.Between (First, Last));
  }

  return At;
}

bool
RandomRow::Passes () const
{
  if (!IsOwned ()) {
    return Row.Passes ();
  }

  if ((Row.Crashes () != 0) || ((Row.Clean.Status == 0) && !Row.Clean.Holds) || !Row.Campaign) {
    return false;
  }

  return std::all_of (Row.Campaign->Rows.begin (), Row.Campaign->Rows.end (),
                      [](const CampaignRow &R) { return (R.FalseSuccesses == 0) && (R.RecordLies == 0); });
}

bool
RandomReport::Passes () const
{
  return std::all_of (Rows.begin (), Rows.end (), [](const RandomRow &R) { return R.Passes (); });
}

RandomReport
RunRandom (const std::string &DevicePath, const std::string &PackagePath, const std::string &Text, const RandomOptions &Options)
{
  const Json           Base   = ReadDescriptionJson (DevicePath);
  const PackageTarget  Target = ReadTarget (Text);
  if (!Options.KeepDir.empty () && std::filesystem::exists (Options.KeepDir) && !std::filesystem::is_directory (Options.KeepDir)) {
    throw CommandError { kExitUsage, fmt::format ("--keep-dir {}: not a directory", Options.KeepDir) };
  }

  // The package fits the image's block (else one line, exit 2, as simulate says).
  { Simulation  Fits (TouchSim::ParseDeviceJson (Base.dump ()), Text); }

  // A directory asked for is made, or refused, before anything runs.
  if (!Options.KeepDir.empty ()) {
    (void)MakeKeepDir (Options.KeepDir);
  }

  RandomReport  Report;
  Report.Package = PackagePath;
  Report.Device  = DevicePath;
  Report.Seed    = Options.Seed;
  Report.Sample  = Options.Sample;
  Report.Cold    = Options.Campaign.Cold;
  for (std::uint64_t Index = 1; Index <= Options.Count; Index++) {
    if (ShowsProgress ()) {
      std::fprintf (stderr, "controller %llu of %llu\n", (unsigned long long)Index, (unsigned long long)Options.Count);
      std::fflush (stderr);
    }

    RandomRow  R;
    R.Drawn = DrawController (Base, Target, Options.Seed, Index);
    TouchSim::DEVICE_FILE  Device;
    try {
      Device = TouchSim::ParseDeviceJson (R.Drawn.Description.dump ());
    } catch (const TouchSim::DeviceError &Error) {
      throw CommandError { kExitUsage, fmt::format ("{}: controller {} of seed {} is drawn as a description the parser refuses: {}",
                                                    DevicePath, Index, Options.Seed, Error.what ()) };
    }

    R.Row.Variant.Name        = fmt::format ("controller {}", Index);
    R.Row.Variant.Settings    = R.Drawn.Settings;
    R.Row.Variant.Description = R.Drawn.Description;
    R.Row.Variant.Gap         = R.Drawn.Gap;
    R.Row.Variant.Explained   = R.Drawn.Explained;
    R.Row.Clean               = JudgeClean (Device, Text, Options.Campaign);
    if (!R.Row.Clean.Crashed) {
      CampaignOptions  Campaign = Options.Campaign;
      DrawGenerator    Faults   = ControllerGenerator (Options.Seed, Index, DrawStream::Faults);
      for (const auto &Kind : kFaultKinds) {
        Campaign.At[KindIndex (Kind.Kind)] = SampleTransfers (Faults, R.Row.Clean.Transfers, Options.Sample);
      }

      R.Row.Campaign = RunCampaign (Device, Text, Campaign);
    }

    if (!R.Passes ()) {
      if (Report.KeepDir.empty ()) {
        Report.KeepDir = MakeKeepDir (Options.KeepDir);
      }

      R.DescriptionFile = (std::filesystem::path (Report.KeepDir) / fmt::format ("seed{}-controller{}.json", Options.Seed, Index)).string ();
      WriteFileBytes (R.DescriptionFile, R.Drawn.Description.dump (2) + "\n");
      const std::string  Run = fmt::format ("{} simulate {} --device {}", ShellWord (Options.Tool), ShellWord (PackagePath),
                                            ShellWord (R.DescriptionFile));
      R.Rerun.push_back (Run);
      if (const FaultOutcome *O = FirstFinding (R.Row)) {
        R.Rerun.push_back (fmt::format ("{} {} {} --runs 2{}", Run, KindRow (O->Kind).Option, O->Transfer,
                                        Options.Campaign.Cold ? " --cold" : ""));
      }
    }

    Report.Rows.push_back (std::move (R));
  }

  return Report;
}

std::string
RandomText (const RandomReport &Report)
{
  std::size_t  Allowed = 0, AllowedPassing = 0, Gaps = 0, GapsPassing = 0, Owned = 0, OwnedPassing = 0, Failing = 0;
  for (const auto &R : Report.Rows) {
    const bool  Passes = R.Passes ();
    Allowed        += R.IsAllowed () ? 1 : 0;
    AllowedPassing += (R.IsAllowed () && Passes) ? 1 : 0;
    Gaps           += R.IsGap () ? 1 : 0;
    GapsPassing    += (R.IsGap () && Passes) ? 1 : 0;
    Owned          += R.IsOwned () ? 1 : 0;
    OwnedPassing   += (R.IsOwned () && Passes) ? 1 : 0;
    Failing        += Passes ? 0 : 1;
  }

  std::string  Out;
  Out += fmt::format ("{} controller{} drawn from {} for {}, seed {}; {} faults of each kind a controller, each followed by a {} run\n",
                      Report.Rows.size (), (Report.Rows.size () == 1) ? "" : "s",
                      std::filesystem::path (Report.Device).filename ().string (), Report.Package, Report.Seed, Report.Sample,
                      Report.Cold ? "cold (the machine switched off and on)" : "warm");
  Out += fmt::format ("  drawn                      {:>5}\n", Report.Rows.size ());
  Out += fmt::format ("  allowed and passing        {:>5} of {}\n", AllowedPassing, Allowed);
  Out += fmt::format ("  contract gaps              {:>5} (held to running without a crash: {} do)\n", Gaps, GapsPassing);
  if (Owned != 0) Out += fmt::format ("  package fills owned bytes  {:>5} (held to no crash, false success or record lie: {} cope)\n", Owned,
                      OwnedPassing);
  Out += fmt::format ("  failing the rule           {:>5}\n", Failing);

  // The gaps and the owned bytes by reason, the controllers that carry each.
  std::map<std::string, std::string>  ByReason;
  std::vector<std::string>            Reasons;
  for (const auto &R : Report.Rows) {
    const std::string  Reason = R.IsGap () ? "contract gap: " + R.Drawn.Gap : R.IsOwned () ? "owned bytes: " + R.Drawn.Owned : "";
    if (!Reason.empty ()) {
      if (ByReason.count (Reason) == 0) {
        Reasons.push_back (Reason);
      }

      ByReason[Reason] += fmt::format ("{}{}", ByReason[Reason].empty () ? "" : ", ", R.Drawn.Index);
    }
  }

  if (!Reasons.empty ()) {
    Out += "\nkept apart (controllers by number):\n";
    for (const auto &Reason : Reasons) {
      Out += fmt::format ("  {}: {}\n", ByReason[Reason], Reason);
    }
  }

  if (Failing != 0) {
    Out += "\nfailing the rule:\n";
    for (const auto &R : Report.Rows) {
      if (R.Passes ()) {
        continue;
      }

      Out += fmt::format ("  controller {} ({}): ", R.Drawn.Index, Expected (R));
      if (R.IsOwned () && !R.Row.Clean.Crashed && (R.Row.Clean.Status == 0) && !R.Row.Clean.Holds) {
        Out += "a false success: ";
      }

      Out += RuleBrokenText (R.Row, "    ");
      if (R.Row.Unexplained () && R.IsAllowed ()) {
        Out += "    not recovered or corrupted state kept, with no reason on file:" + UnexplainedText (R.Row, "      ");
      }

      Out += "    drawn: " + DrawnText (R) + "\n";
      Out += "    description: " + R.DescriptionFile + "\n";
      for (const auto &Line : R.Rerun) {
        Out += "    rerun: " + Line + "\n";
      }
    }
  }

  Out += "\n";
  if (!Report.KeepDir.empty ()) {
    Out += fmt::format ("descriptions of the failing controllers are in {}\n", Report.KeepDir);
  }

  Out += (Failing == 0) ? "every drawn controller passes: each allowed one's clean update holds, no fault crashes the updater, makes it "
                          "report a false success or leaves a lying record, and faults are left unrecovered only where a reason is "
                          "on file\n"
                        : fmt::format ("{} of {} drawn controllers fail the rule: see above\n", Failing, Report.Rows.size ());
  return Out;
}

nlohmann::ordered_json
RandomJson (const RandomReport &Report)
{
  Json         Controllers = Json::array ();
  std::size_t  Allowed = 0, AllowedPassing = 0, Gaps = 0, Owned = 0, Failing = 0;
  for (const auto &R : Report.Rows) {
    const auto  &Row    = R.Row;
    const bool  Passes  = R.Passes ();
    Allowed        += R.IsAllowed () ? 1 : 0;
    AllowedPassing += (R.IsAllowed () && Passes) ? 1 : 0;
    Gaps           += R.IsGap () ? 1 : 0;
    Owned          += R.IsOwned () ? 1 : 0;
    Failing        += Passes ? 0 : 1;
    Json  Clean = { { "crashed", Row.Clean.Crashed }, { "reason", Row.Clean.CrashReason }, { "status", Row.Clean.Status },
                    { "status_name", StatusName (Row.Clean.Status) }, { "holds", Row.Clean.Holds },
                    { "difference", Row.Clean.Difference }, { "transfers", Row.Clean.Transfers } };
    Controllers.push_back ({ { "index", R.Drawn.Index },
                             { "name", Row.Variant.Name },
                             { "settings", SettingsJson (R.Drawn) },
                             { "objects", R.Drawn.Drawn.at ("objects") },
                             { "expected", Expected (R) },
                             { "gap_reason", R.IsGap () ? Json (R.Drawn.Gap) : Json (nullptr) },
                             { "owned_reason", R.Drawn.Owned.empty () ? Json (nullptr) : Json (R.Drawn.Owned) },
                             { "explained", Row.Variant.Explained.empty () ? Json (nullptr) : Json (Row.Variant.Explained) },
                             { "notes", R.Drawn.Notes },
                             { "clean", Clean },
                             { "campaign", Row.Campaign ? CampaignJson (*Row.Campaign) : Json (nullptr) },
                             { "crashes", Row.Crashes () },
                             { "unexplained", Row.Unexplained () },
                             { "passes", Passes },
                             { "description_file", R.DescriptionFile.empty () ? Json (nullptr) : Json (R.DescriptionFile) },
                             { "rerun", R.Rerun },
                             { "description", R.Drawn.Description } });
  }

  return { { "package", Report.Package },
           { "device", Report.Device },
           { "seed", Report.Seed },
           { "count", Report.Rows.size () },
           { "sample", Report.Sample },
           { "cold", Report.Cold },
           { "keep_dir", Report.KeepDir.empty () ? Json (nullptr) : Json (Report.KeepDir) },
           { "summary", { { "drawn", Report.Rows.size () }, { "allowed", Allowed }, { "allowed_passing", AllowedPassing },
                          { "contract_gaps", Gaps }, { "owned", Owned }, { "failing", Failing } } },
           { "controllers", Controllers },
           { "passes", Report.Passes () } };
}

}  // namespace touchfw

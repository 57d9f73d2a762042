// Cabinets through libgcab, metainfo through libxml2 (CabinetFormat.h).

#include "CabinetFormat.h"

#include "Commands.h"
#include "Quote.h"

#include <fmt/core.h>

#include <libgcab.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <set>

namespace touchfw {
namespace {

//
// Owners of what GLib, libgcab and libxml2 hand out, freed on every path.
//
template<typename Type, void (*Free)(Type *)>
struct Deleter {
  // Binds the library's free function into the deleter's type, so each alias below needs no stored
  // deleter and frees through the right call when it goes out of scope, a throw included.
  void operator() (Type *Object) const
  {
    if (Object != nullptr) {
      Free (Object);
    }
  }
};

// The same for GObject types, which are released by dropping a reference with g_object_unref
// rather than by a free function of their own.
template<typename Type>
struct ObjectDeleter {
  void operator() (Type *Object) const
  {
    if (Object != nullptr) {
      g_object_unref (Object);
    }
  }
};

template<typename Type>
using ObjectPtr     = std::unique_ptr<Type, ObjectDeleter<Type>>;
using GErrorPtr     = std::unique_ptr<GError, Deleter<GError, g_error_free>>;
using GBytesPtr     = std::unique_ptr<GBytes, Deleter<GBytes, g_bytes_unref>>;
using GSListPtr     = std::unique_ptr<GSList, Deleter<GSList, g_slist_free>>;
using XmlDocPtr     = std::unique_ptr<xmlDoc, Deleter<xmlDoc, xmlFreeDoc>>;
using XmlParserPtr  = std::unique_ptr<xmlParserCtxt, Deleter<xmlParserCtxt, xmlFreeParserCtxt>>;
using XmlBufferPtr  = std::unique_ptr<xmlBuffer, Deleter<xmlBuffer, xmlBufferFree>>;
using XmlWriterPtr  = std::unique_ptr<xmlTextWriter, Deleter<xmlTextWriter, xmlFreeTextWriter>>;

/// A GError's message, as a message may quote it.
std::string
ErrorText (const GErrorPtr &Error)
{
  // A null Error means the call failed without filling one in. The message is escaped before it
  // can go into a CommandError.
  return Error ? Escaped (Error->message) : std::string ("no reason given");
}

/// The most a cabinet's files may hold together: as much as any file
/// touchfw reads.
constexpr std::uint64_t  kMaxUnpacked = std::uint64_t (256) << 20;

/// The metainfo's key for the version format and the update protocol.
constexpr const char  *kVersionFormatKey = "LVFS::VersionFormat";
// WriteMetainfo writes both keys into <custom>, and ReadMetainfo looks them up through
// CustomValue, so changing one changes both directions at once.
constexpr const char  *kProtocolKey      = "LVFS::UpdateProtocol";
constexpr const char  *kFwupdId          = "org.freedesktop.fwupd";

//
// Writing XML: each call of libxml2's writer checked.
//
class XmlWriter {
public:
  // The buffer is created first and the writer is attached to it. If either allocation fails,
  // mWriter stays null and the first Check throws before any later call receives a null writer.
  XmlWriter ()
    : mBuffer (xmlBufferCreate ())
  {
    if (mBuffer) {
      mWriter.reset (xmlNewTextWriterMemory (mBuffer.get (), 0));
    }

    Check (mWriter ? 0 : -1);
    Check (xmlTextWriterSetIndent (mWriter.get (), 1));
    Check (xmlTextWriterSetIndentString (mWriter.get (), BAD_CAST "  "));
    // Opens the document with an XML declaration naming UTF-8. Indenting two spaces per level puts
    // each element on its own line.
    Check (xmlTextWriterStartDocument (mWriter.get (), nullptr, "UTF-8", nullptr));
  }

  void Start (const char *Name) { Check (xmlTextWriterStartElement (mWriter.get (), BAD_CAST Name)); }
  void End () { Check (xmlTextWriterEndElement (mWriter.get ())); }

  void Attribute (const char *Name, const std::string &Value)
  {
    Check (xmlTextWriterWriteAttribute (mWriter.get (), BAD_CAST Name, BAD_CAST Value.c_str ()));
  }

  /// <Name>Text</Name>.
  void Element (const char *Name, const std::string &Text)
  {
    Check (xmlTextWriterWriteElement (mWriter.get (), BAD_CAST Name, BAD_CAST Text.c_str ()));
  }

  /// <Name Key="Value" ...>Text</Name>.
  void Element (const char *Name, std::initializer_list<std::pair<const char *, std::string>> Attributes, const std::string &Text)
  {
    // Attributes are written while the start tag is still open, before the escaped text. The order
    // is start, attributes in list order, text, end.
    Start (Name);
    for (const auto &[Key, Value] : Attributes) {
      Attribute (Key, Value);
    }

    Check (xmlTextWriterWriteString (mWriter.get (), BAD_CAST Text.c_str ()));
    End ();
  }

  /// The XML, every element closed.
  std::string Finish ()
  {
    // Ending the document closes any element still open. The writer is freed before the buffer is
    // read, so Finish is the last call on this object.
    Check (xmlTextWriterEndDocument (mWriter.get ()));
    mWriter.reset ();
    return std::string ((const char *)xmlBufferContent (mBuffer.get ()), (std::size_t)xmlBufferLength (mBuffer.get ()));
  }

private:
  // libxml2's writer calls return a negative number on failure and a count or zero otherwise, so
  // only negatives throw.
  static void Check (int Result)
  {
    if (Result < 0) {
      throw CommandError { kExitUsage, "libxml2 could not write the metainfo (out of memory?)" };
    }
  }

  // Declared before mWriter, so it is destroyed after it: the writer that writes into this buffer
  // is always freed first.
  XmlBufferPtr  mBuffer;
  XmlWriterPtr  mWriter;
};

//
// Reading XML.
//
bool
IsElement (const xmlNode *Node, const char *Name)
{
  // Compares the node's local name only, so a namespace prefix does not affect the match.
  return (Node != nullptr) && (Node->type == XML_ELEMENT_NODE) && (std::strcmp ((const char *)Node->name, Name) == 0);
}

std::vector<const xmlNode *>
Children (const xmlNode *Parent, const char *Name)
{
  std::vector<const xmlNode *>  Out;
  // Only direct children are visited. IsElement skips text, comment and other non-element nodes,
  // and the result keeps document order.
  for (const xmlNode *Child = (Parent != nullptr) ? Parent->children : nullptr; Child != nullptr; Child = Child->next) {
    if (IsElement (Child, Name)) {
      Out.push_back (Child);
    }
  }

  return Out;
}

const xmlNode *
FirstChild (const xmlNode *Parent, const char *Name)
{
  const auto  Found = Children (Parent, Name);
  // When a name repeats, the first in document order wins and later ones are ignored by every
  // caller of FirstChild.
  return Found.empty () ? nullptr : Found.front ();
}

/// The element's text, every descendant's text in order, with the white
/// space at either end taken off.
std::string
TextOf (const xmlNode *Node)
{
  if (Node == nullptr) {
    return "";
  }

  // xmlNodeGetContent joins the text of all descendants. A <description> with several <p>
  // therefore gives their texts run together, with only the white space between the elements as
  // separators.
  xmlChar      *Content = xmlNodeGetContent (Node);
  std::string  Text     = (Content != nullptr) ? std::string ((const char *)Content) : std::string ();
  xmlFree (Content);
  const auto  First = Text.find_first_not_of (" \t\r\n");
  if (First == std::string::npos) {
    return "";
  }

  // Example: for "\n  Fixes\n", First is 3 and the last non-space index is 7, so substr (3, 5)
  // returns "Fixes". Text that is all white space has already returned "".
  return Text.substr (First, Text.find_last_not_of (" \t\r\n") - First + 1);
}

std::string
AttributeOf (const xmlNode *Node, const char *Name)
{
  // A missing attribute comes back as "", so callers cannot tell it apart from one given as
  // key="".
  xmlChar      *Value = xmlGetProp (Node, BAD_CAST Name);
  std::string  Text   = (Value != nullptr) ? std::string ((const char *)Value) : std::string ();
  xmlFree (Value);
  return Text;
}

std::string
Lower (std::string Text)
{
  // Each char is passed as unsigned char because std::tolower is undefined for negative values
  // other than EOF, and bytes above 0x7F would be negative as char.
  std::transform (Text.begin (), Text.end (), Text.begin (), [](unsigned char C) { return (char)std::tolower (C); });
  return Text;
}

/// The <value key="Key"> of the component's <custom>, or "".
std::string
CustomValue (const xmlNode *Component, const char *Key)
{
  // Every <custom> and each <value> in it are searched in document order, and the first matching
  // key returns. A later duplicate is ignored, and a match with empty text reads the same as none.
  for (const xmlNode *Custom : Children (Component, "custom")) {
    for (const xmlNode *Value : Children (Custom, "value")) {
      if (AttributeOf (Value, "key") == Key) {
        return TextOf (Value);
      }
    }
  }

  return "";
}

/// Decimal digits alone, no more than Max.
std::optional<std::uint32_t>
DecimalPart (std::string_view Text, std::uint32_t Max)
{
  // At most ten digits keeps the value below 10^10, which fits the 64-bit accumulator, so
  // from_chars cannot overflow and its result needs no check. Signs, spaces and empty parts are
  // refused, while leading zeros pass ("007" is 7).
  if (Text.empty () || (Text.size () > 10) || !std::all_of (Text.begin (), Text.end (), [](char C) { return (C >= '0') && (C <= '9'); })) {
    return std::nullopt;
  }

  std::uint64_t  Value = 0;
  std::from_chars (Text.data (), Text.data () + Text.size (), Value);
  // Max is the part's bit width filled with ones, for example 255 for a byte of a quad, so "256"
  // fails there.
  if (Value > Max) {
    return std::nullopt;
  }

  return (std::uint32_t)Value;
}

std::vector<std::string_view>
SplitDots (std::string_view Text)
{
  std::vector<std::string_view>  Parts;
  for (;;) {
    // Every dot starts a new part. "1..2" gives an empty middle part and "1.2." an empty last one,
    // and DecimalPart refuses both. Text without a dot gives one part, the whole text.
    const std::size_t  Dot = Text.find ('.');
    Parts.push_back (Text.substr (0, Dot));
    if (Dot == std::string_view::npos) {
      return Parts;
    }

    Text.remove_prefix (Dot + 1);
  }
}

}  // namespace

std::vector<std::uint8_t>
WriteCabinet (
  const std::vector<CabinetFile>  &Files
  )
{
  ObjectPtr<GCabCabinet>  Cabinet (gcab_cabinet_new ());
  // Owned by the cabinet once added.
  GCabFolder              *Folder = gcab_folder_new (GCAB_COMPRESSION_NONE);
  GErrorPtr               Error;
  GError                  *Raw = nullptr;
  // Folder is held by a raw pointer, not a smart one, so its reference is dropped by hand on both
  // the failure and the success path. Raw goes into Error so it is freed with the throw.
  if (!gcab_cabinet_add_folder (Cabinet.get (), Folder, &Raw)) {
    g_object_unref (Folder);
    Error.reset (Raw);
    throw CommandError { kExitUsage, "libgcab could not start the cabinet: " + ErrorText (Error) };
  }

  // After a successful add, the cabinet's own reference keeps Folder alive, so dropping this one
  // still leaves Folder usable in the loop below.
  g_object_unref (Folder);
  for (const CabinetFile &File : Files) {
    // g_bytes_new copies the file's bytes. Bytes and Entry drop their references at the end of
    // each pass, leaving the folder to hold the file.
    GBytesPtr            Bytes (g_bytes_new (File.Bytes.data (), File.Bytes.size ()));
    ObjectPtr<GCabFile>  Entry (gcab_file_new_with_bytes (File.Name.c_str (), Bytes.get ()));
    if (!gcab_folder_add_file (Folder, Entry.get (), FALSE, nullptr, &Raw)) {
      Error.reset (Raw);
      throw CommandError { kExitUsage, fmt::format ("libgcab could not add {} to the cabinet: {}", File.Name, ErrorText (Error)) };
    }
  }

  ObjectPtr<GOutputStream>  Stream (g_memory_output_stream_new_resizable ());
  // Because of the short-circuit, the stream is closed only after a successful write, and both
  // steps must succeed before its data are read. Either failure leaves its error in Raw.
  if (!gcab_cabinet_write_simple (Cabinet.get (), Stream.get (), nullptr, nullptr, nullptr, &Raw)
      || !g_output_stream_close (Stream.get (), nullptr, &Raw))
  {
    Error.reset (Raw);
    throw CommandError { kExitUsage, "libgcab could not write the cabinet: " + ErrorText (Error) };
  }

  // The stream keeps ownership of the data, so they are copied into the returned vector before
  // Stream is unreferenced on return.
  auto         *Memory = G_MEMORY_OUTPUT_STREAM (Stream.get ());
  const auto   *Data   = (const std::uint8_t *)g_memory_output_stream_get_data (Memory);
  const gsize  Size    = g_memory_output_stream_get_data_size (Memory);
  return std::vector<std::uint8_t>(Data, Data + Size);
}

bool
LooksLikeCabinet (
  const std::vector<std::uint8_t>  &Bytes
  )
{
  // Only the four signature bytes are checked. Anything shorter is never a cabinet, and a file
  // starting with them can still fail in ReadCabinet.
  return (Bytes.size () >= 4) && (std::memcmp (Bytes.data (), "MSCF", 4) == 0);
}

std::vector<CabinetFile>
ReadCabinet (
  const std::string                &Path,
  const std::vector<std::uint8_t>  &Bytes
  )
{
  GBytesPtr                Data (g_bytes_new (Bytes.data (), Bytes.size ()));
  ObjectPtr<GInputStream>  Stream (g_memory_input_stream_new_from_bytes (Data.get ()));
  ObjectPtr<GCabCabinet>   Cabinet (gcab_cabinet_new ());
  GError                   *Raw = nullptr;
  // Used for both load and extract failures. It takes ownership of the GError, so the error is
  // freed once the message is built.
  auto  Unreadable = [&](GError *Raw) {
    const GErrorPtr  Error (Raw);
    return CommandError { kExitUsage, fmt::format ("{}: not a cabinet libgcab can read: {}", Path, ErrorText (Error)) };
  };

  if (!gcab_cabinet_load (Cabinet.get (), Stream.get (), nullptr, &Raw)) {
    throw Unreadable (Raw);
  }

  // What the files claim, before libgcab unpacks them into memory: no more
  // than any input touchfw reads.
  GPtrArray      *Folders = gcab_cabinet_get_folders (Cabinet.get ());
  std::uint64_t  Claimed  = 0;
  // The sizes come from the headers that load has read, before any data are unpacked, and they are
  // summed in 64 bits. Example: two files claiming 200 MiB each sum to 400 MiB, which is above 256
  // MiB, so the check below throws.
  for (guint Index = 0; (Folders != nullptr) && (Index < Folders->len); Index++) {
    // This list is newly handed out, and GSListPtr frees its links only; the GCabFile objects stay
    // the folder's.
    const GSListPtr  List (gcab_folder_get_files (GCAB_FOLDER (g_ptr_array_index (Folders, Index))));
    for (const GSList *Link = List.get (); Link != nullptr; Link = Link->next) {
      Claimed += gcab_file_get_size (GCAB_FILE (Link->data));
    }
  }

  if (Claimed > kMaxUnpacked) {
    throw CommandError { kExitUsage, fmt::format ("{}: its files claim {} bytes, more than the {} MiB touchfw unpacks", Path, Claimed,
                                                  kMaxUnpacked >> 20) };
  }

  // Extraction runs only after the claimed total has passed the limit.
  if (!gcab_cabinet_extract_simple (Cabinet.get (), nullptr, nullptr, nullptr, nullptr, &Raw)) {
    throw Unreadable (Raw);
  }

  std::vector<CabinetFile>  Files;
  std::set<std::string>     Names;
  // Walks the same folders again, now that each file holds its extracted bytes. Files follow
  // folder order, then each folder's list order.
  for (guint Index = 0; (Folders != nullptr) && (Index < Folders->len); Index++) {
    const GSListPtr  List (gcab_folder_get_files (GCAB_FOLDER (g_ptr_array_index (Folders, Index))));
    for (const GSList *Link = List.get (); Link != nullptr; Link = Link->next) {
      GCabFile     *File  = GCAB_FILE (Link->data);
      GBytes       *Held  = gcab_file_get_bytes (File);
      CabinetFile  Entry;
      Entry.Name = gcab_file_get_name (File);
      // A file that has no bytes after extraction becomes an entry with an empty Bytes rather than
      // an error.
      if (Held != nullptr) {
        gsize       Size = 0;
        const auto  *At  = (const std::uint8_t *)g_bytes_get_data (Held, &Size);
        Entry.Bytes.assign (At, At + Size);
      }

      // Names are compared exactly, so "A.bin" and "a.bin" both pass. The second file of a
      // duplicate pair raises the error.
      if (!Names.insert (Entry.Name).second) {
        throw CommandError { kExitUsage, fmt::format ("{}: the cabinet holds two files named {}", Path, Quoted (Entry.Name, 64)) };
      }

      Files.push_back (std::move (Entry));
    }
  }

  return Files;
}

std::string
TextProblem (
  std::string_view  Text
  )
{
  if (Text.empty ()) {
    return "empty";
  }

  // The copy supplies the NUL terminator that a string_view may lack, which strlen and
  // xmlCheckUTF8 need.
  const std::string  Copy (Text);
  // A NUL inside Text makes strlen shorter than size, so the text is refused before xmlCheckUTF8,
  // which would stop at that NUL.
  if ((Copy.size () != std::strlen (Copy.c_str ())) || (xmlCheckUTF8 (BAD_CAST Copy.c_str ()) == 0)) {
    return "not UTF-8 text";
  }

  for (const char Character : Text) {
    const unsigned char  Byte = (unsigned char)Character;
    // Tab, line feed and carriage return are below 0x20 and are refused here too. Bytes from 0x80
    // up have already passed the UTF-8 check. Example: "a\tb" gives "a control character (0x09),
    // which XML cannot carry".
    if ((Byte < 0x20) || (Byte == 0x7F)) {
      return fmt::format ("a control character (0x{:02X}), which XML cannot carry", Byte);
    }
  }

  return "";
}

std::string
WriteMetainfo (
  const Metainfo  &Info
  )
{
  // Writes the layout ReadMetainfo reads back, with Description and ReleaseDescription each as a
  // single <p>. No text is checked here, so each one must already pass TextProblem.
  XmlWriter  Xml;
  Xml.Start ("component");
  Xml.Attribute ("type", "firmware");
  Xml.Element ("id", Info.Id);
  Xml.Element ("name", Info.Name);
  Xml.Element ("summary", Info.Summary);
  Xml.Start ("description");
  Xml.Element ("p", Info.Description);
  Xml.End ();
  Xml.Start ("provides");
  for (const std::string &Guid : Info.Guids) {
    // One <firmware type="flashed"> per GUID, in Info.Guids order; this is the only type
    // ReadMetainfo collects.
    Xml.Element ("firmware", { { "type", "flashed" } }, Guid);
  }

  Xml.End ();
  Xml.Element ("metadata_license", Info.MetadataLicense);
  Xml.Element ("project_license", Info.ProjectLicense);
  Xml.Element ("developer_name", Info.DeveloperName);
  Xml.Start ("releases");
  Xml.Start ("release");
  Xml.Attribute ("version", Info.Version);
  Xml.Attribute ("date", Info.Date);
  // Each checksum is written with whatever Target and Type it carries, and ReadMetainfo later
  // drops any whose target is not "content".
  for (const MetainfoChecksum &Checksum : Info.Checksums) {
    Xml.Element ("checksum", { { "filename", Checksum.Filename }, { "target", Checksum.Target }, { "type", Checksum.Type } },
                 Checksum.Value);
  }

  Xml.Start ("description");
  Xml.Element ("p", Info.ReleaseDescription);
  // These three calls close the release's <description>, then <release>, then <releases>.
  Xml.End ();
  Xml.End ();
  Xml.End ();
  Xml.Start ("custom");
  Xml.Element ("value", { { "key", kVersionFormatKey } }, Info.VersionFormat);
  Xml.Element ("value", { { "key", kProtocolKey } }, Info.Protocol);
  Xml.End ();
  Xml.Start ("requires");
  // Writes <id compare="ge" version=...>org.freedesktop.fwupd</id>, the one form ReadMetainfo
  // takes MinimumFwupd from.
  Xml.Element ("id", { { "compare", "ge" }, { "version", Info.MinimumFwupd } }, kFwupdId);
  Xml.End ();
  Xml.End ();
  return Xml.Finish ();
}

Metainfo
ReadMetainfo (
  const std::string  &Path,
  std::string_view   Xml
  )
{
  // Prefixes each reason with Path, so every error is one line naming the file.
  auto  Broken = [&](const std::string &Why) {
    return CommandError { kExitUsage, fmt::format ("{}: {}", Path, Why) };
  };

  // No network, no entities expanded, no messages of libxml2's own: a
  // text it cannot read is one line here.
  const XmlParserPtr  Parser (xmlNewParserCtxt ());
  if (!Parser) {
    throw Broken ("libxml2 could not start a parser (out of memory?)");
  }

  // xmlCtxtReadMemory takes its length as an int, so a larger text is refused before the cast
  // below.
  if (Xml.size () > (std::size_t)std::numeric_limits<int>::max ()) {
    throw Broken ("too large to be a metainfo");
  }

  const XmlDocPtr  Tree (xmlCtxtReadMemory (Parser.get (), Xml.data (), (int)Xml.size (), nullptr, nullptr,
                                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!Tree) {
    // libxml2 ends its messages with a new line.
    const xmlError  *Error = xmlCtxtGetLastError (Parser.get ());
    std::string     Why    = ((Error != nullptr) && (Error->message != nullptr)) ? Error->message : "no reason given";
    // For a message that is all white space, find_last_not_of gives npos, and npos + 1 wraps to 0,
    // so the whole message is erased without throwing.
    Why.erase (Why.find_last_not_of (" \t\r\n") + 1);
    throw Broken (fmt::format ("not XML: line {}: {}", (Error != nullptr) ? Error->line : 0, Escaped (Why)));
  }

  // A metainfo declares no entities: none is ever expanded here.
  if ((Tree->intSubset != nullptr) || (Tree->extSubset != nullptr)) {
    throw Broken ("a <!DOCTYPE> declaration (entities), which a metainfo has no use for");
  }

  const xmlNode  *Component = xmlDocGetRootElement (Tree.get ());
  if (!IsElement (Component, "component")) {
    throw Broken (fmt::format ("the root element is {}, not <component>", (Component != nullptr) ? Quoted ((const char *)Component->name) : "missing"));
  }

  // A missing type attribute reads as "" and is refused like any other value.
  if (AttributeOf (Component, "type") != "firmware") {
    throw Broken (fmt::format ("<component type={}>: fwupd takes type=\"firmware\"", Quoted (AttributeOf (Component, "type"))));
  }

  Metainfo  Info;
  // Each field is read from the first element of its name, and a missing element leaves the field
  // "". Of these fields, only Id is required.
  Info.Id              = TextOf (FirstChild (Component, "id"));
  Info.Name            = TextOf (FirstChild (Component, "name"));
  Info.Summary         = TextOf (FirstChild (Component, "summary"));
  Info.Description     = TextOf (FirstChild (Component, "description"));
  Info.MetadataLicense = TextOf (FirstChild (Component, "metadata_license"));
  Info.ProjectLicense  = TextOf (FirstChild (Component, "project_license"));
  Info.DeveloperName   = TextOf (FirstChild (Component, "developer_name"));
  Info.VersionFormat   = CustomValue (Component, kVersionFormatKey);
  Info.Protocol        = CustomValue (Component, kProtocolKey);
  if (Info.Id.empty ()) {
    throw Broken ("no <id>");
  }

  // GUIDs come from every <provides> and are lower-cased, so CabinetProblems can compare them as
  // plain strings. Firmware of other types is skipped, and duplicates are kept.
  for (const xmlNode *Provides : Children (Component, "provides")) {
    for (const xmlNode *Firmware : Children (Provides, "firmware")) {
      if (AttributeOf (Firmware, "type") == "flashed") {
        Info.Guids.push_back (Lower (TextOf (Firmware)));
      }
    }
  }

  if (Info.Guids.empty ()) {
    throw Broken ("no <provides><firmware type=\"flashed\">: no device GUID");
  }

  // When several <id> elements match, the last one's version is kept. A missing version attribute
  // gives "".
  for (const xmlNode *Requires : Children (Component, "requires")) {
    for (const xmlNode *Id : Children (Requires, "id")) {
      if ((TextOf (Id) == kFwupdId) && (AttributeOf (Id, "compare") == "ge")) {
        Info.MinimumFwupd = AttributeOf (Id, "version");
      }
    }
  }

  // Releases are counted across every <releases> list, so two lists of one release each also fail
  // the check below.
  std::vector<const xmlNode *>  Releases;
  for (const xmlNode *List : Children (Component, "releases")) {
    for (const xmlNode *Release : Children (List, "release")) {
      Releases.push_back (Release);
    }
  }

  // Example: a history of three releases throws "3 <release> elements...", since no release is
  // chosen among several.
  if (Releases.size () != 1) {
    throw Broken (fmt::format ("{} <release> elements, where a cabinet of one capsule has one", Releases.size ()));
  }

  const xmlNode  *Release = Releases.front ();
  Info.Version            = AttributeOf (Release, "version");
  Info.Date               = AttributeOf (Release, "date");
  Info.ReleaseDescription = TextOf (FirstChild (Release, "description"));
  if (Info.Version.empty ()) {
    throw Broken ("the <release> has no version");
  }

  for (const xmlNode *Checksum : Children (Release, "checksum")) {
    // Type and Value are lower-cased, so "SHA256" or upper-case hex compare equal to the
    // lower-case output of Digest.
    MetainfoChecksum  Entry { AttributeOf (Checksum, "filename"), AttributeOf (Checksum, "target"), Lower (AttributeOf (Checksum, "type")),
                              Lower (TextOf (Checksum)) };
    // Checksums for any other target are dropped entirely and never reach Info.Checksums.
    if (Entry.Target != "content") {
      continue;
    }

    if (Entry.Type.empty ()) {
      // Example: a 64-digit value with no type becomes "sha256". Any length other than 40 or 64
      // leaves Type empty, which Digest refuses in ReadCabinetView.
      Entry.Type = (Entry.Value.size () == 40) ? "sha1" : (Entry.Value.size () == 64) ? "sha256" : "";
    }

    Info.Checksums.push_back (Entry);
  }

  if (Info.Checksums.empty ()) {
    throw Broken ("the <release> has no <checksum target=\"content\">: it names no capsule file");
  }

  // This runs after every checksum is collected, so a single nameless checksum among several still
  // fails.
  for (const MetainfoChecksum &Checksum : Info.Checksums) {
    if (Checksum.Filename.empty ()) {
      throw Broken ("a <checksum target=\"content\"> without a filename");
    }
  }

  return Info;
}

std::optional<std::string>
VersionToText (
  std::uint32_t      Version,
  const std::string  &Format
  )
{
  if (Format == "quad") {
    return fmt::format ("{}.{}.{}.{}", Version >> 24, (Version >> 16) & 0xFF, (Version >> 8) & 0xFF, Version & 0xFF);
  }

  if (Format == "triplet") {
    return fmt::format ("{}.{}.{}", Version >> 24, (Version >> 16) & 0xFF, Version & 0xFFFF);
  }

  if (Format == "pair") {
    return fmt::format ("{}.{}", Version >> 16, Version & 0xFFFF);
  }

  if (Format == "number") {
    return fmt::format ("{}", Version);
  }

  if (Format == "hex") {
    // Eight lower-case, zero-padded digits, the exact length VersionFromText requires for hex.
    return fmt::format ("0x{:08x}", Version);
  }

  return std::nullopt;
}

std::optional<std::uint32_t>
VersionFromText (
  const std::string  &Text,
  const std::string  &Format
  )
{
  // Each format's parts and the bits each takes, most significant first.
  std::vector<unsigned>  Widths;
  if (Format == "quad") {
    Widths = { 8, 8, 8, 8 };
  } else if (Format == "triplet") {
    Widths = { 8, 8, 16 };
  } else if (Format == "pair") {
    Widths = { 16, 16 };
  } else if (Format == "number") {
    Widths = { 32 };
  } else if (Format == "hex") {
    // Requires exactly "0x" followed by eight digits, so "0x1" and "0X20AD0304" are refused.
    // Upper-case digits after the prefix are accepted by from_chars.
    if ((Text.size () != 10) || (Text.rfind ("0x", 0) != 0)) {
      return std::nullopt;
    }

    std::uint32_t  Value = 0;
    const auto     Result = std::from_chars (Text.data () + 2, Text.data () + Text.size (), Value, 16);
    // A character that is not a hex digit stops from_chars early and leaves ptr short of the end.
    // Eight hex digits always fit in 32 bits.
    if ((Result.ec != std::errc ()) || (Result.ptr != Text.data () + Text.size ())) {
      return std::nullopt;
    }

    return Value;
  } else {
    return std::nullopt;
  }

  const std::vector<std::string_view>  Parts = SplitDots (Text);
  if (Parts.size () != Widths.size ()) {
    return std::nullopt;
  }

  std::uint64_t  Value = 0;
  for (std::size_t Index = 0; Index < Parts.size (); Index++) {
    // Each part's ceiling is its width filled with ones: 255 for 8 bits, 65535 for 16 and
    // 4294967295 for 32.
    const auto  Part = DecimalPart (Parts[Index], (std::uint32_t)((1ull << Widths[Index]) - 1));
    if (!Part) {
      return std::nullopt;
    }

    // A 64-bit Value lets the 32-bit "number" width shift without undefined behaviour. Each
    // format's widths sum to 32, so the cast at return loses nothing. Example: triplet
    // "32.173.772" gives ((32 << 8 | 173) << 16) | 772 = 0x20AD0304.
    Value = (Value << Widths[Index]) | *Part;
  }

  return (std::uint32_t)Value;
}

std::string
Digest (
  const std::string                &Type,
  const std::vector<std::uint8_t>  &Bytes
  )
{
  // Any other Type, "" included, gives a null Kind and an empty result, which ReadCabinetView
  // reports as an unread checksum type.
  const EVP_MD  *Kind = (Type == "sha1") ? EVP_sha1 () : (Type == "sha256") ? EVP_sha256 () : nullptr;
  unsigned char  Sum[EVP_MAX_MD_SIZE];
  unsigned int   Length = 0;
  if ((Kind == nullptr) || (EVP_Digest (Bytes.data (), Bytes.size (), Sum, &Length, Kind, nullptr) != 1)) {
    return "";
  }

  std::string  Out;
  for (unsigned int Index = 0; Index < Length; Index++) {
    // Each byte becomes two lower-case hex digits, so SHA-1 gives 40 characters and SHA-256 gives
    // 64, the lengths ReadMetainfo guesses types from.
    Out += fmt::format ("{:02x}", Sum[Index]);
  }

  return Out;
}

}  // namespace touchfw

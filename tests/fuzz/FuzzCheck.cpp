// Fuzz target: touchfw check over any text, and the positions it reports.

#include <PackageCheck.h>

#include <cstdint>
#include <string>

extern "C" int
LLVMFuzzerTestOneInput (
  const std::uint8_t  *Data,
  std::size_t         Size
  )
{
  std::string  Text (reinterpret_cast<const char *>(Data), Size);

  for (const touchfw::Finding &Item : touchfw::CheckPackage (Text)) {
    if (Item.Offset > Text.size ()) {
      __builtin_trap ();
    }

    touchfw::FormatFinding ("fuzz", Text, Item);
  }

  return 0;
}

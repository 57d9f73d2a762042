// Reads UEFI variables out of a firmware's own non-volatile store, as an
// EDK II firmware (OVMF's VARS file, or a flash image that starts with its
// variable volume) keeps it: a firmware volume of the non-volatile data file
// system, a variable store header (plain or authenticated), and the
// variables one after the other, each header 4-byte aligned.
//
// An update of a variable appends a new copy and retires the old one through
// its state byte, so a store can hold several copies of one variable; the
// live one is found as the firmware finds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <Uefi.h>
}

namespace touchfw::varstore {

/// The bytes are not a variable store this reader knows; what() says why.
struct VarstoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class StoreFormat { Plain, Authenticated };

/// One copy of a variable in the store, complete enough to be read.
struct VariableCopy {
  std::u16string          Name;
  EFI_GUID                Guid;
  uint32_t                Attributes;
  uint8_t                 State;
  size_t                  Offset;   ///< of its header, from the start of the image
  std::vector<uint8_t>    Data;
};

struct Store {
  StoreFormat                  Format;
  size_t                       Offset;   ///< of the variable store header
  size_t                       Size;     ///< of the store, its header included
  std::vector<VariableCopy>    Copies;   ///< every copy in store order, retired ones included
};

/// Parses the variable store of a firmware volume at the start of Image.
/// Throws VarstoreError when Image is not one. A variable whose sizes run
/// past the store ends the walk: what comes before it is kept.
Store
ParseStore (std::span<const uint8_t> Image);

/// The live copy of a variable: the newest one in the added state, or, when
/// an update was cut short before its new copy was complete, the newest one
/// in transition to deletion. None when the variable does not exist.
std::optional<VariableCopy>
FindVariable (const Store &Store, std::u16string_view Name, const EFI_GUID &Guid);

/// "authenticated" or "plain".
std::string_view
FormatName (StoreFormat Format);

/// "added", "in deleted transition", "deleted", ... for a state byte.
std::string
StateName (uint8_t State);

}  // namespace touchfw::varstore

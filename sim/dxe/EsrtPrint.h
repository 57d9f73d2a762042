/** @file
  The ESRT in the system table as the loaders print it, one line an entry.
**/

#ifndef TOUCH_SIM_ESRT_PRINT_H_
#define TOUCH_SIM_ESRT_PRINT_H_

extern "C" {
#include <Uefi.h>
}

namespace TouchLoader {

/// Prints the entries of the ESRT in the system table, each line starting
/// with Prefix ("touchcap"), or that there is none.
VOID
PrintEsrt (
  IN CONST CHAR16  *Prefix
  );

}  // namespace TouchLoader

#endif

/** @file
  The package run of the record test build: the run sequence (app/Run.cpp)
  hands over here, and this build makes its pass over the firmware record
  instead of reading a package.
**/

#include "RecordProbe.h"

#include <RunPackage.h>

EFI_STATUS
RunPackage (
  IN CONST CHAR8  *Text,
  IN UINTN        TextAreaSize
  )
{
  (VOID)Text;
  (VOID)TextAreaSize;
  return RunRecordProbe ();
}

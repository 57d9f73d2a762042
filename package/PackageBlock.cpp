/** @file
  The package block of this image. Its contents are generated at build time
  by `touchfw embed` from the package file chosen for the build, after
  `touchfw check` has passed it; the generated initialiser is found on the
  include path as PackageBlockData.inc.

  The block is a constant-initialised global (no constructor runs in the
  image), kept even though it is reached only through its address: tools
  find it inside the signed image.
**/

#include "PackageBlock.h"

constinit CONST TOUCH_PACKAGE_BLOCK  gTouchPackageBlock __attribute__ ((used, retain)) =
#if defined (TOUCH_PACKAGE_BLOCK_EMPTY)
  // The host tool that writes the block links an empty one.
  { };
#else
  #include <PackageBlockData.inc>
;
#endif

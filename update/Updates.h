/** @file
  The three updates of a package, the update layer's library class
  (ControllerUpdateLib): the firmware through the bootloader
  (FirmwareUpdate.h), the configuration (ConfigurationUpdate.h) and the THQA
  blob (ThqaBlobUpdate.h), each header with its waits and bounds.
**/

#ifndef UPDATES_H_
#define UPDATES_H_

#include "FirmwareUpdate.h"
#include "ConfigurationUpdate.h"
#include "ThqaBlobUpdate.h"

#endif

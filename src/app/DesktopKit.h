// The windows kit of tallimo-desktop: the program with its windows (see app/Desktop.h).
#pragma once

#include "app/Desktop.h"

namespace tallimo::app {

// The one kit of the process.
TDesktopKit& DesktopKit();

}  // namespace tallimo::app

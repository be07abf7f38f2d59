#pragma once

#include "kova/kova_version.h"
#include "orvex/export.h"

namespace orvex::kova {

// The version of the library running, "MAJOR.MINOR.PATCH": may differ from
// KOVA_VERSION_STRING, the version of the headers a program was built with.
KOVA_EXPORT const char* version();

}  // namespace orvex::kova

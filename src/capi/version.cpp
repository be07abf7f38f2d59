/*
 * Gives C callers the library's version string through kova_version.
 */
#include "kova/kova.h"
#include "orvex/version.h"

namespace orvex::kova {

const char* version() { return KOVA_VERSION_STRING; }

}  // namespace orvex::kova

extern "C" const char* kova_version(void) { return orvex::kova::version(); }

#pragma once

#include "orvex/property_store.h"

namespace orvex::kova {

// Logs a warning (level 4) for every setting that neither the Kit nor the
// session layer reads, naming its file and line: a misspelt key would
// otherwise be ignored without a word while its default or a missing-key
// error points elsewhere. Logs one more when the file holds secrets (API
// keys, passwords) and its mode lets its group or other users read it.
// Never throws for what it finds: these are warnings, not refusals.
void auditConfiguration(const PropertyStore& store);

}  // namespace orvex::kova

#pragma once

#include "sqlite_db.h"

namespace orvex::relay {

// Creates the relay's tables in a new database, or checks that an existing
// one has this version's layout. Every table is keyed by tenant (the public
// API key of the pair that owns the row) first. Throws StoreError for a
// database written by an older layout, whose rows have no owner: such state
// cannot be given to any key pair safely.
void prepareSchema(Database& db);

}  // namespace orvex::relay

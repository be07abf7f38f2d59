#pragma once

#include <string>

#include "orvex/property_store.h"

namespace orvex::kova {

// The Kit's settings in the configuration file. All are required; there are
// no built-in defaults.
inline constexpr const char* AUTOMATIC_QUERY_ENABLED = "automatic_query_enabled";  // bool
inline constexpr const char* AUTOMATIC_QUERY_TIMEOUT = "automatic_query_timeout";  // long
inline constexpr const char* PERSISTENCE_PATH = "persistence_path";                // text
inline constexpr const char* PERSISTENCE_PASSWORD = "persistence_password";        // text
inline constexpr const char* NONCE_VALIDATOR_WINDOW_SIZE =
    "nonce_validator_window_size";                                     // 1..2^31-1
inline constexpr const char* KEY_RELAY_ENABLED = "key_relay_enabled";  // bool
// Optional, default true: whether each accepted nonce reaches the disk
// (fdatasync) before the plaintext is returned; false only hands it to the
// operating system, which survives a crash of the process but not of the
// machine.
inline constexpr const char* PERSISTENCE_SYNC = "persistence_sync";  // bool
// Optional, default false: encryptMessage gives a namespace a new key when
// its current one has encrypted all it may, instead of failing.
inline constexpr const char* AUTOMATIC_GROUP_REKEYING = "automatic_group_rekeying";  // bool
// Optional, default 30: days a key other than a namespace's current one is
// kept after its last use; 0 keeps every key for ever.
inline constexpr const char* KEY_RETENTION_DAYS = "key_retention_days";  // 0..MAX_KEY_RETENTION_DAYS
inline constexpr long DEFAULT_KEY_RETENTION_DAYS = 30;
inline constexpr long MAX_KEY_RETENTION_DAYS = 1000000;

// The retention in seconds: the setting, or its default when absent.
long keyRetentionSeconds(const PropertyStore& store);

// Checks the six required settings in the order above, then the optional
// ones when present, and returns `store`. The first
// missing or unusable one throws PropertyStore::BadFormatException
// "<key> is not a valid value. (<reason>)". The replay window size must be a
// whole number from 1 to 2147483647, since it is read as an int and a window
// needs at least one slot.
const PropertyStore& checkConfiguration(const PropertyStore& store);

}  // namespace orvex::kova

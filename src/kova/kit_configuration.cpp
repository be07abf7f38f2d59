/*
 * Checks the Kit's settings in a fixed order through Configuration, each check throwing
 * PropertyStore::BadFormatException at the first bad value, and converts the retention setting
 * into seconds. Required settings are checked every time; optional ones only when the store holds
 * them.
 */
#include "kova/kit_configuration.h"

#include <cmath>
#include <limits>

namespace orvex::kova {

const PropertyStore& checkConfiguration(const PropertyStore& store) {
  const Configuration configuration(store);
  configuration.check<bool>(AUTOMATIC_QUERY_ENABLED);
  configuration.check<long>(AUTOMATIC_QUERY_TIMEOUT);
  configuration.check<std::string>(PERSISTENCE_PATH);
  configuration.check<std::string>(PERSISTENCE_PASSWORD);
  configuration.check<long>(NONCE_VALIDATOR_WINDOW_SIZE, [](long size) {
    // The window size is later read as an int, so 0, negatives and anything above 2147483647 are
    // refused.
    if (size < 1 || size > std::numeric_limits<int>::max()) {
      throw PropertyStore::BadFormatException(
          std::string(NONCE_VALIDATOR_WINDOW_SIZE) +
          " is not a valid value. (Window size must be between 1 and " +
          std::to_string(std::numeric_limits<int>::max()) + ".)");
    }
  });
  configuration.check<bool>(KEY_RELAY_ENABLED);
  if (store.contains(PERSISTENCE_SYNC)) configuration.check<bool>(PERSISTENCE_SYNC);
  if (store.contains(AUTOMATIC_GROUP_REKEYING)) configuration.check<bool>(AUTOMATIC_GROUP_REKEYING);
  if (store.contains(KEY_RETENTION_DAYS)) {
    // Fractions are for tests and soaks that watch keys expire.
    configuration.check<double>(KEY_RETENTION_DAYS, [](double days) {
      // The range test is negated so that NaN, for which both comparisons are false, is refused
      // too.
      if (!(days >= 0 && days <= MAX_KEY_RETENTION_DAYS)) {
        throw PropertyStore::BadFormatException(
            std::string(KEY_RETENTION_DAYS) + " is not a valid value. (Retention must be between 0 and " +
            std::to_string(MAX_KEY_RETENTION_DAYS) + " days.)");
      }
    });
  }
  return store;
}

long keyRetentionSeconds(const PropertyStore& store) {
  constexpr long DAY = 24 * 60 * 60;
  // With no setting the default is 30 days, which is 2592000 seconds.
  if (!store.contains(KEY_RETENTION_DAYS)) return DEFAULT_KEY_RETENTION_DAYS * DAY;
  const double days = static_cast<double>(store[KEY_RETENTION_DAYS]);
  // A retention that rounds to no second would mean "for ever" (0): it keeps a second.
  const long seconds = std::lround(days * DAY);
  // For example, 0.00001 days is 0.864 seconds and rounds to 1. 0.000001 days is 0.0864 seconds,
  // rounds to 0 and is raised to 1. An exact 0 stays 0.
  return seconds == 0 && days > 0 ? 1 : seconds;
}

}  // namespace orvex::kova

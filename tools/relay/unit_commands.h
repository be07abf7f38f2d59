#pragma once

#include <string>

#include "orvex/values.h"
#include "unit_store.h"

namespace orvex::relay {

// The unit and push commands that clients put to "rest" or "cloud":
//   "unit.add" uid            register a unit (again: no error)
//   "unit.del" uid            forget a unit, its groups and push ids
//   "unit.resolve" uid        the unit and the members grouped under it
//   "unit.group" uid parent   subscribe uid to parent (again: no error)
//   "unit.break" uid parent   end that subscription
//   "unit.exist" uids         which of the given units exist
//   "gcm.register" uid pushid debug   keep a push registration
// Commands act on the units of one tenant only (see UnitStore).
// Every answer has "result" ("success" or "failure"); a failure has the
// reason in "response"; resolve and exist give their UIDs in the single
// member "response.uids".
class UnitCommands {
 public:
  // Longest push identifier kept.
  static constexpr std::size_t MAX_PUSH_ID = 4096;

  explicit UnitCommands(UnitStore& units);

  // Carries out the command record and returns the answer payload. Never
  // throws: malformed commands and store failures are failure answers.
  Values execute(const std::string& tenant, const Values& command);

 private:
  Values run(const std::string& tenant, const std::string& action, const Values& command);

  UnitStore& units_;
};

}  // namespace orvex::relay

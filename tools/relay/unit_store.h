#pragma once

#include <string>
#include <vector>

#include "sqlite_db.h"

namespace orvex::relay {

// The registry of units: registered UIDs (hashed tags included), the groups
// formed by subscribing a member unit to a parent unit, and push
// registrations. A unit "exists" when it is registered or takes part in a
// group on either side. Everything lives in the namespace of one tenant (the
// public API key of the pair that made it); a tenant never sees or changes
// another's units. Expects the layout of prepareSchema().
class UnitStore {
 public:
  explicit UnitStore(Database& db);

  // Registers `uid`; registering again is not an error.
  void add(const std::string& tenant, const std::string& uid);
  // Forgets `uid` with its groups and push registrations; false when the
  // unit did not exist.
  bool remove(const std::string& tenant, const std::string& uid);
  bool exists(const std::string& tenant, const std::string& uid);
  // Subscribes `member` to `parent`; subscribing again is not an error.
  void group(const std::string& tenant, const std::string& member, const std::string& parent);
  // Ends a subscription; false when there was none.
  bool ungroup(const std::string& tenant, const std::string& member, const std::string& parent);
  // The members grouped under `parent`, in subscription order.
  std::vector<std::string> members(const std::string& tenant, const std::string& parent);
  void registerPush(const std::string& tenant, const std::string& uid, const std::string& pushId,
                    bool debug);

 private:
  Database& db_;
  Statement add_;
  Statement removeUnit_;
  Statement removeGroups_;
  Statement removePush_;
  Statement exists_;
  Statement group_;
  Statement ungroup_;
  Statement members_;
  Statement registerPush_;
};

}  // namespace orvex::relay

#pragma once

#include <string>
#include <vector>

#include "address.h"
#include "store_error.h"

namespace orvex::relay {

// The registry of units: registered UIDs (hashed tags included), the groups
// formed by subscribing a member unit to a parent unit, and push
// registrations. A unit "exists" when it is registered or takes part in a
// group on either side. Everything lives in the namespace of one tenant (the
// public API key of the pair that made it); a tenant never sees or changes
// another's units. Calls throw StoreError when the store fails. Used from
// the relay's event-loop thread only.
class UnitStore {
 public:
  virtual ~UnitStore() = default;

  // Registers `uid`; registering again is not an error.
  virtual void add(const std::string& tenant, const std::string& uid) = 0;
  // Forgets `uid` with its groups and push registrations; false when the
  // unit did not exist.
  virtual bool remove(const std::string& tenant, const std::string& uid) = 0;
  virtual bool exists(const std::string& tenant, const std::string& uid) = 0;
  // Subscribes `member` to `parent`; subscribing again is not an error.
  virtual void group(const std::string& tenant, const std::string& member,
                     const std::string& parent) = 0;
  // Ends a subscription; false when there was none.
  virtual bool ungroup(const std::string& tenant, const std::string& member,
                       const std::string& parent) = 0;
  // The members grouped under `parent`, in subscription order.
  virtual std::vector<std::string> members(const std::string& tenant,
                                           const std::string& parent) = 0;
  // members() of each parent address, in the order given.
  virtual std::vector<std::vector<std::string>> membersOf(const std::vector<Address>& parents) {
    std::vector<std::vector<std::string>> result;
    result.reserve(parents.size());
    for (const auto& parent : parents) result.push_back(members(parent.tenant, parent.uid));
    return result;
  }
  virtual void registerPush(const std::string& tenant, const std::string& uid,
                            const std::string& pushId, bool debug) = 0;
};

}  // namespace orvex::relay

#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace orvex::relay {

// Where records go: a UID within the namespace of one API key pair. The
// tenant is the pair's public key. UIDs, units, groups and records belong to
// the key pair that made them; two key pairs may use the same UID (a hashed
// tag is the same for everyone) and never see each other's.
struct Address {
  std::string tenant;
  std::string uid;

  bool operator==(const Address& other) const = default;
};

struct AddressHash {
  std::size_t operator()(const Address& address) const {
    const std::size_t tenant = std::hash<std::string>()(address.tenant);
    return tenant ^ (std::hash<std::string>()(address.uid) + 0x9e3779b97f4a7c15ULL + (tenant << 6) +
                     (tenant >> 2));
  }
};

}  // namespace orvex::relay

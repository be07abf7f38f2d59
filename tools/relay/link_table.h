#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "key_ring.h"
#include "link.h"

namespace orvex::relay {

// The relay's links, and who gives up a slot when they run short. Every
// holder gets a fair share of the bound slots: a tenant (API key pair) and a
// peer address (IPv4 address, IPv6 /64) each count as a holder, so that one
// holder of an application's key pair cannot shut out the other tenants, nor
// the other users of its own application elsewhere.
//
// - Bound links: at most maxLinks. The first bind of a link when they are
//   all taken makes room by closing the longest-idle bound link of the
//   heaviest holder, if that holder has at least two links more than the
//   binder's own tenant (tenants are weighed first), or than the binder's
//   own address; otherwise the binder is turned away. Within a heavy tenant
//   the victim is taken from its heaviest address, within a heavy address
//   from its heaviest tenant, so the holder that caused the shortage pays.
// - Links that have not bound (and HTTP links) use free slots; beyond
//   maxLinks they may hold `reserve` more, so that a newcomer can get in
//   and bind even while every bound slot is taken. At that limit the oldest
//   unbound link of the address with the most unbound links makes room.
//
// Only the relay's event-loop thread uses it.
class LinkTable {
 public:
  // Slots for unbound links beyond maxLinks.
  static std::size_t reserveFor(std::size_t maxLinks);

  explicit LinkTable(std::size_t maxLinks);

  // A new link. Returns the unbound link that must close to make room for
  // it, or nullptr; the new link is held either way.
  std::shared_ptr<Link> admit(const std::shared_ptr<Link>& link);

  struct BindOutcome {
    bool admitted = false;
    std::shared_ptr<Link> evicted;  // to be closed; set only when admitted
  };
  // The first bind of a held link for `tenant`. Counts it as bound when
  // admitted. A link already bound, or one never admitted, is admitted
  // without change.
  BindOutcome bind(Link& link, const ApiKey* tenant);
  // Forgets a link (it has closed).
  void remove(Link& link);

  std::vector<std::shared_ptr<Link>> all() const;
  std::size_t maxLinks() const { return maxLinks_; }

 private:
  struct Entry {
    std::shared_ptr<Link> link;
    const ApiKey* tenant = nullptr;  // set once bound
    bool bound = false;
  };

  std::shared_ptr<Link> unboundToDrop() const;
  std::shared_ptr<Link> boundToEvict(const ApiKey* tenant, const std::string& address) const;
  // The longest-idle bound link held by `tenant` at `address`.
  std::shared_ptr<Link> longestIdle(const ApiKey* tenant, const std::string& address) const;

  const std::size_t maxLinks_;
  const std::size_t reserve_;
  std::map<std::uint64_t, Entry> links_;  // by id: oldest first
  std::size_t bound_ = 0;
  std::unordered_map<const ApiKey*, std::size_t> boundPerTenant_;
  std::unordered_map<std::string, std::size_t> boundPerAddress_;
};

}  // namespace orvex::relay

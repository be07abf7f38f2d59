#include "link_table.h"

#include <algorithm>

namespace orvex::relay {
namespace {

constexpr std::size_t MIN_RESERVE = 4;
constexpr std::size_t MAX_RESERVE = 100;
constexpr std::size_t RESERVE_DIVISOR = 10;

template <typename Key>
std::size_t countOf(const std::unordered_map<Key, std::size_t>& counts, const Key& key) {
  const auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

template <typename Key>
void lower(std::unordered_map<Key, std::size_t>& counts, const Key& key) {
  const auto it = counts.find(key);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

// The key with the highest count (the first found of equals), and its count.
template <typename Key>
std::pair<Key, std::size_t> heaviest(const std::unordered_map<Key, std::size_t>& counts) {
  std::pair<Key, std::size_t> best{Key{}, 0};
  for (const auto& [key, count] : counts) {
    if (count > best.second) best = {key, count};
  }
  return best;
}

}  // namespace

std::size_t LinkTable::reserveFor(std::size_t maxLinks) {
  return std::clamp(maxLinks / RESERVE_DIVISOR, MIN_RESERVE, MAX_RESERVE);
}

LinkTable::LinkTable(std::size_t maxLinks) : maxLinks_(maxLinks), reserve_(reserveFor(maxLinks)) {}

std::shared_ptr<Link> LinkTable::admit(const std::shared_ptr<Link>& link) {
  std::shared_ptr<Link> dropped;
  if (links_.size() >= maxLinks_ && links_.size() - bound_ >= reserve_) {
    dropped = unboundToDrop();
    // Bound links never exceed maxLinks, so some link is unbound here; only
    // a table that holds nothing but bound links turns a newcomer away.
    if (!dropped) return link;
  }
  links_.emplace(link->id(), Entry{link});
  return dropped;
}

std::shared_ptr<Link> LinkTable::unboundToDrop() const {
  std::unordered_map<std::string, std::size_t> unboundPerAddress;
  for (const auto& [id, entry] : links_) {
    if (!entry.bound) ++unboundPerAddress[entry.link->addressGroup()];
  }
  const auto [address, count] = heaviest(unboundPerAddress);
  if (count == 0) return nullptr;
  for (const auto& [id, entry] : links_) {
    if (!entry.bound && entry.link->addressGroup() == address) return entry.link;
  }
  return nullptr;
}

LinkTable::BindOutcome LinkTable::bind(Link& link, const ApiKey* tenant) {
  const auto it = links_.find(link.id());
  // A link that was never admitted holds no slot to account for.
  if (it == links_.end()) return {true, nullptr};
  Entry& entry = it->second;
  if (entry.bound) return {true, nullptr};
  BindOutcome outcome{true, nullptr};
  if (bound_ >= maxLinks_) {
    outcome.evicted = boundToEvict(tenant, link.addressGroup());
    if (!outcome.evicted) return {};
    // Counted out now: the caller closes it right after.
    remove(*outcome.evicted);
  }
  entry.bound = true;
  entry.tenant = tenant;
  ++bound_;
  ++boundPerTenant_[tenant];
  ++boundPerAddress_[link.addressGroup()];
  return outcome;
}

std::shared_ptr<Link> LinkTable::boundToEvict(const ApiKey* tenant,
                                              const std::string& address) const {
  // A swap must leave the heavy holder at least as many links as the
  // binder's side then has, so two holders never take slots back and forth.
  const auto [heavyTenant, tenantCount] = heaviest(boundPerTenant_);
  if (tenantCount > countOf(boundPerTenant_, tenant) + 1) {
    std::unordered_map<std::string, std::size_t> perAddress;
    for (const auto& [id, entry] : links_) {
      if (entry.bound && entry.tenant == heavyTenant) ++perAddress[entry.link->addressGroup()];
    }
    return longestIdle(heavyTenant, heaviest(perAddress).first);
  }
  const auto [heavyAddress, addressCount] = heaviest(boundPerAddress_);
  if (addressCount > countOf(boundPerAddress_, address) + 1) {
    std::unordered_map<const ApiKey*, std::size_t> perTenant;
    for (const auto& [id, entry] : links_) {
      if (entry.bound && entry.link->addressGroup() == heavyAddress) ++perTenant[entry.tenant];
    }
    return longestIdle(heaviest(perTenant).first, heavyAddress);
  }
  return nullptr;
}

std::shared_ptr<Link> LinkTable::longestIdle(const ApiKey* tenant,
                                             const std::string& address) const {
  std::shared_ptr<Link> idlest;
  for (const auto& [id, entry] : links_) {
    if (!entry.bound || entry.tenant != tenant || entry.link->addressGroup() != address) continue;
    if (!idlest || entry.link->lastActivity() < idlest->lastActivity()) idlest = entry.link;
  }
  return idlest;
}

void LinkTable::remove(Link& link) {
  const auto it = links_.find(link.id());
  if (it == links_.end()) return;
  if (it->second.bound) {
    --bound_;
    lower(boundPerTenant_, it->second.tenant);
    lower(boundPerAddress_, link.addressGroup());
  }
  links_.erase(it);
}

std::vector<std::shared_ptr<Link>> LinkTable::all() const {
  std::vector<std::shared_ptr<Link>> all;
  all.reserve(links_.size());
  for (const auto& [id, entry] : links_) all.push_back(entry.link);
  return all;
}

}  // namespace orvex::relay

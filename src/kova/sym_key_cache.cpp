#include "kova/sym_key_cache.h"

#include <algorithm>
#include <utility>

#include "core/secret.h"
#include "kova/constants.h"
#include "kova/state_record.h"
#include "orvex/text.h"

namespace orvex::kova {
namespace {

// Members of the saved record. Namespaces are free-form bytes, so they are
// kept as Base64 text.
const std::string LOCAL_KEYS = "LOCAL_KEYS";
const std::string CURRENT_KEY_IDS = "CURRENT_KEY_IDS";
const std::string EXTERNAL_KEYS = "EXTERNAL_KEYS";
const std::string NAMESPACE = "NAMESPACE";

// The record holds key bytes: whoever drops it wipes it (orvex::util::wipe).
Values keyRecord(const std::string& keyID, const SymKey& key) {
  Values record;
  record[Constants::KEY_ID] = keyID;
  std::string text = orvex::util::base64::encode(key.key());
  const orvex::util::WipeOnExit<std::string> wipe_text(text);
  record[Constants::KEY] = text;
  return record;
}

// Optional members of a received key (state written before them has none:
// such a key has an unknown giver and counts as vouched, as it was then).
const std::string GIVER = "GIVER";
const std::string VOUCHED = "VOUCHED";
const std::string CONFIRMED = "CONFIRMED";

bool flag(const Values& record, const std::string& member, bool absent) {
  if (!record.isMember(member)) return absent;
  if (!record[member].isBool()) state::malformed(member);
  return record[member].asBool();
}

}  // namespace

Values SymKeyCache::receivedRecord(const ReceivedKey& candidate) {
  Values record = keyRecord(orvex::util::base64::encode(candidate.key.keyID()), candidate.key);
  if (!candidate.giver.empty()) record[GIVER] = candidate.giver;
  record[VOUCHED] = candidate.vouched;
  record[CONFIRMED] = candidate.confirmed;
  return record;
}

std::pair<std::string, SymKey> SymKeyCache::parseReceived(
    const Values& entry, std::vector<Snapshot::ReceivedFrom>& givers) {
  std::string id = state::string(entry, Constants::KEY_ID);
  Snapshot::ReceivedFrom from;
  if (entry.isMember(GIVER)) from.giver = state::string(entry, GIVER);
  from.vouched = flag(entry, VOUCHED, true);
  from.confirmed = flag(entry, CONFIRMED, false);
  try {
    SymKey key = SymKey::restored(id, state::string(entry, Constants::KEY), true);
    givers.push_back(std::move(from));
    return {std::move(id), std::move(key)};
  } catch (const IllegalStateException&) {
    state::malformed(EXTERNAL_KEYS);
  }
}

void SymKeyCache::rekey(const std::string& ns) {
  std::lock_guard<std::mutex> guard(lock_);
  rekeyLocked(ns);
}

void SymKeyCache::rekeyIfCurrent(const std::string& ns, const std::string& spentKeyID) {
  std::lock_guard<std::mutex> guard(lock_);
  auto current = currentKeyIDs_[ns];
  if (current && current.get() != spentKeyID) return;
  rekeyLocked(ns);
}

std::vector<std::string> SymKeyCache::namespaces() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> names = currentKeyIDs_.keys();
  std::sort(names.begin(), names.end());
  return names;
}

void SymKeyCache::rekeyLocked(const std::string& ns) {
  SymKey key;
  const std::string id = orvex::util::base64::encode(key.keyID());
  localKeys_[id] = std::move(key);
  currentKeyIDs_[ns] = id;
  namespaces_[id] = ns;
  madeOrder_.push_back(id);
}

unsigned long SymKeyCache::keysMade() const {
  std::lock_guard<std::mutex> guard(lock_);
  return madeOrder_.size();
}

std::optional<SymKey> SymKeyCache::findLocalKey(const std::string& keyID) {
  const auto entry = localKeys_.find(keyID);
  if (entry && *entry) return static_cast<const SymKey&>(*entry);
  return std::nullopt;
}

std::optional<SymKey> SymKeyCache::findKey(const std::string& keyID) {
  if (auto local = findLocalKey(keyID)) return local;
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = received_.find(keyID);
  if (found == received_.end()) return std::nullopt;
  for (const bool confirmedOnly : {true, false}) {
    for (const ReceivedKey& candidate : found->second) {
      if (candidate.vouched && (candidate.confirmed || !confirmedOnly)) return candidate.key;
    }
  }
  return std::nullopt;
}

bool SymKeyCache::hasLocalKey(const std::string& keyID) const {
  const auto entry = localKeys_.find(keyID);
  return entry && *entry;
}

bool SymKeyCache::hasExternalKey(const std::string& keyID) const {
  std::lock_guard<std::mutex> guard(lock_);
  return received_.count(keyID) != 0;
}

bool SymKeyCache::hasKeyFromLocked(const std::string& keyID, const std::string& giver) const {
  if (hasLocalKey(keyID)) return true;
  const auto found = received_.find(keyID);
  if (found == received_.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const ReceivedKey& candidate) { return candidate.giver == giver; });
}

bool SymKeyCache::hasKeyFrom(const std::string& keyID, const std::string& giver) const {
  std::lock_guard<std::mutex> guard(lock_);
  return hasKeyFromLocked(keyID, giver);
}

bool SymKeyCache::storeLocked(const std::string& keyID, ReceivedKey key, bool mayEvictVouched) {
  std::vector<ReceivedKey>& held = received_[keyID];
  for (const ReceivedKey& candidate : held) {
    if (candidate.giver == key.giver) return false;
  }
  if (held.size() >= MAX_GIVERS_PER_KEY) {
    // The oldest key that never opened anything goes first; a vouched one
    // only for a key that was asked for.
    auto victim = std::find_if(held.begin(), held.end(),
                               [](const ReceivedKey& candidate) { return !candidate.vouched; });
    if (victim == held.end() && mayEvictVouched) {
      victim = std::find_if(held.begin(), held.end(),
                            [](const ReceivedKey& candidate) { return !candidate.confirmed; });
      if (victim == held.end()) victim = held.begin();
    }
    if (victim == held.end()) return false;
    held.erase(victim);
  }
  held.push_back(std::move(key));
  keyArrived_.notify_all();
  return true;
}

bool SymKeyCache::addExternalKey(const std::string& keyID, const std::string& giver,
                                 const SymKey& key, bool asked) {
  // Local keys are written with lock_ held and so are received keys here, so
  // the test and the store cannot be split by another store.
  std::lock_guard<std::mutex> guard(lock_);
  if (hasLocalKey(keyID)) return false;
  return storeLocked(keyID, ReceivedKey{giver, key, asked, false}, asked);
}

std::vector<SymKeyCache::ReceivedKey> SymKeyCache::candidatesFor(const std::string& keyID,
                                                                 const std::string& sender) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = received_.find(keyID);
  if (found == received_.end()) return {};
  std::vector<ReceivedKey> out = found->second;
  auto rank = [&sender](const ReceivedKey& candidate) {
    if (candidate.giver == sender) return 0;
    if (candidate.confirmed) return 1;
    return candidate.vouched ? 2 : 3;
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const ReceivedKey& a, const ReceivedKey& b) { return rank(a) < rank(b); });
  return out;
}

std::optional<SymKeyCache::ReceivedKey> SymKeyCache::opened(const std::string& keyID,
                                                            const std::string& giver,
                                                            const std::string& sender) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = received_.find(keyID);
  if (found == received_.end()) return std::nullopt;
  for (ReceivedKey& candidate : found->second) {
    if (candidate.giver != giver) continue;
    // A key that opened a signed message is that sender's key: it may be
    // handed on. It belongs to its giver only if the giver sent the message.
    const bool confirmed = candidate.confirmed || giver == sender || giver.empty();
    if (candidate.vouched && candidate.confirmed == confirmed) return std::nullopt;
    candidate.vouched = true;
    candidate.confirmed = confirmed;
    return candidate;
  }
  return std::nullopt;
}

void SymKeyCache::waitForKeyFrom(const std::string& keyID, const std::string& giver,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock<std::mutex> guard(lock_);
  const auto pair = std::make_pair(keyID, giver);
  auto ready = [&] {
    return waitsInterrupted_ || hasKeyFromLocked(keyID, giver) || failures_.count(pair) != 0;
  };
  if (deadline) {
    if (!keyArrived_.wait_until(guard, *deadline, ready)) {
      throw KeyMap::TimeoutException("Timed out waiting for a value.");
    }
  } else {
    keyArrived_.wait(guard, ready);
  }
  if (hasKeyFromLocked(keyID, giver)) return;
  const auto failed = failures_.find(pair);
  if (failed != failures_.end()) {
    const std::exception_ptr why = failed->second.why;
    guard.unlock();
    std::rethrow_exception(why);
  }
  throw KeyMap::InterruptedException("Monitor interrupted.");
}

void SymKeyCache::failWaits(const std::string& keyID, const std::string& giver,
                            std::exception_ptr why) {
  std::lock_guard<std::mutex> guard(lock_);
  failures_[std::make_pair(keyID, giver)] = Failed{std::move(why), std::chrono::steady_clock::now()};
  keyArrived_.notify_all();
}

std::exception_ptr SymKeyCache::recentFailure(const std::string& keyID, const std::string& giver,
                                              std::chrono::steady_clock::duration maxAge) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto failed = failures_.find(std::make_pair(keyID, giver));
  if (failed == failures_.end()) return nullptr;
  if (std::chrono::steady_clock::now() - failed->second.when < maxAge) return failed->second.why;
  failures_.erase(failed);
  return nullptr;
}

std::exception_ptr SymKeyCache::failureOf(const std::string& keyID,
                                          const std::string& giver) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto failed = failures_.find(std::make_pair(keyID, giver));
  return failed == failures_.end() ? nullptr : failed->second.why;
}

void SymKeyCache::interruptWaits() {
  std::lock_guard<std::mutex> guard(lock_);
  waitsInterrupted_ = true;
  keyArrived_.notify_all();
}

std::string SymKeyCache::currentKeyIDLocked(const std::string& ns) {
  auto current = currentKeyIDs_[ns];
  if (!current || restoredCurrentKeyIDs_.count(current.get()) != 0) rekeyLocked(ns);
  return current.get();
}

std::string SymKeyCache::getCurrentKeyID(const std::string& ns) {
  std::lock_guard<std::mutex> guard(lock_);
  return currentKeyIDLocked(ns);
}

SymKey& SymKeyCache::getCurrentLocalSymKey(const std::string& ns) {
  std::lock_guard<std::mutex> guard(lock_);
  return localKeys_[currentKeyIDLocked(ns)].get();
}

std::string SymKeyCache::getNamespace(const std::string& keyID) {
  std::lock_guard<std::mutex> guard(lock_);
  auto ns = namespaces_[keyID];
  if (!ns) {
    // Do not let lookups of foreign key IDs grow the map.
    namespaces_.remove(keyID);
    throw NoSuchElementException("No such element.");
  }
  return ns.get();
}

Values SymKeyCache::save() {
  std::lock_guard<std::mutex> guard(lock_);
  // Entries are moved into the record, never copied: every copy of a key
  // would need wiping.
  Values record;
  record[LOCAL_KEYS] = Json::Value(Json::arrayValue);
  record[CURRENT_KEY_IDS] = Json::Value(Json::arrayValue);
  record[EXTERNAL_KEYS] = Json::Value(Json::arrayValue);
  for (const std::string& id : localKeys_.keys()) {
    auto key = localKeys_[id];
    auto ns = namespaces_[id];
    if (!key || !ns) continue;
    Values entry = keyRecord(id, key.get());
    entry[NAMESPACE] = orvex::util::base64::encode(ns.get());
    record[LOCAL_KEYS].append(std::move(entry));
  }
  for (const std::string& ns : currentKeyIDs_.keys()) {
    auto id = currentKeyIDs_[ns];
    if (!id) continue;
    Values entry;
    entry[NAMESPACE] = orvex::util::base64::encode(ns);
    entry[Constants::KEY_ID] = id.get();
    record[CURRENT_KEY_IDS].append(std::move(entry));
  }
  for (const auto& entry : received_) {
    for (const ReceivedKey& candidate : entry.second) {
      // The key's own ID names it, so the record always reads back.
      record[EXTERNAL_KEYS].append(receivedRecord(candidate));
    }
  }
  return record;
}

std::vector<Values> SymKeyCache::recordsOfKeysMadeSince(unsigned long count) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Values> records;
  for (std::size_t i = count; i < madeOrder_.size(); ++i) {
    const std::string& id = madeOrder_[i];
    auto key = localKeys_[id];
    auto ns = namespaces_[id];
    if (!key || !ns) continue;
    Values record;
    record[LOCAL_KEYS] = Json::Value(Json::arrayValue);
    record[CURRENT_KEY_IDS] = Json::Value(Json::arrayValue);
    record[EXTERNAL_KEYS] = Json::Value(Json::arrayValue);
    Values entry = keyRecord(id, key.get());
    entry[NAMESPACE] = orvex::util::base64::encode(ns.get());
    record[LOCAL_KEYS].append(std::move(entry));
    Values current;
    current[NAMESPACE] = orvex::util::base64::encode(ns.get());
    current[Constants::KEY_ID] = id;
    record[CURRENT_KEY_IDS].append(std::move(current));
    records.push_back(std::move(record));
  }
  return records;
}

Values SymKeyCache::recordOfReceived(const ReceivedKey& candidate) {
  Values record;
  record[LOCAL_KEYS] = Json::Value(Json::arrayValue);
  record[CURRENT_KEY_IDS] = Json::Value(Json::arrayValue);
  record[EXTERNAL_KEYS] = Json::Value(Json::arrayValue);
  record[EXTERNAL_KEYS].append(receivedRecord(candidate));
  return record;
}

SymKeyCache::Snapshot SymKeyCache::parse(const Values& record) {
  Snapshot snapshot;
  std::map<std::string, std::string> namespaceOf;
  for (const Values& entry : state::objects(record, LOCAL_KEYS)) {
    std::string id = state::string(entry, Constants::KEY_ID);
    std::string ns = state::bytes(entry, NAMESPACE);
    SymKey key = [&] {
      try {
        return SymKey::restored(id, state::string(entry, Constants::KEY), false);
      } catch (const IllegalStateException&) {
        state::malformed(LOCAL_KEYS);
      }
    }();
    if (!namespaceOf.emplace(id, ns).second) state::malformed(LOCAL_KEYS);
    snapshot.localKeys.push_back({std::move(key), std::move(id), std::move(ns)});
  }
  std::set<std::string> namespacesSeen;
  for (const Values& entry : state::objects(record, CURRENT_KEY_IDS)) {
    std::string ns = state::bytes(entry, NAMESPACE);
    std::string id = state::string(entry, Constants::KEY_ID);
    // A current key must be one of the saved local keys, made for that namespace.
    const auto local = namespaceOf.find(id);
    if (local == namespaceOf.end() || local->second != ns || !namespacesSeen.insert(ns).second) {
      state::malformed(CURRENT_KEY_IDS);
    }
    snapshot.currentKeyIDs.emplace_back(std::move(ns), std::move(id));
  }
  for (const Values& entry : state::objects(record, EXTERNAL_KEYS)) {
    snapshot.externalKeys.emplace_back(parseReceived(entry, snapshot.externalGivers));
  }
  return snapshot;
}

void SymKeyCache::restore(const Snapshot& snapshot) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& local : snapshot.localKeys) {
    auto key = localKeys_[local.keyID];
    if (key) continue;
    key = local.key;
    namespaces_[local.keyID] = local.ns;
  }
  for (const auto& [ns, id] : snapshot.currentKeyIDs) {
    auto current = currentKeyIDs_[ns];
    // A key made in this run stays current; otherwise the saved one stands in
    // until the next use replaces it.
    if (current && restoredCurrentKeyIDs_.count(current.get()) == 0) continue;
    current = id;
    restoredCurrentKeyIDs_.insert(id);
  }
  for (std::size_t i = 0; i < snapshot.externalKeys.size(); ++i) {
    const auto& [id, value] = snapshot.externalKeys[i];
    if (hasLocalKey(id)) continue;
    // A snapshot without givers (an older layout) vouches for its keys.
    const Snapshot::ReceivedFrom from = i < snapshot.externalGivers.size()
                                            ? snapshot.externalGivers[i]
                                            : Snapshot::ReceivedFrom{};
    if (storeLocked(id, ReceivedKey{from.giver, value, from.vouched, from.confirmed}, false)) {
      continue;
    }
    // A key held here already from the same giver stays; what was learnt
    // about that same key is kept.
    for (ReceivedKey& held : received_[id]) {
      if (held.giver != from.giver || held.key.key() != value.key()) continue;
      held.vouched = held.vouched || from.vouched;
      held.confirmed = held.confirmed || from.confirmed;
    }
  }
}

}  // namespace orvex::kova

#include "kova/sym_key_cache.h"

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

}  // namespace

void SymKeyCache::rekey(const std::string& ns) {
  std::lock_guard<std::mutex> guard(lock_);
  rekeyLocked(ns);
}

void SymKeyCache::rekeyLocked(const std::string& ns) {
  SymKey key;
  const std::string id = orvex::util::base64::encode(key.keyID());
  localKeys_[id] = std::move(key);
  currentKeyIDs_[ns] = id;
  namespaces_[id] = ns;
  ++keysMade_;
}

unsigned long SymKeyCache::keysMade() const {
  std::lock_guard<std::mutex> guard(lock_);
  return keysMade_;
}

std::optional<SymKey> SymKeyCache::findKey(const std::string& keyID) {
  for (KeyMap* map : {&localKeys_, &externalKeys_}) {
    const auto entry = map->find(keyID);
    if (entry && *entry) return static_cast<const SymKey&>(*entry);
  }
  return std::nullopt;
}

bool SymKeyCache::hasLocalKey(const std::string& keyID) const {
  const auto entry = localKeys_.find(keyID);
  return entry && *entry;
}

bool SymKeyCache::hasExternalKey(const std::string& keyID) const {
  const auto entry = externalKeys_.find(keyID);
  return entry && *entry;
}

bool SymKeyCache::addExternalKey(const std::string& keyID, const SymKey& key) {
  // Local keys are written with lock_ held and so are received keys here, so
  // the test and the store cannot be split by another store.
  std::lock_guard<std::mutex> guard(lock_);
  if (hasLocalKey(keyID) || hasExternalKey(keyID)) return false;
  externalKeys_[keyID] = key;
  return true;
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
  for (const std::string& id : externalKeys_.keys()) {
    auto key = externalKeys_[id];
    if (!key) continue;
    // The key's own ID names it, so the record always reads back.
    const SymKey& value = key.get();
    record[EXTERNAL_KEYS].append(keyRecord(orvex::util::base64::encode(value.keyID()), value));
  }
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
    std::string id = state::string(entry, Constants::KEY_ID);
    try {
      snapshot.externalKeys.emplace_back(
          id, SymKey::restored(id, state::string(entry, Constants::KEY), true));
    } catch (const IllegalStateException&) {
      state::malformed(EXTERNAL_KEYS);
    }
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
  for (const auto& [id, value] : snapshot.externalKeys) {
    auto key = externalKeys_[id];
    if (!key) key = value;
  }
}

}  // namespace orvex::kova

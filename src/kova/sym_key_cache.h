#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kova/sym_key.h"
#include "orvex/cache_map.h"
#include "orvex/values.h"

namespace orvex::kova {

// Every group key the Kit knows: the keys this user made for encrypting
// (local keys, each made for a namespace) and the keys received from other
// users for decrypting (external keys), all found by their key ID text.
//
// Each namespace has one current local key, made on first use and replaced
// by rekey(). Every key ever made stays in the cache, so older messages can
// still be opened and their keys shared. Nothing expires.
class SymKeyCache {
 public:
  using KeyMap = CacheMap<std::string, SymKey>;

  // What save() wrote, checked and decoded, ready for restore().
  struct Snapshot {
    struct LocalKey {
      SymKey key;  // spent: see SymKey::restored
      std::string keyID;
      std::string ns;
    };
    std::vector<LocalKey> localKeys;
    std::vector<std::pair<std::string, std::string>> currentKeyIDs;  // namespace, key ID
    std::vector<std::pair<std::string, SymKey>> externalKeys;        // key ID, key
  };

  SymKeyCache() = default;
  SymKeyCache(const SymKeyCache&) = delete;
  SymKeyCache& operator=(const SymKeyCache&) = delete;

  // Makes a new local key (counter at 0) and makes it the namespace's current
  // key. The previous key stays for sharing and decryption. The random
  // source's exception leaves the cache unchanged.
  void rekey(const std::string& ns);

  // Key ID text of the namespace's current key, made when the namespace has
  // none (or only a key restored from saved state, which never encrypts
  // again). Returned by value: a later rekey replaces the stored text.
  std::string getCurrentKeyID(const std::string& ns);

  // The namespace's current key itself, made as getCurrentKeyID does. The
  // reference stays valid for the cache's lifetime; its counter locks itself,
  // so several threads may encrypt under it at once.
  SymKey& getCurrentLocalSymKey(const std::string& ns);

  // The namespace a local key was made for. NoSuchElementException
  // "No such element." for a key ID that was not made here.
  std::string getNamespace(const std::string& keyID);

  // A copy of the key held under `keyID`: this user's own key, or else one
  // received from another user. Makes no entry for an unknown ID.
  std::optional<SymKey> findKey(const std::string& keyID);
  bool hasLocalKey(const std::string& keyID) const;
  bool hasExternalKey(const std::string& keyID) const;

  // Stores a key received from another user under its key ID text unless a
  // key (own or received) is held under that ID already: the first key
  // stands, so nobody can replace a group's key by sending another one under
  // its ID. Wakes the threads waiting for the key. Returns whether it stored.
  bool addExternalKey(const std::string& keyID, const SymKey& key);

  // How many local keys this cache has made; changes whenever a namespace
  // gets a new key (by rekey or on first use).
  unsigned long keysMade() const;

  // The maps themselves, for lookups and waits under the maps' own locks
  // (not the cache lock). The caller must not replace local keys.
  KeyMap& getLocalSymKeys() { return localKeys_; }
  KeyMap& getExternalSymKeys() { return externalKeys_; }

  // The cache as a record: local keys with their namespaces, each
  // namespace's current key ID, and the external keys. It holds key bytes:
  // seal it before it leaves memory, and wipe it (orvex::util::wipe) when
  // it is dropped.
  Values save();

  // Checks and decodes a record of save(). IllegalArgumentException naming
  // the fault when it is malformed.
  static Snapshot parse(const Values& record);

  // Adds a saved cache to this one. Local keys come back spent: they decrypt
  // and can be shared, but each namespace gets a fresh current key at its
  // next use. Keys already held here are kept as they are.
  void restore(const Snapshot& snapshot);

 private:
  // Both with lock_ held.
  void rekeyLocked(const std::string& ns);
  std::string currentKeyIDLocked(const std::string& ns);

  mutable std::mutex lock_;  // serialises the operations above
  KeyMap externalKeys_;      // locks itself
  KeyMap localKeys_;         // locks itself; written with lock_ held
  CacheMap<std::string, std::string>
      currentKeyIDs_;                              // namespace -> key ID; written with lock_ held
  CacheMap<std::string, std::string> namespaces_;  // key ID -> namespace; written with lock_ held
  std::set<std::string> restoredCurrentKeyIDs_;    // guarded by lock_
  unsigned long keysMade_ = 0;                     // guarded by lock_
};

}  // namespace orvex::kova

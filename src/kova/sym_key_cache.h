#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kova/sym_key.h"
#include "orvex/cache_map.h"
#include "orvex/thread_annotations.h"
#include "orvex/values.h"

namespace orvex::kova {

// Every group key the Kit knows: the keys this user made for encrypting
// (local keys, each made for a namespace) and the keys received from other
// users for decrypting (external keys), all found by their key ID text.
//
// Each namespace has one current local key, made on first use and replaced
// by rekey(). Older keys stay in the cache, so older messages can still be
// opened and their keys shared, until they expire (setRetention): a key is
// dropped once it has not been used for the retention time. A current key
// older than the retention is retired (the namespace's next use makes a new
// one), and an own key is never kept longer than twice the retention after
// it was made, so that a key cannot be obtained from its owner for longer
// than the replay windows of its messages are kept (see ReplayProtector).
// Every lookup and expiry costs the same however many keys are held.
//
// Received keys are kept per (key ID, giver): any user may send any key
// under any key ID, so a key from one giver never hides or replaces a key
// from another. A few givers are kept per key ID; when that is full, a key
// that never opened anything makes room first. A received key is "vouched"
// when it was asked for or opened a message, and "confirmed" when it opened
// a message of its own giver; only vouched keys are handed on.
class SymKeyCache {
 public:
  using KeyMap = CacheMap<std::string, SymKey>;

  // What save() wrote, checked and decoded, ready for restore().
  struct Snapshot {
    struct LocalKey {
      SymKey key;  // spent: see SymKey::restored
      std::string keyID;
      std::string ns;
      std::optional<std::int64_t> created, lastUse;  // absent in older state
    };
    std::vector<LocalKey> localKeys;
    std::vector<std::pair<std::string, std::string>> currentKeyIDs;  // namespace, key ID
    std::vector<std::pair<std::string, SymKey>> externalKeys;        // key ID, key
    struct ReceivedFrom {
      std::string giver;  // empty in state written before givers were kept
      bool vouched = true;
      bool confirmed = false;
      std::optional<std::int64_t> lastUse;  // absent in older state
    };
    std::vector<ReceivedFrom> externalGivers;  // beside externalKeys
  };

  // A received key and what is known of it.
  struct ReceivedKey {
    std::string giver;  // empty: unknown (state of an older version)
    SymKey key;
    bool vouched = false;
    bool confirmed = false;
  };

  // Received keys kept per key ID.
  static constexpr std::size_t MAX_GIVERS_PER_KEY = 4;
  // Failed requests remembered (see failWaits); beyond, the oldest goes.
  static constexpr std::size_t MAX_FAILURES_REMEMBERED = 4096;

  // Keys a giver sent unasked that have opened nothing yet, kept per giver
  // (see addUnaskedKey).
  static constexpr std::size_t MAX_UNUSED_UNASKED_PER_GIVER = 64;

  // What became of a key sent unasked.
  enum class Unasked {
    STORED,                // from a giver this user holds a key it asked for
    STORED_FROM_STRANGER,  // from a giver it never asked (pre-shared or planted)
    HELD,         // this user made a key with that ID, or the giver gave one already
    FULL,         // MAX_UNUSED_UNASKED_PER_GIVER from the giver are waiting
  };

  // Told, with the cache lock held, of each key made for a namespace (its
  // new current key or its prepared next key; not of a prepared key when it
  // becomes current). It must not call the cache; what it throws is
  // dropped.
  using KeyMade = std::function<void(const std::string& ns, const std::string& keyID)>;

  // Wall-clock time in seconds since the epoch.
  using WallClock = std::function<std::int64_t()>;
  static std::int64_t systemNow();

  // `clock` tells the time of every use; by default the system's. See
  // setRetention for `retentionSeconds`.
  explicit SymKeyCache(WallClock clock = systemNow, std::int64_t retentionSeconds = 0)
      : clock_(std::move(clock)), retention_(std::max<std::int64_t>(0, retentionSeconds)) {}
  SymKeyCache(const SymKeyCache&) = delete;
  SymKeyCache& operator=(const SymKeyCache&) = delete;

  // Makes a new local key (counter at 0) and makes it the namespace's current
  // key. The previous key stays for sharing and decryption. The random
  // source's exception leaves the cache unchanged.
  void rekey(const std::string& ns);
  // rekey(ns) unless the namespace's current key is no longer `spentKeyID`
  // (another thread replaced it already), so that threads that find one
  // key spent at the same time make one new key between them. A prepared
  // next key (prepareNextKey) becomes the current key instead, and the
  // following one is prepared.
  void rekeyIfCurrent(const std::string& ns, const std::string& spentKeyID);
  // Makes the key that will follow the namespace's current key when that is
  // spent, so that it can be given to readers ahead of its first message.
  // rekey() drops it (whoever was given it may since have been refused)
  // and prepares another. Returns the prepared key's ID and whether it was
  // made now; nothing when the namespace has no live current key.
  std::optional<std::pair<std::string, bool>> prepareNextKey(const std::string& ns);
  // The namespaces that have keys of this user, sorted.
  std::vector<std::string> namespaces() const;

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

  // A copy of the key this user may hand on under `keyID`: its own key, or
  // else a vouched received one (confirmed ones first). Makes no entry for an
  // unknown ID.
  std::optional<SymKey> findKey(const std::string& keyID);
  std::optional<SymKey> findLocalKey(const std::string& keyID);
  bool hasLocalKey(const std::string& keyID) const;
  // Whether any received key is held under `keyID`.
  bool hasExternalKey(const std::string& keyID) const;
  // Whether `giver` gave a key under `keyID` (or it is this user's own key).
  bool hasKeyFrom(const std::string& keyID, const std::string& giver) const;

  // Stores a key that `giver` sent under `keyID`, unless this user made a
  // key with that ID or `giver` gave one already: per giver the first key
  // stands, so nobody can swap a key, and a key from one giver never
  // displaces another's unless the table of the key ID is full (an unasked
  // key then only takes the place of one that never opened anything).
  // Returns whether it stored; the caller wakes the waits for it.
  bool addExternalKey(const std::string& keyID, const std::string& giver, const SymKey& key,
                      bool asked);

  // Stores a key that `giver` sent without being asked (an owner's next
  // key, given ahead of its first message, or one the application
  // pre-shared) while fewer than MAX_UNUSED_UNASKED_PER_GIVER of the giver's
  // unasked keys wait unused, so that no member can fill memory or the
  // state file. Until it opens a message, such a key is tried only on
  // messages its giver signed (see candidatesFor): it stands for its
  // owner's messages, never another's. Wakes the threads waiting for it.
  Unasked addUnaskedKey(const std::string& keyID, const std::string& giver, const SymKey& key);

  // See KeyMade; null: nobody is told.
  void setKeyMade(KeyMade listener);

  // The received keys to try on a message of `sender` under `keyID`: the
  // sender's own first, then confirmed ones, then vouched ones; a key from
  // another user that was neither asked for nor opened anything is not
  // tried.
  std::vector<ReceivedKey> candidatesFor(const std::string& keyID, const std::string& sender) const;

  // The key from `giver` opened a message of `sender` under `keyID`. The
  // key as it stands now when that changed what is known of it.
  std::optional<ReceivedKey> opened(const std::string& keyID, const std::string& giver,
                                    const std::string& sender);

  // The request for `keyID` to `giver` ended without a key (`why`: the
  // holder refused, the request could not be sent): failureOf() tells it
  // until recentFailure() forgets it, or MAX_FAILURES_REMEMBERED younger
  // failures push it out. The waits themselves are the Kit's (KeyWaits):
  // whoever calls this wakes them.
  void failWaits(const std::string& keyID, const std::string& giver, std::exception_ptr why);
  // The failure given for `keyID` and `giver`, or null.
  std::exception_ptr failureOf(const std::string& keyID, const std::string& giver) const;
  // The failure given for `keyID` and `giver` if it is younger than
  // `maxAge`; an older one is forgotten (null).
  std::exception_ptr recentFailure(const std::string& keyID, const std::string& giver,
                                   std::chrono::steady_clock::duration maxAge);

  // How long an unused key is kept, in seconds; 0 (the start): for ever.
  void setRetention(std::int64_t seconds);
  std::int64_t now() const { return clock_(); }

  // The key under `keyID` encrypted or opened a message at `when`: its
  // retention starts again. No effect for a key not held.
  void used(const std::string& keyID, std::int64_t when);

  // Drops the keys whose retention is over and retires current keys older
  // than the retention; returns the IDs of the keys dropped. Costs the
  // number of keys dropped or retired, not of the keys held.
  std::vector<std::string> dropExpired();

  // Whether the key under `keyID` is due to be dropped (dropExpired has not
  // run yet): such a key is no longer handed out.
  bool expired(const std::string& keyID) const;

  // Drops every own key of `ns` (the namespace is gone from namespaces());
  // returns their IDs. Keys received from others are not tied to a
  // namespace and stay until they expire.
  std::vector<std::string> forgetNamespace(const std::string& ns);

  // Whether a key under `keyID` is held, own or received.
  bool holds(const std::string& keyID) const;

  // The namespace's current key (made as getCurrentKeyID does), as a handle
  // that keeps the key alive while the caller uses it, even if the key is
  // dropped meanwhile (forgetNamespace).
  KeyMap::MonitorRef currentLocalKey(const std::string& ns);

  // How many local keys this cache has made; changes whenever a namespace
  // gets a new key (by rekey or on first use).
  unsigned long keysMade() const;
  // Whether the keys made are listed for recordsOfKeysMadeSince (the start:
  // yes). A Kit without a journal never asks for them: it turns the list off,
  // so that it does not grow by every key made for as long as the Kit runs.
  void listKeysMade(bool list);
  // Keys made that are still listed for recordsOfKeysMadeSince.
  std::size_t keysMadeListed() const;

  // The maps themselves, for lookups and waits under the maps' own locks
  // (not the cache lock). The caller must not replace local keys.
  KeyMap& getLocalSymKeys() { return localKeys_; }

  // The cache as a record: local keys with their namespaces, each
  // namespace's current key ID, and the external keys. It holds key bytes:
  // seal it before it leaves memory, and wipe it (orvex::util::wipe) when
  // it is dropped.
  Values save();

  // Checks and decodes a record of save(). IllegalArgumentException naming
  // the fault when it is malformed.
  static Snapshot parse(const Values& record);

  // Records in the form of save() holding only the local keys made after
  // the first `count` (each as its namespace's current key), or only one
  // received key: what changed, for a journal. Key bytes: wipe them.
  std::vector<Values> recordsOfKeysMadeSince(unsigned long count);
  // `lastUse`: when it was last used (kept with it), absent: unknown.
  static Values recordOfReceived(const ReceivedKey& candidate,
                                 std::optional<std::int64_t> lastUse = std::nullopt);

  // Adds a saved cache to this one. Local keys come back spent: they decrypt
  // and can be shared, but each namespace gets a fresh current key at its
  // next use. Keys already held here are kept as they are.
  void restore(const Snapshot& snapshot);

 private:
  // One received key as a record (key bytes: wipe it), and back. The
  // parser appends the key's giver and flags to `givers`.
  static Values receivedRecord(const ReceivedKey& candidate, std::optional<std::int64_t> lastUse);
  static std::pair<std::string, SymKey> parseReceived(const Values& entry,
                                                      std::vector<Snapshot::ReceivedFrom>& givers);

  // All with lock_ held. `promote`: a prepared next key becomes current.
  void rekeyLocked(const std::string& ns, bool promote = false) KOVA_REQUIRES(lock_);
  std::string makeKeyLocked(const std::string& ns) KOVA_REQUIRES(lock_);
  void tellLocked(const std::string& ns, const std::string& keyID) KOVA_REQUIRES(lock_);
  std::string currentKeyIDLocked(const std::string& ns) KOVA_REQUIRES(lock_);
  bool hasKeyFromLocked(const std::string& keyID, const std::string& giver) const
      KOVA_REQUIRES(lock_);
  bool storeLocked(const std::string& keyID, ReceivedKey key, bool mayEvictVouched,
                   std::optional<std::int64_t> lastUse = std::nullopt) KOVA_REQUIRES(lock_);
  // When each held key was made (own keys) and last used, indexed by time
  // so that expiry finds the oldest first. All with lock_ held.
  struct Times {
    std::int64_t lastUse = 0;
    std::optional<std::int64_t> created;  // own keys only
  };
  void setTimesLocked(const std::string& keyID, Times times) KOVA_REQUIRES(lock_);
  void dropTimesLocked(const std::string& keyID) KOVA_REQUIRES(lock_);
  void dropLocalLocked(const std::string& keyID) KOVA_REQUIRES(lock_);
  bool isLiveCurrentLocked(const std::string& keyID) const KOVA_REQUIRES(lock_);
  bool expiredLocked(const std::string& keyID, std::int64_t now) const KOVA_REQUIRES(lock_);

  // What the received keys of one giver are, for addUnaskedKey.
  struct GiverKeys {
    std::size_t vouched = 0;
    std::size_t unvouched = 0;
  };
  // Adds (`sign` 1) or removes (-1) `key` from givers_; with lock_ held.
  void countLocked(const ReceivedKey& key, int sign) KOVA_REQUIRES(lock_);

  const WallClock clock_;
  KeyMade keyMade_ KOVA_GUARDED_BY(lock_);
  std::map<std::string, GiverKeys> givers_ KOVA_GUARDED_BY(lock_);  // counts of received_ by giver
  std::map<std::string, std::string> next_ KOVA_GUARDED_BY(lock_);  // namespace -> prepared key ID
  std::int64_t retention_ KOVA_GUARDED_BY(lock_) = 0;
  std::map<std::string, Times> times_ KOVA_GUARDED_BY(lock_);
  std::set<std::pair<std::int64_t, std::string>> byLastUse_ KOVA_GUARDED_BY(lock_);
  std::set<std::pair<std::int64_t, std::string>> byCreated_ KOVA_GUARDED_BY(lock_);
  std::map<std::string, std::set<std::string>> keysOfNamespace_ KOVA_GUARDED_BY(lock_);

  mutable Mutex lock_;                                        // serialises the operations above
  std::map<std::string, std::vector<ReceivedKey>> received_ KOVA_GUARDED_BY(lock_);
  // Failed requests by key ID and giver; an entry lives until the next
  // request of the same pair, and at most MAX_FAILURES_REMEMBERED are kept:
  // key IDs keep coming, and a pair may never be asked for again.
  struct Failed {
    std::exception_ptr why;
    std::chrono::steady_clock::time_point when;
  };
  std::map<std::pair<std::string, std::string>, Failed> failures_ KOVA_GUARDED_BY(lock_);
  KeyMap localKeys_;  // locks itself; written with lock_ held
  CacheMap<std::string, std::string>
      currentKeyIDs_;                              // namespace -> key ID; written with lock_ held
  CacheMap<std::string, std::string> namespaces_;  // key ID -> namespace; written with lock_ held
  std::set<std::string> restoredCurrentKeyIDs_ KOVA_GUARDED_BY(lock_);
  // Key IDs made here in order, from the `madeBase_`th on: the older ones
  // were handed to a journal already.
  std::deque<std::string> madeOrder_ KOVA_GUARDED_BY(lock_);
  unsigned long madeBase_ KOVA_GUARDED_BY(lock_) = 0;
  bool listMade_ KOVA_GUARDED_BY(lock_) = true;
};

}  // namespace orvex::kova

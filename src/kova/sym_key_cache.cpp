/*
 * Caches group keys. Local keys are grouped by namespace, and each namespace has one current key
 * and possibly a prepared next key. Received keys are indexed by key ID and hold one copy per
 * giver, each flagged vouched and confirmed. times_ holds each key's times, mirrored in the
 * ordered sets byLastUse_ and byCreated_ that dropExpired scans from the oldest end. givers_
 * counts each giver's vouched and unvouched copies and must change with every flag change. save
 * writes JSON, parse checks a record into a Snapshot, restore merges it. Methods ending in Locked
 * expect lock_ already held.
 */
#include "kova/sym_key_cache.h"

#include <algorithm>
#include <limits>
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
  // The temporary Base64 text of the key is wiped on scope exit, leaving the key text only inside
  // the record.
  const orvex::util::WipeOnExit<std::string> wipe_text(text);
  record[Constants::KEY] = text;
  return record;
}

// Optional members of a received key (state written before them has none:
// such a key has an unknown giver and counts as vouched, as it was then).
const std::string GIVER = "GIVER";
const std::string VOUCHED = "VOUCHED";
const std::string CONFIRMED = "CONFIRMED";
// Optional times of a key, seconds since the epoch (state written before
// them has none: such a key counts as used when it is read back).
const std::string CREATED = "CREATED";
const std::string LAST_USE = "LAST_USE";

// An absent member gives nullopt. A value above the int64 maximum is malformed rather than
// wrapping to a negative time.
std::optional<std::int64_t> time(const Values& record, const std::string& member) {
  if (!record.isMember(member)) return std::nullopt;
  const unsigned long value = state::unsignedNumber(record, member);
  if (value > static_cast<unsigned long>(std::numeric_limits<std::int64_t>::max())) state::malformed(member);
  return static_cast<std::int64_t>(value);
}

void setTime(Values& record, const std::string& member, std::optional<std::int64_t> value) {
  // Missing or negative times are left out of the record, so they read back as absent.
  if (value && *value >= 0) record[member] = Json::UInt64{static_cast<std::uint64_t>(*value)};
}

// `absent` is the answer for a missing member; a present member that is not a bool is malformed.
bool flag(const Values& record, const std::string& member, bool absent) {
  if (!record.isMember(member)) return absent;
  if (!record[member].isBool()) state::malformed(member);
  return record[member].asBool();
}

}  // namespace

Values SymKeyCache::receivedRecord(const ReceivedKey& candidate,
                                   std::optional<std::int64_t> lastUse) {
  // The ID is taken from the key itself, not from the map entry. An empty giver is left out and
  // reads back as the default giver in parseReceived.
  Values record = keyRecord(orvex::util::base64::encode(candidate.key.keyID()), candidate.key);
  if (!candidate.giver.empty()) record[GIVER] = candidate.giver;
  record[VOUCHED] = candidate.vouched;
  record[CONFIRMED] = candidate.confirmed;
  setTime(record, LAST_USE, lastUse);
  return record;
}

// Reads one EXTERNAL_KEYS entry. The giver details are appended to `givers` only after the key
// passes its checks. This keeps `givers` aligned by index with the keys returned, which restore
// relies on.
std::pair<std::string, SymKey> SymKeyCache::parseReceived(
    const Values& entry, std::vector<Snapshot::ReceivedFrom>& givers) {
  std::string id = state::string(entry, Constants::KEY_ID);
  Snapshot::ReceivedFrom from;
  if (entry.isMember(GIVER)) from.giver = state::string(entry, GIVER);
  from.vouched = flag(entry, VOUCHED, true);
  from.confirmed = flag(entry, CONFIRMED, false);
  from.lastUse = time(entry, LAST_USE);
  try {
    SymKey key = SymKey::restored(id, state::string(entry, Constants::KEY), true);
    givers.push_back(std::move(from));
    return {std::move(id), std::move(key)};
  } catch (const IllegalStateException&) {
    // A bad ID or key is reported as a malformed EXTERNAL_KEYS list rather than with SymKey's own
    // message.
    state::malformed(EXTERNAL_KEYS);
  }
}

void SymKeyCache::rekey(const std::string& ns) {
  MutexLock guard(lock_);
  rekeyLocked(ns);
}

// Rekeys only while `spentKeyID` is still the namespace's current key, or there is none. If
// another caller already rekeyed, this call does nothing. With promote set, a prepared next key
// may take over.
void SymKeyCache::rekeyIfCurrent(const std::string& ns, const std::string& spentKeyID) {
  MutexLock guard(lock_);
  auto current = currentKeyIDs_[ns];
  if (current && current.get() != spentKeyID) return;
  rekeyLocked(ns, true);
}

std::vector<std::string> SymKeyCache::namespaces() const {
  MutexLock guard(lock_);
  std::vector<std::string> names = currentKeyIDs_.keys();
  // Sorted so callers get a stable order regardless of the map's internal order.
  std::sort(names.begin(), names.end());
  return names;
}

// Registers a new key in every local index: key map, ID to namespace, namespace to IDs, and times
// with created and last use both set to now. With listing on, the ID is queued in madeOrder_;
// otherwise only madeBase_ grows. Either way madeBase_ plus the queue length counts every key
// made.
std::string SymKeyCache::makeKeyLocked(const std::string& ns) {
  SymKey key;
  std::string id = orvex::util::base64::encode(key.keyID());
  localKeys_[id] = std::move(key);
  namespaces_[id] = ns;
  keysOfNamespace_[ns].insert(id);
  const std::int64_t now = clock_();
  setTimesLocked(id, Times{now, now});
  if (listMade_) {
    madeOrder_.push_back(id);
  } else {
    ++madeBase_;
  }
  return id;
}

std::size_t SymKeyCache::keysMadeListed() const {
  MutexLock guard(lock_);
  return madeOrder_.size();
}

// Turning listing off folds the queued IDs into madeBase_ and leaves keysMade unchanged. For
// example, base 3 with 2 queued becomes base 5 with none.
void SymKeyCache::listKeysMade(bool list) {
  MutexLock guard(lock_);
  listMade_ = list;
  if (list) return;
  madeBase_ += madeOrder_.size();
  madeOrder_.clear();
}

void SymKeyCache::tellLocked(const std::string& ns, const std::string& keyID) {
  // The listener runs with lock_ held, and anything it throws is swallowed.
  if (!keyMade_) return;
  try {
    keyMade_(ns, keyID);
  } catch (...) {
    // Telling is an optimisation (pre-sharing): the key stands anyway.
  }
}

// With promote, a prepared next key that is still held and unexpired becomes current, and no new
// key is made. Otherwise a fresh key is made. Any prepared key is consumed either way. When one
// existed, a new successor is made at once.
void SymKeyCache::rekeyLocked(const std::string& ns, bool promote) {
  std::string id;
  bool prepared = false;
  if (const auto next = next_.find(ns); next != next_.end()) {
    prepared = true;
    if (promote && hasLocalKey(next->second) && !expiredLocked(next->second, clock_())) {
      id = next->second;
    }
    next_.erase(next);
  }
  const bool fresh = id.empty();
  if (fresh) id = makeKeyLocked(ns);
  currentKeyIDs_[ns] = id;
  // A promoted key was already announced when it was prepared, so only a fresh key is announced
  // here.
  if (fresh) tellLocked(ns, id);
  // Once readers were given next keys, each key has its successor ready.
  if (prepared) {
    const std::string following = makeKeyLocked(ns);
    next_[ns] = following;
    tellLocked(ns, following);
  }
}

// Returns the next key's ID and whether it was just made. Returns nullopt when the namespace has
// no live current key, meaning none or one restored from saved state. An unexpired prepared key is
// reused, so repeated calls hand out the same ID.
std::optional<std::pair<std::string, bool>> SymKeyCache::prepareNextKey(const std::string& ns) {
  MutexLock guard(lock_);
  const auto current = currentKeyIDs_.find(ns);
  if (!current || !*current || !isLiveCurrentLocked(current->get())) return std::nullopt;
  if (const auto next = next_.find(ns); next != next_.end()) {
    if (hasLocalKey(next->second) && !expiredLocked(next->second, clock_())) {
      return std::make_pair(next->second, false);
    }
    next_.erase(next);
  }
  const std::string id = makeKeyLocked(ns);
  next_[ns] = id;
  tellLocked(ns, id);
  return std::make_pair(id, true);
}

void SymKeyCache::setKeyMade(KeyMade listener) {
  MutexLock guard(lock_);
  keyMade_ = std::move(listener);
}

// Keeps givers_ in step with received_. A sign of +1 or -1 adjusts the vouched or unvouched count
// of the key's giver, and a giver whose counts both reach zero is erased. Callers uncount before
// changing flags and recount after, which moves a copy between buckets.
void SymKeyCache::countLocked(const ReceivedKey& key, int sign) {
  GiverKeys& counts = givers_[key.giver];
  auto add = [sign](std::size_t& count) { count = sign > 0 ? count + 1 : count - 1; };
  add(key.vouched ? counts.vouched : counts.unvouched);
  if (counts.vouched == 0 && counts.unvouched == 0) {
    givers_.erase(key.giver);
  }
}

unsigned long SymKeyCache::keysMade() const {
  MutexLock guard(lock_);
  return madeBase_ + madeOrder_.size();
}

std::int64_t SymKeyCache::systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SymKeyCache::setRetention(std::int64_t seconds) {
  MutexLock guard(lock_);
  // Negative values clamp to 0, and 0 turns off every expiry check.
  retention_ = std::max<std::int64_t>(0, seconds);
}

void SymKeyCache::setTimesLocked(const std::string& keyID, Times times) {
  // Removing the old index entries first keeps byLastUse_ and byCreated_ at one entry per key,
  // matching times_.
  dropTimesLocked(keyID);
  byLastUse_.emplace(times.lastUse, keyID);
  if (times.created) byCreated_.emplace(*times.created, keyID);
  times_.emplace(keyID, times);
}

void SymKeyCache::dropTimesLocked(const std::string& keyID) {
  const auto found = times_.find(keyID);
  if (found == times_.end()) return;
  byLastUse_.erase({found->second.lastUse, keyID});
  if (found->second.created) byCreated_.erase({*found->second.created, keyID});
  times_.erase(found);
}

// Only moves last use forward. An unknown key, or a time not later than the recorded one, changes
// nothing.
void SymKeyCache::used(const std::string& keyID, std::int64_t when) {
  MutexLock guard(lock_);
  const auto found = times_.find(keyID);
  if (found == times_.end() || found->second.lastUse >= when) return;
  Times times = found->second;
  times.lastUse = when;
  setTimesLocked(keyID, times);
}

// True only for a key that is its namespace's current key and was made in this run; a current key
// restored from saved state is never live.
bool SymKeyCache::isLiveCurrentLocked(const std::string& keyID) const {
  const auto ns = namespaces_.find(keyID);
  if (!ns || !*ns) return false;
  const auto current = currentKeyIDs_.find(ns->get());
  return current && *current && current->get() == keyID &&
         restoredCurrentKeyIDs_.count(keyID) == 0;
}

// Removes a local key from every local index and clears the namespace's current entry if it named
// this key. Times are left for the caller to drop.
void SymKeyCache::dropLocalLocked(const std::string& keyID) {
  if (const auto ns = namespaces_.find(keyID); ns && *ns) {
    const std::string name = ns->get();
    const auto keys = keysOfNamespace_.find(name);
    if (keys != keysOfNamespace_.end()) {
      keys->second.erase(keyID);
      if (keys->second.empty()) keysOfNamespace_.erase(keys);
    }
    const auto current = currentKeyIDs_.find(name);
    if (current && *current && current->get() == keyID) currentKeyIDs_.remove(name);
  }
  namespaces_.remove(keyID);
  localKeys_.remove(keyID);
  restoredCurrentKeyIDs_.erase(keyID);
}

// A key created at least twice the retention ago is expired, even when current. A key unused for
// the retention is expired unless it is the live current key. For example, with retention 100 and
// now 1000, a key created at 800 expires, and one last used at 900 expires unless live.
bool SymKeyCache::expiredLocked(const std::string& keyID, std::int64_t now) const {
  if (retention_ == 0) return false;
  const auto times = times_.find(keyID);
  if (times == times_.end()) return false;
  if (times->second.created && *times->second.created <= now - 2 * retention_) return true;
  return times->second.lastUse <= now - retention_ && !isLiveCurrentLocked(keyID);
}

bool SymKeyCache::expired(const std::string& keyID) const {
  MutexLock guard(lock_);
  return expiredLocked(keyID, clock_());
}

std::vector<std::string> SymKeyCache::dropExpired() {
  MutexLock guard(lock_);
  if (retention_ == 0) return {};
  const std::int64_t now = clock_();
  std::set<std::string> dropped;
  // Unused for the retention time. A namespace's live current key stays
  // (it is retired at its next use when it is older than the retention).
  for (const auto& [lastUse, keyID] : byLastUse_) {
    // byLastUse_ is ordered by time, so the scan stops at the first key used within the retention.
    if (lastUse > now - retention_) break;
    if (expiredLocked(keyID, now)) dropped.insert(keyID);
  }
  // Own keys made more than twice the retention ago, current or not: the
  // owner hands a key out no longer than readers keep its replay windows.
  for (const auto& [created, keyID] : byCreated_) {
    // Only local keys get a creation time, because received copies are stored without one, so only
    // local keys are ever listed in byCreated_.
    if (created > now - 2 * retention_) break;
    dropped.insert(keyID);
  }
  // A dropped ID is cleared from both local and received state. Received copies are uncounted from
  // givers_ before being erased.
  for (const std::string& keyID : dropped) {
    dropLocalLocked(keyID);
    if (const auto found = received_.find(keyID); found != received_.end()) {
      for (const ReceivedKey& key : found->second) countLocked(key, -1);
      received_.erase(found);
    }
    dropTimesLocked(keyID);
  }
  return {dropped.begin(), dropped.end()};
}

// Drops the namespace's local keys, its current entry and its prepared next key. Received keys
// have no namespace and stay.
std::vector<std::string> SymKeyCache::forgetNamespace(const std::string& ns) {
  MutexLock guard(lock_);
  std::vector<std::string> dropped;
  const auto keys = keysOfNamespace_.find(ns);
  if (keys != keysOfNamespace_.end()) dropped.assign(keys->second.begin(), keys->second.end());
  for (const std::string& keyID : dropped) {
    dropLocalLocked(keyID);
    dropTimesLocked(keyID);
  }
  currentKeyIDs_.remove(ns);
  next_.erase(ns);
  return dropped;
}

bool SymKeyCache::holds(const std::string& keyID) const {
  MutexLock guard(lock_);
  return hasLocalKey(keyID) || received_.count(keyID) != 0;
}

std::optional<SymKey> SymKeyCache::findLocalKey(const std::string& keyID) {
  const auto entry = localKeys_.find(keyID);
  // The returned optional holds a copy of the stored key.
  if (entry && *entry) return static_cast<const SymKey&>(*entry);
  return std::nullopt;
}

// Local keys win. Among received copies, a vouched and confirmed one is preferred, then any
// vouched one. Unvouched copies are never returned here.
std::optional<SymKey> SymKeyCache::findKey(const std::string& keyID) {
  if (auto local = findLocalKey(keyID)) return local;
  MutexLock guard(lock_);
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
  MutexLock guard(lock_);
  return received_.count(keyID) != 0;
}

bool SymKeyCache::hasKeyFromLocked(const std::string& keyID, const std::string& giver) const {
  // A local key counts as held from any giver.
  if (hasLocalKey(keyID)) return true;
  const auto found = received_.find(keyID);
  if (found == received_.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const ReceivedKey& candidate) { return candidate.giver == giver; });
}

bool SymKeyCache::hasKeyFrom(const std::string& keyID, const std::string& giver) const {
  MutexLock guard(lock_);
  return hasKeyFromLocked(keyID, giver);
}

// Adds one giver's copy of a key, refusing a second copy from the same giver. When the key already
// has MAX_GIVERS_PER_KEY copies, the first unvouched copy is evicted. Failing that, and only with
// mayEvictVouched, the first unconfirmed copy goes, else the first copy. The key's last use moves
// to `lastUse`, or now, only if that is later, and no creation time is set.
bool SymKeyCache::storeLocked(const std::string& keyID, ReceivedKey key, bool mayEvictVouched,
                              std::optional<std::int64_t> lastUse) {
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
    countLocked(*victim, -1);
    held.erase(victim);
  }
  countLocked(key, 1);
  held.push_back(std::move(key));
  const std::int64_t when = lastUse.value_or(clock_());
  const auto times = times_.find(keyID);
  if (times == times_.end() || times->second.lastUse < when) setTimesLocked(keyID, Times{when, {}});
  return true;
}

bool SymKeyCache::addExternalKey(const std::string& keyID, const std::string& giver,
                                 const SymKey& key, bool asked) {
  // Local keys are written with lock_ held and so are received keys here, so
  // the test and the store cannot be split by another store.
  MutexLock guard(lock_);
  if (hasLocalKey(keyID)) return false;
  // `asked` makes the copy vouched and also allows evicting vouched copies; a copy never arrives
  // confirmed here.
  return storeLocked(keyID, ReceivedKey{giver, key, asked, false}, asked);
}

SymKeyCache::Unasked SymKeyCache::addUnaskedKey(const std::string& keyID,
                                                const std::string& giver, const SymKey& key) {
  MutexLock guard(lock_);
  if (hasKeyFromLocked(keyID, giver)) return Unasked::HELD;
  const auto counts = givers_.find(giver);
  // The counts are copied before storing, so the result reports whether the giver had any vouched
  // copy before this key arrived.
  const GiverKeys held = counts == givers_.end() ? GiverKeys{} : counts->second;
  if (held.unvouched >= MAX_UNUSED_UNASKED_PER_GIVER) return Unasked::FULL;
  // Never in place of a key another giver gave under the same ID.
  if (!storeLocked(keyID, ReceivedKey{giver, key, false, false}, false)) return Unasked::FULL;
  return held.vouched > 0 ? Unasked::STORED : Unasked::STORED_FROM_STRANGER;
}

std::vector<SymKeyCache::ReceivedKey> SymKeyCache::candidatesFor(const std::string& keyID,
                                                                 const std::string& sender) const {
  MutexLock guard(lock_);
  const auto found = received_.find(keyID);
  if (found == received_.end()) return {};
  std::vector<ReceivedKey> out = found->second;
  // A key nobody asked for stands only for its giver's own messages.
  std::erase_if(out, [&sender](const ReceivedKey& candidate) {
    return !candidate.vouched && candidate.giver != sender;
  });
  // The sender's own copy ranks first, then confirmed copies, then the rest. stable_sort keeps
  // arrival order within a rank.
  auto rank = [&sender](const ReceivedKey& candidate) {
    if (candidate.giver == sender) return 0;
    return candidate.confirmed ? 1 : 2;
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const ReceivedKey& a, const ReceivedKey& b) { return rank(a) < rank(b); });
  return out;
}

// Records that `giver`'s copy opened a message from `sender`. It marks the copy vouched, sets
// confirmed by the rule below, and recounts givers_. It returns the updated copy only when
// something changed; otherwise it returns nullopt, as it does when that giver has no copy.
std::optional<SymKeyCache::ReceivedKey> SymKeyCache::opened(const std::string& keyID,
                                                            const std::string& giver,
                                                            const std::string& sender) {
  MutexLock guard(lock_);
  const auto found = received_.find(keyID);
  if (found == received_.end()) return std::nullopt;
  for (ReceivedKey& candidate : found->second) {
    if (candidate.giver != giver) continue;
    // A key that opened a signed message is that sender's key: it may be
    // handed on. It belongs to its giver only if the giver sent the message.
    const bool confirmed = candidate.confirmed || giver == sender || giver.empty();
    // Already vouched with the same confirmed state, so there is nothing new to record.
    if (candidate.vouched && candidate.confirmed == confirmed) return std::nullopt;
    countLocked(candidate, -1);
    candidate.vouched = true;
    candidate.confirmed = confirmed;
    countLocked(candidate, 1);
    return candidate;
  }
  return std::nullopt;
}

void SymKeyCache::failWaits(const std::string& keyID, const std::string& giver,
                            std::exception_ptr why) {
  MutexLock guard(lock_);
  auto pair = std::make_pair(keyID, giver);
  // At MAX_FAILURES_REMEMBERED, a new pair evicts the oldest entry. An existing pair is simply
  // overwritten and does not grow the map.
  if (failures_.size() >= MAX_FAILURES_REMEMBERED && failures_.count(pair) == 0) {
    // Rare (a holder refuses a requester once in a while): a scan will do.
    failures_.erase(std::min_element(failures_.begin(), failures_.end(),
                                     [](const auto& a, const auto& b) {
                                       return a.second.when < b.second.when;
                                     }));
  }
  failures_[std::move(pair)] = Failed{std::move(why), std::chrono::steady_clock::now()};
}

std::exception_ptr SymKeyCache::recentFailure(const std::string& keyID, const std::string& giver,
                                              std::chrono::steady_clock::duration maxAge) {
  MutexLock guard(lock_);
  const auto failed = failures_.find(std::make_pair(keyID, giver));
  if (failed == failures_.end()) return nullptr;
  // A failure younger than maxAge is returned. An older one is erased by this lookup, so stale
  // entries go lazily.
  if (std::chrono::steady_clock::now() - failed->second.when < maxAge) return failed->second.why;
  failures_.erase(failed);
  return nullptr;
}

std::exception_ptr SymKeyCache::failureOf(const std::string& keyID,
                                          const std::string& giver) const {
  MutexLock guard(lock_);
  const auto failed = failures_.find(std::make_pair(keyID, giver));
  // Unlike recentFailure, this ignores age and erases nothing.
  return failed == failures_.end() ? nullptr : failed->second.why;
}

// Rekeys in three cases: the namespace has no current key, the current key was restored from saved
// state, or retention is on and the key was created at least the retention ago. For example, with
// retention 100, a key created at 850 is replaced at 950.
std::string SymKeyCache::currentKeyIDLocked(const std::string& ns) {
  auto current = currentKeyIDs_[ns];
  bool replace = !current || restoredCurrentKeyIDs_.count(current.get()) != 0;
  if (!replace && retention_ != 0) {
    // A current key older than the retention is retired: readers keep the
    // replay windows of its messages only so long.
    const auto times = times_.find(current.get());
    replace = times != times_.end() && times->second.created &&
              *times->second.created <= clock_() - retention_;
  }
  if (replace) rekeyLocked(ns);
  return current.get();
}

std::string SymKeyCache::getCurrentKeyID(const std::string& ns) {
  MutexLock guard(lock_);
  return currentKeyIDLocked(ns);
}

SymKey& SymKeyCache::getCurrentLocalSymKey(const std::string& ns) {
  MutexLock guard(lock_);
  return localKeys_[currentKeyIDLocked(ns)].get();
}

SymKeyCache::KeyMap::MonitorRef SymKeyCache::currentLocalKey(const std::string& ns) {
  MutexLock guard(lock_);
  return localKeys_[currentKeyIDLocked(ns)];
}

std::string SymKeyCache::getNamespace(const std::string& keyID) {
  MutexLock guard(lock_);
  auto ns = namespaces_[keyID];
  if (!ns) {
    // Do not let lookups of foreign key IDs grow the map.
    namespaces_.remove(keyID);
    throw NoSuchElementException("No such element.");
  }
  return ns.get();
}

// Writes every local key with its Base64 namespace and its times, and every current key ID. It
// also writes one entry per received copy, each carrying the key's shared last use. Local IDs
// lacking a key or a namespace are skipped.
Values SymKeyCache::save() {
  MutexLock guard(lock_);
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
    if (const auto times = times_.find(id); times != times_.end()) {
      setTime(entry, CREATED, times->second.created);
      setTime(entry, LAST_USE, times->second.lastUse);
    }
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
    const auto times = times_.find(entry.first);
    const std::optional<std::int64_t> lastUse =
        times == times_.end() ? std::nullopt : std::optional<std::int64_t>(times->second.lastUse);
    for (const ReceivedKey& candidate : entry.second) {
      // The key's own ID names it, so the record always reads back.
      record[EXTERNAL_KEYS].append(receivedRecord(candidate, lastUse));
    }
  }
  return record;
}

// `count` is a previous keysMade value. Queued IDs made before it are popped and counted into
// madeBase_. Each remaining listed key becomes its own record, naming itself as its namespace's
// current key. For example, base 5 with 3 queued and count 6 pops one ID, base becomes 6, and
// records start at index 0.
std::vector<Values> SymKeyCache::recordsOfKeysMadeSince(unsigned long count) {
  MutexLock guard(lock_);
  // The keys before `count` were handed out already and are not asked for
  // again.
  while (madeBase_ < count && !madeOrder_.empty()) {
    madeOrder_.pop_front();
    ++madeBase_;
  }
  std::vector<Values> records;
  for (std::size_t i = count - madeBase_; i < madeOrder_.size(); ++i) {
    const std::string& id = madeOrder_[i];
    const auto key = localKeys_.find(id);
    const auto ns = namespaces_.find(id);
    if (!key || !*key || !ns || !*ns) continue;
    Values record;
    record[LOCAL_KEYS] = Json::Value(Json::arrayValue);
    record[CURRENT_KEY_IDS] = Json::Value(Json::arrayValue);
    record[EXTERNAL_KEYS] = Json::Value(Json::arrayValue);
    Values entry = keyRecord(id, key->get());
    entry[NAMESPACE] = orvex::util::base64::encode(ns->get());
    if (const auto times = times_.find(id); times != times_.end()) {
      setTime(entry, CREATED, times->second.created);
      setTime(entry, LAST_USE, times->second.lastUse);
    }
    record[LOCAL_KEYS].append(std::move(entry));
    Values current;
    current[NAMESPACE] = orvex::util::base64::encode(ns->get());
    current[Constants::KEY_ID] = id;
    record[CURRENT_KEY_IDS].append(std::move(current));
    records.push_back(std::move(record));
  }
  return records;
}

// Wraps one received copy in a full record with empty local and current lists, so parse accepts it
// like saved state.
Values SymKeyCache::recordOfReceived(const ReceivedKey& candidate,
                                     std::optional<std::int64_t> lastUse) {
  Values record;
  record[LOCAL_KEYS] = Json::Value(Json::arrayValue);
  record[CURRENT_KEY_IDS] = Json::Value(Json::arrayValue);
  record[EXTERNAL_KEYS] = Json::Value(Json::arrayValue);
  record[EXTERNAL_KEYS].append(receivedRecord(candidate, lastUse));
  return record;
}

// Checks a saved record into a Snapshot without touching the cache. Local keys come back spent,
// and a repeated local ID is malformed. Each current ID must name a local key of the same
// namespace, with at most one current key per namespace.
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
    snapshot.localKeys.push_back({std::move(key), std::move(id), std::move(ns),
                                  time(entry, CREATED), time(entry, LAST_USE)});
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

// Merges a snapshot into the live cache. Local keys already held are kept, not overwritten.
void SymKeyCache::restore(const Snapshot& snapshot) {
  MutexLock guard(lock_);
  const std::int64_t now = clock_();
  for (const auto& local : snapshot.localKeys) {
    auto key = localKeys_[local.keyID];
    if (key) continue;
    key = local.key;
    namespaces_[local.keyID] = local.ns;
    keysOfNamespace_[local.ns].insert(local.keyID);
    const std::int64_t created = local.created.value_or(now);
    // Last use is raised to at least the creation time. For example, created 500 with last use 400
    // is stored with last use 500.
    setTimesLocked(local.keyID, Times{std::max(created, local.lastUse.value_or(now)), created});
  }
  for (const auto& [ns, id] : snapshot.currentKeyIDs) {
    auto current = currentKeyIDs_[ns];
    // A key made in this run stays current; otherwise the saved one stands in
    // until the next use replaces it.
    if (current && restoredCurrentKeyIDs_.count(current.get()) == 0) continue;
    current = id;
    // Marking the ID as restored keeps it from being live. The next currentKeyIDLocked then
    // replaces it, and prepareNextKey refuses to build on it.
    restoredCurrentKeyIDs_.insert(id);
  }
  for (std::size_t i = 0; i < snapshot.externalKeys.size(); ++i) {
    const auto& [id, value] = snapshot.externalKeys[i];
    if (hasLocalKey(id)) continue;
    // A snapshot without givers (an older layout) vouches for its keys.
    const Snapshot::ReceivedFrom from = i < snapshot.externalGivers.size()
                                            ? snapshot.externalGivers[i]
                                            : Snapshot::ReceivedFrom{};
    // When the store is refused, a copy already held from the same giver with equal key bytes only
    // gains vouched or confirmed flags. Nothing already learnt is cleared.
    if (storeLocked(id, ReceivedKey{from.giver, value, from.vouched, from.confirmed}, false,
                    from.lastUse)) {
      continue;
    }
    // A key held here already from the same giver stays; what was learnt
    // about that same key is kept.
    for (ReceivedKey& held : received_[id]) {
      if (held.giver != from.giver || held.key.key() != value.key()) continue;
      countLocked(held, -1);
      held.vouched = held.vouched || from.vouched;
      held.confirmed = held.confirmed || from.confirmed;
      countLocked(held, 1);
    }
  }
}

}  // namespace orvex::kova

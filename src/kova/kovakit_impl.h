#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kova/key_sharer.h"
#include "kova/key_waits.h"
#include "kova/kit_journal.h"
#include "kova/kova_message.h"
#include "kova/peer_link.h"
#include "orvex/link_state.h"
#include "kova/replay_protector.h"
#include "kova/signed_kova_message.h"
#include "kova/sym_key_cache.h"
#include "kova/task_pool.h"
#include "orvex/kovakit.h"
#include "orvex/property_store.h"
#include "orvex/thread_annotations.h"

namespace orvex::kova {

// Everything behind the KovaKit facade (see orvex/kovakit.h for the
// contract of each operation).
//
// Shutdown: close() closes the session layer first, so no answer arrives
// and no request is taken any more, then wakes every key wait. The
// destructor closes, then joins the task threads (every pending
// continuation has run by then), and only then are the parts destroyed.
class KovaKit::Impl {
 public:
  using PeerFactory = std::function<std::unique_ptr<PeerLink>()>;

  // Threads of the task pool. Key waits hold none, so a few threads serve
  // any number of waiting decryptions.
  static constexpr std::size_t TASK_THREADS = 4;
  // At most this many threads for asynchronous encryptions, whatever the
  // number of cores.
  static constexpr std::size_t MAX_ENCRYPTION_THREADS = 8;

  // Checks the Kit's settings, reads the state file (before anything goes
  // on the network), makes the session layer with `makePeer`, the key cache,
  // the replay protector and the key sharer, and starts the session layer.
  // `clock` tells the time that key retention counts in.
  Impl(PropertyStore configuration, const PeerFactory& makePeer, const Whitelist& whitelist,
       SymKeyCache::WallClock clock = SymKeyCache::systemNow);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl();

  std::string encryptMessage(const Message& message, const std::string& ns);
  void encryptMessage(const Message& message, const std::string& ns,
                      const EncryptSuccess& onSuccess, const Failure& onError);
  Message decryptMessage(const std::string& text);
  void decryptMessage(const std::string& text, const DecryptSuccess& onSuccess,
                      const Failure& onError);
  void preShareKey(const std::string& uid, const std::string& keyID);
  void queryForKey(const std::string& uid, const std::string& keyID, int timeout);
  void rekey(const std::string& ns);
  std::string currentKeyID(const std::string& ns);
  LinkStatus linkStatus() const;
  void setLinkListener(LinkListener listener);
  std::vector<std::string> namespaces() const;
  void forgetNamespace(const std::string& ns);
  void resetReplayProtector();
  void resetReplayProtector(const std::string& ns);
  void load(std::istream& in, const std::string& password);
  void save(std::ostream& out, const std::string& password) const;
  void close();
  const std::string& getUID() const;

  // For tests.
  SymKeyCache& keyCache() { return *cache_; }
  ReplayProtector& replayProtector() { return *protector_; }
  // Drops the keys and windows whose retention is over, now.
  void dropExpired();
  std::size_t pendingKeyWaits() const { return keyWaits_.size(); }

 private:
  // Structure, then the sender's signature.
  SignedKovaMessage readVerified(const std::string& text) const;
  // Records the nonce of a message that opened: only such a message
  // consumes it.
  Message accept(const SignedKovaMessage& message, const KovaMessage& opened);
  // Opens the message with the keys held for its key ID (see
  // SymKeyCache::candidatesFor). Nothing when none fits and the sender has
  // given none; the cipher's exception when the own key or the sender's
  // key does not fit.
  std::optional<Message> openHeld(const SignedKovaMessage& message);
  // As openHeld, once the sender answered.
  Message openAnswered(const SignedKovaMessage& message);
  // Throws unless automatic key query is on.
  void requireAutomaticQuery() const;
  // Asks `holder` (unless already asked) and blocks until `holder` gave a
  // key under `keyID`.
  void awaitKey(const std::string& keyID, const std::string& holder, long timeout);
  // Returns when a wait for the key of `holder` ended with the key; throws
  // what the other outcomes mean (`timeout`: the wait's limit, for the text).
  void endWait(KeyWaits::Outcome outcome, const std::string& keyID, const std::string& holder,
               long timeout);
  void requestKey(const std::string& keyID, const std::string& holder,
                  const KeyWaits::Deadline& deadline);

  // Runs `task` on `pool`; every failure (and one of onSuccess inside it)
  // reaches onError.
  void submit(TaskPool& pool, const Failure& onError, std::function<void()> task);
  // One per core, up to MAX_ENCRYPTION_THREADS.
  static std::size_t encryptionThreads();
  static void guarded(const Failure& onError, const std::function<void()>& task);

  // The state file and its journal, when a state file is configured: the
  // state file is read, the journal replayed and folded into it.
  void loadStateFile();
  std::string journalPath() const;
  void writeStateFile();
  // Writes the state file with everything the journal holds and empties it.
  void compactJournal();
  // Journals the keys made since the last call and waits until they are on
  // disk: a key is written down before anything is encrypted under it.
  void persistNewKeys();
  // Folds the journal into the state file on a pool thread once it has
  // grown past twice the state file (and a floor), so that its size, and
  // the time a restart takes to read it, stay in proportion to the state.
  void compactWhenLarge();
  // Journals a received key (queued; on disk with the next commit).
  void journalReceived(const SymKeyCache::ReceivedKey& key);
  // Stops traffic and wakes every wait; safe to repeat.
  void shutdownTraffic();
  // dropExpired() when its time has come: at most every SWEEP_INTERVAL (or
  // a 24th of the retention), so its cost spreads over many calls.
  void dropExpiredFromTimeToTime();

  const PropertyStore configuration_;
  const bool automaticQueryEnabled_;
  const long automaticQueryTimeout_;  // milliseconds; <= 0: no limit
  const std::string persistencePath_;
  std::string persistencePassword_;  // wiped in the destructor
  const bool persistenceSync_;
  const bool automaticGroupRekeying_;
  const SymKeyCache::WallClock clock_;
  const std::int64_t retention_;  // seconds; 0: keys are kept for ever
  std::atomic<std::int64_t> nextSweep_{0};
  std::string fileKey_;  // derived from the password; wiped in the destructor
  std::string resumePoint_;  // the session layer's position read from the state file
  // The message service link as last told by the session layer; declared
  // before peer_, whose threads tell it until peer_ is gone.
  mutable Mutex linkMutex_;
  std::condition_variable linkChanged_;
  LinkStatus link_ KOVA_GUARDED_BY(linkMutex_);
  LinkListener appListener_ KOVA_GUARDED_BY(linkMutex_);
  void onLinkChange(const LinkStatus& status);
  // Returns once the link is up; throws MessageServiceUnreachableException
  // or MessageServiceAccessException when it is not within a short grace
  // (or `deadline`), since a request could not be sent.
  void requireLink(const std::string& holder, const KeyWaits::Deadline& deadline);
  // Set once peer_ and sharer_ are made. The start writes the state file
  // and may drop expired keys (a journal fold) before that, when the
  // session layer has no position and no reader is remembered yet.
  std::atomic<bool> peerMade_{false};
  std::unique_ptr<SymKeyCache> cache_;
  std::unique_ptr<ReplayProtector> protector_;
  // Declared before peer_: loadStateFile, run in its initializer, uses them.
  std::unique_ptr<KitJournal> journal_;  // made by loadStateFile when persisting
  Mutex persistenceLock_;                // serialises journaling made keys and compaction
  // keysMade() when last journaled
  unsigned long keysPersisted_ KOVA_GUARDED_BY(persistenceLock_) = 0;
  std::atomic<std::uint64_t> stateBytes_{0};  // size of the state file last written
  std::atomic<bool> compacting_{false};       // a compaction is queued or running
  std::unique_ptr<PeerLink> peer_;
  const Whitelist whitelist_;
  TaskPool pool_;
  // Asynchronous encryptions only. An encryption waits for nothing on the
  // network (it signs with the Kit's own key), so one thread per core keeps
  // every core signing; on pool_ it would share threads with decryptions
  // that may wait for a certificate lookup, and more threads than cores
  // only hand each call to a thread that then waits for a core.
  TaskPool encrypters_;
  KeyWaits keyWaits_;  // timers on pool_, so declared after it
  std::unique_ptr<KeySharer> sharer_;

  std::atomic<bool> closed_{false};
  std::atomic<bool> destroying_{false};
};

}  // namespace orvex::kova

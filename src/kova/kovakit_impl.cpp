#include "kova/kovakit_impl.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/atomic_file.h"
#include "core/secret.h"
#include "kova/kit_configuration.h"
#include "kova/kit_persistence.h"
#include "kova/kova_message_decrypter.h"
#include "kova/kova_message_encrypter.h"
#include "kova/kova_message_signer.h"
#include "kova/kova_message_verifier.h"
#include "orvex/log.h"
#include "orvex/text.h"
#include "orvex/values.h"
#include "pki/crypto_util.h"

namespace orvex::kova {
namespace {

using Interrupted = SymKeyCache::KeyMap::InterruptedException;
const std::string INTERRUPTED = "Monitor interrupted.";
const std::string BAD_SIGNATURE = "Message signature could not be verified.";
const std::string NO_AUTOMATIC_QUERY = "Key not in cache. Automatic key query is not enabled.";

// Waits longer than this count as this long, so that deadlines stay far
// from the clock's range.
constexpr long MAX_WAIT_MS = INT_MAX;

long boundedWait(long timeout) { return std::min(timeout, MAX_WAIT_MS); }

KeyWaits::Deadline deadlineAfter(long timeout) {
  if (timeout <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(boundedWait(timeout));
}

// How long a key request waits for a link that is down to come back before
// it fails: the link usually answers within a round trip.
constexpr std::chrono::milliseconds LINK_GRACE{2000};

KeyRefusedException refusedBy(const std::string& holder, const std::string& keyID) {
  return KeyRefusedException(holder + " refused to give key " + keyID +
                             " to this user: its whitelist does not admit this user.");
}

// `refusal`: why the message service did not store the request, when it
// never did.
KeyWaitTimeoutException timedOut(long timeout, const std::string& holder,
                                 const std::string& refusal) {
  const std::string within = "Key not received within " + std::to_string(boundedWait(timeout)) +
                             " ms. ";
  if (!refusal.empty()) {
    return KeyWaitTimeoutException(
        within + "The message service refused to store the key request to " + holder + " (" +
        refusal + "), also when it was sent again: its store may be unavailable. Decrypt again "
        "once the message service works.");
  }
  return KeyWaitTimeoutException(within +
                                 "Its holder did not answer: it may be offline, or run a "
                                 "version that does not say when it refuses.");
}

// A wait for a key is named by the key ID and the user asked for it: only
// that user's answer ends it. Key IDs never hold a NUL.
constexpr char WAIT_SEPARATOR = '\0';

std::string waitName(const std::string& keyID, const std::string& holder) {
  return keyID + WAIT_SEPARATOR + holder;
}

// How often expired keys are looked for, in seconds, at most.
constexpr std::int64_t SWEEP_INTERVAL = 3600;
// Replay windows are kept this many retention times after their last check.
constexpr std::int64_t WINDOW_RETENTION_FACTOR = 3;

// The journal is folded into the state file once it is larger than this
// and twice the state file.
constexpr std::uint64_t MIN_JOURNAL_BYTES = 256 * 1024;

// The journal lives beside the state file.
const std::string JOURNAL_SUFFIX = ".journal";

bool fileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

KovaKit::Impl::Impl(PropertyStore configuration, const PeerFactory& makePeer,
                    const Whitelist& whitelist, SymKeyCache::WallClock clock)
    : configuration_(checkConfiguration(configuration)),
      automaticQueryEnabled_(static_cast<bool>(configuration_[AUTOMATIC_QUERY_ENABLED])),
      automaticQueryTimeout_(static_cast<long>(configuration_[AUTOMATIC_QUERY_TIMEOUT])),
      persistencePath_(configuration_[PERSISTENCE_PATH]),
      persistencePassword_(configuration_[PERSISTENCE_PASSWORD]),
      persistenceSync_(!configuration_.contains(PERSISTENCE_SYNC) ||
                       static_cast<bool>(configuration_[PERSISTENCE_SYNC])),
      automaticGroupRekeying_(configuration_.contains(AUTOMATIC_GROUP_REKEYING) &&
                              static_cast<bool>(configuration_[AUTOMATIC_GROUP_REKEYING])),
      clock_(std::move(clock)),
      retention_(keyRetentionSeconds(configuration_)),
      cache_(std::make_unique<SymKeyCache>(clock_, retention_)),
      protector_(std::make_unique<ReplayProtector>(
          static_cast<int>(configuration_[NONCE_VALIDATOR_WINDOW_SIZE]), clock_)),
      // The state file is read before the session layer is made, so a wrong
      // persistence password fails before anything goes on the network.
      peer_((loadStateFile(), makePeer())),
      whitelist_(whitelist),
      pool_(TASK_THREADS),
      encrypters_(encryptionThreads()),
      keyWaits_(pool_.executor(),
                [this](const std::string& name) {
                  const std::size_t split = name.find(WAIT_SEPARATOR);
                  return cache_->hasKeyFrom(name.substr(0, split), name.substr(split + 1));
                },
                [this](const std::string& name) {
                  const std::size_t split = name.find(WAIT_SEPARATOR);
                  return cache_->failureOf(name.substr(0, split), name.substr(split + 1)) !=
                         nullptr;
                }),
      sharer_(std::make_unique<KeySharer>(
          *peer_, *cache_, whitelist_, configuration_,
          [this](std::function<void()> task) { pool_.post(std::move(task)); },
          [this](const std::string& keyID, const std::string& giver) {
            for (const SymKeyCache::ReceivedKey& key : cache_->candidatesFor(keyID, giver)) {
              if (key.giver == giver) journalReceived(key);
            }
            keyWaits_.arrived(waitName(keyID, giver));
          },
          [this](const std::string& keyID, const std::string& holder) {
            cache_->failWaits(keyID, holder, std::make_exception_ptr(refusedBy(holder, keyID)));
            keyWaits_.arrived(waitName(keyID, holder));
          },
          [this](std::chrono::milliseconds delay, std::function<void()> task) {
            pool_.postAfter(delay, std::move(task));
          })) {
  peerMade_ = true;
  if (!journal_) cache_->listKeysMade(false);
  peer_->setLinkListener([this](const LinkStatus& status) { onLinkChange(status); });
  {
    MutexLock guard(linkMutex_);
    link_ = peer_->linkStatus();
  }
  try {
    // A restarted Kit resumes where it stopped: requests it answered before
    // are not delivered (and answered) again.
    peer_->startFrom(resumePoint_);
  } catch (...) {
    // Nothing may reach the sharer while the parts are taken down.
    peer_->close();
    throw;
  }
}

KovaKit::Impl::~Impl() {
  destroying_ = true;
  try {
    close();
  } catch (const std::exception& e) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL,
             std::string("Could not write the state of KOVA on closing. (") + e.what() + ")");
  }
  shutdownTraffic();
  encrypters_.join();
  pool_.join();
  OPENSSL_cleanse(persistencePassword_.data(), persistencePassword_.size());
  OPENSSL_cleanse(fileKey_.data(), fileKey_.size());
}

std::string KovaKit::Impl::encryptMessage(const Message& message, const std::string& ns) {
  // The handle keeps the key alive should the namespace be forgotten meanwhile.
  std::optional<SymKeyCache::KeyMap::MonitorRef> current(cache_->currentLocalKey(ns));
  // A new key is written down before anything is encrypted under it.
  persistNewKeys();
  std::optional<Nonce> next;
  // Other threads may spend the new key too before this one gets a nonce
  // of it: then it takes the next one.
  while (!next) {
    try {
      next = current->get().nonce()++;
    } catch (const NonceExpiredException&) {
      if (!automaticGroupRekeying_) throw;
      cache_->rekeyIfCurrent(ns, orvex::util::base64::encode(current->get().keyID()));
      current.emplace(cache_->currentLocalKey(ns));
      persistNewKeys();
    }
  }
  SymKey& cached = current->get();
  cache_->used(orvex::util::base64::encode(cached.keyID()), clock_());
  dropExpiredFromTimeToTime();
  const Nonce nonce = *next;
  const SymKey key(cached);
  const EncryptedKovaMessage encrypted =
      KovaMessageEncrypter(key, nonce).encrypt(KovaMessage(peer_->uid(), message));
  const SignedKovaMessage signedMessage =
      KovaMessageSigner::overBytes([this](const std::string& data) {
        return peer_->signBytes(data);
      }).sign(encrypted);
  return signedMessage.toText();
}

void KovaKit::Impl::encryptMessage(const Message& message, const std::string& ns,
                                   const EncryptSuccess& onSuccess, const Failure& onError) {
  submit(encrypters_, onError,
         [this, message, ns, onSuccess] { onSuccess(encryptMessage(message, ns)); });
}

SignedKovaMessage KovaKit::Impl::readVerified(const std::string& text) const {
  const SignedKovaMessage message = SignedKovaMessage::fromText(text);
  const KovaMessageVerifier verifier = KovaMessageVerifier::overBytes(
      [this](const std::string& data, const std::string& signature, const std::string& uid) {
        return peer_->verifyBytes(data, signature, uid);
      });
  if (!verifier.verify(message)) throw Exception(BAD_SIGNATURE);
  return message;
}

Message KovaKit::Impl::accept(const SignedKovaMessage& message, const KovaMessage& opened) {
  protector_->check(message.keyID(), message.nonce(), message.uid());
  const std::int64_t now = clock_();
  cache_->used(message.keyID(), now);
  if (journal_) {
    // The nonce is on disk before the plaintext leaves: a crash right after
    // cannot make the message open again.
    journal_->commit(
        journal_->append(nonceEvent(message.keyID(), message.uid(), message.nonce(), now)));
    compactWhenLarge();
  }
  dropExpiredFromTimeToTime();
  return Message(opened.secretData(), opened.immutableData(), opened.mutableData());
}

std::optional<Message> KovaKit::Impl::openHeld(const SignedKovaMessage& message) {
  const std::string& keyID = message.keyID();
  if (const std::optional<SymKey> local = cache_->findLocalKey(keyID)) {
    return accept(message, KovaMessageDecrypter(*local, message.nonce()).decrypt(message));
  }
  // The signature is verified, so the cipher text is what the sender made:
  // a key that opens it is the sender's key, whoever gave it. Trying each
  // held key costs one tag check.
  std::exception_ptr senderKeyFailed;
  for (const SymKeyCache::ReceivedKey& candidate : cache_->candidatesFor(keyID, message.uid())) {
    std::optional<KovaMessage> opened;
    try {
      opened = KovaMessageDecrypter(candidate.key, message.nonce()).decrypt(message);
    } catch (const Exception&) {
      if (candidate.giver == message.uid()) senderKeyFailed = std::current_exception();
      continue;
    }
    if (const auto learnt = cache_->opened(keyID, candidate.giver, message.uid())) {
      journalReceived(*learnt);
    }
    return accept(message, *opened);
  }
  // The sender's own key does not fit its message: asking again would not help.
  if (senderKeyFailed) std::rethrow_exception(senderKeyFailed);
  return std::nullopt;
}

Message KovaKit::Impl::openAnswered(const SignedKovaMessage& message) {
  if (std::optional<Message> opened = openHeld(message)) return std::move(*opened);
  throw NoSuchElementException("Key not in cache.");
}

void KovaKit::Impl::requireAutomaticQuery() const {
  if (!automaticQueryEnabled_) throw NoSuchElementException(NO_AUTOMATIC_QUERY);
}

void KovaKit::Impl::requestKey(const std::string& keyID, const std::string& holder,
                               const KeyWaits::Deadline& deadline) {
  if (closed_) throw Interrupted(INTERRUPTED);
  // A holder that just refused would not even say so again (it refuses a
  // requester once in that time): the refusal stands until then.
  if (std::exception_ptr refused = cache_->recentFailure(keyID, holder, KeySharer::REFUSAL_MEMORY)) {
    std::rethrow_exception(refused);
  }
  requireLink(holder, deadline);
  sharer_->requestKeyOnce(keyID, holder, deadline);
}

void KovaKit::Impl::awaitKey(const std::string& keyID, const std::string& holder, long timeout) {
  const KeyWaits::Deadline deadline = deadlineAfter(timeout);
  requestKey(keyID, holder, deadline);
  // The same deadline as the request's, so the request has timed out when
  // the wait has.
  endWait(keyWaits_.wait(waitName(keyID, holder), deadline), keyID, holder, timeout);
}

void KovaKit::Impl::endWait(KeyWaits::Outcome outcome, const std::string& keyID,
                            const std::string& holder, long timeout) {
  switch (outcome) {
    case KeyWaits::Outcome::HELD:
      return;
    case KeyWaits::Outcome::FAILED:
      if (std::exception_ptr why = cache_->failureOf(keyID, holder)) std::rethrow_exception(why);
      throw refusedBy(holder, keyID);
    case KeyWaits::Outcome::TIMED_OUT:
      throw timedOut(timeout, holder, sharer_->requestRefusal(keyID, holder));
    case KeyWaits::Outcome::CLOSED:
      break;
  }
  throw Interrupted(INTERRUPTED);
}

Message KovaKit::Impl::decryptMessage(const std::string& text) {
  const SignedKovaMessage message = readVerified(text);
  if (std::optional<Message> opened = openHeld(message)) return std::move(*opened);
  requireAutomaticQuery();
  awaitKey(message.keyID(), message.uid(), automaticQueryTimeout_);
  return openAnswered(message);
}

void KovaKit::Impl::decryptMessage(const std::string& text, const DecryptSuccess& onSuccess,
                                   const Failure& onError) {
  submit(pool_, onError, [this, text, onSuccess, onError] {
    auto message = std::make_shared<const SignedKovaMessage>(readVerified(text));
    if (std::optional<Message> opened = openHeld(*message)) {
      onSuccess(*opened);
      return;
    }
    requireAutomaticQuery();
    const KeyWaits::Deadline deadline = deadlineAfter(automaticQueryTimeout_);
    requestKey(message->keyID(), message->uid(), deadline);
    // The wait holds no thread: the rest runs when the sender's key is there.
    keyWaits_.whenHeld(waitName(message->keyID(), message->uid()), deadline,
                       [this, message, onSuccess, onError](KeyWaits::Outcome outcome) {
                         guarded(onError, [&] {
                           endWait(outcome, message->keyID(), message->uid(),
                                   automaticQueryTimeout_);
                           onSuccess(openAnswered(*message));
                         });
                       });
  });
}

void KovaKit::Impl::preShareKey(const std::string& uid, const std::string& keyID) {
  sharer_->verifyRequest(keyID, uid);
  sharer_->handleRequest(keyID, uid);
}

void KovaKit::Impl::queryForKey(const std::string& uid, const std::string& keyID, int timeout) {
  SymKey::checkKeyID(keyID);
  if (cache_->hasKeyFrom(keyID, uid)) return;
  awaitKey(keyID, uid, timeout);
}

void KovaKit::Impl::rekey(const std::string& ns) {
  cache_->rekey(ns);
  persistNewKeys();
  dropExpiredFromTimeToTime();
}

std::string KovaKit::Impl::currentKeyID(const std::string& ns) {
  const std::string keyID = cache_->getCurrentKeyID(ns);
  persistNewKeys();
  return keyID;
}

std::vector<std::string> KovaKit::Impl::namespaces() const { return cache_->namespaces(); }

void KovaKit::Impl::forgetNamespace(const std::string& ns) {
  // Under the persistence lock, so that no compaction writes the keys
  // between the record and the dropping.
  MutexLock guard(persistenceLock_);
  // On disk first: a crash right after must not bring the keys back.
  if (journal_) journal_->commit(journal_->append(forgetEvent(ns)));
  protector_->forget(cache_->forgetNamespace(ns));
  sharer_->forgetNamespace(ns);
}

void KovaKit::Impl::dropExpired() {
  if (retention_ == 0) return;
  const std::vector<std::string> dropped = cache_->dropExpired();
  // Readers are remembered for pre-sharing as long as the key they fetched.
  if (peerMade_) sharer_->forgetKeys(dropped);
  // A window outlives its key: its key can be fetched again from its owner,
  // who keeps it at most twice the retention after making it; the window
  // then still refuses the messages it has seen (see docs/security.md).
  protector_->dropExpired(WINDOW_RETENTION_FACTOR * retention_,
                          [this](const std::string& keyID) { return cache_->holds(keyID); });
}

void KovaKit::Impl::dropExpiredFromTimeToTime() {
  if (retention_ == 0) return;
  const std::int64_t now = clock_();
  std::int64_t due = nextSweep_.load();
  if (now < due) return;
  const std::int64_t interval = std::clamp<std::int64_t>(retention_ / 24, 1, SWEEP_INTERVAL);
  if (!nextSweep_.compare_exchange_strong(due, now + interval)) return;  // another thread sweeps
  dropExpired();
}

void KovaKit::Impl::resetReplayProtector() { protector_->reset(); }

void KovaKit::Impl::resetReplayProtector(const std::string& ns) {
  protector_->reset(cache_->getCurrentKeyID(ns));
  persistNewKeys();
}

void KovaKit::Impl::load(std::istream& in, const std::string& password) {
  loadKitState(in, password, *cache_, *protector_);
  keyWaits_.recheck();
  if (journal_) compactJournal();
}

void KovaKit::Impl::save(std::ostream& out, const std::string& password) const {
  saveKitState(out, password, *cache_, *protector_);
}

void KovaKit::Impl::close() {
  shutdownTraffic();
  if (journal_) compactJournal();
}

void KovaKit::Impl::shutdownTraffic() {
  try {
    peer_->close();
  } catch (const std::exception& e) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL,
             std::string("Session layer did not close cleanly. (") + e.what() + ")");
  }
  {
    MutexLock guard(linkMutex_);
    closed_ = true;
  }
  linkChanged_.notify_all();
  if (sharer_) sharer_->close();
  keyWaits_.close();
}

const std::string& KovaKit::Impl::getUID() const { return peer_->uid(); }

LinkStatus KovaKit::Impl::linkStatus() const {
  MutexLock guard(linkMutex_);
  return link_;
}

void KovaKit::Impl::setLinkListener(LinkListener listener) {
  MutexLock guard(linkMutex_);
  appListener_ = std::move(listener);
}

void KovaKit::Impl::onLinkChange(const LinkStatus& status) {
  LinkListener listener;
  {
    MutexLock guard(linkMutex_);
    link_ = status;
    listener = appListener_;
  }
  linkChanged_.notify_all();
  if (!listener) return;
  try {
    listener(status);
  } catch (const std::exception& e) {
    Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_LOCAL,
             std::string("The application's link listener failed. (") + e.what() + ")");
  } catch (...) {
    Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_LOCAL, "The application's link listener failed.");
  }
}

void KovaKit::Impl::requireLink(const std::string& holder, const KeyWaits::Deadline& deadline) {
  UniqueLock guard(linkMutex_);
  auto until = std::chrono::steady_clock::now() + LINK_GRACE;
  if (deadline && *deadline < until) until = *deadline;
  linkChanged_.wait_until(guard, until, [&]() KOVA_REQUIRES(linkMutex_) {
    return link_.state == LinkState::CONNECTED || closed_;
  });
  if (link_.state == LinkState::CONNECTED || closed_) return;
  if (link_.state == LinkState::REFUSED) throw MessageServiceAccessException(link_.detail);
  throw MessageServiceUnreachableException(
      "The key request to " + holder + " cannot be sent: the message service " +
      (link_.detail.empty() ? "did not answer within " + std::to_string(LINK_GRACE.count()) + " ms"
                            : "cannot be reached (" + link_.detail + ")") +
      ".");
}

std::size_t KovaKit::Impl::encryptionThreads() {
  // hardware_concurrency() is 0 when it cannot tell.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MAX_ENCRYPTION_THREADS);
}

void KovaKit::Impl::submit(TaskPool& pool, const Failure& onError, std::function<void()> task) {
  pool.post([this, onError, task = std::move(task)] {
    guarded(onError, [&] {
      // Work that had not started when the Kit began to go away ends at
      // once instead of holding up the destructor.
      if (destroying_) throw Interrupted(INTERRUPTED);
      task();
    });
  });
}

void KovaKit::Impl::guarded(const Failure& onError, const std::function<void()>& task) {
  auto report = [&onError](const Exception& error) {
    try {
      if (onError) onError(error);
    } catch (const std::exception& e) {
      Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL,
               std::string("An error callback of KovaKit failed. (") + e.what() + ")");
    } catch (...) {
      Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL, "An error callback of KovaKit failed.");
    }
  };
  try {
    task();
  } catch (const Exception& e) {
    report(e);
  } catch (const std::exception& e) {
    report(Exception(e.what()));
  } catch (...) {
    report(Exception("Unknown failure."));
  }
}

std::string KovaKit::Impl::journalPath() const { return persistencePath_ + JOURNAL_SUFFIX; }

void KovaKit::Impl::loadStateFile() {
  if (persistencePath_.empty()) return;
  fileKey_ = generateKeyFromPassword(persistencePath_, persistencePassword_);
  if (fileExists(persistencePath_)) {
    std::ifstream in(persistencePath_, std::ios::binary);
    if (!in) throw IOException("Unable to open " + persistencePath_);
    resumePoint_ = loadKitState(in, fileKey_, *cache_, *protector_);
  }
  std::vector<std::string> records = KitJournal::read(journalPath(), fileKey_);
  try {
    replayEvents(records, *cache_, *protector_);
  } catch (const IOException& e) {
    // Sealed under this Kit's key, so written by this library: keep what
    // read back and go on.
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL, e.what());
  }
  for (std::string& record : records) OPENSSL_cleanse(record.data(), record.size());
  journal_ = std::make_unique<KitJournal>(journalPath(), fileKey_, persistenceSync_);
  // Also drops a torn record at the end, before anything is appended after it,
  // and what expired while the Kit was not running.
  compactJournal();
}

void KovaKit::Impl::writeStateFile() {
  std::ostringstream out;
  // Before the session layer exists (at start), the point read stands.
  saveKitState(out, fileKey_, *cache_, *protector_,
               peerMade_ ? peer_->resumePoint() : resumePoint_);
  std::string text = out.str();
  orvex::util::AtomicFile(persistencePath_).commit(text);
  stateBytes_ = text.size();
  OPENSSL_cleanse(text.data(), text.size());
}

void KovaKit::Impl::compactJournal() {
  // What expired is not written again.
  dropExpired();
  MutexLock guard(persistenceLock_);
  const unsigned long made = cache_->keysMade();
  journal_->compact([this] { writeStateFile(); });
  keysPersisted_ = made;
}

void KovaKit::Impl::persistNewKeys() {
  if (!journal_) return;
  MutexLock guard(persistenceLock_);
  const unsigned long made = cache_->keysMade();
  if (made == keysPersisted_) return;
  std::uint64_t last = 0;
  for (Values& record : cache_->recordsOfKeysMadeSince(keysPersisted_)) {
    const orvex::util::WipeOnExit<Json::Value> wipe_record(record);
    std::string text = keysEvent(record);
    const orvex::util::WipeOnExit<std::string> wipe_text(text);
    last = journal_->append(text);
  }
  journal_->commit(last);
  keysPersisted_ = made;
  compactWhenLarge();
}

void KovaKit::Impl::compactWhenLarge() {
  if (journal_->size() <= std::max(MIN_JOURNAL_BYTES, 2 * stateBytes_.load())) return;
  if (compacting_.exchange(true)) return;
  try {
    pool_.post([this] {
      try {
        compactJournal();
      } catch (const std::exception& e) {
        // The journal goes on holding everything; the next start folds it.
        Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL,
                 std::string("Could not fold the KOVA journal into the state file. (") +
                     e.what() + ")");
      }
      compacting_ = false;
    });
  } catch (const Exception&) {
    // The Kit is going away: its close folds the journal.
    compacting_ = false;
  }
}

void KovaKit::Impl::journalReceived(const SymKeyCache::ReceivedKey& key) {
  if (!journal_) return;
  Values record = SymKeyCache::recordOfReceived(key, clock_());
  const orvex::util::WipeOnExit<Json::Value> wipe_record(record);
  std::string text = keysEvent(record);
  const orvex::util::WipeOnExit<std::string> wipe_text(text);
  journal_->append(text);
}

}  // namespace orvex::kova

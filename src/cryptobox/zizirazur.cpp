/*
 * Implements the session-layer facade Zizirazur, whose public methods forward to Impl. The Impl
 * constructor loads or registers the identity, builds a key cache and a handshake engine chosen by
 * the settings, attaches the handshake dispatcher and the decrypting receiver to the message
 * client, and sets host, port, acknowledgements and API keys. A send is sealed at once on the
 * caller's thread when a usable key is held; otherwise it goes to a WorkerGroup, where it may
 * block for a handshake or a key lookup. Its failures reach the caller's onError rather than being
 * thrown. A handshake with a callback registers a wait that keyStored, the cache's key listener,
 * hands to a worker. The last history ticket is kept under ticketMutex_ so that save() can persist
 * where reading stopped.
 */
#include "orvex/zizirazur.h"

#include <exception>
#include <optional>

#include "cryptobox/certificate_exchange_handshakebox.h"
#include "core/log_text.h"
#include "cryptobox/public_key_lookup_crypto_cache.h"
#include "core/secret.h"
#include "cryptobox/session_identity.h"
#include "cryptobox/zizirazur_configuration.h"
#include "cryptobox/zizirazur_impl.h"
#include "cryptobox/zizirazur_state.h"
#include "orvex/hook.h"
#include "orvex/log.h"
#include "orvex/text.h"
#include "outbox/util.h"
#include "pki/crypto_util.h"
#include "pki/public_key_lookup.h"
#include "outbox/wire.h"

namespace orvex::cryptobox {

namespace settings = orvex::zizirazur;

namespace {

const std::string NO_SESSION_KEY = "No key in cache, please shake hands with user.";
const std::string LOOKUP_REQUIRED =
    "Public key lookup required for key transport, review your config file.";
// Reported when the worker group's queue is full or a handshake wait cannot be added while the
// object is open.
const std::string TOO_MANY_SENDS = "Too many sends are waiting.";

void logLocal(const std::string& line) { Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL, line); }

// Hands a failure to a caller's error callback; what the callback throws
// stays on this thread.
void report(const std::function<void(const Exception&)>& onError, const Exception& error) {
  // An empty onError drops the failure without logging it.
  try {
    if (onError) onError(error);
  } catch (const std::exception& e) {
    logLocal(std::string("Error callback of a send failed. (") + e.what() + ")");
  } catch (...) {
    logLocal("Error callback of a send failed.");
  }
}

// Hands the exception being handled to onError.
void reportCurrent(const std::function<void(const Exception&)>& onError) {
  // Valid only inside a catch handler: a bare throw with no exception being handled calls
  // std::terminate.
  try {
    throw;
  } catch (const Exception& e) {
    report(onError, e);
  } catch (const std::exception& e) {
    // A standard exception is wrapped with its what() text kept; anything else gets a generic
    // text.
    report(onError, Exception(e.what()));
  } catch (...) {
    report(onError, Exception("The send failed."));
  }
}

// Session-layer identities are UIDs: handshakes and payloads from a link
// bound to anything else are dropped by the receiver, so a send to a tag
// could only wait out its time limit.
std::optional<IllegalArgumentException> notAUID(const std::string& uid) {
  // Handshake calls throw the returned exception; send calls hand it to onError instead.
  if (outbox::Util::isUID(uid)) return std::nullopt;
  return IllegalArgumentException(
      "Cannot send to " + util::printable(uid) +
      " through the session layer: its identities are UIDs (\"~\" and 40 characters), not tags "
      "or other names.");
}

// A ticket that names a position at the message service.
bool isPosition(const std::string& ticket) {
  // The two special tickets are history tickets but name no position, so start() passes them to
  // startHistory, and a history callback never stores them as the remembered position.
  return isHistoryTicket(ticket) && ticket != outbox::Outbox::HIST_TICKET_ALL &&
         ticket != outbox::Outbox::HIST_TICKET_NO;
}

// `uid`: the identity whose newest verified log checkpoint the key server
// client keeps beside its key store.
std::unique_ptr<CryptoCache> makeCache(const PropertyStore& store, const std::string& uid) {
  // The same time limit is used for both kinds of cache.
  const long ttl = static_cast<long>(store[settings::CACHE_EXPIRATION]);
  // Only this cache can look up long-term keys, which is why putUsingLongTermKeys refuses to run
  // without this setting.
  if (static_cast<bool>(store[settings::PUBLIC_KEY_LOOKUP_ENABLED])) {
    return std::make_unique<PublicKeyLookupCryptoCache>(ttl, PublicKeyLookup(store, uid));
  }
  return std::make_unique<CryptoCache>(ttl);
}

std::unique_ptr<Handshakebox> makeEngine(const PropertyStore& store, const Credentials& credentials,
                                         CryptoCache& cache, outbox::Outbox& outbox) {
  // Both engines share the credentials, cache and outbox by reference, so those must outlive the
  // engine; Impl builds cache_ and outbox_ before engine_.
  if (static_cast<bool>(store[settings::CERTIFICATE_EXCHANGE_ENABLED])) {
    return std::make_unique<CertificateExchangeHandshakebox>(credentials, cache, outbox);
  }
  return std::make_unique<Handshakebox>(credentials, cache, outbox);
}

}  // namespace

// ---------------------------------------------------------------- Impl

Zizirazur::Impl::Impl(const std::string& uid, const std::string& password,
                      const std::string& configPath)
    : settings_(PropertyStore::load(configPath)),
      credentials_(loadOrRegisterIdentity(uid, password, checkConfiguration(settings_))),
      outbox_(std::make_unique<outbox::Outbox>()),
      cache_(makeCache(settings_, credentials_.uid())),
      engine_(makeEngine(settings_, credentials_, *cache_, *outbox_)),
      waitLimit_(handshakeTimeout(settings_)),
      signingKey_(credentials_.privateSigningKey()),
      longTermSecrets_(credentials_.cryptoKeyPair().getPrivateKey()),
      ticket_(outbox::Outbox::HIST_TICKET_ALL),
      workers_(MAX_SEND_THREADS, MAX_SENDS_QUEUED, IDLE_SEND_THREADS) {
  // Each key the cache stores goes through keyStored, which resumes a callback handshake waiting
  // for that peer and key ID. The lambda captures this, so it relies on close() closing the cache
  // before Impl is destroyed.
  cache_->setKeyStoredListener(
      [this](const std::string& peer, const std::string& keyID) { keyStored(peer, keyID); });
  // The receiver opens payloads with the long-term private key, delivers them to the application's
  // inboxes in notifier_, and gets the same wait limit as handshakes.
  receiver_ = std::make_unique<Decryptbox>(credentials_.cryptoKeyPair().getPrivateKey(), notifier_,
                                           *cache_, waitLimit_);
  dispatcher_ = std::make_unique<HandshakeDispatcher>(*engine_);
  // Both inboxes are attached in the constructor, before start() can run, each with its own
  // filter.
  outbox_->attachInbox(dispatcher_->inbox(), dispatcher_->filter());
  outbox_->attachInbox(receiver_->inbox(), receiver_->filter());
  Values options;
  // The host is read as a string and the port as an int from the settings.
  options[outbox::Outbox::OPT_HOST] =
      static_cast<const std::string&>(settings_[settings::BACKEND_IP]);
  options[outbox::Outbox::OPT_PORT] = static_cast<int>(settings_[settings::BACKEND_PORT]);
  // Sends survive a lost link or a service crash.
  options[outbox::Outbox::OPT_ACKS] = true;
  outbox_->setOptions(options);
  outbox_->setAPIKeys(settings_[settings::PUBLIC_API_KEY], settings_[settings::PRIVATE_API_KEY]);
}

Zizirazur::Impl::~Impl() {
  // close() runs first, so the send workers are joined and the components closed before the
  // message client is destroyed; if close() already ran, it returns at once.
  close();
  // Joins the delivery thread; a handshake or payload it is handling still
  // finds the engine and the receive path.
  outbox_.reset();
}

void Zizirazur::Impl::remember(const std::string& ticket) {
  // ticket_ is written by start, load and history callbacks and read by save and lastTicket,
  // possibly on different threads.
  MutexLock lock(ticketMutex_);
  ticket_ = ticket;
}

void Zizirazur::Impl::start() {
  std::string ticket;
  {
    MutexLock lock(ticketMutex_);
    // The lock is released before start(ticket, ...), which takes ticketMutex_ again through
    // remember.
    ticket = ticket_;
  }
  start(ticket, outbox::Callback::NO_CALLBACK);
}

void Zizirazur::Impl::start(const std::string& ticket, const outbox::Callback& callback) {
  // Checked before started_ is set, so a closed object stays marked as not started.
  if (closed_) throw IllegalStateException(CLOSED);
  // Before anything changes: the message client starts only once.
  if (started_.exchange(true)) throw IllegalStateException("Zizirazur already started.");
  // Stored before the first history result, so a save() in between still records the ticket that
  // was started with.
  remember(ticket);
  // Positions from results update ticket_ even without a callback or after close; only the
  // application's callback is skipped.
  const outbox::Callback seen([this, callback](const Values& result) {
    std::string ticketSeen;
    // getString returns false when the result carries no ticket, and then nothing is remembered.
    if (result.getString(outbox::wire::TICKET, ticketSeen, "") && isPosition(ticketSeen))
      remember(ticketSeen);
    if (callback == outbox::Callback::NO_CALLBACK || closed_) return;
    try {
      callback(result);
    } catch (const std::exception& e) {
      logLocal(std::string("History callback failed. (") + e.what() + ")");
    }
  });
  // A restored Zizirazur tells the service where it stopped from its first
  // fetch on, so that it neither misses nor repeats records.
  if (isPosition(ticket)) {
    // A position goes to resumeHistory; the special tickets start history from scratch.
    outbox_->resumeHistory(ticket, seen);
  } else {
    outbox_->startHistory(ticket, seen);
  }
  // The client starts only after history is set up, so the first fetch already uses the ticket.
  outbox_->startWithUID(credentials_.uid());
}

void Zizirazur::Impl::close() {
  // closeMutex_ serializes concurrent callers, and the exchange makes every call after the first
  // return at once. closed_ is set first, so put, handshakes and submitSend refuse new work while
  // the components close. The workers close last: that call runs each queued send's dropped
  // function, which reports CLOSED to its onError, and then joins the threads.
  MutexLock lock(closeMutex_);
  if (closed_.exchange(true)) return;
  engine_->close();
  dispatcher_->close();
  outbox_->close();
  cache_->close();
  handshakeWaits_.close();
  receiver_->close();
  workers_.close();
}

// ---------------------------------------------------------------- handshakes

std::string Zizirazur::Impl::shakeHands(const std::string& uid, int validity) {
  // Without a callback the next key pair is prepared right away on the caller's thread, once HS1
  // has left.
  const std::string keyID = sendHS1(uid, validity);
  engine_->prepareNextPair();
  return keyID;
}

// Also used by keyForEncryption for automatic rekeying, which then waits for the key itself.
std::string Zizirazur::Impl::sendHS1(const std::string& uid, int validity) {
  if (closed_) throw IllegalStateException(CLOSED);
  if (const auto refused = notAUID(uid)) throw *refused;
  const Values hs1 = engine_->generateHS1(uid, validity);
  const std::string keyID = hs1.getString(Handshakebox::KEY_ID);
  try {
    // If the message client refuses HS1, the key pair stored under keyID is removed, so the cache
    // keeps no pair for a handshake that never left.
    outbox_->put(uid, hs1, Values(), outbox::Inbox::NO_INBOX);
  } catch (...) {
    cache_->removeEphemeralKeyPair(keyID);
    throw;
  }
  return keyID;
}

std::string Zizirazur::Impl::shakeHands(
    const std::string& uid, int validity,
    const std::function<void(const EphemeralSymKey&)>& callback) {
  if (closed_) throw IllegalStateException(CLOSED);
  if (const auto refused = notAUID(uid)) throw *refused;
  const Values hs1 = engine_->generateHS1(uid, validity);
  const std::string keyID = hs1.getString(Handshakebox::KEY_ID);
  // Runs later on a worker thread, so it captures uid, keyID and callback by value.
  const auto withKey = [this, uid, keyID, callback] {
    std::optional<EphemeralSymKey> key;
    try {
      // An expired key and any other failure are only logged: this path has no caller left to hand
      // an error to.
      key.emplace(cache_->getEphemeralSymKeyForEncryption(uid, keyID));
    } catch (const CryptoCache::EphemeralSymKeyExpiredException& e) {
      logLocal(std::string("Handshake expired. (") + e.what() + ")");
      return;
    } catch (const std::exception&) {
      logLocal("Handshake interrupted.");
      return;
    }
    try {
      // A throwing callback is logged, and the next pair is still prepared.
      if (callback) callback(*key);
    } catch (...) {
      logLocal("Handshake interrupted.");
    }
    // Here rather than once HS1 has left: the pair is made after the
    // handshake instead of beside it, on cores its messages need.
    engine_->prepareNextPair();
  };
  // The wait is in place before HS1 leaves. It holds no thread: the key's
  // arrival hands `withKey` to a worker (keyStored), a timer ends it.
  if (!handshakeWaits_.add(
          uid, keyID, waitDeadline(), withKey, [] { logLocal(HandshakeTimeoutException().what()); },
          [] { logLocal("Handshake interrupted."); })) {
    // add refuses when the object is closed or too many waits are pending; the pair made for HS1
    // is removed in both cases.
    cache_->removeEphemeralKeyPair(keyID);
    throw IllegalStateException(closed_ ? CLOSED : TOO_MANY_SENDS);
  }
  try {
    outbox_->put(uid, hs1, Values(), outbox::Inbox::NO_INBOX);
  } catch (...) {
    // Taking the wait back means neither the key's arrival nor the timer runs withKey for a
    // handshake that never left.
    handshakeWaits_.take(uid, keyID);
    cache_->removeEphemeralKeyPair(keyID);
    throw;
  }
  return keyID;
}

void Zizirazur::Impl::keyStored(const std::string& uid, const std::string& keyID) {
  // Empty when no wait matches: the handshake had no callback, or its wait already ended by
  // timeout or an earlier take.
  const std::function<void()> withKey = handshakeWaits_.take(uid, keyID);
  if (!withKey) return;
  // The callback is the application's: never on the thread that stored the
  // key (the message client's delivery thread or a handshake worker).
  const WorkerGroup::Submitted submitted =
      workers_.submit(withKey, [] { logLocal("Handshake interrupted."); });
  // The callback is then never run; only the log records it.
  if (submitted == WorkerGroup::Submitted::kClosed || submitted == WorkerGroup::Submitted::kFull) {
    logLocal("Handshake interrupted.");
  }
}

// ---------------------------------------------------------------- inboxes

void Zizirazur::Impl::attachInbox(const outbox::Inbox& inbox, const outbox::Filter& filter) {
  notifier_.addInbox(inbox, filter);
}

void Zizirazur::Impl::removeInbox(const outbox::Inbox& inbox, const outbox::Filter& filter) {
  notifier_.removeInbox(inbox, filter);
}

// ---------------------------------------------------------------- sending

void Zizirazur::Impl::submitSend(std::function<void()> send, const ErrorCallback& onError) {
  // A closed object reports CLOSED at once on the calling thread.
  if (closed_) {
    report(onError, IllegalStateException(CLOSED));
    return;
  }
  // If close() drops this queued send, its onError still learns that the object closed.
  const WorkerGroup::Submitted submitted = workers_.submit(
      std::move(send), [onError] { report(onError, IllegalStateException(CLOSED)); });
  if (submitted == WorkerGroup::Submitted::kClosed) report(onError, IllegalStateException(CLOSED));
  if (submitted == WorkerGroup::Submitted::kFull) {
    report(onError, IllegalStateException(TOO_MANY_SENDS));
  }
}

// The exception_ptr keeps the original exception alive until the worker rethrows it. If the group
// is closed or full, submitSend reports CLOSED or TOO_MANY_SENDS instead of the original error.
void Zizirazur::Impl::reportOnWorker(const ErrorCallback& onError, std::exception_ptr error) {
  submitSend(
      [onError, error] {
        try {
          std::rethrow_exception(error);
        } catch (...) {
          reportCurrent(onError);
        }
      },
      onError);
}

void Zizirazur::Impl::put(const std::string& uid, const Values& payload, const Values& options,
                          const ErrorCallback& onError) {
  // A non-UID target is reported to onError, not thrown.
  if (const auto refused = notAUID(uid)) {
    report(onError, *refused);
    return;
  }
  // With a usable key at hand, sealing and handing the packet to the
  // message client wait for nothing: done here, without waking a worker
  // (a hand-off that, on a busy machine, can wait for a core). Failures
  // still reach onError on a worker, as the contract says.
  if (!closed_) {
    std::optional<CryptoCache::KeyUse> use;
    try {
      // Only the missing-key case is caught here, and it sends the payload down the worker path;
      // any other exception from the cache leaves put.
      use.emplace(cache_->useEphemeralSymKeyForEncryption(uid));
    } catch (const NoSuchElementException&) {
    }
    // After close, the fast path is skipped and submitSend reports CLOSED.
    if (use) {
      try {
        putSealed(uid, *use, payload, options);
      } catch (...) {
        reportOnWorker(onError, std::current_exception());
      }
      return;
    }
  }
  // payload and options are copied into the task, since the caller's objects may be gone when a
  // worker runs it.
  submitSend([this, uid, payload, options,
              onError] { sendWithSessionKey(uid, payload, options, onError); },
             onError);
}

void Zizirazur::Impl::putUsingLongTermKeys(const std::string& uid, const Values& payload,
                                           const Values& options, const ErrorCallback& onError,
                                           const outbox::Callback& done) {
  // This is the only failure that is thrown rather than handed to onError.
  if (!static_cast<bool>(settings_[settings::PUBLIC_KEY_LOOKUP_ENABLED])) {
    throw IllegalStateException(LOOKUP_REQUIRED);
  }
  if (const auto refused = notAUID(uid)) {
    report(onError, *refused);
    return;
  }
  if (closed_) {
    report(onError, IllegalStateException(CLOSED));
    return;
  }
  // With the peer's key held, the send waits for nothing: as in put, it is
  // sealed and handed to the message client here.
  if (const std::optional<std::string> peerKey = cache_->freshPublicLongtermEncryptionKey(uid)) {
    try {
      putSealedLongTerm(uid, *peerKey, payload, options, done);
    } catch (...) {
      reportOnWorker(onError, std::current_exception());
    }
    return;
  }
  // A send whose peer's key is still to be looked up holds no thread while
  // the key server answers: it goes to a worker once the lookup is done.
  cache_->whenLongTermKeyLookedUp(uid, [this, uid, payload, options, onError, done] {
    submitSend([this, uid, payload, options, onError,
                done] { sendWithLongTermKeys(uid, payload, options, onError, done); },
               onError);
  });
}

CryptoCache::KeyUse Zizirazur::Impl::keyForEncryption(const std::string& uid) {
  try {
    // Succeeds without waiting when a usable session key is cached.
    return cache_->useEphemeralSymKeyForEncryption(uid);
  } catch (const NoSuchElementException&) {
    if (!static_cast<bool>(settings_[settings::AUTOMATIC_REKEYING])) {
      // With automatic rekeying off, the cache's exception is replaced by one that tells the user
      // to shake hands.
      throw NoSuchElementException(NO_SESSION_KEY);
    }
  }
  // Runs on a worker: HS1 is sent with the configured default validity, and the thread blocks
  // until the key arrives or waitDeadline() passes.
  sendHS1(uid, static_cast<int>(settings_[settings::DEFAULT_KEY_VALIDITY]));
  CryptoCache::KeyUse use = cache_->waitToUseEphemeralSymKeyForEncryption(uid, waitDeadline());
  // Once the handshake is over, as for one started with a callback.
  engine_->prepareNextPair();
  return use;
}

Values Zizirazur::Impl::sealed(const std::string& key, const Values& payload,
                               std::string& fingerprint) const {
  // SecretText holds the JSON plaintext only for the time the encryption needs it.
  const util::SecretText plaintext(util::json::encode(payload));
  const std::string cipherText = util::encrypt(key, plaintext.get());
  // The fingerprint is taken from the raw cipher text, before base64 encoding, and handed back to
  // the caller.
  fingerprint = CryptoCache::fingerprintOf(cipherText);
  Values message;
  message[Decryptbox::CIPHER_TEXT] = util::base64::encode(cipherText);
  // The receiver reads the version beside the cipher text.
  message[Decryptbox::PROTOCOL_VERSION] = Decryptbox::PROTOCOL_VERSION_NUMBER;
  return message;
}

void Zizirazur::Impl::sendWithSessionKey(const std::string& uid, const Values& payload,
                                         const Values& options, const ErrorCallback& onError) {
  try {
    // keyForEncryption may block for a whole handshake, which is why this runs only on a worker.
    putSealed(uid, keyForEncryption(uid), payload, options);
  } catch (...) {
    reportCurrent(onError);
  }
}

void Zizirazur::Impl::putSealed(const std::string& uid, const CryptoCache::KeyUse& use,
                                const Values& payload, const Values& options) {
  std::string fingerprint;
  Values message = sealed(use.key.get(), payload, fingerprint);
  // The key ID lets the receiver find the matching session key in its cache.
  message[Handshakebox::KEY_ID] = use.keyID;
  // Remembered before it leaves, so that the peer cannot send it back as
  // its own (payloads to oneself are opened as one's own anyway).
  if (uid != credentials_.uid()) cache_->rememberSealed(uid, use.keyID, fingerprint);
  outbox_->put(uid, message, options, outbox::Inbox::NO_INBOX);
}

void Zizirazur::Impl::putSealedLongTerm(const std::string& uid, const std::string& peerKey,
                                        const Values& payload, const Values& options,
                                        const outbox::Callback& done) {
  // The shared secret is derived from this identity's long-term private key and the peer's public
  // key.
  const util::SecretText secret = longTermSecrets_.with(peerKey);
  std::string fingerprint;
  Values message = sealed(secret.get(), payload, fingerprint);
  // This marker stands where a session-key payload carries KEY_ID.
  message[Handshakebox::LONG_TERM_KEY] = Handshakebox::LONG_TERM_KEY;
  if (uid != credentials_.uid()) cache_->rememberLongTermSealed(uid, fingerprint);
  // The done callback is passed on only when one was given.
  if (done == outbox::Callback::NO_CALLBACK) {
    outbox_->put(uid, message, options, outbox::Inbox::NO_INBOX);
  } else {
    outbox_->put(uid, message, options, outbox::Inbox::NO_INBOX, done);
  }
}

void Zizirazur::Impl::sendWithLongTermKeys(const std::string& uid, const Values& payload,
                                           const Values& options, const ErrorCallback& onError,
                                           const outbox::Callback& done) {
  try {
    // Blocks until the key is available or waitDeadline() passes.
    putSealedLongTerm(uid, cache_->publicLongtermEncryptionKeyFor(uid, waitDeadline()), payload,
                      options, done);
  } catch (...) {
    reportCurrent(onError);
  }
}

// ---------------------------------------------------------------- signatures

std::string Zizirazur::Impl::sign(const std::string& data) const {
  // Base64 in and out around signBytes, which works on raw bytes.
  return util::base64::encode(signBytes(util::base64::decode(data)));
}

std::string Zizirazur::Impl::signBytes(const std::string& data) const {
  return SignUtil::signData(data, signingKey_);
}

bool Zizirazur::Impl::verify(const std::string& data, const std::string& signature,
                             const std::string& uid) const {
  return verifyBytes(util::base64::decode(data), util::base64::decode(signature), uid);
}

bool Zizirazur::Impl::verifyBytes(const std::string& data, const std::string& signature,
                                  const std::string& uid) const {
  // The certificate of uid comes from the cache, and its failures reach the caller.
  const Certificate certificate = cache_->getCertificate(uid);
  return SignUtil::verifySignature(data, signature, certificate.getPublicKey());
}

// ---------------------------------------------------------------- persistence

void Zizirazur::Impl::save(std::ostream& out, const std::string& password) const {
  // The ticket is copied under the lock, so writing the state does not hold ticketMutex_.
  std::string ticket;
  {
    MutexLock lock(ticketMutex_);
    ticket = ticket_;
  }
  writeSessionState(out, password, ticket);
}

void Zizirazur::Impl::load(std::istream& in, const std::string& password) {
  // The ticket read from the stream replaces the remembered one, so a later start() with no
  // arguments resumes from it when it names a position.
  remember(readSessionState(in, password));
}

// ---------------------------------------------------------------- facade

Zizirazur::HandshakeTimeoutException::HandshakeTimeoutException()
    : Exception("Handshake timed out.") {}
Zizirazur::HandshakeTimeoutException::HandshakeTimeoutException(const std::string& message)
    : Exception(message) {}

// The public file version is the version of the session-state format written by save().
const int Zizirazur::ZIZIRAZUR_FILE_VERSION = SESSION_STATE_VERSION;

Zizirazur::Zizirazur(const std::string& uid, const std::string& password,
                     const std::string& configPath)
    : impl_(std::make_unique<Impl>(uid, password, configPath)) {}
// A moved-from Zizirazur holds no Impl, so only destruction or assignment is valid on it.
Zizirazur::Zizirazur(Zizirazur&&) noexcept = default;
Zizirazur& Zizirazur::operator=(Zizirazur&&) noexcept = default;
Zizirazur::~Zizirazur() = default;

// These static helpers load and check the configuration on every call and build no Impl.
bool Zizirazur::hasIdentity(const std::string& uid, const std::string& configPath) {
  return hasStoredIdentity(uid, checkConfiguration(PropertyStore::load(configPath)));
}

void Zizirazur::changePassword(const std::string& uid, const std::string& oldPassword,
                               const std::string& newPassword, const std::string& configPath) {
  changeIdentityPassword(uid, oldPassword, newPassword,
                         checkConfiguration(PropertyStore::load(configPath)));
}

void Zizirazur::revokeIdentity(const std::string& uid, const std::string& password,
                               const std::string& configPath) {
  // Qualified so that the call reaches the free function rather than this member of the same name.
  cryptobox::revokeIdentity(uid, password, checkConfiguration(PropertyStore::load(configPath)));
}

void Zizirazur::start() { impl_->start(); }
std::string Zizirazur::lastTicket() const { return impl_->lastTicket(); }

// Link status and listener are served by the message client directly, with no state of Impl
// involved.
LinkStatus Zizirazur::linkStatus() const { return impl_->outbox().linkStatus(); }

void Zizirazur::setLinkListener(LinkListener listener) {
  impl_->outbox().setLinkListener(std::move(listener));
}

// Returns a copy taken under the lock, because history callbacks may change ticket_ at any time.
std::string Zizirazur::Impl::lastTicket() const {
  MutexLock lock(ticketMutex_);
  return ticket_;
}

void Zizirazur::start(const std::string& ticket, const outbox::Callback& callback) {
  impl_->start(ticket, callback);
}
void Zizirazur::close() { impl_->close(); }

std::string Zizirazur::shakeHands(const std::string& uid, int validity) {
  return impl_->shakeHands(uid, validity);
}
std::string Zizirazur::shakeHands(const std::string& uid, int validity,
                                  const std::function<void(const EphemeralSymKey&)>& callback) {
  return impl_->shakeHands(uid, validity, callback);
}

void Zizirazur::attachInbox(const outbox::Inbox& inbox, const outbox::Filter& filter) {
  impl_->attachInbox(inbox, filter);
}
void Zizirazur::removeInbox(const outbox::Inbox& inbox, const outbox::Filter& filter) {
  impl_->removeInbox(inbox, filter);
}

void Zizirazur::put(const std::string& uid, const Values& payload, const Values& options,
                    const outbox::Inbox&, const std::function<void(const Exception&)>& onError) {
  impl_->put(uid, payload, options, onError);
}
void Zizirazur::putUsingLongTermKeys(const std::string& uid, const Values& payload,
                                     const Values& options, const outbox::Inbox&,
                                     const std::function<void(const Exception&)>& onError) {
  impl_->putUsingLongTermKeys(uid, payload, options, onError);
}
void Zizirazur::putUsingLongTermKeys(const std::string& uid, const Values& payload,
                                     const Values& options, const outbox::Inbox&,
                                     const std::function<void(const Exception&)>& onError,
                                     const outbox::Callback& done) {
  impl_->putUsingLongTermKeys(uid, payload, options, onError, done);
}

std::string Zizirazur::sign(const std::string& data) const { return impl_->sign(data); }
bool Zizirazur::verify(const std::string& data, const std::string& signature,
                       const std::string& uid) const {
  return impl_->verify(data, signature, uid);
}
std::string Zizirazur::signBytes(const std::string& data) const { return impl_->signBytes(data); }
bool Zizirazur::verifyBytes(const std::string& data, const std::string& signature,
                            const std::string& uid) const {
  return impl_->verifyBytes(data, signature, uid);
}

const std::string& Zizirazur::getUID() const { return impl_->getUID(); }

void Zizirazur::save(std::ostream& out, const std::string& password) const {
  impl_->save(out, password);
}
void Zizirazur::load(std::istream& in, const std::string& password) { impl_->load(in, password); }

}  // namespace orvex::cryptobox

#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "orvex/callback.h"
#include "orvex/ephemeral_sym_key.h"
#include "orvex/exception.h"
#include "orvex/link_state.h"
#include "orvex/export.h"
#include "orvex/filter.h"
#include "orvex/inbox.h"
#include "orvex/values.h"

namespace orvex::zizirazur {

// Keys of the session layer's settings in the configuration file. All are
// required except HANDSHAKE_TIMEOUT.
KOVA_EXPORT extern const std::string DEFAULT_CONFIGURATION;            // "default.config"
KOVA_EXPORT extern const std::string AUTOMATIC_REKEYING;               // bool
KOVA_EXPORT extern const std::string BACKEND_IP;                       // string
KOVA_EXPORT extern const std::string BACKEND_PORT;                     // int
KOVA_EXPORT extern const std::string CACHE_EXPIRATION;                 // long, seconds, -1 never
KOVA_EXPORT extern const std::string CERTIFICATE_EXCHANGE_KEYSTORE;    // string
KOVA_EXPORT extern const std::string CERTIFICATE_EXCHANGE_ENABLED;     // bool
KOVA_EXPORT extern const std::string DEFAULT_KEY_VALIDITY;             // int
KOVA_EXPORT extern const std::string KDI_KEY_STORES_PATH;              // string
KOVA_EXPORT extern const std::string KEY_DIST_CREDENTIALS;             // string
KOVA_EXPORT extern const std::string KEY_PATH;                         // string
KOVA_EXPORT extern const std::string PRIVATE_API_KEY;                  // string
KOVA_EXPORT extern const std::string PUBLIC_API_KEY;                   // string
KOVA_EXPORT extern const std::string PUBLIC_KEY_LOOKUP_ENABLED;        // bool
KOVA_EXPORT extern const std::string PUBLIC_KEY_LOOKUP_URL;            // string
KOVA_EXPORT extern const std::string REQUIRE_SIGNED_KEYS;              // bool
KOVA_EXPORT extern const std::string SIGNING_KEY_ALIAS;                // string
KOVA_EXPORT extern const std::string TRUST_STORE;                      // string
KOVA_EXPORT extern const std::string TRUST_STORE_PASSWORD;             // string
// Optional: milliseconds a wait for a session key, a peer's long-term key or
// a certificate may take; 0 or negative means no limit. Default 30000.
KOVA_EXPORT extern const std::string HANDSHAKE_TIMEOUT;                // long

}  // namespace orvex::zizirazur

namespace orvex {
class PropertyStore;
}

namespace orvex::cryptobox {

// Checks the session layer's settings (the eighteen required keys in their
// order, then the optional handshake_timeout) and returns `store`. The first
// missing or unconvertible key throws PropertyStore::BadFormatException
// "<key> is not a valid value. (<reason>)".
KOVA_EXPORT const PropertyStore& checkConfiguration(const PropertyStore& store);

// The peer session layer of one local identity: payload records travel to a
// peer encrypted under a session key agreed by a signed handshake (put) or
// under the two identities' long-term keys (putUsingLongTermKeys); opened
// payloads from peers reach the inboxes attached here. It also signs with the
// identity's signing key and verifies peers' signatures.
//
// Threads: put, putUsingLongTermKeys and the callback form of shakeHands
// return at once and wait on threads the Zizirazur owns (a send whose key is
// held is sealed and queued on the calling thread, which waits for nothing
// then; its failures still reach onError on a Zizirazur thread); opened payloads are
// delivered to attached inboxes on its receive workers. close() and the
// destructor stop taking work, wake every waiter and join every thread before
// any part is destroyed; no callback runs after they return. Do not destroy
// or close a Zizirazur from one of its own inboxes or callbacks.
//
// Identities are UIDs ("~" followed by 40 printable ASCII characters other
// than "/"), never tags: a peer's link must be bound to its UID, and put,
// putUsingLongTermKeys and shakeHands refuse any other recipient at once with
// IllegalArgumentException "Cannot send to <recipient> through the session
// layer: ..." (put and putUsingLongTermKeys report it to onError on the
// calling thread; shakeHands throws it).
//
// Peers are other registered users and need not be trusted. An HS2 counts
// only from the identity its HS1 went to; an HS1 key ID is answered once per
// peer; a key agreed as responder is used for sending only after the peer's
// first payload under it opened (until then put makes its own handshake, or,
// without automatic_rekeying, reports "No key in cache, please shake hands
// with user."). A payload opens once: a session-key payload delivered again,
// or one of this side's own sent back by the peer, is dropped for as long as
// its key lives; for long-term payloads this holds within a window (1024 per
// peer, 16384 in all, 24 hours), and a replay older than that, or into a new
// process, opens again. At most 16 session keys are kept per peer, HS1s are
// answered on two threads of their own with at most 4 per peer waiting, and
// aged entries are evicted after cache_expiration.
//
// Waits (for a session key, a peer's long-term key or a certificate) end when
// the value arrives, when the Zizirazur closes, or after handshake_timeout.
//
// After close(), put and putUsingLongTermKeys report IllegalStateException
// "Zizirazur is closed." to onError (on the calling thread); start and both
// shakeHands throw it.
class KOVA_EXPORT Zizirazur {
 public:
  // A wait for a handshake or a peer's key ran out of time
  // ("Handshake timed out.").
  class KOVA_EXPORT HandshakeTimeoutException : public ::orvex::Exception {
   public:
    HandshakeTimeoutException();
    explicit HandshakeTimeoutException(const std::string& message);
  };

  static const int ZIZIRAZUR_FILE_VERSION;  // 1

  // Loads and checks the configuration file, then loads the identity of
  // `uid` (key files and key store sealed with `password`). Only when no
  // identity is stored for `uid` is it registered at the key server and
  // saved; a stored identity that fails to open (wrong password, damaged
  // file) is thrown to the caller and nothing is overwritten. Makes the
  // message client, crypto cache, handshake engine and receive path. Sends
  // nothing until start().
  Zizirazur(const std::string& uid, const std::string& password, const std::string& configPath);
  Zizirazur(Zizirazur&&) noexcept;

  // Whether an identity of `uid` is stored where the configuration file at
  // `configPath` keeps identities (any of its files), so that constructing
  // with it loads that identity instead of registering `uid`. Reads no
  // secret. Throws what loading the configuration throws.
  static bool hasIdentity(const std::string& uid, const std::string& configPath);

  // Revokes the registration of `uid` at the key server, proven by
  // `password` (the one it was registered with), and removes the identity's
  // files: the UID can then be registered again. Works also when the
  // identity was never saved. Throws PublicKeyLookup::Exception with the
  // server's reason ("Invalid revocation password.", "Unknown UID."), and
  // what loading the configuration and the exchange throw.
  static void revokeIdentity(const std::string& uid, const std::string& password,
                             const std::string& configPath);

  // Seals the stored identity of `uid` under `newPassword`. A wrong
  // `oldPassword` throws as loading does and changes nothing; so does a
  // failed write (the previous files are put back). IOException when no
  // identity is stored. The revocation password stays the one registered.
  static void changePassword(const std::string& uid, const std::string& oldPassword,
                             const std::string& newPassword, const std::string& configPath);
  Zizirazur& operator=(Zizirazur&&) noexcept;
  Zizirazur(const Zizirazur&) = delete;
  Zizirazur& operator=(const Zizirazur&) = delete;
  ~Zizirazur();

  // Starts the history from the last ticket seen (or "-1") and the
  // connection bound to the local UID. IllegalStateException "Zizirazur
  // already started." for a second start.
  void start();
  // Starts the history from `ticket`; `callback` receives each history
  // result (on the message client's thread).
  void start(const std::string& ticket, const outbox::Callback& callback);
  // Stops the connection and every worker; idempotent. Waiting calls end
  // with an exception. Cannot be started again.
  void close();

  // Sends a signed HS1 proposing `validity` uses to `uid`; returns its key
  // ID without waiting for the answer.
  std::string shakeHands(const std::string& uid, int validity);
  // As above; `callback` receives the agreed key (on a Zizirazur thread).
  // Expiry, time-out and other failures are logged, and the callback is then
  // not called.
  std::string shakeHands(const std::string& uid, int validity,
                         const std::function<void(const EphemeralSymKey&)>& callback);

  void attachInbox(const outbox::Inbox& inbox, const outbox::Filter& filter = outbox::Filter::NO_FILTER);
  void removeInbox(const outbox::Inbox& inbox, const outbox::Filter& filter = outbox::Filter::NO_FILTER);

  // Encrypts `payload` under a session key with `uid` and puts it to `uid`
  // with `options`. Without a usable key: with automatic_rekeying a
  // handshake is made first; otherwise onError gets NoSuchElementException
  // "No key in cache, please shake hands with user." and nothing is sent.
  // Returns at once; only failures are reported, to onError, on a Zizirazur
  // thread. `inbox` is not used.
  void put(const std::string& uid, const Values& payload, const Values& options,
           const outbox::Inbox& inbox, const std::function<void(const Exception&)>& onError);
  // As put, under the long-term keys of both identities. Throws
  // IllegalStateException "Public key lookup required for key transport,
  // review your config file." on the calling thread when lookup is off.
  void putUsingLongTermKeys(
      const std::string& uid, const Values& payload, const Values& options,
      const outbox::Inbox& inbox,
      const std::function<void(const Exception&)>& onError = [](const Exception&) {});
  // The same, and `done` learns what the message service made of the put,
  // once, on the message client's worker thread, as Outbox::put tells it
  // ({"result": "stored" | "sent" | "failed", ...}); `done` is not called
  // when onError is.
  void putUsingLongTermKeys(const std::string& uid, const Values& payload, const Values& options,
                            const outbox::Inbox& inbox,
                            const std::function<void(const Exception&)>& onError,
                            const outbox::Callback& done);

  // Base64 RSA-PSS signature of the Base64-decoded `data` with the
  // identity's signing key.
  std::string sign(const std::string& data) const;
  // Whether `signature` (Base64) over the Base64-decoded `data` verifies
  // with the certificate of `uid`. Throws when the certificate cannot be
  // obtained ("Could not fetch certificate from KDS." with key lookup).
  bool verify(const std::string& data, const std::string& signature, const std::string& uid) const;
  // As sign and verify for a caller that holds the bytes themselves: the
  // RSA-PSS signature (256 bytes) of `data`, and whether the signature bytes
  // `signature` over `data` verify with the certificate of `uid` (throws as
  // verify). Nothing is Base64-encoded or decoded on the way.
  std::string signBytes(const std::string& data) const;
  bool verifyBytes(const std::string& data, const std::string& signature,
                   const std::string& uid) const;

  const std::string& getUID() const;

  // The message service's ticket of the last record this session layer
  // received ("-1" before any): start(lastTicket(), ...) in a later run
  // resumes there, so records already handled are not delivered again.
  std::string lastTicket() const;

  // The state of the link to the message service, and a listener for its
  // changes (see Outbox::linkStatus and Outbox::setLinkListener).
  LinkStatus linkStatus() const;
  void setLinkListener(LinkListener listener);

  // "1", a line feed, then the Base64 text of the sealed state (history
  // ticket) under `password` used as the AES key.
  void save(std::ostream& out, const std::string& password) const;
  // Reads what save wrote. IOException "Read file is not of same version of
  // Zizirazur." for another version (checked before the password is used);
  // the cipher's error for a wrong password. Restores the history ticket.
  void load(std::istream& in, const std::string& password);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::cryptobox

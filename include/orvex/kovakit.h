#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "orvex/exception.h"
#include "orvex/export.h"
#include "orvex/kova_exceptions.h"
#include "orvex/link_state.h"
#include "orvex/message.h"
#include "orvex/whitelist.h"

namespace orvex::kova {

// End-to-end protected group messages for one user (a UID).
//
// A Kit turns a Message into a signed JSON text ("SYM_MSG") for a namespace,
// a name the application chooses for a group or channel, under that
// namespace's current group key; any user who holds the key can open the
// text again. Opening checks the sender's signature, obtains the key when it
// is missing (by asking the sender, see below) and rejects replays.
//
// Keys travel between users as "ACCESS_REQ"/"ACCESS_RESP" records over the
// session layer, encrypted for the recipient's long-term keys: a Kit that
// lacks a key asks the message's sender; a Kit that is asked answers when it
// holds the key and its Whitelist admits the (authenticated) requester.
// Answers are signed by the user who gives the key. Received keys are kept
// per key ID and giver: a message is opened with its sender's own key
// first, then with the others held under its key ID; when none opens it,
// the sender is asked. So a key planted by another user (even one arriving
// unasked before the message) never locks out the message's real sender,
// and a key from a given giver is never replaced. Replay windows are kept
// per key ID and sender.
//
// Settings (configuration file, key=value lines; all required, beside those
// of the session layer in the same file):
//   automatic_query_enabled      true: decryptMessage asks the sender for a
//                                missing key; false: it fails at once.
//   automatic_query_timeout      milliseconds a decryption waits for a key it
//                                asked for; 0 or negative: no limit. Larger
//                                values than 2147483647 count as 2147483647.
//   persistence_path             file holding the Kit's keys and replay
//                                windows across restarts; empty: none.
//   persistence_password         any text; the file is sealed under a key
//                                derived from it and a salt file beside the
//                                state file (persistence_path + "salt").
//   nonce_validator_window_size  nonces each replay window remembers (>= 1).
//   key_relay_enabled            true: keys received from others may be
//                                passed on to users the whitelist admits.
//
//   automatic_group_rekeying     optional, default false: encryptMessage
//                                makes the namespace a new key when its
//                                current one has encrypted its 15 messages,
//                                instead of throwing NonceExpiredException.
//   persistence_sync             optional, default true: each journal record
//                                is synced to disk before the call returns;
//                                false keeps them only in the page cache
//                                (they survive a killed process, not a
//                                machine failure).
//   key_retention_days           optional, default 30: days a key is kept
//                                after its last use (an encryption or a
//                                message it opened), with its replay
//                                windows kept three times as long; a
//                                current key older than this is replaced at
//                                its next use. 0: keys are kept for ever.
//                                Fractions of a day are accepted (0.5).
//
// Persistence: with a persistence_path, a Kit loads that file at
// construction when it exists, and records every accepted nonce, every
// received key and every new key of its own in an append-only journal
// beside it (persistence_path + ".journal") before the call that made it
// returns; the journal is folded into the state file (written atomically,
// mode 0600) at construction, on close() and when it has grown past twice
// the state file. A restarted Kit, also after a
// crash, keeps rejecting the replays it had seen and still opens messages
// under the keys it held; its own earlier keys never encrypt again, so no
// (key, nonce) is ever reused.
//
// Threads: the Kit runs its asynchronous calls, their key waits and its
// answers to key requests on a small pool of threads it owns; a decryption
// waiting for a key holds no thread. Asynchronous encryptions have threads
// of their own, one per core (at most 8), so they never wait behind a
// decryption that looks up its sender's certificate. Every callback runs
// on one of those threads. Application threads may call a Kit concurrently. close() and the
// destructor wake every call waiting for a key; calls still in flight end
// through their onError; no callback runs after the destructor returns. Do
// not destroy a Kit from one of its callbacks.
//
// Movable, not copyable. A moved-from Kit throws IllegalStateException
// "KovaKit has been moved." from every call.
class KOVA_EXPORT KovaKit {
 public:
  // "default.config": the configuration file's usual name.
  static const std::string DEFAULT_CONFIGURATION;

  // Whether an identity of `uid` is stored where the configuration file at
  // `configPath` keeps identities, so that constructing a Kit loads it; when
  // false, the constructor registers `uid` at the key server. Lets a program
  // create identities in one place only and refuse a mistyped UID
  // elsewhere. Reads no secret.
  static bool hasIdentity(const std::string& uid, const std::string& configPath);

  // Revokes the registration of `uid` at the key server, proven by
  // `password` (the one the identity was made with), and removes the
  // identity's files, so that the UID can be registered again (by the next
  // Kit made for it). Use it when an identity is lost or compromised. Close
  // any Kit of `uid` first. Throws as Zizirazur::revokeIdentity.
  static void revokeIdentity(const std::string& uid, const std::string& password,
                             const std::string& configPath);

  // Seals the stored identity of `uid` under `newPassword` instead of
  // `oldPassword`. Close any Kit of `uid` first. Throws as
  // Zizirazur::changePassword.
  static void changePassword(const std::string& uid, const std::string& oldPassword,
                             const std::string& newPassword, const std::string& configPath);

  using EncryptSuccess = std::function<void(const std::string& text)>;
  using DecryptSuccess = std::function<void(const Message& message)>;
  using Failure = std::function<void(const Exception& error)>;

  // Loads and checks the configuration file, loads the state file (if
  // persistence_path names an existing one), starts the session layer for
  // `uid` (registering the identity at the key server on first use, sealed
  // with `password`) and connects to the message service.
  //
  // Throws IOException "Unable to open <path>" for a missing configuration
  // file; PropertyStore::BadFormatException "<key> is not a valid value.
  // (<reason>)" for a missing or unusable setting; for the state file,
  // IOException "Read file is not of same version of KOVA." or "Read state
  // of KOVA is not valid: <fault>", or the cipher's error
  // ("HashVerificationFilter: message hash or MAC not valid") for a wrong
  // persistence_password; and the session layer's exceptions (identity, key
  // server, connection settings).
  KovaKit(const std::string& uid, const std::string& password, const Whitelist& whitelist,
          const std::string& configPath);
  KovaKit(KovaKit&&) noexcept;
  KovaKit& operator=(KovaKit&&) noexcept;
  KovaKit(const KovaKit&) = delete;
  KovaKit& operator=(const KovaKit&) = delete;
  // close() (a failure to write the state file is logged), then waits for
  // the Kit's threads: every asynchronous call has ended, through onError
  // if it was still waiting, when the destructor returns.
  ~KovaKit();

  // The protected message as JSON text, under the namespace's current key
  // (made on first use) with that key's next nonce. Throws
  // NonceExpiredException when the key has encrypted 15 messages (call
  // rekey; with automatic_group_rekeying the Kit does that itself); the session layer's errors when signing fails; IOException when
  // a new key was made but its journal record could not be written (the text is
  // then not returned).
  std::string encryptMessage(const Message& message, const std::string& ns);
  // As above; returns at once. Exactly one of onSuccess and onError is
  // called, on a Kit thread. An exception thrown by onSuccess is passed to
  // onError; one thrown by onError is logged.
  void encryptMessage(const Message& message, const std::string& ns,
                      const EncryptSuccess& onSuccess, const Failure& onError);

  // Opens a protected message: checks its structure and the sender's
  // signature, obtains the key, decrypts, and only then records the nonce,
  // so a text that fails never blocks the genuine one.
  //
  // Throws orvex::Exception "Could not parse JSON: <detail>";
  // IllegalArgumentException "Message structure is not a valid message
  // structure."; IllegalStateException for a malformed NONCE or KEY_ID;
  // orvex::Exception "Message signature could not be verified."; the session
  // layer's error when the sender's certificate cannot be obtained;
  // NoSuchElementException "Key not in cache. Automatic key query is not
  // enabled." when the key is missing and automatic query is off;
  // KeyWaitTimeoutException "Key not received within <n> ms." when the
  // sender did not supply the key within automatic_query_timeout (its text
  // says when the message service refused to store the request: a request
  // or answer the service does not store is sent again, 250 ms to 2 s
  // apart, while the wait lasts); an
  // orvex::Exception "Monitor interrupted." when close() ended the wait;
  // orvex::Exception "HashVerificationFilter: message hash or MAC not valid"
  // when the cipher text does not open under the key; ReplayException and
  // NonceOutsideReplayWindowException for a replay.
  //
  // While a request for a key is outstanding to its holder, further
  // decryptions that need the key wait for it rather than asking again.
  Message decryptMessage(const std::string& text);
  // As above; returns at once. The same rules as the asynchronous
  // encryptMessage; a decryption waiting for a key holds no thread.
  void decryptMessage(const std::string& text, const DecryptSuccess& onSuccess,
                      const Failure& onError);

  // Sends the key `keyID` to `uid` now, signed, without being asked. Throws
  // KeySharingException when this Kit may not share it (see the class
  // comment of KeySharingException); the sending itself is not confirmed.
  void preShareKey(const std::string& uid, const std::string& keyID);

  // Asks `uid` for the key `keyID` (unless a request is outstanding or the
  // key is held) and returns once the key is held. `timeout` in
  // milliseconds; 0 or negative: no limit. Throws KeyWaitTimeoutException,
  // the "Monitor interrupted." exception after close(), and
  // IllegalStateException "Key ID must be 8 bytes." for a key ID that names
  // no possible key.
  void queryForKey(const std::string& uid, const std::string& keyID, int timeout);

  // Gives the namespace a new current key with a new key ID; the previous
  // key stays for decryption and sharing. Writes the state file: IOException
  // when that fails (the new key is in use all the same).
  void rekey(const std::string& ns);

  // The key ID of the namespace's current key (made when the namespace has
  // none): what preShareKey needs to hand a new key to readers before they
  // ask, also to readers who are offline (the message service keeps it
  // for them).
  std::string currentKeyID(const std::string& ns);

  // The namespaces this user has made keys for, sorted.
  std::vector<std::string> namespaces() const;

  // Drops every key this user made for `ns` and the replay windows of those
  // keys, from memory and from the state file (the journal holds the
  // forgetting before this returns; IOException when it cannot be
  // written, nothing is forgotten then). Messages under those keys no longer
  // open here, and this Kit can no longer hand those keys to readers who
  // ask; the namespace's next use makes a new key. Keys received from
  // others are not tied to a namespace: they go with key_retention_days.
  void forgetNamespace(const std::string& ns);

  // The state of the link to the message service: CONNECTED once it
  // answered, DOWN (with the address and the socket error) while it cannot
  // be reached, REFUSED when it refused the API key pair. Key requests need
  // it: a decryption that must ask for a key fails with
  // MessageServiceUnreachableException or MessageServiceAccessException
  // when the link is not up within two seconds, instead of waiting out
  // automatic_query_timeout.
  LinkStatus linkStatus() const;
  // Tells `listener` every change of that state, on the message client's
  // thread (return quickly; what it throws is logged and dropped); replaces
  // the previous listener. Not called after the Kit is destroyed.
  void setLinkListener(LinkListener listener);

  // Forgets every nonce seen, under every key / under the namespace's
  // current key (made when the namespace has none).
  void resetReplayProtector();
  void resetReplayProtector(const std::string& ns);

  // Writes the Kit's state (keys and replay windows) as a stream: "1", a
  // line feed, then the Base64 text of the state sealed with AES-GCM under
  // `password` used directly as the key, which must therefore be 16, 24 or
  // 32 bytes long (otherwise the cipher's error is thrown).
  void save(std::ostream& out, const std::string& password) const;
  // Adds a state written by save(): keys held here are kept, restored keys
  // of this user never encrypt again, and every nonce rejected when saved is
  // rejected from now on. Throws IOException "Read file is not of same
  // version of KOVA." (checked before the password is used), the cipher's
  // errors for a wrong password, IOException "Read state of KOVA is not
  // valid: <fault>"; nothing changes then.
  void load(std::istream& in, const std::string& password);

  // Closes the session layer (no more traffic), wakes every call waiting for
  // a key with an exception and writes the state file. Keys and windows stay
  // usable: texts whose keys are held still open. Throws IOException when
  // the state file cannot be written (the Kit is closed all the same).
  void close();

  const std::string& getUID() const;

  class Impl;

 private:
  Impl& impl() const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::kova

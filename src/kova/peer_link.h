#pragma once

#include <functional>
#include <string>

#include "orvex/callback.h"
#include "orvex/exception.h"
#include "orvex/filter.h"
#include "orvex/inbox.h"
#include "orvex/link_state.h"
#include "orvex/text.h"
#include "orvex/values.h"

namespace orvex::kova {

// What the Kit needs from the session layer: its own UID, delivery of
// opened payloads from peers, sending a payload to a peer under the two
// identities' long-term keys, and signatures. The library's one
// implementation forwards to a Zizirazur (ZizirazurPeerLink); the seam lets
// the Kit's rules be tested without servers.
//
// Payloads reach attached inboxes with metadata that holds "from", the
// authenticated UID of the sending peer, and "to", the recipient the sender
// named.
class PeerLink {
 public:
  using ErrorHandler = std::function<void(const Exception&)>;

  virtual ~PeerLink() = default;

  virtual const std::string& uid() const = 0;
  virtual void attachInbox(const outbox::Inbox& inbox, const outbox::Filter& filter) = 0;
  virtual void removeInbox(const outbox::Inbox& inbox, const outbox::Filter& filter) = 0;
  // Sends `payload` to `uid` with empty options; returns at once. Failures
  // of the sending reach `onError` on a session-layer thread; a refusal on
  // the calling thread is thrown.
  virtual void send(const std::string& uid, const Values& payload, const ErrorHandler& onError) = 0;
  // What became of a sent payload at the message service: the message
  // client's put result ({"result": "stored"} or {"result": "sent"} once it
  // is there, {"result": "failed", "error": text} when the service refused
  // or could not store it).
  using PutResult = std::function<void(const Values& result)>;
  // As send, and `onResult` learns the put's result once, on a
  // session-layer thread (not when onError is called instead). The default
  // counts a send that did not throw as sent.
  virtual void sendTracked(const std::string& uid, const Values& payload,
                           const ErrorHandler& onError, const PutResult& onResult) {
    send(uid, payload, onError);
    Values sent;
    sent[outbox::PutOutcome::RESULT] = outbox::PutOutcome::SENT;
    if (onResult) onResult(sent);
  }
  // Base64 signature of the Base64-decoded `data` with this identity's key.
  virtual std::string sign(const std::string& data) const = 0;
  // Whether `signature` over the Base64-decoded `data` verifies with the
  // certificate of `uid`; throws when the certificate cannot be obtained.
  virtual bool verify(const std::string& data, const std::string& signature,
                      const std::string& uid) const = 0;
  // As sign and verify on the bytes themselves (data and signature), for
  // the group messages' hot path. The defaults go through the Base64 forms.
  virtual std::string signBytes(const std::string& data) const {
    return orvex::util::base64::decode(sign(orvex::util::base64::encode(data)));
  }
  virtual bool verifyBytes(const std::string& data, const std::string& signature,
                           const std::string& uid) const {
    return verify(orvex::util::base64::encode(data), orvex::util::base64::encode(signature), uid);
  }
  virtual void start() = 0;
  // Starts from where an earlier run of the same user stopped (what
  // resumePoint() said then), so that records it handled are not delivered
  // again. The default ignores it.
  virtual void startFrom(const std::string& resumePoint) {
    (void)resumePoint;
    start();
  }
  // Where traffic stands now, for startFrom() in a later run; empty when
  // there is nothing to resume.
  virtual std::string resumePoint() const { return {}; }
  // The state of the link to the message service and a listener for its
  // changes (worker thread). The defaults: always connected, never told.
  virtual LinkStatus linkStatus() const { return LinkStatus{LinkState::CONNECTED, ""}; }
  virtual void setLinkListener(LinkListener listener) { (void)listener; }
  // Stops all traffic and joins the session layer's threads; no inbox is
  // called after it returns. Idempotent.
  virtual void close() = 0;
};

}  // namespace orvex::kova

#include "kova/zizirazur_peer_link.h"

namespace orvex::kova {

ZizirazurPeerLink::ZizirazurPeerLink(const std::string& uid, const std::string& password,
                                     const std::string& configPath)
    : zizirazur_(uid, password, configPath) {}

const std::string& ZizirazurPeerLink::uid() const { return zizirazur_.getUID(); }

void ZizirazurPeerLink::attachInbox(const outbox::Inbox& inbox, const outbox::Filter& filter) {
  zizirazur_.attachInbox(inbox, filter);
}

void ZizirazurPeerLink::removeInbox(const outbox::Inbox& inbox, const outbox::Filter& filter) {
  zizirazur_.removeInbox(inbox, filter);
}

void ZizirazurPeerLink::send(const std::string& uid, const Values& payload,
                             const ErrorHandler& onError) {
  zizirazur_.putUsingLongTermKeys(uid, payload, Values(), outbox::Inbox::NO_INBOX, onError);
}

std::string ZizirazurPeerLink::sign(const std::string& data) const { return zizirazur_.sign(data); }

bool ZizirazurPeerLink::verify(const std::string& data, const std::string& signature,
                               const std::string& uid) const {
  return zizirazur_.verify(data, signature, uid);
}

void ZizirazurPeerLink::start() { zizirazur_.start(); }

void ZizirazurPeerLink::close() { zizirazur_.close(); }

}  // namespace orvex::kova

/*
 * Implements PeerLink by forwarding each call to one owned cryptobox::Zizirazur, which is built
 * from the uid, password and config path. Both sends use long-term keys, empty options and
 * NO_INBOX; sendTracked also passes a Callback wrapping onResult. Resume points are checked on
 * both sides. startFrom resumes only from an all-digit ticket of at most MAX_TICKET_LENGTH
 * characters. resumePoint returns the last ticket only when it holds nothing but digits.
 */
#include "kova/zizirazur_peer_link.h"

namespace orvex::kova {
namespace {

// Tickets are decimal counters of the message service.
constexpr std::size_t MAX_TICKET_LENGTH = 20;

}  // namespace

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
  // Untracked: no result callback is given, so only onError hears how the put went.
  zizirazur_.putUsingLongTermKeys(uid, payload, Values(), outbox::Inbox::NO_INBOX, onError);
}

void ZizirazurPeerLink::sendTracked(const std::string& uid, const Values& payload,
                                    const ErrorHandler& onError, const PutResult& onResult) {
  zizirazur_.putUsingLongTermKeys(uid, payload, Values(), outbox::Inbox::NO_INBOX, onError,
                                  outbox::Callback(onResult));
}

std::string ZizirazurPeerLink::sign(const std::string& data) const { return zizirazur_.sign(data); }

bool ZizirazurPeerLink::verify(const std::string& data, const std::string& signature,
                               const std::string& uid) const {
  return zizirazur_.verify(data, signature, uid);
}

std::string ZizirazurPeerLink::signBytes(const std::string& data) const {
  return zizirazur_.signBytes(data);
}

bool ZizirazurPeerLink::verifyBytes(const std::string& data, const std::string& signature,
                                    const std::string& uid) const {
  return zizirazur_.verifyBytes(data, signature, uid);
}

void ZizirazurPeerLink::start() { zizirazur_.start(); }

void ZizirazurPeerLink::startFrom(const std::string& resumePoint) {
  // Only a ticket the message service handed out resumes; anything else
  // starts as a first run does.
  if (resumePoint.empty() || resumePoint.size() > MAX_TICKET_LENGTH ||
      resumePoint.find_first_not_of("0123456789") != std::string::npos) {
    // An empty, overlong or non-numeric point, such as "12a" or a ticket of 21 digits, starts as
    // start() does, with no ticket.
    zizirazur_.start();
    return;
  }
  zizirazur_.start(resumePoint, outbox::Callback::NO_CALLBACK);
}

LinkStatus ZizirazurPeerLink::linkStatus() const { return zizirazur_.linkStatus(); }

void ZizirazurPeerLink::setLinkListener(LinkListener listener) {
  zizirazur_.setLinkListener(std::move(listener));
}

std::string ZizirazurPeerLink::resumePoint() const {
  const std::string ticket = zizirazur_.lastTicket();
  // An empty ticket passes this check, because find_first_not_of then returns npos. A ticket with
  // any other character becomes an empty string, which startFrom treats as a first run.
  return ticket.find_first_not_of("0123456789") == std::string::npos ? ticket : std::string();
}

void ZizirazurPeerLink::close() { zizirazur_.close(); }

}  // namespace orvex::kova

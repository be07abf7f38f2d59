#include "router.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "outbox/util.h"
#include "relay_log.h"
#include "relay_protocol.h"

namespace orvex::relay {
namespace {

using outbox::Util;

// Room left for the body in a signed packet: signature, public key, a send
// time of up to 15 digits.
constexpr std::size_t MAX_BODY_LENGTH = static_cast<std::size_t>(Util::MAX_PACKET_LENGTH) -
                                        Util::SIGNATURE_LENGTH - 1 - Util::API_KEY_LENGTH - 15;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Router::Router(RecordStore& records, UnitStore& units, Defer defer)
    : records_(records), units_(units), defer_(std::move(defer)) {}

void Router::bind(const std::shared_ptr<Link>& link, const std::string& uid) {
  Session& session = link->session();
  if (session.uid == uid) return;
  unbind(*link);
  session.rebind(uid);
  bound_[uid].push_back(link);
}

void Router::unbind(Link& link) {
  const std::string& uid = link.session().uid;
  const auto it = bound_.find(uid);
  if (it == bound_.end()) return;
  auto& links = it->second;
  links.erase(std::remove_if(links.begin(), links.end(),
                             [&](const auto& bound) { return bound.get() == &link; }),
              links.end());
  if (links.empty()) bound_.erase(it);
}

void Router::put(const Values& command, const std::string& target) {
  std::vector<std::string> recipients{target};
  for (auto& member : units_.members(target)) {
    if (std::find(recipients.begin(), recipients.end(), member) == recipients.end()) {
      recipients.push_back(std::move(member));
    }
  }

  std::vector<StoredRecord> stored;
  stored.reserve(recipients.size());
  {
    Transaction transaction(records_.database());
    const std::int64_t created = nowMs();
    for (const auto& uid : recipients) {
      StoredRecord record;
      record.ticket = records_.nextTicket(uid);
      Values copy = command;
      copy[wire::TICKET] = std::to_string(record.ticket);
      record.body = Util::encode(copy);
      if (record.body.size() > MAX_BODY_LENGTH)
        throw std::length_error("record does not fit a packet");
      records_.insert(uid, record.ticket, record.body, created);
      stored.push_back(std::move(record));
    }
    transaction.commit();
  }

  for (std::size_t i = 0; i < recipients.size(); ++i) {
    const auto it = bound_.find(recipients[i]);
    if (it == bound_.end()) continue;
    // A copy: sending may drop a slow link, which unbinds it.
    const std::vector<std::shared_ptr<Link>> links = it->second;
    for (const auto& link : links) sendLive(link, recipients[i], stored[i]);
  }
}

void Router::startFetch(const std::shared_ptr<Link>& link, bool undeliveredOnly,
                        std::int64_t afterTicket) {
  link->session().beginFetch(undeliveredOnly, afterTicket);
  pump(link);
}

void Router::pump(const std::shared_ptr<Link>& link) {
  Session& session = link->session();
  const std::size_t watermark = link->queueLimit() / 2;
  while (session.fetching && link->isOpen()) {
    if (link->queuedBytes() >= watermark) return;  // resumed when a record has been written
    std::vector<StoredRecord> batch;
    try {
      batch = records_.after(session.uid, session.cursor, session.undeliveredOnly, FETCH_BATCH);
    } catch (const std::exception& e) {
      // The records stay stored; the client's next fetch tries again.
      logLine(Severity::kError, std::string("fetch failed: ") + e.what());
      session.endFetch();
      return;
    }
    if (batch.empty()) {
      session.endFetch();
      return;
    }
    for (const auto& record : batch) {
      if (!link->isOpen() || link->queuedBytes() >= watermark) return;
      session.cursor = record.ticket;
      if (!session.skippedByFetch(record.ticket)) send(link, session.uid, record);
    }
  }
}

void Router::sendLive(const std::shared_ptr<Link>& link, const std::string& uid,
                      const StoredRecord& record) {
  link->session().noteLive(record.ticket);
  send(link, uid, record);
}

void Router::send(const std::shared_ptr<Link>& link, const std::string& uid,
                  const StoredRecord& record) {
  const Session& session = link->session();
  if (session.key == nullptr) return;
  std::string packet =
      Util::putMetaInfo(Util::sign(record.body, session.key->publicKey, session.key->privateKey));
  std::weak_ptr<Link> weak = link;
  const std::int64_t ticket = record.ticket;
  link->send(std::move(packet), [this, weak, uid, ticket] {
    markDelivered(uid, ticket);
    if (auto alive = weak.lock()) pump(alive);
  });
}

void Router::markDelivered(const std::string& uid, std::int64_t ticket) {
  delivered_.emplace_back(uid, ticket);
  if (flushPending_) return;
  flushPending_ = true;
  defer_([this] { flushDelivered(); });
}

void Router::flushDelivered() {
  flushPending_ = false;
  const auto marks = std::move(delivered_);
  delivered_.clear();
  try {
    Transaction transaction(records_.database());
    for (const auto& [uid, ticket] : marks) records_.markDelivered(uid, ticket);
    transaction.commit();
  } catch (const std::exception& e) {
    // The records stay "not received" and go out again at the next fetch.
    logLine(Severity::kError, std::string("cannot mark records delivered: ") + e.what());
  }
}

}  // namespace orvex::relay

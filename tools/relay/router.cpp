#include "router.h"

#include <algorithm>
#include <stdexcept>

#include "outbox/util.h"
#include "record_text.h"
#include "relay_log.h"
#include "relay_protocol.h"
#include "wall_clock.h"

namespace orvex::relay {
namespace {

using outbox::Util;

// Room left for the body in a signed packet: signature, public key, a send
// time of up to 15 digits.
constexpr std::size_t MAX_BODY_LENGTH = static_cast<std::size_t>(Util::MAX_PACKET_LENGTH) -
                                        Util::SIGNATURE_LENGTH - 1 - Util::API_KEY_LENGTH - 15;

}  // namespace

Router::Router(RecordStore& records, UnitStore& units) : records_(records), units_(units) {}

Router::~Router() {
  // The links are gone by now: keep the puts, send nothing.
  bound_.clear();
  try {
    flush();
  } catch (const std::exception& e) {
    logLine(Severity::kError, std::string("storing the last puts failed: ") + e.what());
  }
}

void Router::bind(const std::shared_ptr<Link>& link, const std::string& uid) {
  Session& session = link->session();
  if (session.uid == uid) return;
  unbind(*link);
  session.rebind(uid);
  bound_[session.address()].push_back(link);
}

void Router::unbind(Link& link) {
  const Session& session = link.session();
  if (!session.bound()) return;
  const auto it = bound_.find(session.address());
  if (it == bound_.end()) return;
  auto& links = it->second;
  links.erase(std::remove_if(links.begin(), links.end(),
                             [&](const auto& bound) { return bound.get() == &link; }),
              links.end());
  if (links.empty()) bound_.erase(it);
}

void Router::put(const ApiKey& key, std::string tail, const std::string& target,
                 std::string repeatKey) {
  // Measured before anything of the put is kept, so a refused put leaves no
  // trace and its tickets go to the next one. The head that takes the
  // ticket has the same length for every ticket.
  if (bodyLength(tail) > MAX_BODY_LENGTH) throw std::length_error("record does not fit a packet");
  batch_.puts_.push_back({{key.publicKey, target}, std::move(tail), std::move(repeatKey)});
}

Router::FlushOutcome Router::flush() {
  Batch batch = take();
  if (batch.size() == 0) return {};
  store(batch);
  return handOut(batch);
}

Router::Batch Router::take() {
  Batch batch;
  std::swap(batch, batch_);
  return batch;
}

void Router::store(Batch& batch) const {
  auto& puts = batch.puts_;
  // Groups are read when the batch is stored: anything that could change
  // them flushes first, so each put sees the groups as they were when it
  // came.
  // Each target is looked up once, however many puts of the batch go to it.
  std::vector<Address> targets;
  std::vector<std::size_t> targetOf;
  targetOf.reserve(puts.size());
  {
    std::unordered_map<Address, std::size_t, AddressHash> seen;
    for (const auto& put : puts) {
      const auto [it, fresh] = seen.try_emplace(put.target, targets.size());
      if (fresh) targets.push_back(put.target);
      targetOf.push_back(it->second);
    }
  }
  // Kept with the batch, so that the loop, which made its texts, frees them
  // (a free from another thread contends for the maker's heap).
  std::vector<NewRecord>& records = batch.records_;
  records.reserve(puts.size());
  batch.putOf_.reserve(puts.size());
  batch.copies_.assign(puts.size(), 0);
  try {
    const auto members = units_.membersOf(targets);
    for (std::size_t i = 0; i < puts.size(); ++i) {
      std::vector<Address> recipients;
      recipients.push_back(std::move(puts[i].target));
      for (const auto& member : members.at(targetOf[i])) {
        Address address{recipients.front().tenant, member};
        if (std::find(recipients.begin(), recipients.end(), address) == recipients.end())
          recipients.push_back(std::move(address));
      }
      // The last copy takes the put's own texts; the others copy them.
      for (std::size_t r = 0; r + 1 < recipients.size(); ++r) {
        records.push_back({std::move(recipients[r]), puts[i].tail, puts[i].repeatKey});
        batch.putOf_.push_back(i);
      }
      records.push_back(
          {std::move(recipients.back()), std::move(puts[i].tail), std::move(puts[i].repeatKey)});
      batch.putOf_.push_back(i);
      batch.copies_[i] = recipients.size();
    }
    batch.outcome_ = records_.store(records, nowMs());
  } catch (const std::exception& e) {
    logLine(Severity::kError, std::string("storing puts failed: ") + e.what());
    batch.failed_ = true;
    return;
  }
  if (!batch.outcome_.complete) logLine(Severity::kError, "storing puts failed in part");
}

Router::FlushOutcome Router::handOut(Batch& batch) {
  FlushOutcome result;
  const std::size_t count = batch.size();
  result.puts.resize(count);
  if (batch.failed_) {
    result.complete = false;
    return result;
  }
  result.complete = batch.outcome_.complete;
  // The store answers per address; tickets go back in the recipients' order.
  std::vector<std::vector<std::pair<std::size_t, std::int64_t>>> kept(count);
  for (const auto& copy : batch.outcome_.stored) {
    if (copy.index >= batch.putOf_.size()) continue;
    kept[batch.putOf_[copy.index]].emplace_back(copy.index, copy.record.ticket);
    if (!copy.repeat) deliverStored(copy.address, copy.record);
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::sort(kept[i].begin(), kept[i].end());
    result.puts[i].stored = kept[i].size() == batch.copies_[i];
    for (const auto& [index, ticket] : kept[i]) result.puts[i].tickets.push_back(ticket);
  }
  return result;
}

void Router::deliverStored(const Address& address, const StoredRecord& record) {
  const auto it = bound_.find(address);
  if (it == bound_.end()) return;
  // A copy: sending may close a link, which unbinds it.
  const std::vector<std::shared_ptr<Link>> links = it->second;
  for (const auto& link : links) deliver(link, record);
}

void Router::recheckAll() {
  std::vector<std::shared_ptr<Link>> links;
  for (const auto& [address, bound] : bound_) links.insert(links.end(), bound.begin(), bound.end());
  for (const auto& link : links) {
    if (!link->isOpen() || !link->session().streaming) continue;
    link->session().backlog = true;
    pump(link);
  }
}

void Router::fetch(const std::shared_ptr<Link>& link, std::optional<std::int64_t> ticket) {
  Session& session = link->session();
  const Address address = session.address();
  const TicketPosition position = records_.position(address);
  if (ticket) {
    records_.acknowledge(address, *ticket);
    // A ticket beyond the last one handed out (a client that remembers
    // another store) must not hide records still to come.
    ticket = std::min(*ticket, position.last);
  }
  if (!session.streaming) {
    session.streaming = true;
    session.cursor = ticket ? *ticket : position.acknowledged;
  } else if (ticket && *ticket > session.cursor) {
    session.cursor = *ticket;
  }
  // Also after a store failure stopped an earlier pump: look again.
  session.backlog = true;
  pump(link);
}

void Router::deliver(const std::shared_ptr<Link>& link, const StoredRecord& record) {
  Session& session = link->session();
  if (!session.streaming || record.ticket <= session.cursor) return;
  if (!session.backlog && record.ticket == session.cursor + 1 &&
      hasRoom(*link, record.body.size())) {
    session.cursor = record.ticket;
    send(link, record.body);
    return;
  }
  // Behind a backlog, past a gap or into a full queue: the store hands it
  // out in its turn.
  session.backlog = true;
  pump(link);
}

void Router::pump(const std::shared_ptr<Link>& link) {
  Session& session = link->session();
  while (session.backlog && link->isOpen()) {
    if (!hasRoom(*link, 0)) return;  // resumed as the queue drains
    std::vector<StoredRecord> batch;
    try {
      batch = records_.after(session.address(), session.cursor, FETCH_BATCH);
    } catch (const std::exception& e) {
      // The records stay stored; the client's next fetch looks again.
      logLine(Severity::kError, std::string("reading stored records failed: ") + e.what());
      session.backlog = false;
      return;
    }
    if (batch.empty()) {
      session.backlog = false;
      return;
    }
    for (const auto& record : batch) {
      if (!link->isOpen() || !hasRoom(*link, record.body.size())) return;
      session.cursor = record.ticket;
      send(link, record.body);
    }
  }
}

bool Router::hasRoom(const Link& link, std::size_t bodySize) {
  // What signing and framing add to a body.
  constexpr std::size_t PACKET_OVERHEAD =
      Util::HEADER_LENGTH + Util::SIGNATURE_LENGTH + 1 + Util::API_KEY_LENGTH + 15;
  const std::size_t queued = link.queuedBytes();
  return queued == 0 || (queued < link.queueLimit() / 2 &&
                         queued + bodySize + PACKET_OVERHEAD <= link.queueLimit());
}

void Router::send(const std::shared_ptr<Link>& link, const std::string& body) {
  const Session& session = link->session();
  std::string packet = Util::framedPacket(body, session.key->publicKey, session.key->privateKey);
  std::weak_ptr<Link> weak = link;
  link->send(std::move(packet), [this, weak] {
    const auto alive = weak.lock();
    if (alive && alive->session().backlog) pump(alive);
  });
}

}  // namespace orvex::relay

#include "relay.h"

#include <json/writer.h>

#include <array>
#include <boost/asio/post.hpp>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "outbox/util.h"
#include "record_text.h"
#include "relay_log.h"
#include "relay_protocol.h"

namespace orvex::relay {
namespace {

using outbox::Util;

// Values::getString() with a fallback, without its cost: it finds a missing
// member by catching an exception, and this runs for every packet.
bool readString(const Values& values, const char* name, std::string& out) {
  const Json::Value* value =
      values.isObject() ? values.find(name, name + std::strlen(name)) : nullptr;
  if (value == nullptr || !value->isString()) {
    out.clear();
    return false;
  }
  out = value->asString();
  return true;
}

Values outcome(const char* result, const std::string& reason = "") {
  Values payload = Values::init(wire::RESULT, result);
  if (!reason.empty()) payload[wire::RESPONSE] = reason;
  return payload;
}

// An answer to `command` from the service: the command's "myseq" (by which
// the client matches it), "from" the service keyword, "to" the command's
// sender, and the answer payload.
Values answerTo(const Values& command, const std::string& from, const Values& payload) {
  Values answer;
  std::string text;
  if (readString(command, wire::MYSEQ, text)) answer[wire::MYSEQ] = text;
  if (readString(command, wire::FROM, text)) answer[wire::TO] = text;
  if (readString(command, wire::SUBJECT, text)) answer[wire::SUBJECT] = text;
  answer[wire::FROM] = from;
  answer[wire::PAYLOAD] = payload;
  return answer;
}

// Answers to "bind" and "fetch" carry no "payload", so the client takes them
// as a sign of life and delivers nothing.
Values linkAnswer(const char* action, const char* result, const std::string& reason = "") {
  Values answer = outcome(result, reason);
  answer[wire::ACTION] = action;
  return answer;
}

bool parseTicket(const std::string& text, std::int64_t& ticket) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, ticket);
  return ec == std::errc() && ptr == end && ticket >= 0;
}

// `name` as a JSON member name, with the colon.
void appendName(std::string& text, const char* name) {
  text += '"';
  text += name;  // the protocol's own names: nothing to escape
  text += "\":";
}

// One entry of an acknowledgement, as JSON text: the put's "myseq" and
// "putid", the result and, once stored, the tickets its copies got. Written
// directly, with as few allocations as will do: a flush may acknowledge
// hundreds of puts.
std::string ackEntry(const Values& command, bool stored, const std::vector<std::int64_t>& tickets,
                     const std::string& reason = "") {
  std::string entry;
  entry.reserve(96 + tickets.size() * 12);
  entry += '{';
  std::string text;
  if (readString(command, wire::MYSEQ, text)) {
    appendName(entry, wire::MYSEQ);
    entry += Json::valueToQuotedString(text.c_str());
    entry += ',';
  }
  if (readString(command, wire::PUT_ID, text)) {
    appendName(entry, wire::PUT_ID);
    if (Util::isPutId(text)) {
      entry += '"';  // letters and digits only
      entry += text;
      entry += '"';
    } else {
      entry += Json::valueToQuotedString(text.c_str());
    }
    entry += ',';
  }
  appendName(entry, wire::RESULT);
  entry += '"';
  entry += stored ? wire::SUCCESS : wire::FAILURE;
  entry += "\",";
  if (stored) {
    appendName(entry, wire::TICKETS);
    entry += '[';
    std::array<char, 24> digits{};
    for (std::size_t i = 0; i < tickets.size(); ++i) {
      if (i > 0) entry += ',';
      const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), tickets[i]).ptr;
      entry += '"';
      entry.append(digits.data(), end);
      entry += '"';
    }
    entry += ']';
  } else {
    appendName(entry, wire::RESPONSE);
    entry += Json::valueToQuotedString(reason.c_str());
  }
  entry += '}';
  return entry;
}

// JSON text of an acknowledgement record's entries at most, so that its
// packet stays well inside the frame limit however many puts one flush holds.
constexpr std::size_t MAX_ACK_TEXT = 32 * 1024;

std::string badAccessBody() { return encodeBody(Values::init(wire::ERROR, wire::BAD_ACCESS)); }

constexpr const char* LINK_LIMIT = "link limit reached";

// What a put is answered with when the store failed on it (or on an earlier
// acknowledged put of its link): the client sends it again later.
// How long after the store failed on a link's acknowledged put the link's
// later ones are not kept unless that put comes first: long enough for
// those the client had in flight when it heard of the failure (it holds
// back the rest itself), short enough that a client that does not send
// failed puts again is not kept waiting.
constexpr std::chrono::seconds HOLD_AFTER_STORE_FAILURE{5};

// The members of a put that the relay reads besides its target and its
// record (for its answers and its acknowledgement).
constexpr std::array<const char*, 5> PUT_STRINGS = {wire::MYSEQ, wire::FROM, wire::SUBJECT,
                                                    wire::ACK_REQUEST, wire::PUT_ID};

// Whether `members` are those of a put to a UID with a record payload and
// plain strings where the relay reads strings; if so, `command` gets those
// strings and an empty stand-in for the payload, whose text stays with
// `members`. Anything else is left to the general parser, which reads
// every case the same way as before.
bool plainPut(const RecordMembers& members, Values& command) {
  const auto target = members.plainString(wire::TARGET);
  const RecordMembers::Member* payload = members.find(wire::PAYLOAD);
  if (!target || payload == nullptr || payload->kind != '{') return false;
  if (!util::uid::isWellFormed(*target)) return false;  // the rule of Util::isUID
  Values summary{Json::Value(Json::objectValue)};
  summary[wire::TARGET] = std::string(*target);
  summary[wire::PAYLOAD] = Json::Value(Json::objectValue);
  for (const char* name : PUT_STRINGS) {
    if (members.find(name) == nullptr) continue;
    const auto text = members.plainString(name);
    if (!text) return false;
    summary[name] = std::string(*text);
  }
  command.swap(summary);
  return true;
}

const std::string TOO_DEEP =
    "record nested deeper than " + std::to_string(Util::MAX_NESTING_DEPTH) + " levels";

}  // namespace

Relay::Relay(const KeyRing& keys, RecordStore& records, UnitStore& units, LinkLimits limits)
    : keys_(keys),
      limits_(limits),
      stores_(records, units),
      units_(stores_.units()),
      router_(stores_.records(), stores_.units()),
      links_(limits.maxLinks),
      badAccessPacket_(Util::putMetaInfo(badAccessBody())) {}

void Relay::adopt(const std::shared_ptr<Link>& link) {
  const std::shared_ptr<Link> dropped = links_.admit(link);
  if (dropped == link) {
    link->close("turned away: " + std::to_string(links_.maxLinks()) + " links, all bound",
                Severity::kWarning);
    return;
  }
  if (dropped) {
    dropped->close("closed to make room for a new link: the relay holds " +
                   std::to_string(links_.maxLinks()) + " links");
  }
  link->start();
  link->setDeadline(limits_.bindTimeout, "did not bind in time");
}

void Relay::closeAll() {
  flushPuts();
  for (const auto& link : links_.all()) link->close("relay shutting down", Severity::kDebug);
}

void Relay::onClosed(Link& link) {
  router_.unbind(link);
  links_.remove(link);
}

Relay::Check Relay::authenticate(const std::string& packet, const ApiKey*& key, Values& record,
                                 bool& plain) {
  plain = false;
  if (packet.size() < Util::MIN_SIGNED_LENGTH || packet[0] != Util::SIGNATURE_MARK ||
      packet[Util::SIGNATURE_LENGTH] != Util::SENDER_MARK) {
    return Check::kRefused;
  }
  key =
      keys_.find(std::string_view(packet).substr(Util::SIGNATURE_LENGTH + 1, Util::API_KEY_LENGTH));
  if (key == nullptr || !Util::auth(packet, key->privateKey)) return Check::kRefused;
  Util::base64DecodeInto(Util::bodyOf(packet), true, text_);
  return readCommand(text_, record, plain);
}

Relay::Check Relay::readCommand(const std::string& text, Values& record, bool& plain) {
  // RecordMembers takes no text nested deeper than the general parser may
  // be given.
  static_assert(RecordMembers::MAX_DEPTH <= Util::MAX_NESTING_DEPTH);
  plain = members_.read(text) && plainPut(members_, record);
  if (plain) return Check::kAuthentic;
  if (Util::nestingDepth(text) > Util::MAX_NESTING_DEPTH) return Check::kTooDeep;
  try {
    record = util::json::decode(text);
  } catch (const std::exception&) {
    return Check::kMalformed;
  }
  return record.isObject() ? Check::kAuthentic : Check::kMalformed;
}

bool Relay::isBatchedPut(const Values& command) {
  std::string target;
  return readString(command, wire::TARGET, target) && !Util::isKeyword(target);
}

void Relay::scheduleFlush(Link& link) {
  if (flushScheduled_) return;
  flushScheduled_ = true;
  // Posted behind the completions that are ready now, so the puts of every
  // link read in this turn share one commit.
  boost::asio::post(link.executor(), [this, loop = link.executor()] {
    flushScheduled_ = false;
    flushOpenBatch(loop);
  });
}

struct Relay::Flight {
  Router::Batch batch;
  std::vector<PendingPut> puts;  // the batch's puts, in the same order
};

void Relay::flushOpenBatch(const boost::asio::any_io_executor& loop) {
  if (storing_ || !router_.batchOpen()) return;
  if (router_.batchSize() < STORE_THREAD_PUTS) {
    flushPuts();
    return;
  }
  startStoring(loop);
}

void Relay::startStoring(const boost::asio::any_io_executor& loop) {
  // The store thread keeps this batch while the loop reads the next; the
  // records are handed out only once kept, as ever.
  auto flight = std::make_shared<Flight>();
  flight->batch = router_.take();
  flight->puts = std::move(pendingPuts_);
  pendingPuts_.clear();
  storing_ = flight;
  storeThread_.run([this, flight] { router_.store(flight->batch); }, loop,
                   [this, flight, loop] { onStored(flight, loop); });
}

void Relay::onStored(const std::shared_ptr<Flight>& flight,
                     const boost::asio::any_io_executor& loop) {
  if (storing_ != flight) return;  // awaitStoring() finished it
  storing_.reset();
  // What waited for the store goes first, then the next batch goes to the
  // store thread, before this one is handed out, so that the two overlap.
  applyDeferredFetches();
  if (router_.batchSize() >= STORE_THREAD_PUTS) startStoring(loop);
  finish(*flight);
  if (!storing_) flushOpenBatch(loop);
}

void Relay::awaitStoring() {
  if (!storing_) return;
  storeThread_.wait();
  const std::shared_ptr<Flight> flight = std::move(storing_);
  storing_.reset();
  finish(*flight);
  applyDeferredFetches();
}

void Relay::flushPuts() {
  awaitStoring();
  if (!router_.batchOpen()) return;
  Flight flight;
  flight.batch = router_.take();
  flight.puts = std::move(pendingPuts_);
  pendingPuts_.clear();
  router_.store(flight.batch);
  finish(flight);
}

void Relay::finish(Flight& flight) {
  const std::vector<PendingPut>& puts = flight.puts;
  const Router::FlushOutcome flushed = router_.handOut(flight.batch);
  // One acknowledgement record per link and flush, its entries in put order.
  std::vector<std::pair<std::shared_ptr<Link>, std::vector<std::string>>> acks;
  std::unordered_map<const Link*, std::size_t> ackOf;
  for (std::size_t i = 0; i < puts.size(); ++i) {
    const auto& put = puts[i];
    const Router::PutOutcome* result = i < flushed.puts.size() ? &flushed.puts[i] : nullptr;
    const bool stored = result != nullptr && result->stored;
    const auto link = put.link.lock();
    if (!link || !link->isOpen()) continue;
    if (!stored) {
      sendSigned(
          *link, *put.key,
          answerTo(put.command, Util::KEYWORD_REST, outcome(wire::FAILURE, wire::STORE_FAILED)));
    }
    if (!put.ack) continue;
    if (!stored && link->session().failedPutId.empty()) {
      std::string putId;
      readString(put.command, wire::PUT_ID, putId);
      link->session().failedPutId = putId;
      link->session().failedAt = std::chrono::steady_clock::now();
    }
    const auto [it, fresh] = ackOf.try_emplace(link.get(), acks.size());
    if (fresh) acks.emplace_back(link, std::vector<std::string>());
    acks[it->second].second.push_back(
        ackEntry(put.command, stored, stored ? result->tickets : std::vector<std::int64_t>(),
                 stored ? "" : wire::STORE_FAILED));
  }
  for (const auto& [link, entries] : acks) {
    if (link->isOpen()) sendAcks(*link, *link->session().key, entries);
  }
}

void Relay::applyDeferredFetches() {
  std::vector<DeferredFetch> fetches;
  fetches.swap(deferredFetches_);
  for (const DeferredFetch& deferred : fetches) {
    try {
      const auto link = deferred.link.lock();
      if (link && link->isOpen() && link->session().streaming &&
          link->session().address() == deferred.address) {
        router_.fetch(link, deferred.ticket);
      } else {
        // The link went (or bound another UID) meanwhile: what it
        // acknowledged still counts as received.
        stores_.records().acknowledge(deferred.address, deferred.ticket);
      }
    } catch (const std::exception& e) {
      logLine(Severity::kError, std::string("fetch failed: ") + e.what());
    }
  }
}

bool Relay::deferAcknowledgement(const std::shared_ptr<Link>& link, const Values& command) {
  if (!storing_ || !link->session().streaming) return false;
  std::string action;
  std::string text;
  std::int64_t ticket = 0;
  if (!readString(command, wire::ACTION, action) || action != wire::FETCH ||
      !readString(command, wire::TICKET, text) || !parseTicket(text, ticket)) {
    return false;
  }
  deferredFetches_.push_back({link, link->session().address(), ticket});
  return true;
}

void Relay::sendAcks(Link& link, const ApiKey& key, const std::vector<std::string>& entries) {
  const std::string head = "{" + Json::valueToQuotedString(wire::ACTION) + ":" +
                           Json::valueToQuotedString(wire::ACK) + "," +
                           Json::valueToQuotedString(wire::ACKS) + ":[";
  std::string text;
  const auto send = [&] {
    text += "]}";
    std::string body(1, Util::BODY_MARK);
    Util::appendBase64(body, text, true);
    std::string packet = Util::framedPacket(body, key.publicKey, key.privateKey);
    text.clear();
    // Only an entry whose "myseq" alone fills a packet gets here: better no
    // acknowledgement (the client resends, and the repeat is dropped) than
    // a frame the length field cannot describe.
    if (packet.size() - Util::HEADER_LENGTH > static_cast<std::size_t>(Util::MAX_PACKET_LENGTH)) {
      logLine(Severity::kWarning, "link " + std::to_string(link.id()) +
                                      ": an acknowledgement too large for a packet was dropped");
      return;
    }
    link.send(std::move(packet));
  };
  for (const auto& entry : entries) {
    if (!text.empty() && text.size() + entry.size() > MAX_ACK_TEXT) send();
    text += text.empty() ? head : ",";
    text += entry;
  }
  if (!text.empty()) send();
}

bool Relay::wantsAck(const Values& command) const {
  std::string request;
  return acknowledge_ && readString(command, wire::ACK_REQUEST, request) && request == wire::YES;
}

void Relay::onStoredElsewhere(const Address& address, const StoredRecord& record) {
  router_.deliverStored(address, record);
}

void Relay::onFeedResumed() { router_.recheckAll(); }

void Relay::onPacket(const std::shared_ptr<Link>& link, const std::string& packet) {
  Session& session = link->session();
  const ApiKey* key = nullptr;
  Values command;
  bool plain = false;
  Check check = authenticate(packet, key, command, plain);
  // A link speaks for one key pair: the one its first authentic packet used.
  if (check != Check::kRefused && session.key != nullptr && key != session.key) {
    check = Check::kRefused;
  }
  // Whatever is not a put sees, and is answered after, every put before it.
  const bool batched = check == Check::kAuthentic && isBatchedPut(command);
  if (!batched && check == Check::kAuthentic && key == session.key &&
      deferAcknowledgement(link, command)) {
    link->touch();
    return;
  }
  if (!batched) flushPuts();
  switch (check) {
    case Check::kRefused:
      logLine(Severity::kInfo, "link " + std::to_string(link->id()) + ": bad access");
      link->send(badAccessPacket_);
      if (++session.refused >= MAX_REFUSED_PACKETS)
        link->closeAfterFlush("too many refused packets");
      return;
    case Check::kMalformed:
      link->close("sent a signed packet that does not hold a JSON record", Severity::kWarning);
      return;
    case Check::kTooDeep:
      // Nothing of the record is read, not even its "myseq".
      session.key = key;
      sendSigned(*link, *key, outcome(wire::FAILURE, TOO_DEEP));
      return;
    case Check::kAuthentic:
      break;
  }
  session.key = key;
  link->touch();
  const bool ack = batched && wantsAck(command);
  std::optional<Values> answer;
  try {
    answer = handle(link, *key, command, plain);
  } catch (const std::exception& e) {
    logLine(Severity::kError, std::string("command failed: ") + e.what());
    answer = answerTo(command, Util::KEYWORD_REST, outcome(wire::FAILURE, wire::STORE_FAILED));
  }
  if (batched && !answer && router_.batchOpen()) {
    pendingPuts_.push_back({link, key, std::move(command), ack});
    scheduleFlush(*link);
    return;
  }
  if (!answer) return;
  flushPuts();
  if (!link->isOpen()) return;
  sendSigned(*link, *key, *answer);
  // A refused put is settled too: the client need not keep it.
  if (ack) {
    std::string reason = "refused";
    Values payload;
    if (answer->getValues(wire::PAYLOAD, payload))
      payload.getString(wire::RESPONSE, reason, reason);
    sendAcks(*link, *key, {ackEntry(command, false, {}, reason)});
  }
}

std::optional<Values> Relay::handle(const std::shared_ptr<Link>& link, const ApiKey& key,
                                    Values& command, bool plain) {
  if (command.containsKey(wire::TARGET)) {
    if (!wantsAck(command)) return put(key, command, false, std::string(), plain);
    // A resent put is known by its sender and identifier; the sender is the
    // UID the link is bound to (41 characters, so the key reads one way).
    std::string putId;
    if (!readString(command, wire::PUT_ID, putId) || !Util::isPutId(putId)) {
      return answerTo(command, Util::KEYWORD_REST,
                      outcome(wire::FAILURE, "invalid put identifier"));
    }
    Session& session = link->session();
    if (!session.failedPutId.empty()) {
      if (putId == session.failedPutId ||
          std::chrono::steady_clock::now() - session.failedAt > HOLD_AFTER_STORE_FAILURE) {
        session.failedPutId.clear();
      } else {
        // Kept now, it would come before the put the store failed on.
        return answerTo(command, Util::KEYWORD_REST, outcome(wire::FAILURE, wire::STORE_FAILED));
      }
    }
    // Both are the sender's business: the recipients' copies go without
    // them (the identifier stays with the open batch, for the
    // acknowledgement, and with the stored record as its repeat key).
    command.removeMember(wire::ACK_REQUEST);
    command.removeMember(wire::PUT_ID);
    std::optional<Values> answer;
    try {
      answer = put(key, command, false, link->session().uid + putId, plain);
    } catch (...) {
      command[wire::PUT_ID] = putId;
      throw;
    }
    command[wire::PUT_ID] = putId;
    return answer;
  }
  std::string action;
  readString(command, wire::ACTION, action);
  if (action == wire::BIND) {
    std::string uid;
    if (!readString(command, wire::UID, uid) || !Util::isUID(uid)) {
      return linkAnswer(wire::BIND, wire::FAILURE, "invalid uid");
    }
    const LinkTable::BindOutcome admission = links_.bind(*link, &key);
    if (!admission.admitted) {
      sendSigned(*link, key, linkAnswer(wire::BIND, wire::FAILURE, LINK_LIMIT));
      link->closeAfterFlush("turned away at its bind: its holders have their share of the links");
      return std::nullopt;
    }
    if (admission.evicted) {
      admission.evicted->close("closed to make room for a link of a holder with fewer links");
    }
    router_.bind(link, uid);
    link->clearDeadline();
    link->watchIdle(limits_.idleTimeout);
    Values answer = linkAnswer(wire::BIND, wire::SUCCESS);
    answer[wire::UID] = uid;
    if (acknowledge_) answer[wire::ACK_REQUEST] = wire::YES;
    return answer;
  }
  if (action == wire::FETCH) return fetch(link, command);
  return answerTo(command, Util::KEYWORD_REST, outcome(wire::FAILURE, "unknown command"));
}

std::optional<Values> Relay::fetch(const std::shared_ptr<Link>& link, const Values& command) {
  if (link->session().uid.empty()) return linkAnswer(wire::FETCH, wire::FAILURE, "bind first");
  // With a ticket the client says how far its history goes; without one (or
  // with one that is not a ticket) it asks for what none of its links has
  // acknowledged.
  std::string text;
  std::int64_t ticket = 0;
  const bool withTicket = readString(command, wire::TICKET, text) && parseTicket(text, ticket);
  router_.fetch(link, withTicket ? std::optional<std::int64_t>(ticket) : std::nullopt);
  return std::nullopt;
}

std::optional<Values> Relay::put(const ApiKey& key, Values& command, bool answerStored,
                                 std::string repeatKey, bool plain) {
  std::string target;
  readString(command, wire::TARGET, target);
  if (Util::isKeyword(target)) {
    Values unitCommand;
    if (!command.getValues(wire::PAYLOAD, unitCommand)) {
      return answerTo(command, target, outcome(wire::FAILURE, "payload must be a record"));
    }
    return answerTo(command, target, units_.execute(key.publicKey, unitCommand));
  }
  if (!Util::isUID(target))
    return answerTo(command, Util::KEYWORD_REST, outcome(wire::FAILURE, "invalid target"));
  if (!command.containsValues(wire::PAYLOAD)) {
    return answerTo(command, Util::KEYWORD_REST,
                    outcome(wire::FAILURE, "payload must be a record"));
  }
  try {
    // An acknowledged put (one with a repeat key) leaves "ack" and "putid"
    // with its sender; handle() took them off the command already.
    std::string tail = !plain ? recordTail(command)
                       : repeatKey.empty()
                           ? recordTail(members_, {})
                           : recordTail(members_, {wire::ACK_REQUEST, wire::PUT_ID});
    router_.put(key, std::move(tail), target, std::move(repeatKey));
  } catch (const std::length_error&) {
    return answerTo(command, Util::KEYWORD_REST, outcome(wire::FAILURE, "record too large"));
  }
  if (!answerStored) return std::nullopt;
  // Success is said only of what is stored.
  if (!router_.flush().complete)
    return answerTo(command, Util::KEYWORD_REST, outcome(wire::FAILURE, wire::STORE_FAILED));
  return answerTo(command, Util::KEYWORD_REST, outcome(wire::SUCCESS));
}

Values Relay::handleOneShot(const ApiKey& key, Values& command, bool plain) {
  if (command.containsKey(wire::TARGET)) return *put(key, command, true, std::string(), plain);
  // A bare unit command needs no envelope on this form.
  std::string action;
  readString(command, wire::ACTION, action);
  if (action == wire::BIND || action == wire::FETCH || action.empty()) {
    return answerTo(command, Util::KEYWORD_REST, outcome(wire::FAILURE, "not available over HTTP"));
  }
  return answerTo(command, Util::KEYWORD_REST, units_.execute(key.publicKey, command));
}

void Relay::onHttpRequest(const std::shared_ptr<Link>& link, const HttpRequest& request) {
  flushPuts();
  if (request.method != "GET") {
    link->send(renderHttpResponse(405, "Method Not Allowed", "", true));
    link->closeAfterFlush("HTTP method " + request.method);
    return;
  }
  std::string packet;
  if (!packetFromTarget(request.target, packet)) {
    link->send(renderHttpResponse(404, "Not Found", "", true));
    link->closeAfterFlush("HTTP request for an unknown path");
    return;
  }
  // The next request is due within the same time as the first.
  link->setDeadline(limits_.bindTimeout, "sent no HTTP request in time");
  const bool closeAfter = request.version == "HTTP/1.0";
  const ApiKey* key = nullptr;
  Values command;
  Values answer;
  bool plain = false;
  switch (authenticate(packet, key, command, plain)) {
    case Check::kRefused:
      logLine(Severity::kInfo, "link " + std::to_string(link->id()) + ": bad access over HTTP");
      link->send(renderHttpResponse(200, "OK", badAccessBody(), closeAfter));
      if (closeAfter || ++link->session().refused >= MAX_REFUSED_PACKETS) {
        link->closeAfterFlush("refused HTTP request");
      }
      return;
    case Check::kMalformed:
      link->send(renderHttpResponse(400, "Bad Request", "", true));
      link->closeAfterFlush("HTTP request whose packet does not hold a JSON record");
      return;
    case Check::kTooDeep:
      answer = outcome(wire::FAILURE, TOO_DEEP);
      break;
    case Check::kAuthentic:
      try {
        answer = handleOneShot(*key, command, plain);
      } catch (const std::exception& e) {
        logLine(Severity::kError, std::string("HTTP command failed: ") + e.what());
        answer = answerTo(command, Util::KEYWORD_REST, outcome(wire::FAILURE, wire::STORE_FAILED));
      }
      break;
  }
  const std::string body = Util::sign(encodeBody(answer), key->publicKey, key->privateKey);
  link->send(renderHttpResponse(200, "OK", body, closeAfter));
  if (closeAfter) link->closeAfterFlush("HTTP/1.0 request answered");
}

void Relay::sendSigned(Link& link, const ApiKey& key, const Values& record) {
  std::string packet = Util::framedPacket(encodeBody(record), key.publicKey, key.privateKey);
  if (packet.size() - Util::HEADER_LENGTH > static_cast<std::size_t>(Util::MAX_PACKET_LENGTH)) {
    // The length field cannot frame it; say so instead of sending a
    // corrupt frame.
    Values shorter = record;
    shorter[wire::PAYLOAD] = outcome(wire::FAILURE, "answer too large");
    packet = Util::framedPacket(encodeBody(shorter), key.publicKey, key.privateKey);
  }
  link.send(std::move(packet));
}

}  // namespace orvex::relay

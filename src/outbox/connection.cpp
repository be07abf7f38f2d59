#include "outbox/connection.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include "orvex/exception.h"
#include "orvex/log.h"
#include "orvex/outbox.h"
#include "outbox/util.h"
#include "outbox/wire.h"

namespace orvex::outbox {
namespace {

const std::string RESULT_STORED = PutOutcome::STORED;
const std::string RESULT_SENT = PutOutcome::SENT;
const std::string RESULT_FAILED = PutOutcome::FAILED;

Values result(const std::string& what) { return Values::init(wire::RESULT, what); }

Values bindCommand(const std::string& uid) {
  Values command = Values::init(wire::ACTION, wire::BIND);
  command[wire::UID] = uid;
  return command;
}

}  // namespace

Connection::Connection(Notifier& notifier, Hooks& hooks, const std::string& host, int port,
                       const std::string& publicKey, const std::string& privateKey,
                       const std::string& identity)
    : Endpoint(notifier, hooks, host, port, publicKey, privateKey, identity),
      bindCommand_(bindCommand(identity)),
      fetchCommand_(Values::init(wire::ACTION, wire::FETCH)),
      bindPacket_(Util::toPacket(bindCommand_, publicKey, privateKey)) {
  Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_CONNECTION, "Constructing connection.");
}

Connection::~Connection() { halt(); }

void Connection::setSilenceLimit(std::chrono::milliseconds limit) {
  post([this, limit] { silenceLimit_ = limit; });
}

void Connection::add(const Values& command) { add(command, Callback::NO_CALLBACK); }

void Connection::add(const Values& command, const Callback& done) { send(command, done); }

void Connection::send(Values command, const Callback& done) {
  Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_LOCAL, "Will perform hook: before send");
  hooks_.perform(
      Hooks::BEFORE_SEND, std::move(command), Values::init(wire::ENDPOINT, wire::ENDPOINT_CONNECTION),
      [this, done](Values& hooked, Values&) {
        // A hook that handed on something else than an object sends an
        // empty command, as the service expects a record.
        if (!hooked.isObject()) hooked = Values(Json::objectValue);
        checkNesting(hooked);
        const std::string packet = Util::sign(Util::encode(hooked), publicKey_, privateKey_);
        checkPacketLength(packet.size());
        // Read after the hooks, which may have changed the command.
        std::string ack;
        std::string putId;
        const bool acknowledged = hooked.getString(wire::ACK_REQUEST, ack, "") && ack == wire::YES &&
                                  hooked.getString(wire::PUT_ID, putId, "") && Util::isPutId(putId);
        if (!acknowledged && done == Callback::NO_CALLBACK) {
          put(Util::putMetaInfo(packet));
          return;
        }
        PendingPut pending{acknowledged ? putId : std::string(), Util::putMetaInfo(packet), done};
        if (acknowledged) reserve(pending.packet.size());
        track(std::move(pending));
      });
}

void Connection::add(const Values& payload, const Values& options, const Callback& done) {
  Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_LOCAL, "Will perform hook: after put");
  hooks_.perform(Hooks::AFTER_PUT, payload, options, [this, done](Values& hooked, Values& settings) {
    // The command is the options with the payload in it: both are moved, not
    // copied, into it.
    Values command = settings.isObject() ? std::move(settings) : Values(Json::objectValue);
    command[wire::PAYLOAD] = std::move(hooked);
    if (!command.containsKey(wire::MYSEQ)) command[wire::MYSEQ] = Util::unique();
    send(std::move(command), done);
  });
}

void Connection::reserve(std::size_t bytes) {
  if (unackedPuts_.fetch_add(1) >= Outbox::MAX_UNACKED_PUTS) {
    unackedPuts_.fetch_sub(1);
    throw OutboxFullException("The outbox is full: " + std::to_string(Outbox::MAX_UNACKED_PUTS) +
                              " puts wait for the message service's acknowledgement. Put again "
                              "once earlier puts are acknowledged.");
  }
  const std::size_t before = unackedBytes_.fetch_add(bytes);
  if (before != 0 && before + bytes > Outbox::MAX_UNACKED_BYTES) {
    unackedBytes_.fetch_sub(bytes);
    unackedPuts_.fetch_sub(1);
    throw OutboxFullException("The outbox is full: " + std::to_string(before) +
                              " bytes of puts wait for the message service's acknowledgement "
                              "(at most " +
                              std::to_string(Outbox::MAX_UNACKED_BYTES) +
                              "). Put again once earlier puts are acknowledged.");
  }
}

void Connection::track(PendingPut pending) {
  post([this, pending = std::move(pending)]() mutable {
    writeQueue_.push_back(pending.packet);
    pending_.push_back(std::move(pending));
    if (connected_) write();
  });
}

void Connection::onWritten(const std::string& packet) {
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    PendingPut& pending = pending_[i];
    if (pending.written || pending.packet != packet) continue;
    if (!pending.putId.empty() && acks_ != Acks::kNotGiven) {
      pending.written = true;
      ++inFlight_;
    } else {
      sentWithoutAck(i);
    }
    return;
  }
}

bool Connection::mayWrite(const std::string& packet) {
  // While puts wait to go again after a store failure, later acknowledged
  // puts wait behind them, so that none overtakes them.
  if (waitingRetries_ > 0 && acks_ != Acks::kNotGiven) {
    return std::none_of(pending_.begin(), pending_.end(), [&](const PendingPut& p) {
      return !p.written && !p.putId.empty() && p.packet == packet;
    });
  }
  if (acks_ == Acks::kNotGiven || inFlight_ < window_) return true;
  // Only puts that wait for an acknowledgement count; they are in pending_.
  return std::none_of(pending_.begin(), pending_.end(), [&](const PendingPut& p) {
    return !p.written && !p.putId.empty() && p.packet == packet;
  });
}

bool Connection::serviceRecord(const Values& record) {
  std::string action;
  record.getString(wire::ACTION, action, "");
  if (action == wire::ACK) {
    acks_ = Acks::kGiven;
    settle(record);
    return true;
  }
  if (acks_ != Acks::kUnknown) return false;
  std::string ack;
  if (action == wire::BIND && record.getString(wire::ACK_REQUEST, ack, "") && ack == wire::YES) {
    acks_ = Acks::kGiven;
  } else {
    withoutAcks();
  }
  return false;
}

void Connection::settle(const Values& ack) {
  const Json::Value& entries = ack[wire::ACKS];
  if (!entries.isArray()) return;
  for (const auto& entry : entries) {
    if (!entry.isObject() || !entry[wire::PUT_ID].isString()) continue;
    const std::string putId = entry[wire::PUT_ID].asString();
    const auto it = std::find_if(pending_.begin(), pending_.end(),
                                 [&](const PendingPut& p) { return p.putId == putId; });
    if (it == pending_.end()) continue;  // settled before (a repeated acknowledgement)
    if (!it->written) std::erase(writeQueue_, it->packet);  // no need to send it again
    const std::string reason =
        entry[wire::RESPONSE].isString() ? entry[wire::RESPONSE].asString() : std::string("unknown");
    const bool stored =
        entry[wire::RESULT].isString() && entry[wire::RESULT].asString() == wire::SUCCESS;
    if (!stored && reason == wire::STORE_FAILED && it->storeFailures < MAX_STORE_RETRIES) {
      // The service's store failed (busy, or away for a moment): nothing was
      // kept, and the same put may well be kept a moment later. It stays
      // pending, counted against the limits, and goes again after a pause.
      retryLater(*it);
      continue;
    }
    Values outcome;
    if (stored) {
      outcome = result(RESULT_STORED);
      outcome[wire::PUT_ID] = putId;
      outcome[wire::TICKETS] =
          entry[wire::TICKETS].isArray() ? entry[wire::TICKETS] : Json::Value(Json::arrayValue);
    } else {
      outcome = result(RESULT_FAILED);
      outcome[wire::PUT_ID] = putId;
      outcome[wire::ERROR] = reason;
    }
    release(static_cast<std::size_t>(it - pending_.begin()), outcome);
  }
  window_ = std::min(window_ * 2, MAX_WINDOW);
  if (connected_) write();  // the window may have been full
}

void Connection::retryLater(PendingPut& pending) {
  if (pending.written) {
    pending.written = false;
    --inFlight_;
  }
  ++pending.storeFailures;
  if (pending.retryAt == std::chrono::steady_clock::time_point{}) ++waitingRetries_;
  // 0.5 s, doubling, at most 30 s: about 90 s in all before the put is
  // reported failed.
  const long delayMs = std::min<long>(500L << std::min(pending.storeFailures - 1, 6), 30000);
  pending.retryAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
  Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_CONNECTION,
           "The message service could not store a put (attempt " +
               std::to_string(pending.storeFailures) + "); sending it again in " +
               std::to_string(delayMs) + " ms.");
  io_.post([this] { resendFailed(); }, delayMs);
}

void Connection::resendFailed() {
  const auto none = std::chrono::steady_clock::time_point{};
  const auto now = std::chrono::steady_clock::now();
  const bool due = std::any_of(pending_.begin(), pending_.end(), [&](const PendingPut& p) {
    return p.retryAt != none && p.retryAt <= now;
  });
  if (!due) return;
  // Every put that waits after a store failure goes now, in put order, as a
  // block ahead of what was queued after them (the bind packet stays
  // first): the service keeps none of a link's later puts before the one it
  // failed on comes again.
  auto at = writeQueue_.begin();
  if (at != writeQueue_.end() && *at == bindPacket_) ++at;
  for (auto& pending : pending_) {
    if (pending.retryAt == none) continue;
    pending.retryAt = none;
    if (!pending.written) at = std::next(writeQueue_.insert(at, pending.packet));
  }
  waitingRetries_ = 0;
  if (connected_) write();
}

void Connection::withoutAcks() {
  acks_ = Acks::kNotGiven;
  if (connected_) write();  // nothing is held back any more
  // What was written is as done as it will get.
  for (std::size_t i = 0; i < pending_.size();) {
    if (pending_[i].written) {
      sentWithoutAck(i);
    } else {
      ++i;
    }
  }
}

void Connection::sentWithoutAck(std::size_t index) {
  if (!pending_[index].putId.empty() && !warnedNoAcks_) {
    warnedNoAcks_ = true;
    Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_CONNECTION,
             "The message service at " + host_ + ":" + std::to_string(port_) +
                 " does not acknowledge puts; a put counts as sent once written, and one lost "
                 "with the link goes unnoticed.");
  }
  release(index, result(RESULT_SENT));
}

void Connection::release(std::size_t index, const Values& outcome) {
  PendingPut pending = std::move(pending_[index]);
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
  if (pending.retryAt != std::chrono::steady_clock::time_point{}) --waitingRetries_;
  if (pending.written) --inFlight_;
  if (!pending.putId.empty()) {
    unackedPuts_.fetch_sub(1);
    unackedBytes_.fetch_sub(pending.packet.size());
  }
  if (pending.done == Callback::NO_CALLBACK) return;
  try {
    pending.done(outcome);
  } catch (const std::exception& e) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_CONNECTION,
             std::string("Error in a put's completion callback: ") + e.what());
  }
}

void Connection::fetch() { add(fetchCommand_); }

void Connection::onConnect() {
  Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_CONNECTION, "From IOListener: connect");
  ++linkCount_;
  inputBuffer_.clear();
  expectedLength_ = -1;
  cancel();
  insertBindCommandInWriteQueue();
  // Puts written on an earlier link and never acknowledged go again, in
  // their order, before anything queued after them.
  auto at = std::next(writeQueue_.begin());
  for (auto& pending : pending_) {
    if (!pending.written) continue;
    pending.written = false;
    at = std::next(writeQueue_.insert(at, pending.packet));
  }
  acks_ = Acks::kUnknown;
  inFlight_ = 0;
  window_ = INITIAL_WINDOW;
  connected_ = true;
  lastInput_ = std::chrono::steady_clock::now();
  lastSpoke_ = lastInput_;
  pinged_ = false;
  const unsigned long link = linkCount_;
  post([this, link] { watch(link); });
  write();
}

void Connection::watch(unsigned long link) {
  if (link != linkCount_ || !connected_) return;  // that link is gone
  const auto silence = std::chrono::steady_clock::now() - lastInput_;
  if (silence >= silenceLimit_) {
    Log::log(
        LOG_LEVEL_INFO, LOG_CONTEXT_CONNECTION,
        "No word from the message service for " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(silence).count()) +
            " ms; reconnecting.");
    dropLink();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if ((silence >= silenceLimit_ / 2 && !pinged_) || now - lastSpoke_ >= silenceLimit_ / 2) {
    Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_CONNECTION, "Pinging the message service.");
    pinged_ = true;
    lastSpoke_ = now;
    writeQueue_.push_back(bindPacket_);
    write();
  }
  const long step = std::max<long>(1, static_cast<long>(silenceLimit_.count() / 8));
  io_.post([this, link] { watch(link); }, step);
}

void Connection::onDrop() {
  serviceConnected_ = false;
  connected_ = false;
  {
    MutexLock lock(statusMutex_);
    // A refused key pair stays the cause until the service accepts one.
    if (status_.state == LinkState::REFUSED) {
      Endpoint::onDrop();
      return;
    }
  }
  setLinkStatus(LinkState::DOWN, lastFailure());
  Endpoint::onDrop();
}

void Connection::onRefused() {
  refusedNow_ = true;
  setLinkStatus(LinkState::REFUSED,
                "The message service refused this application's API key pair (\"bad access\"): "
                "check public_api_key and private_api_key.");
}

LinkStatus Connection::linkStatus() const {
  MutexLock lock(statusMutex_);
  return status_;
}

void Connection::setLinkListener(LinkListener listener) {
  MutexLock lock(statusMutex_);
  listener_ = std::move(listener);
}

void Connection::setLinkStatus(LinkState state, const std::string& detail) {
  LinkListener listener;
  LinkStatus now;
  {
    MutexLock lock(statusMutex_);
    if (status_.state == state && status_.detail == detail) return;
    status_ = LinkStatus{state, detail};
    now = status_;
    listener = listener_;
  }
  if (!listener) return;
  try {
    listener(now);
  } catch (const std::exception& e) {
    Log::log(LOG_LEVEL_WARN, LOG_CONTEXT_CONNECTION,
             std::string("A link listener failed. (") + e.what() + ")");
  }
}

void Connection::onInput(const char* begin, const char* end) {
  lastInput_ = std::chrono::steady_clock::now();
  pinged_ = false;
  if (!serviceConnected_) {
    Log::log(LOG_LEVEL_INFO, LOG_CONTEXT_CONNECTION, "Message service connected.");
    serviceConnected_ = true;
    // A hook that fails on the fetch must not cost the input that came
    // with the service's first bytes.
    try {
      fetch();
    } catch (const std::exception& e) {
      Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_CONNECTION,
               std::string("Could not send the fetch command: ") + e.what());
    }
  }
  refusedNow_ = false;
  Endpoint::onInput(begin, end);
  // The service speaks and accepted the key pair: the link is up.
  if (!refusedNow_) setLinkStatus(LinkState::CONNECTED, "");
  share();
  // Slow inboxes are no silence of the service.
  lastInput_ = std::chrono::steady_clock::now();
}

int Connection::getLength(const std::string& buffer) {
  if (buffer.size() < Util::HEADER_LENGTH) return -1;
  if (!Util::isFrameHeader(buffer)) throw Exception("Malformed packet header.");
  return Util::getPacketLength(buffer);
}

std::string Connection::decapitate(const std::string& buffer) {
  return Util::stripMetaInfo(buffer);
}

std::string Connection::getPacket(const std::string& buffer) {
  return buffer.substr(0, static_cast<std::size_t>(expectedLength_));
}

std::string Connection::getBuffer(const std::string& buffer) {
  return buffer.substr(static_cast<std::size_t>(expectedLength_));
}

void Connection::insertBindCommandInWriteQueue() {
  std::erase(writeQueue_, bindPacket_);
  writeQueue_.push_front(bindPacket_);
}

void Connection::share() {
  for (Values& message : getClearCache()) {
    try {
      if (!message.containsKey(wire::PAYLOAD)) {
        if (serviceRecord(message)) continue;
      } else if (acks_ == Acks::kUnknown) {
        withoutAcks();  // a service that acknowledges answers the bind first
      }
      Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_LOCAL, "Will perform hook: after receive.");
      // The record is moved along the hook points, not copied: its content
      // and metadata reach the inboxes as the same values it was decoded to.
      hooks_.perform(
          Hooks::AFTER_RECEIVE, std::move(message),
          Values::init(wire::ENDPOINT, wire::ENDPOINT_CONNECTION), [this](Values& received, Values&) {
            if (!received.isObject() || !received.containsValues(wire::PAYLOAD)) return;
            Values content(std::move(received[wire::PAYLOAD]));
            received.removeMember(wire::PAYLOAD);
            Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_LOCAL, "Will perform hook: before notify.");
            hooks_.perform(Hooks::BEFORE_NOTIFY, std::move(content), std::move(received),
                           [this](Values& payload, Values& options) {
                             if (payload.isObject() && options.isObject()) {
                               notifier_.notify(payload, options);
                             }
                           });
          });
    } catch (const std::exception& e) {
      // One failing hook or inbox must not cost the messages after it.
      Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_CONNECTION,
               std::string("Error while delivering a message: ") + e.what());
    }
  }
}

}  // namespace orvex::outbox

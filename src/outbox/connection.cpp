#include "outbox/connection.h"

#include <algorithm>
#include <exception>

#include "orvex/exception.h"
#include "orvex/log.h"
#include "outbox/util.h"

namespace orvex::outbox {
namespace {

const std::string KEY_ACTION = "action";
const std::string ACTION_BIND = "bind";
const std::string ACTION_FETCH = "fetch";
const std::string KEY_UID = "uid";
const std::string KEY_PAYLOAD = "payload";
const std::string KEY_OPTIONS = "options";
const std::string KEY_MYSEQ = "myseq";
const std::string KEY_ENDPOINT = "endpoint";
const std::string ENDPOINT_CONNECTION = "connection";

Values bindCommand(const std::string& uid) {
  Values command = Values::init(KEY_ACTION, ACTION_BIND);
  command[KEY_UID] = uid;
  return command;
}

// A member of a hook's output as a record; an absent or non-object member
// becomes an empty record.
Values recordAt(const Values& record, const std::string& key) {
  Values out;
  return record.getValues(key, out) ? out : Values(Json::objectValue);
}

}  // namespace

Connection::Connection(Notifier& notifier, Hooks& hooks, const std::string& host, int port,
                       const std::string& publicKey, const std::string& privateKey,
                       const std::string& identity)
    : Endpoint(notifier, hooks, host, port, publicKey, privateKey, identity),
      bindCommand_(bindCommand(identity)),
      fetchCommand_(Values::init(KEY_ACTION, ACTION_FETCH)),
      bindPacket_(Util::toPacket(bindCommand_, publicKey, privateKey)) {
  Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_CONNECTION, "Constructing connection.");
}

Connection::~Connection() { halt(); }

void Connection::setSilenceLimit(std::chrono::milliseconds limit) {
  post([this, limit] { silenceLimit_ = limit; });
}

void Connection::add(const Values& command) {
  Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_LOCAL, "Will perform hook: before send");
  hooks_.performHook(Hooks::BEFORE_SEND, command, Values::init(KEY_ENDPOINT, ENDPOINT_CONNECTION),
                     Callback([this](const Values& r) {
                       const Values record = recordAt(r, KEY_PAYLOAD);
                       checkNesting(record);
                       const std::string packet =
                           Util::sign(Util::encode(record), publicKey_, privateKey_);
                       checkPacketLength(packet.size());
                       put(Util::putMetaInfo(packet));
                     }));
}

void Connection::add(const Values& payload, const Values& options) {
  Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_LOCAL, "Will perform hook: after put");
  hooks_.performHook(Hooks::AFTER_PUT, payload, options, Callback([this](const Values& r) {
                       Values command = recordAt(r, KEY_OPTIONS);
                       command[KEY_PAYLOAD] = r[KEY_PAYLOAD];
                       if (!command.containsKey(KEY_MYSEQ)) command[KEY_MYSEQ] = Util::unique();
                       add(command);
                     }));
}

void Connection::fetch() { add(fetchCommand_); }

void Connection::onConnect() {
  Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_CONNECTION, "From IOListener: connect");
  ++linkCount_;
  inputBuffer_.clear();
  expectedLength_ = -1;
  cancel();
  insertBindCommandInWriteQueue();
  connected_ = true;
  lastInput_ = std::chrono::steady_clock::now();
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
  if (silence >= silenceLimit_ / 2 && !pinged_) {
    Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_CONNECTION, "Pinging the message service.");
    pinged_ = true;
    writeQueue_.push_back(bindPacket_);
    write();
  }
  const long step = std::max<long>(1, static_cast<long>(silenceLimit_.count() / 8));
  io_.post([this, link] { watch(link); }, step);
}

void Connection::onDrop() {
  serviceConnected_ = false;
  connected_ = false;
  Endpoint::onDrop();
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
  Endpoint::onInput(begin, end);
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
  for (const Values& message : getClearCache()) {
    try {
      Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_LOCAL, "Will perform hook: after receive.");
      hooks_.performHook(
          Hooks::AFTER_RECEIVE, message, Values::init(KEY_ENDPOINT, ENDPOINT_CONNECTION),
          Callback([this](const Values& r) {
            Values received;
            Values content;
            if (!r.getValues(KEY_PAYLOAD, received) || !received.getValues(KEY_PAYLOAD, content)) {
              return;
            }
            received.removeMember(KEY_PAYLOAD);
            Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_LOCAL, "Will perform hook: after receive.");
            hooks_.performHook(
                Hooks::BEFORE_NOTIFY, content, received, Callback([this](const Values& r2) {
                  Values payload;
                  Values options;
                  if (r2.getValues(KEY_PAYLOAD, payload) && r2.getValues(KEY_OPTIONS, options)) {
                    notifier_.notify(payload, options);
                  }
                }));
          }));
    } catch (const std::exception& e) {
      // One failing hook or inbox must not cost the messages after it.
      Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_CONNECTION,
               std::string("Error while delivering a message: ") + e.what());
    }
  }
}

}  // namespace orvex::outbox

#include "outbox/endpoint.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "orvex/exception.h"
#include "orvex/log.h"
#include "outbox/util.h"

namespace orvex::outbox {
namespace {

const std::string KEY_ERROR = "error";
const std::string BAD_ACCESS = "bad access";
constexpr double RECONNECT_BASE_MS = 1000.0;
constexpr double RECONNECT_FACTOR = 1.1;

}  // namespace

Endpoint::Endpoint(Notifier& notifier, Hooks& hooks, const std::string& host, int port,
                   const std::string& publicKey, const std::string& privateKey,
                   const std::string& identity)
    : notifier_(notifier),
      hooks_(hooks),
      host_(host),
      port_(port),
      publicKey_(publicKey),
      privateKey_(privateKey),
      identity_(identity),
      io_(*this) {}

Endpoint::~Endpoint() { halt(); }

void Endpoint::halt() { io_.shutdown(); }

void Endpoint::start() {
  io_.post([this] {
    onset();
    loop();
  });
}

void Endpoint::stop() {
  io_.post([this] {
    reset();
    close();
  });
}

void Endpoint::put(const std::string& packet) {
  io_.post([this, packet] {
    writeQueue_.push_back(packet);
    if (connected_) write();
  });
}

void Endpoint::post(std::function<void()> task) { io_.post(std::move(task)); }

void Endpoint::post(std::function<void()> task, long delayMs) {
  io_.post(std::move(task), delayMs);
}

void Endpoint::open() { io_.connect(host_, port_); }

void Endpoint::close() { io_.close(); }

void Endpoint::dropLink() { io_.drop(); }

void Endpoint::checkNesting(const Values& record) {
  if (Util::nestingDepth(record, Util::MAX_NESTING_DEPTH) > Util::MAX_NESTING_DEPTH) {
    throw IllegalArgumentException("Message nested too deeply: at most " +
                                   std::to_string(Util::MAX_NESTING_DEPTH) +
                                   " levels of arrays and objects fit.");
  }
}

void Endpoint::checkPacketLength(std::size_t signedLength) {
  if (signedLength > static_cast<std::size_t>(Util::MAX_SENT_PACKET_LENGTH)) {
    throw IllegalArgumentException("Message too long: the packet has " +
                                   std::to_string(signedLength) +
                                   " characters after its header; at most " +
                                   std::to_string(Util::MAX_SENT_PACKET_LENGTH) + " fit.");
  }
}

void Endpoint::loop() { loop(0, 0); }

long Endpoint::reconnectDelay(int attempt) {
  const double delay = RECONNECT_BASE_MS * std::pow(RECONNECT_FACTOR, attempt);
  return static_cast<long>(std::min(delay, static_cast<double>(MAX_RECONNECT_DELAY_MS)));
}

void Endpoint::loop(int token, int attempt) {
  if (token == 0) token = claim();
  if (!owner(token)) return;
  open();
  io_.post([this, token, attempt] { loop(token, attempt + 1); }, reconnectDelay(attempt));
}

void Endpoint::write() {
  if (!take()) return;
  if (writeQueue_.empty() || !mayWrite(writeQueue_.front())) {
    give();
    return;
  }
  const std::string packet = writeQueue_.front();
  const unsigned long link = linkCount_;
  io_.write(packet, [this, packet, link](std::error_code error) {
    if (error) {
      // The packet stays queued and goes out again after the next connect.
      give();
      // A new link may have come up while this write was being given up;
      // its first write waited for this one.
      if (connected_ && link != linkCount_) write();
      return;
    }
    // Removed by value: the front may have changed (a new link puts its
    // bind packet first) while the write was in flight.
    const auto written = std::find(writeQueue_.begin(), writeQueue_.end(), packet);
    if (written != writeQueue_.end()) {
      writeQueue_.erase(written);
      onWritten(packet);
    }
    give();
    write();
  });
}

std::deque<Values> Endpoint::getClearCache() {
  std::deque<Values> cache;
  cache.swap(receiveCache_);
  return cache;
}

int Endpoint::claim() {
  if (loopState_ < 0 || loopState_ % 2 == 1) return LOOP_REFUSED;
  lastToken_ = ++loopState_;
  return lastToken_;
}

bool Endpoint::owner(const int& token) const { return token == loopState_; }

void Endpoint::cancel() {
  if (loopState_ >= 0) loopState_ += loopState_ % 2;
}

void Endpoint::onset() {
  // Start above every token handed out before: a delayed step of a loop from
  // before a stop() must never own the new state.
  loopState_ = lastToken_ + lastToken_ % 2;
}

void Endpoint::reset() { loopState_ = LOOP_STOPPED; }

bool Endpoint::take() {
  if (writing_) return false;
  writing_ = true;
  return true;
}

void Endpoint::give() { writing_ = false; }

void Endpoint::onConnect() {
  ++linkCount_;
  inputBuffer_.clear();
  // A packet cut off by the previous link must not frame the new stream.
  expectedLength_ = -1;
  cancel();
  connected_ = true;
  write();
}

void Endpoint::onDrop() {
  connected_ = false;
  loop();
}

void Endpoint::onInput(const char* begin, const char* end) {
  inputBuffer_.append(begin, end);
  try {
    while (!inputBuffer_.empty()) {
      if (expectedLength_ < 1) {
        expectedLength_ = getLength(inputBuffer_);
        if (expectedLength_ >= 0) inputBuffer_ = decapitate(inputBuffer_);
        if (expectedLength_ == 0) {
          // An empty packet: its header is consumed and nothing else.
          expectedLength_ = -1;
          continue;
        }
      }
      if (expectedLength_ < 1 || inputBuffer_.size() < static_cast<std::size_t>(expectedLength_)) {
        return;
      }
      const std::string packet = getPacket(inputBuffer_);
      inputBuffer_ = getBuffer(inputBuffer_);
      expectedLength_ = -1;
      if (!accept(packet)) return;
    }
  } catch (const std::exception& e) {
    // The stream has lost its framing: nothing after this point can be
    // trusted to start at a packet boundary, so start over on a new link.
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_CONNECTION,
             std::string("Could not frame the input; reconnecting. (") + e.what() + ")");
    inputBuffer_.clear();
    expectedLength_ = -1;
    dropLink();
  }
}

bool Endpoint::accept(const std::string& packet) {
  Values record;
  try {
    record = Util::decode(packet);
  } catch (const Exception& e) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_CONNECTION,
             std::string("Could not decode message. (") + e.what() + ")");
    return true;
  }
  std::string error;
  if (record.getString(KEY_ERROR, error, "") && error == BAD_ACCESS) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_CONNECTION, "BAD ACCESS (API keys)");
    onRefused();
    return false;
  }
  // The record is already decoded: only the signature remains to be checked.
  if (Util::auth(packet, privateKey_)) {
    receiveCache_.push_back(std::move(record));
  } else {
    Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_CONNECTION, "Could not decode message.");
  }
  return true;
}

}  // namespace orvex::outbox

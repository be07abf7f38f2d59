#include "outbox/request.h"

#include <exception>
#include <stdexcept>

#include "orvex/exception.h"
#include "orvex/log.h"
#include "outbox/util.h"

namespace orvex::outbox {
namespace {

const std::string KEY_SUBJECT = "subject";
const std::string KEY_MYSEQ = "myseq";
const std::string KEY_PAYLOAD = "payload";
const std::string KEY_OPTIONS = "options";
const std::string KEY_ENDPOINT = "endpoint";
const std::string ENDPOINT_REQUEST = "request";
constexpr std::size_t CHUNK_END_LENGTH = 7;  // "\r\n0\r\n\r\n"

}  // namespace

Request::Request(Notifier& notifier, Hooks& hooks, const std::string& host, int port,
                 const std::string& publicKey, const std::string& privateKey,
                 const std::string& subject)
    : Endpoint(notifier, hooks, host, port, publicKey, privateKey, subject) {}

Request::~Request() { halt(); }

void Request::add(const Values& command) {
  Values c = command;
  c[KEY_SUBJECT] = identity_;
  if (!c.containsKey(KEY_MYSEQ)) c[KEY_MYSEQ] = Util::unique();
  hooks_.performHook(Hooks::BEFORE_SEND, c, Values::init(KEY_ENDPOINT, ENDPOINT_REQUEST),
                     Callback([this](const Values& r) {
                       Values payload;
                       if (!r.getValues(KEY_PAYLOAD, payload)) payload = Values(Json::objectValue);
                       put(Util::renderHTTPRequest(payload, publicKey_, privateKey_,
                                                   host_ + ":" + std::to_string(port_)));
                     }));
}

void Request::onConnect() {
  chunked_ = false;
  Endpoint::onConnect();
}

int Request::getLength(const std::string& buffer) {
  int length = 0;
  try {
    length = Util::getContentLength(buffer);
  } catch (const std::logic_error& e) {
    throw Exception(std::string("Malformed Content-Length: ") + e.what());
  }
  if (length >= 1) {
    chunked_ = false;
    return length;
  }
  if (length == 0) {
    // A complete response without a body: only its headers are consumed.
    Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_CONNECTION, "Skipping a response without a body.");
    chunked_ = false;
    return 0;
  }
  length = Util::getEndOfChunkedTransferEncoding(buffer);
  if (length > 0) chunked_ = true;
  return length;
}

std::string Request::decapitate(const std::string& buffer) {
  std::string body = Util::stripHeaders(buffer);
  if (chunked_) {
    expectedLength_ =
        expectedLength_ + static_cast<int>(body.size()) - static_cast<int>(buffer.size());
  }
  return body;
}

std::string Request::getPacket(const std::string& buffer) {
  std::string packet = buffer.substr(0, static_cast<std::size_t>(expectedLength_));
  if (chunked_) packet = Util::decodeChunkedTransferEncoding(packet);
  return packet;
}

std::string Request::getBuffer(const std::string& buffer) {
  const std::size_t next =
      static_cast<std::size_t>(expectedLength_) + (chunked_ ? CHUNK_END_LENGTH : 0);
  return next < buffer.size() ? buffer.substr(next) : std::string();
}

void Request::onInput(const char* begin, const char* end) {
  Endpoint::onInput(begin, end);
  for (const Values& response : getClearCache()) {
    try {
      hooks_.performHook(Hooks::BEFORE_NOTIFY, response,
                         Values::init(KEY_ENDPOINT, ENDPOINT_REQUEST),
                         Callback([this](const Values& r) {
                           Values payload;
                           Values options;
                           if (r.getValues(KEY_PAYLOAD, payload) &&
                               r.getValues(KEY_OPTIONS, options)) {
                             notifier_.notify(payload, options);
                           }
                         }));
    } catch (const std::exception& e) {
      Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_CONNECTION,
               std::string("Error while delivering a response: ") + e.what());
    }
  }
}

}  // namespace orvex::outbox

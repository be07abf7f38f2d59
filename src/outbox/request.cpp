/*
 * Sends unit commands as signed HTTP requests over an Endpoint link and turns the HTTP responses
 * into notifications. add stamps the subject and a sequence number, runs the BEFORE_SEND hook,
 * checks nesting and signed length, and puts the rendered request. Response framing is kept in
 * progress_ across partial reads: getLength reads the head once, then reports either the
 * Content-Length or the decoded chunked body size, or -1 while incomplete. decapitate strips the
 * head and resets progress_, and getPacket and getBuffer split the rest at expectedLength_.
 * onInput then sends each cached response through the BEFORE_NOTIFY hook to the notifier.
 */
#include "outbox/request.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>

#include "orvex/exception.h"
#include "orvex/log.h"
#include "outbox/util.h"
#include "outbox/wire.h"

namespace orvex::outbox {
namespace {

const std::string LINE_END = "\r\n";
const std::string HEADER_END = "\r\n\r\n";
const std::string STATUS_PREFIX = "HTTP/";
// Lower case, because header() compares each header name after lowering it.
const std::string CONTENT_LENGTH = "content-length";
const std::string TRANSFER_ENCODING = "transfer-encoding";
const std::string CHUNKED = "chunked";
// A chunk-size line longer than this (extensions included) is refused.
constexpr std::size_t MAX_CHUNK_LINE = 1024;

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return text;
}

// The value of the header `name` (lower case) in a header block, trimmed;
// false when absent.
bool header(const std::string& block, const std::string& name, std::string& value) {
  // The status line is skipped. Each line splits at its first colon, and the first matching name
  // wins. For example, with block "HTTP/1.1 200 OK\r\nContent-Length: 5", line is 15, start is 17,
  // next is npos and the value is "5".
  std::size_t line = block.find(LINE_END);  // after the status line
  while (line != std::string::npos && line + LINE_END.size() < block.size()) {
    const std::size_t start = line + LINE_END.size();
    const std::size_t next = block.find(LINE_END, start);
    const std::string text = block.substr(start, next == std::string::npos ? next : next - start);
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos && lowered(Util::trim(text.substr(0, colon))) == name) {
      value = Util::trim(text.substr(colon + 1));
      return true;
    }
    line = next;
  }
  return false;
}

}  // namespace

Request::Request(Notifier& notifier, Hooks& hooks, const std::string& host, int port,
                 const std::string& publicKey, const std::string& privateKey,
                 const std::string& subject)
    : Endpoint(notifier, hooks, host, port, publicKey, privateKey, subject) {}

// halt() runs before this object's members are released, so no link work can still use progress_.
Request::~Request() { halt(); }

void Request::add(const Values& command) {
  // The copy leaves the caller's command unchanged. The subject is always overwritten, and a
  // sequence number is added only when missing.
  Values c = command;
  c[wire::SUBJECT] = identity_;
  if (!c.containsKey(wire::MYSEQ)) c[wire::MYSEQ] = Util::unique();
  hooks_.performHook(
      Hooks::BEFORE_SEND, c, Values::init(wire::ENDPOINT, wire::ENDPOINT_REQUEST),
      Callback([this](const Values& r) {
        Values payload;
        // A hook result without a payload sends an empty object. The nesting and length checks
        // throw before anything is put.
        if (!r.getValues(wire::PAYLOAD, payload)) payload = Values(Json::objectValue);
        checkNesting(payload);
        checkPacketLength(Util::sign(Util::encode(payload), publicKey_, privateKey_).size());
        put(Util::renderHTTPRequest(payload, publicKey_, privateKey_,
                                    host_ + ":" + std::to_string(port_)));
      }));
}

void Request::onConnect() {
  // Without this reset, a response cut off on the previous link would be continued with the new
  // link's bytes.
  progress_ = Progress();
  Endpoint::onConnect();
}

bool Request::readHeaders(const std::string& buffer, long& length) {
  // Only as many bytes as have arrived are compared, so "HT" waits for more while "HX" is refused
  // at once.
  if (buffer.compare(0, std::min(buffer.size(), STATUS_PREFIX.size()), STATUS_PREFIX, 0,
                     std::min(buffer.size(), STATUS_PREFIX.size())) != 0) {
    throw Exception("Not an HTTP response.");
  }
  const std::size_t end = buffer.find(HEADER_END, progress_.scanned);
  if (end == std::string::npos) {
    if (buffer.size() > MAX_HEADER_BYTES) throw Exception("HTTP header block too large.");
    // The blank line may be cut after any of its characters.
    progress_.scanned = buffer.size() < HEADER_END.size() ? 0 : buffer.size() - HEADER_END.size();
    return false;
  }
  if (end > MAX_HEADER_BYTES) throw Exception("HTTP header block too large.");
  const std::string block = buffer.substr(0, end);
  // bodyStart is at least 4 from here on, and getLength uses its being non-zero to know the head
  // has been read.
  progress_.bodyStart = end + HEADER_END.size();
  length = 0;
  std::string value;
  // Chunked encoding takes precedence over any Content-Length and is matched anywhere in the
  // lowered value, as in "gzip, chunked"; `length` stays 0.
  if (header(block, TRANSFER_ENCODING, value) &&
      lowered(value).find(CHUNKED) != std::string::npos) {
    progress_.chunked = true;
    progress_.chunkAt = progress_.bodyStart;
    return true;
  }
  if (header(block, CONTENT_LENGTH, value)) {
    const char* first = value.data();
    const char* last = value.data() + value.size();
    const auto [ptr, ec] = std::from_chars(first, last, length);
    // The whole value must be digits: "12abc", an empty value and "-5" are all refused.
    if (ec != std::errc() || ptr != last || value.empty() || length < 0) {
      throw Exception("Malformed Content-Length: " + value);
    }
    if (length > Util::MAX_PACKET_LENGTH) {
      throw Exception("Content-Length " + value + " exceeds the longest packet.");
    }
  }
  return true;
}

// Each pass consumes one complete chunk, adds its data to progress_.body and moves chunkAt past
// it. A false return keeps that state, so the next call resumes at the first unread chunk.
bool Request::readChunks(const std::string& buffer) {
  for (;;) {
    const std::size_t lineEnd = buffer.find(LINE_END, progress_.chunkAt);
    if (lineEnd == std::string::npos) {
      if (buffer.size() - progress_.chunkAt > MAX_CHUNK_LINE)
        throw Exception("Chunk-size line too long.");
      return false;
    }
    if (lineEnd - progress_.chunkAt > MAX_CHUNK_LINE) throw Exception("Chunk-size line too long.");
    // The size, in hex, before any extension (";name=value").
    const std::string line = buffer.substr(progress_.chunkAt, lineEnd - progress_.chunkAt);
    // For example, "1a;ext=x" gives digits "1a", so the chunk is 26 bytes.
    const std::string digits = Util::trim(line.substr(0, line.find(';')));
    std::size_t size = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
      throw Exception("Malformed chunk size: " + line);
    }
    const std::size_t dataStart = lineEnd + LINE_END.size();
    if (size == 0) {
      // The last chunk; the trailer section ends with an empty line.
      if (buffer.compare(dataStart, LINE_END.size(), LINE_END) == 0) {
        progress_.end = dataStart + LINE_END.size();
        return true;
      }
      // The search starts at the CRLF that ends the size line, so "0\r\nX: y\r\n\r\n" ends right
      // after the trailer's blank line.
      const std::size_t trailerEnd = buffer.find(HEADER_END, dataStart - LINE_END.size());
      if (trailerEnd == std::string::npos) return false;
      progress_.end = trailerEnd + HEADER_END.size();
      return true;
    }
    // Written as a subtraction so the sum cannot overflow. Because of this check, progress_.body
    // never exceeds Util::MAX_PACKET_LENGTH.
    if (size > static_cast<std::size_t>(Util::MAX_PACKET_LENGTH) - progress_.body.size()) {
      throw Exception("Chunked body exceeds the longest packet.");
    }
    // The chunk's data and its closing CRLF must both have arrived before anything is taken.
    if (buffer.size() < dataStart + size + LINE_END.size()) return false;
    if (buffer.compare(dataStart + size, LINE_END.size(), LINE_END) != 0) {
      throw Exception("Chunk data not followed by CRLF.");
    }
    progress_.body.append(buffer, dataStart, size);
    progress_.chunkAt = dataStart + size + LINE_END.size();
  }
}

int Request::getLength(const std::string& buffer) {
  long length = 0;
  // The head is parsed only while bodyStart is 0, and -1 means more input is needed.
  if (progress_.bodyStart == 0 && !readHeaders(buffer, length)) return -1;
  if (!progress_.chunked) {
    if (length == 0) {
      Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_CONNECTION, "Skipping a response without a body.");
    }
    // Without chunking, this is the Content-Length, or 0 when the header is absent.
    return static_cast<int>(length);
  }
  if (!readChunks(buffer)) {
    // The overall size limit is checked only while a chunked response is still incomplete.
    if (buffer.size() > MAX_RESPONSE_BYTES) throw Exception("HTTP response too large.");
    return -1;
  }
  // For chunked responses this is the decoded body size, which decapitate puts at the buffer's
  // front.
  return static_cast<int>(progress_.body.size());
}

std::string Request::decapitate(const std::string& buffer) {
  // The response's head (and chunk framing) leaves the buffer; the body, as
  // sent or decoded, stays at its front.
  std::string rest = progress_.chunked ? progress_.body + buffer.substr(progress_.end)
                                       : buffer.substr(progress_.bodyStart);
  // The reset prepares parsing of the next response in the same buffer.
  progress_ = Progress();
  return rest;
}

std::string Request::getPacket(const std::string& buffer) {
  // The first expectedLength_ bytes are the packet; getBuffer returns everything after them.
  return buffer.substr(0, static_cast<std::size_t>(expectedLength_));
}

std::string Request::getBuffer(const std::string& buffer) {
  return buffer.substr(static_cast<std::size_t>(expectedLength_));
}

void Request::onInput(const char* begin, const char* end) {
  Endpoint::onInput(begin, end);
  // Each response is tried on its own, so a throwing hook or notifier call is logged and the rest
  // are still delivered. A hook result lacking payload or options is dropped without a
  // notification.
  for (const Values& response : getClearCache()) {
    try {
      hooks_.performHook(
          Hooks::BEFORE_NOTIFY, response, Values::init(wire::ENDPOINT, wire::ENDPOINT_REQUEST),
          Callback([this](const Values& r) {
            Values payload;
            Values options;
            if (r.getValues(wire::PAYLOAD, payload) && r.getValues(wire::OPTIONS, options)) {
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

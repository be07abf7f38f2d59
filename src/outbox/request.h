#pragma once

#include <cstddef>
#include <string>

#include "orvex/values.h"
#include "outbox/endpoint.h"

namespace orvex::outbox {

// The one-shot HTTP form of the message client: each command goes out as
// "GET /packet/<signed packet>?format=packet HTTP/1.1" and each HTTP response
// (Content-Length or chunked) carries one signed packet, which is verified
// and handed, as a whole record, through "beforeNotify" to the notifier with
// options {"endpoint": "request"}. There is no bind and no fetch. Requests are
// written in order without waiting for earlier responses.
//
// Responses are read incrementally and bounded: a header block over
// MAX_HEADER_BYTES, a body over the longest packet, or a response over
// MAX_RESPONSE_BYTES in all drops the buffered input and the link, which is
// then reconnected (logged); so does a malformed Content-Length, chunk size
// or status line. A response without a body (Content-Length 0, an empty
// chunked body, or neither header) is skipped.
class Request final : public Endpoint {
 public:
  static constexpr std::size_t MAX_HEADER_BYTES = 16 * 1024;
  static constexpr std::size_t MAX_RESPONSE_BYTES = 256 * 1024;

  Request(Notifier& notifier, Hooks& hooks, const std::string& host, int port,
          const std::string& publicKey, const std::string& privateKey, const std::string& subject);
  ~Request();

  // Adds "subject" (and "myseq" when missing), runs "beforeSend" on the
  // calling thread and queues the request text. Throws
  // IllegalArgumentException for a command nested too deeply or too long
  // (see Endpoint::checkNesting and checkPacketLength).
  void add(const Values& command) override;

  void onConnect() override;
  void onInput(const char* begin, const char* end) override;

 protected:
  // getLength gives the length of the response's body once it is known
  // (Content-Length: when the headers are complete; chunked: when the whole
  // body is), -1 before; decapitate then leaves the (decoded) body at the
  // front of the buffer.
  int getLength(const std::string& buffer) override;
  std::string decapitate(const std::string& buffer) override;
  std::string getPacket(const std::string& buffer) override;
  std::string getBuffer(const std::string& buffer) override;

 private:
  // Reading progress of the response at the front of the input buffer.
  // Worker thread only; reset when a response is complete and on connect.
  struct Progress {
    std::size_t scanned = 0;    // the header end is not before this offset
    std::size_t bodyStart = 0;  // after the blank line; 0 while unknown
    bool chunked = false;
    std::size_t chunkAt = 0;  // offset of the next chunk-size line
    std::size_t end = 0;      // end of a complete chunked response
    std::string body;         // chunk data so far
  };

  // Reads the header block; false while it is incomplete. Returns the
  // Content-Length (or 0) in `length` unless the body is chunked.
  bool readHeaders(const std::string& buffer, long& length);
  // Reads chunks from chunkAt on; true once the last chunk and the trailer
  // have arrived.
  bool readChunks(const std::string& buffer);

  Progress progress_;
};

}  // namespace orvex::outbox

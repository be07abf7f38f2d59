#pragma once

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
// Responses with "Content-Length: 0" are skipped; a response whose
// Content-Length cannot be read drops the buffered input and the link, which
// is then reconnected (both logged).
class Request final : public Endpoint {
 public:
  Request(Notifier& notifier, Hooks& hooks, const std::string& host, int port,
          const std::string& publicKey, const std::string& privateKey,
          const std::string& subject);
  ~Request();

  // Adds "subject" (and "myseq" when missing), runs "beforeSend" on the
  // calling thread and queues the request text.
  void add(const Values& command) override;

  void onConnect() override;
  void onInput(const char* begin, const char* end) override;

 protected:
  int getLength(const std::string& buffer) override;
  std::string decapitate(const std::string& buffer) override;
  std::string getPacket(const std::string& buffer) override;
  std::string getBuffer(const std::string& buffer) override;

 private:
  bool chunked_ = false;  // worker thread only
};

}  // namespace orvex::outbox

// The message client's assembly of incoming bytes into records, driven
// without a socket: the bytes are handed to a link's onInput on its worker
// thread, as the socket wrapper would, in reads cut where the input says.
// Both framings are covered: the persistent link (Connection, "0LLLL"
// headers) and the one-shot request form (Request, HTTP responses with
// Content-Length or a chunked body).
//
// Input: one byte choosing the link (bit 0: request form), then operations
// until the input ends, each starting with a byte b:
//   b % 4 == 0  raw: the next byte n, then n bytes appended to the stream;
//   b % 4 == 1  sealed: a two-byte length n, then n bytes that become the
//               record text of a correctly signed packet appended to the
//               stream (framed for the link; for the request form an HTTP
//               response, chunked when b & 4), so that fuzzed records get
//               past the signature check;
//   b % 4 == 2  read: everything appended so far is delivered as one read;
//   b % 4 == 3  partial read: the next byte k; the first k bytes are
//               delivered as one read.
// What is left at the end is delivered as a last read.
//
// Invariant: nothing escapes onInput (the link drops and reconnects on
// input it cannot frame; it never lets an exception reach the wrapper).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "orvex/hooks.h"
#include "orvex/inbox.h"
#include "orvex/notifier.h"
#include "outbox/connection.h"
#include "outbox/request.h"
#include "outbox/util.h"

namespace {

using orvex::outbox::Util;

const std::string PUBLIC_KEY = "fuzzpublicfuzzpublicfuzzpublic12";
const std::string PRIVATE_KEY = "fuzzprivatefuzzprivatefuzzpriva1";
const std::string UID = "~fuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzz";
// Nothing listens here, and the links are never started: no connection is
// ever attempted.
const std::string HOST = "127.0.0.1";
constexpr int PORT = 9;

std::string hex(std::size_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%zx", value);
  return buffer;
}

// A signed packet whose body is `recordText` in the packet body encoding.
std::string signedPacket(const std::string& recordText) {
  return Util::sign(std::string(1, Util::BODY_MARK) + Util::base64Encode(recordText, true),
                    PUBLIC_KEY, PRIVATE_KEY);
}

std::string sealed(const std::string& recordText, bool requestForm, bool chunked) {
  const std::string packet = signedPacket(recordText);
  if (!requestForm) return Util::putMetaInfo(packet);
  if (!chunked) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(packet.size()) + "\r\n\r\n" +
           packet;
  }
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(packet.size()) + "\r\n" +
         packet + "\r\n0\r\n\r\n";
}

// Hands `bytes` to the link's onInput on its worker thread and waits.
void deliver(orvex::outbox::Endpoint& link, const std::string& bytes) {
  if (bytes.empty()) return;
  std::promise<bool> finished;
  link.post([&] {
    bool clean = true;
    try {
      link.onInput(bytes.data(), bytes.data() + bytes.size());
    } catch (...) {
      clean = false;
    }
    finished.set_value(clean);
  });
  kova_fuzz::check(finished.get_future().get(), "nothing escapes onInput");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_fuzz::quietLog();
  kova_fuzz::Reader in(data, size);
  const bool requestForm = (in.byte() & 1) != 0;

  orvex::outbox::Notifier notifier;
  orvex::outbox::Hooks hooks;
  std::size_t delivered = 0;
  notifier.addInbox(orvex::outbox::Inbox(
      [&delivered](const orvex::Values&, const orvex::Values&) { ++delivered; }));
  // Endpoint's destructor is not public: each kind is owned as itself.
  std::unique_ptr<orvex::outbox::Request> request;
  std::unique_ptr<orvex::outbox::Connection> connection;
  orvex::outbox::Endpoint* link = nullptr;
  if (requestForm) {
    request = std::make_unique<orvex::outbox::Request>(notifier, hooks, HOST, PORT, PUBLIC_KEY,
                                                       PRIVATE_KEY, UID);
    link = request.get();
  } else {
    connection = std::make_unique<orvex::outbox::Connection>(notifier, hooks, HOST, PORT,
                                                             PUBLIC_KEY, PRIVATE_KEY, UID);
    link = connection.get();
  }

  std::string pending;
  while (!in.empty()) {
    const std::uint8_t operation = in.byte();
    switch (operation % 4) {
      case 0:
        pending += in.take(in.byte());
        break;
      case 1:
        pending += sealed(in.take(in.number16()), requestForm, (operation & 4) != 0);
        break;
      case 2:
        deliver(*link, pending);
        pending.clear();
        break;
      default: {
        const std::size_t count = std::min<std::size_t>(in.byte(), pending.size());
        deliver(*link, pending.substr(0, count));
        pending.erase(0, count);
        break;
      }
    }
  }
  deliver(*link, pending);
  link->halt();
  return 0;
}

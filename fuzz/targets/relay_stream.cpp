// The message service's side of a link, without a socket: the byte stream
// is cut into packets by the frame reader, and every packet goes to the
// relay's command handling (signature check, bind, fetch, puts, unit
// commands) over an in-memory store, as the link would hand it on. The link
// has a socket that never connected; what the relay writes to it fails and
// closes the link, which the relay must survive as well.
//
// Input: one byte choosing the mode, then the stream.
//   mode & 1 == 0  raw: each frame's content is a signed packet as it came
//                  off the wire (the seeds are real packets signed with the
//                  key pair the relay knows);
//   mode & 1 == 1  sealed: each frame's content is the text of a record,
//                  signed with the known key pair before it is handed on,
//                  so that fuzzed records get past the signature check.
//   mode & 2       the stream reaches the second reader one byte at a time;
//   mode & 4       the HTTP form: the stream is cut into requests by the
//                  HTTP request reader, and every request goes to the
//                  relay's handling of the form; in sealed mode the packet
//                  in a "/packet/..." target is the record text to sign.
//
// Invariants: the frame reader and the request reader cut the same packets
// or requests however the stream is split, and stay broken once broken;
// the frame reader never takes more than it was given; nothing the relay's
// handling throws escapes it (it answers failures).

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "outbox/util.h"
#include "relay/frame_reader.h"
#include "relay/http_form.h"
#include "relay/key_ring.h"
#include "relay/link.h"
#include "relay/relay.h"
#include "relay/relay_log.h"
#include "relay/sqlite_db.h"
#include "relay/sqlite_store.h"

namespace {

using orvex::outbox::Util;
using namespace orvex::relay;

const std::string PUBLIC_KEY = "fuzzpublicfuzzpublicfuzzpublic12";
const std::string PRIVATE_KEY = "fuzzprivatefuzzprivatefuzzpriva1";

struct Frames {
  std::vector<std::string> packets;
  bool broken = false;
};

// Everything `reader` yields from `stream`, fed in pieces of `step` bytes
// (all at once for 0).
Frames cut(const std::string& stream, std::size_t step) {
  FrameReader reader;
  Frames frames;
  std::size_t given = 0;
  const auto drain = [&] {
    std::string packet;
    for (;;) {
      const auto status = reader.next(packet);
      if (status == FrameReader::Status::kPacket) {
        frames.packets.push_back(packet);
        continue;
      }
      if (status == FrameReader::Status::kBroken) {
        frames.broken = true;
      } else {
        kova_fuzz::check(!frames.broken, "a broken reader stays broken");
      }
      break;
    }
    kova_fuzz::check(reader.buffered() <= given, "the reader holds no more than it was given");
  };
  if (step == 0) step = stream.size() + 1;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    const std::size_t size = std::min(step, stream.size() - at);
    reader.append(stream.data() + at, size);
    given += size;
    drain();
  }
  drain();
  return frames;
}

struct Requests {
  std::vector<HttpRequest> requests;
  bool broken = false;
};

bool same(const std::vector<HttpRequest>& a, const std::vector<HttpRequest>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const HttpRequest& x, const HttpRequest& y) {
                      return x.method == y.method && x.target == y.target && x.version == y.version;
                    });
}

// Everything the HTTP request reader yields from `stream`, fed in pieces of
// `step` bytes (all at once for 0).
Requests cutRequests(const std::string& stream, std::size_t step) {
  HttpRequestReader reader;
  Requests out;
  const auto drain = [&] {
    HttpRequest request;
    for (;;) {
      const auto status = reader.next(request);
      if (status == HttpRequestReader::Status::kRequest) {
        out.requests.push_back(request);
        continue;
      }
      if (status == HttpRequestReader::Status::kBroken) {
        out.broken = true;
      } else {
        kova_fuzz::check(!out.broken, "a broken request reader stays broken");
      }
      break;
    }
  };
  if (step == 0) step = stream.size() + 1;
  for (std::size_t at = 0; at < stream.size() && !out.broken; at += step) {
    reader.append(stream.data() + at, std::min(step, stream.size() - at));
    drain();
  }
  drain();
  return out;
}

std::string sealed(const std::string& recordText) {
  return Util::sign(std::string(1, Util::BODY_MARK) + Util::base64Encode(recordText, true),
                    PUBLIC_KEY, PRIVATE_KEY);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_fuzz::quietLog();
  setLogThreshold(Severity::kError);
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string stream = kova_fuzz::text(data + 1, size - 1);

  static const KeyRing keys = KeyRing::parse(PUBLIC_KEY + " " + PRIVATE_KEY + "\n");
  boost::asio::io_context io;
  Database db(":memory:");
  SqliteRecordStore records(db);
  SqliteUnitStore units(db);
  Relay relay(keys, records, units, LinkLimits{});
  // The link's writes are queued and fail only when the loop runs, at the
  // end: until then it stays open and its session state builds up.
  std::uint64_t id = 1;
  auto link = std::make_shared<Link>(boost::asio::ip::tcp::socket(io), relay, 1 << 20, id);
  const auto reconnect = [&] {
    if (!link->isOpen()) {  // closed by the relay: the client connects again
      link = std::make_shared<Link>(boost::asio::ip::tcp::socket(io), relay, 1 << 20, ++id);
    }
  };
  if (mode & 4) {
    const Requests whole = cutRequests(stream, 0);
    const Requests pieces = cutRequests(stream, (mode & 2) ? 1 : 7);
    kova_fuzz::check(same(whole.requests, pieces.requests),
                     "the same requests however the stream is cut");
    kova_fuzz::check(whole.broken == pieces.broken, "broken however the stream is cut");
    for (HttpRequest request : whole.requests) {
      reconnect();
      std::string packet;
      if ((mode & 1) && packetFromTarget(request.target, packet)) {
        request.target = HTTP_PACKET_PATH + sealed(packet) + "?format=packet";
      }
      relay.onHttpRequest(link, request);
    }
  } else {
    const Frames whole = cut(stream, 0);
    const Frames pieces = cut(stream, (mode & 2) ? 1 : 7);
    kova_fuzz::check(whole.packets == pieces.packets, "the same packets however the stream is cut");
    kova_fuzz::check(whole.broken == pieces.broken, "broken however the stream is cut");
    for (const std::string& frame : whole.packets) {
      reconnect();
      relay.onPacket(link, (mode & 1) ? sealed(frame) : frame);
    }
  }
  // The failed writes close the link; the relay lets go of it.
  io.poll();
  link->close("end of input", Severity::kDebug);
  return 0;
}

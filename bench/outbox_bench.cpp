// Message client and message service costs:
//  - the packet path (frame + sign, then verify + parse) of a 300-byte payload;
//  - messages per second delivered client -> kova-relay -> client;
//  - socket reads in 64 KiB blocks against one-byte reads, on a loopback
//    harness that assembles packets the way the client's endpoint does.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvex/log.h"
#include "orvex/outbox.h"
#include "outbox/util.h"
#include "relay/record_text.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using orvex::Values;
using orvex::outbox::Inbox;
using orvex::outbox::Outbox;
using orvex::outbox::Util;

constexpr std::size_t PAYLOAD_BYTES = 300;
const std::string PUBLIC_KEY = "benchPublic0123456789abcdefABCDE";
const std::string PRIVATE_KEY = "benchPrivate0123456789abcdefABCD";

Values payload300() { return Values::init("text", std::string(PAYLOAD_BYTES, 'p')); }

// A put command as the client sends it, carrying a 300-byte payload.
Values putCommand() {
  Values command;
  command["to"] = "#bench";
  command["target"] = Util::hashIfTag("#bench", "");
  command["from"] = "#sender";
  command["myseq"] = Util::unique();
  command["payload"] = payload300();
  return command;
}

void BM_PacketToPacket(benchmark::State& state) {
  const Values command = putCommand();
  for (auto _ : state) benchmark::DoNotOptimize(Util::toPacket(command, PUBLIC_KEY, PRIVATE_KEY));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketToPacket);

void BM_PacketFromPacket(benchmark::State& state) {
  const std::string signedPacket =
      Util::stripMetaInfo(Util::toPacket(putCommand(), PUBLIC_KEY, PRIVATE_KEY));
  for (auto _ : state) {
    Values out;
    benchmark::DoNotOptimize(Util::fromPacket(signedPacket, PRIVATE_KEY, out));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketFromPacket);

void BM_PacketRoundTrip(benchmark::State& state) {
  const Values command = putCommand();
  for (auto _ : state) {
    const std::string framed = Util::toPacket(command, PUBLIC_KEY, PRIVATE_KEY);
    Values out;
    benchmark::DoNotOptimize(Util::fromPacket(Util::stripMetaInfo(framed), PRIVATE_KEY, out));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketRoundTrip);

// The relay's work on one put: check the signature, read the body (nesting
// checked on the text first), add the ticket and write the copy it stores.
// Arg: nesting depth of a ~55 KB packet (arrays around short strings). The
// cost per byte must not grow with the depth.
void BM_RelayRecordPath(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  Json::Value payload(Json::arrayValue);
  // Each branch costs about 2 characters per level plus the leaf; together
  // they fill about 40 KB of JSON (some 55 KB of packet).
  const std::size_t branches = 40000 / (2 * depth + 14);
  for (std::size_t i = 0; i < branches; ++i) {
    Json::Value* level = &payload.append(Json::Value(Json::arrayValue));
    for (std::size_t d = 2; d < depth; ++d) level = &level->append(Json::Value(Json::arrayValue));
    level->append("0123456789");
  }
  Values command = putCommand();
  command["payload"] = Values::init("deep", "");
  command["payload"]["deep"] = payload;
  const std::string packet = Util::sign(orvex::relay::encodeBody(command), PUBLIC_KEY, PRIVATE_KEY);
  for (auto _ : state) {
    if (!Util::auth(packet, PRIVATE_KEY)) state.SkipWithError("signature");
    const std::string text = Util::base64Decode(Util::peekBody(packet), true);
    if (Util::nestingDepth(text) > Util::MAX_NESTING_DEPTH) state.SkipWithError("too deep");
    Values record = orvex::util::json::decode(text);
    record["ticket"] = "123456";
    benchmark::DoNotOptimize(orvex::relay::encodeBody(record));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
  state.counters["packet_bytes"] = static_cast<double>(packet.size());
}
BENCHMARK(BM_RelayRecordPath)->Arg(3)->Arg(16)->Arg(62)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Client -> relay -> client.

class RelayRun {
 public:
  RelayRun() {
    kova_test::writeFile(dir_.file("keys"), PUBLIC_KEY + " " + PRIVATE_KEY + "\n");
    relay_ = std::make_unique<kova_test::ServerProcess>(
        std::vector<std::string>{kova_test::toolPath("kova-relay"), "--listen", "127.0.0.1:0",
                                 "--keys", dir_.file("keys"), "--data", dir_.file("data")});
  }
  std::unique_ptr<Outbox> client() const {
    auto outbox = std::make_unique<Outbox>();
    Values options;
    options["host"] = "127.0.0.1";
    options["port"] = static_cast<int>(relay_->port());
    outbox->setAPIKeys(PUBLIC_KEY, PRIVATE_KEY, options);
    return outbox;
  }

 private:
  kova_test::TempDir dir_;
  std::unique_ptr<kova_test::ServerProcess> relay_;
};

// Counts deliveries and lets the benchmark wait for a number of them.
class Counter {
 public:
  void add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool waitFor(long target, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long count_ = 0;  // guarded by mutex_
};

void BM_RelayDelivery(benchmark::State& state) {
  orvex::Log::setLogConditions(orvex::LOG_LEVEL_ERROR, orvex::LOG_CONTEXT_ALL);
  const long batch = state.range(0);
  Counter delivered;  // outlives the clients, whose worker threads call it
  RelayRun relay;
  auto receiver = relay.client();
  auto sender = relay.client();
  receiver->attachInbox(Inbox([&delivered](const Values& payload, const Values&) {
    if (payload.isMember("text")) delivered.add();
  }));
  receiver->startWithTag("#bench-receiver");
  sender->startWithTag("#bench-sender");
  const Values payload = payload300();

  long expected = 0;
  for (auto _ : state) {
    for (long i = 0; i < batch; ++i) sender->put("#bench-receiver", payload);
    expected += batch;
    if (!delivered.waitFor(expected, std::chrono::seconds(60))) {
      state.SkipWithError("messages were not delivered");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RelayDelivery)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// Reads in blocks against reads of one byte. A writer thread sends framed
// packets of 300-byte payloads over loopback; the reader reads with a buffer
// of state.range(0) bytes and, like the client's endpoint, hands each chunk
// to a posted task that appends it and cuts out the complete packets.

class FrameCounter {
 public:
  void feed(const char* data, std::size_t size) {
    buffer_.append(data, size);
    for (;;) {
      const int length = Util::getPacketLength(buffer_);
      if (length < 0 || buffer_.size() < Util::HEADER_LENGTH + static_cast<std::size_t>(length))
        return;
      packets_++;
      buffer_.erase(0, Util::HEADER_LENGTH + static_cast<std::size_t>(length));
    }
  }
  long packets() const { return packets_; }

 private:
  std::string buffer_;
  long packets_ = 0;
};

class ReadLoop {
 public:
  ReadLoop(boost::asio::io_context& io, boost::asio::ip::tcp::socket& socket, std::size_t block,
           long target)
      : io_(io), socket_(socket), buffer_(block), target_(target) {}

  void start() { read(); }
  long packets() const { return frames_.packets(); }

 private:
  void read() {
    socket_.async_read_some(boost::asio::buffer(buffer_),
                            [this](const boost::system::error_code& ec, std::size_t n) {
                              if (ec) return;
                              auto chunk = std::make_shared<std::string>(buffer_.data(), n);
                              boost::asio::post(io_, [this, chunk] {
                                frames_.feed(chunk->data(), chunk->size());
                                if (frames_.packets() < target_) read();
                              });
                            });
  }

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::socket& socket_;
  std::vector<char> buffer_;
  FrameCounter frames_;
  long target_;
};

void BM_SocketRead(benchmark::State& state) {
  const std::size_t block = static_cast<std::size_t>(state.range(0));
  constexpr long PACKETS = 200;
  const std::string packet = Util::toPacket(putCommand(), PUBLIC_KEY, PRIVATE_KEY);
  std::string stream;
  for (long i = 0; i < PACKETS; ++i) stream += packet;

  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket reader(io);
  boost::asio::io_context writerIo;
  tcp::socket writer(writerIo);
  writer.connect(acceptor.local_endpoint());
  acceptor.accept(reader);

  for (auto _ : state) {
    std::thread sending([&] { boost::asio::write(writer, boost::asio::buffer(stream)); });
    ReadLoop loop(io, reader, block, PACKETS);
    loop.start();
    io.restart();
    io.run();
    sending.join();
    if (loop.packets() != PACKETS) {
      state.SkipWithError("stream cut short");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long>(stream.size()));
  state.counters["packets/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * PACKETS), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SocketRead)->Arg(1)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

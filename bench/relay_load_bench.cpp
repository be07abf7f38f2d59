// Load on kova-relay from a pipelined generator: several sender links put
// 300-byte messages to as many receiver links, each sender keeping up to 256
// puts in flight (put but not yet received). Every put is stored by the
// relay; the receivers stream and acknowledge by fetch ticket, as clients do.
//
// Reported per run: messages per second end to end, and the relay's CPU time
// per message (user + system of the relay process, from /proc/<pid>/stat).
// The generator runs on one thread; the relay process has the other core.
// The Redis variants run the relay on a Redis started for the run, on one
// node or on two (senders on one, receivers on the other), and report
// Redis's CPU per message beside the relays'.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "orvex/values.h"
#include "outbox/util.h"
#include "relay/record_text.h"
#include "relay/sqlite_store.h"
#include "support/redis_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using boost::asio::ip::tcp;
using orvex::Values;
using orvex::outbox::Util;

constexpr std::size_t PAYLOAD_BYTES = 300;
constexpr std::int64_t IN_FLIGHT = 256;
// Acknowledge after this many records, as a client's history does in batches.
constexpr std::int64_t ACK_EVERY = 128;
constexpr std::int64_t TOTAL_MESSAGES = 120000;
const std::string PUBLIC_KEY = "loadPublic0123456789abcdefABCDEF";
const std::string PRIVATE_KEY = "loadPrivate0123456789abcdefABCDE";

std::string uidFor(const std::string& role, std::size_t index) {
  std::string uid = "~" + role + std::to_string(index);
  uid.resize(Util::UID_LENGTH, 'x');
  return uid;
}

std::string framed(const Values& command) {
  return Util::toPacket(command, PUBLIC_KEY, PRIVATE_KEY);
}

std::string bindPacket(const std::string& uid) {
  Values command;
  command["action"] = "bind";
  command["uid"] = uid;
  return framed(command);
}

std::string fetchPacket(std::int64_t ticket) {
  Values command;
  command["action"] = "fetch";
  if (ticket > 0) command["ticket"] = std::to_string(ticket);
  return framed(command);
}

// CPU seconds (user + system) the process has used so far.
double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are plain.
  const auto close = text.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("unreadable /proc stat");
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  unsigned long long user = 0;
  unsigned long long system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A memory figure of the process from /proc/<pid>/status, in MiB: "VmHWM:"
// (peak resident) or "VmRSS:" (resident now).
double statusMiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

double peakResidentMiB(pid_t pid) { return statusMiB(pid, "VmHWM:"); }
double residentMiB(pid_t pid) { return statusMiB(pid, "VmRSS:"); }

// The framed puts sender i cycles through, to receiver i: 64 distinct
// sequence numbers; with `acks`, `count` puts that ask for an acknowledgement,
// each with a put identifier of its own (a repeated one would not be kept
// again).
std::vector<std::string> putsFor(std::size_t i, bool acks, std::int64_t count) {
  std::vector<std::string> puts;
  const std::string target = uidFor("receiver", i);
  const std::int64_t distinct = acks ? count : 64;
  const std::string putIds = Util::newPutIdPrefix();  // as a client makes them
  for (std::int64_t k = 0; k < distinct; ++k) {
    Values command;
    command["to"] = target;
    command["target"] = target;
    command["from"] = uidFor("sender", i);
    command["myseq"] = Util::unique();
    if (acks) {
      command["ack"] = "yes";
      command["putid"] = Util::putId(putIds, static_cast<std::uint64_t>(k) + 1);
    }
    command["payload"] = Values::init("text", std::string(PAYLOAD_BYTES, 'p'));
    puts.push_back(framed(command));
  }
  return puts;
}

class Frames {
 public:
  void append(const char* data, std::size_t size) { buffer_.append(data, size); }
  bool next(std::string_view& packet) {
    if (buffer_.size() - offset_ < Util::HEADER_LENGTH) return compact();
    if (buffer_[offset_] != Util::HEADER_MARK) throw std::runtime_error("stream lost framing");
    const auto length = static_cast<std::size_t>(Util::unpack(buffer_.substr(offset_ + 1, 4)));
    if (buffer_.size() - offset_ < Util::HEADER_LENGTH + length) return compact();
    packet = std::string_view(buffer_).substr(offset_ + Util::HEADER_LENGTH, length);
    offset_ += Util::HEADER_LENGTH + length;
    return true;
  }

 private:
  bool compact() {
    buffer_.erase(0, offset_);
    offset_ = 0;
    return false;
  }
  std::string buffer_;
  std::size_t offset_ = 0;
};

// The ticket of a record the relay delivered, 0 for anything else.
std::int64_t ticketOf(std::string_view packet) {
  const std::string text = Util::base64Decode(Util::peekBody(std::string(packet)), true);
  static const std::string key = "\"ticket\":\"";
  const auto at = text.find(key);
  if (at == std::string::npos) return 0;
  std::int64_t ticket = 0;
  const char* begin = text.data() + at + key.size();
  std::from_chars(begin, text.data() + text.size(), ticket);
  return ticket;
}

struct Pair;

// One link of the generator, a sender or a receiver.
class LoadLink {
 public:
  LoadLink(boost::asio::io_context& io, const tcp::endpoint& relay) : socket_(io) {
    socket_.connect(relay);
    socket_.set_option(tcp::no_delay(true));
  }
  tcp::socket& socket() { return socket_; }
  std::vector<char>& buffer() { return buffer_; }
  Frames& frames() { return frames_; }
  std::string pending;  // bytes waiting for the write in flight
  bool writing = false;

 private:
  tcp::socket socket_;
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
  Frames frames_;
};

// A sender and its receiver, with the sender's window.
struct Pair {
  std::unique_ptr<LoadLink> sender;
  std::unique_ptr<LoadLink> receiver;
  std::vector<std::string> puts;  // signed put packets, sent in turn
  std::int64_t quota = 0;         // messages this pair carries
  std::int64_t sent = 0;
  std::int64_t received = 0;
  std::int64_t acknowledged = 0;
  bool bound = false;
};

class LoadRun {
 public:
  // Senders connect to `senders`, receivers to `receivers` (the same relay,
  // or two nodes sharing one store).
  // With `acks` the puts ask for acknowledgements (the senders read and
  // drop them).
  LoadRun(const tcp::endpoint& senders, const tcp::endpoint& receivers, std::size_t links,
          std::int64_t total, bool acks = false) {
    pairs_.resize(links);
    for (std::size_t i = 0; i < links; ++i) {
      Pair& pair = pairs_[i];
      pair.sender = std::make_unique<LoadLink>(io_, senders);
      pair.receiver = std::make_unique<LoadLink>(io_, receivers);
      pair.quota = total / static_cast<std::int64_t>(links);
      pair.puts = putsFor(i, acks, pair.quota);
      write(*pair.sender, bindPacket(uidFor("sender", i)));
      write(*pair.receiver, bindPacket(uidFor("receiver", i)));
      read(pair, *pair.sender, false);
      read(pair, *pair.receiver, true);
    }
  }

  // Runs until every message is received and acknowledged; returns the
  // seconds from the first put to the last delivery.
  double run() {
    io_.run();
    for (const auto& pair : pairs_) {
      if (pair.received < pair.quota) throw std::runtime_error("a receiver was cut off");
    }
    return std::chrono::duration<double>(finished_ - started_).count();
  }

 private:
  void write(LoadLink& link, const std::string& bytes) {
    link.pending += bytes;
    flush(link);
  }

  void flush(LoadLink& link) {
    if (link.writing || link.pending.empty()) return;
    link.writing = true;
    auto bytes = std::make_shared<std::string>(std::move(link.pending));
    link.pending.clear();
    boost::asio::async_write(
        link.socket(), boost::asio::buffer(*bytes),
        [this, &link, bytes](const boost::system::error_code& ec, std::size_t) {
          link.writing = false;
          if (ec) throw std::runtime_error("write: " + ec.message());
          flush(link);
        });
  }

  void topUp(Pair& pair) {
    if (!pair.bound) return;
    while (pair.sent < pair.quota && pair.sent - pair.received < IN_FLIGHT) {
      pair.sender->pending += pair.puts[static_cast<std::size_t>(pair.sent) % pair.puts.size()];
      ++pair.sent;
    }
    flush(*pair.sender);
  }

  void read(Pair& pair, LoadLink& link, bool receiving) {
    link.socket().async_read_some(
        boost::asio::buffer(link.buffer()),
        [this, &pair, &link, receiving](const boost::system::error_code& ec, std::size_t size) {
          if (ec) {
            if (receiving && pair.received < pair.quota)
              throw std::runtime_error("receiver link closed: " + ec.message());
            return;
          }
          // Senders read only answers (acknowledgements, when asked for):
          // dropped unread.
          if (receiving) {
            link.frames().append(link.buffer().data(), size);
            onReceived(pair);
          }
          if (!done()) read(pair, link, receiving);
        });
  }

  void onReceived(Pair& pair) {
    LoadLink& link = *pair.receiver;
    std::string_view packet;
    std::int64_t last = 0;
    while (link.frames().next(packet)) {
      const std::int64_t ticket = ticketOf(packet);
      if (ticket == 0) {
        if (!pair.bound) {
          // The bind answer: start streaming, then start sending.
          pair.bound = true;
          write(link, fetchPacket(0));
          if (started_ == std::chrono::steady_clock::time_point{})
            started_ = std::chrono::steady_clock::now();
          topUp(pair);
        }
        continue;
      }
      ++pair.received;
      last = ticket;
    }
    if (last != 0 && (last - pair.acknowledged >= ACK_EVERY || pair.received == pair.quota)) {
      pair.acknowledged = last;
      write(link, fetchPacket(last));
    }
    topUp(pair);
    if (pair.received == pair.quota && ++complete_ == pairs_.size()) {
      finished_ = std::chrono::steady_clock::now();
      for (auto& each : pairs_) {
        boost::system::error_code ignored;
        each.sender->socket().close(ignored);
        each.receiver->socket().close(ignored);
      }
    }
  }

  bool done() const { return complete_ == pairs_.size(); }

  boost::asio::io_context io_;
  std::vector<Pair> pairs_;
  std::size_t complete_ = 0;
  std::chrono::steady_clock::time_point started_{};
  std::chrono::steady_clock::time_point finished_{};
};

// Sustained load with one slow reader, for a fixed time: `fast` pairs as in
// LoadRun (each sender keeping IN_FLIGHT puts in flight), and one sender that
// puts SLOW_RATE messages per second to a receiver that reads at most
// SLOW_READ bytes every SLOW_PAUSE, far less than it is sent, so that its
// backlog grows for the whole run. The relay's resident set is sampled every
// SAMPLE_EVERY.
class MemoryRun {
 public:
  static constexpr std::int64_t SLOW_RATE = 4000;
  static constexpr std::chrono::milliseconds SLOW_TICK{10};
  static constexpr std::size_t SLOW_READ = 16 * 1024;
  static constexpr std::chrono::milliseconds SLOW_PAUSE{50};
  static constexpr std::chrono::milliseconds SAMPLE_EVERY{500};

  MemoryRun(const tcp::endpoint& relay, pid_t relayPid, std::size_t fast,
            std::chrono::seconds length)
      : relayPid_(relayPid),
        length_(length),
        slowSender_(io_, relay),
        slowReceiver_(io_, relay),
        slowTimer_(io_),
        readTimer_(io_),
        sampleTimer_(io_) {
    pairs_.resize(fast);
    for (std::size_t i = 0; i < fast; ++i) {
      Pair& pair = pairs_[i];
      pair.sender = std::make_unique<LoadLink>(io_, relay);
      pair.receiver = std::make_unique<LoadLink>(io_, relay);
      pair.puts = putsFor(i, false, 0);
      write(*pair.sender, bindPacket(uidFor("sender", i)));
      write(*pair.receiver, bindPacket(uidFor("receiver", i)));
      drain(*pair.sender);
      readFast(pair);
    }
    slowPuts_ = putsFor(fast, false, 0);
    write(slowSender_, bindPacket(uidFor("sender", fast)));
    write(slowReceiver_, bindPacket(uidFor("receiver", fast)));
    write(slowReceiver_, fetchPacket(0));
    drain(slowSender_);
  }

  void run() {
    started_ = std::chrono::steady_clock::now();
    for (Pair& pair : pairs_) {
      pair.bound = true;
      write(*pair.receiver, fetchPacket(0));
      topUp(pair);
    }
    slowTick();
    readSlow();
    sample();
    io_.run();
  }

  std::vector<double> samples;  // MiB, one per SAMPLE_EVERY
  std::int64_t fastReceived = 0;
  std::int64_t slowSent = 0;
  std::int64_t slowReceived = 0;
  bool slowDropped = false;

 private:

  bool over() const { return stopped_; }

  void stop() {
    stopped_ = true;
    for (auto* timer : {&slowTimer_, &readTimer_, &sampleTimer_}) timer->cancel();
    boost::system::error_code ignored;
    for (Pair& pair : pairs_) {
      pair.sender->socket().close(ignored);
      pair.receiver->socket().close(ignored);
    }
    slowSender_.socket().close(ignored);
    slowReceiver_.socket().close(ignored);
  }

  void write(LoadLink& link, const std::string& bytes) {
    link.pending += bytes;
    flush(link);
  }

  void flush(LoadLink& link) {
    if (over() || link.writing || link.pending.empty()) return;
    link.writing = true;
    auto bytes = std::make_shared<std::string>(std::move(link.pending));
    link.pending.clear();
    boost::asio::async_write(
        link.socket(), boost::asio::buffer(*bytes),
        [this, &link, bytes](const boost::system::error_code& ec, std::size_t) {
          link.writing = false;
          if (ec) return;  // closed at the end of the run
          flush(link);
        });
  }

  // Reads and ignores what a sender link gets (its bind answer).
  void drain(LoadLink& link) {
    link.socket().async_read_some(boost::asio::buffer(link.buffer()),
                                  [this, &link](const boost::system::error_code& ec, std::size_t) {
                                    if (!ec && !over()) drain(link);
                                  });
  }

  void topUp(Pair& pair) {
    while (pair.sent - pair.received < IN_FLIGHT) {
      pair.sender->pending += pair.puts[static_cast<std::size_t>(pair.sent) % pair.puts.size()];
      ++pair.sent;
    }
    flush(*pair.sender);
  }

  void readFast(Pair& pair) {
    LoadLink& link = *pair.receiver;
    link.socket().async_read_some(
        boost::asio::buffer(link.buffer()),
        [this, &pair, &link](const boost::system::error_code& ec, std::size_t size) {
          if (ec || over()) return;
          link.frames().append(link.buffer().data(), size);
          std::string_view packet;
          std::int64_t last = 0;
          while (link.frames().next(packet)) {
            const std::int64_t ticket = ticketOf(packet);
            if (ticket == 0) continue;
            ++pair.received;
            ++fastReceived;
            last = ticket;
          }
          if (last != 0 && last - pair.acknowledged >= ACK_EVERY) {
            pair.acknowledged = last;
            write(link, fetchPacket(last));
          }
          topUp(pair);
          readFast(pair);
        });
  }

  void slowTick() {
    const std::int64_t batch = SLOW_RATE * SLOW_TICK.count() / 1000;  // messages per tick
    for (std::int64_t i = 0; i < batch; ++i) {
      slowSender_.pending += slowPuts_[static_cast<std::size_t>(slowSent) % slowPuts_.size()];
      ++slowSent;
    }
    flush(slowSender_);
    slowTimer_.expires_after(SLOW_TICK);
    slowTimer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec && !over()) slowTick();
    });
  }

  // One read of at most SLOW_READ bytes, then a pause.
  void readSlow() {
    slowReceiver_.socket().async_read_some(
        boost::asio::buffer(slowReceiver_.buffer().data(), SLOW_READ),
        [this](const boost::system::error_code& ec, std::size_t size) {
          if (over()) return;
          if (ec) {
            slowDropped = true;  // the relay cut the slow reader off
            return;
          }
          slowReceiver_.frames().append(slowReceiver_.buffer().data(), size);
          std::string_view packet;
          std::int64_t last = 0;
          while (slowReceiver_.frames().next(packet)) {
            const std::int64_t ticket = ticketOf(packet);
            if (ticket == 0) continue;
            ++slowReceived;
            last = ticket;
          }
          if (last != 0 && last - slowAcknowledged_ >= ACK_EVERY) {
            slowAcknowledged_ = last;
            write(slowReceiver_, fetchPacket(last));
          }
          readTimer_.expires_after(SLOW_PAUSE);
          readTimer_.async_wait([this](const boost::system::error_code& error) {
            if (!error && !over()) readSlow();
          });
        });
  }

  void sample() {
    samples.push_back(residentMiB(relayPid_));
    if (std::chrono::steady_clock::now() - started_ >= length_) {
      stop();
      return;
    }
    sampleTimer_.expires_after(SAMPLE_EVERY);
    sampleTimer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec && !over()) sample();
    });
  }

  boost::asio::io_context io_;
  const pid_t relayPid_;
  const std::chrono::seconds length_;
  std::vector<Pair> pairs_;
  LoadLink slowSender_;
  LoadLink slowReceiver_;
  std::vector<std::string> slowPuts_;
  std::int64_t slowAcknowledged_ = 0;
  boost::asio::steady_timer slowTimer_;
  boost::asio::steady_timer readTimer_;
  boost::asio::steady_timer sampleTimer_;
  std::chrono::steady_clock::time_point started_{};
  bool stopped_ = false;
};

// The floor of the relay's work on one message, without any of its I/O or
// event loop: check the HMAC, read the body, add the ticket and re-encode,
// store in a transaction shared with 255 others (the relay's own store),
// sign the copy for the receiver. The relay's CPU per message is held
// against this. With the argument 1 every put carries a put identifier and
// is stored with its repeat key, as an acknowledged put is: the store's
// share of what acknowledgements cost.
void BM_RelayFloor(benchmark::State& state) {
  constexpr std::size_t BATCH = 256;
  const bool acks = state.range(0) != 0;
  kova_test::TempDir dir;
  orvex::relay::Database db(dir.file("floor.db"));
  orvex::relay::SqliteRecordStore records(db);
  const orvex::relay::Address address{PUBLIC_KEY, uidFor("receiver", 0)};
  const std::string sender = uidFor("sender", 0);
  const std::string putIds = Util::newPutIdPrefix();
  Values command;
  command["to"] = address.uid;
  command["target"] = address.uid;
  command["from"] = sender;
  command["myseq"] = Util::unique();
  command["payload"] = Values::init("text", std::string(PAYLOAD_BYTES, 'p'));
  const std::string packet = Util::stripMetaInfo(framed(command));
  std::vector<orvex::relay::NewRecord> batch;
  std::uint64_t count = 0;
  for (auto _ : state) {
    if (!Util::auth(packet, PRIVATE_KEY)) state.SkipWithError("signature");
    const std::string text = Util::base64Decode(Util::peekBody(packet), true);
    if (Util::nestingDepth(text) > Util::MAX_NESTING_DEPTH) state.SkipWithError("depth");
    const Values record = orvex::util::json::decode(text);
    batch.push_back({address, orvex::relay::recordTail(record),
                     acks ? sender + Util::putId(putIds, ++count) : std::string()});
    if (batch.size() == BATCH) {
      for (const auto& copy : records.store(batch, 0).stored) {
        benchmark::DoNotOptimize(
            Util::putMetaInfo(Util::sign(copy.record.body, PUBLIC_KEY, PRIVATE_KEY)));
      }
      batch.clear();
    }
  }
  if (!batch.empty()) records.store(batch, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelayFloor)->Arg(0)->Arg(1)->ArgName("acks")->Unit(benchmark::kMicrosecond);

tcp::endpoint loopback(unsigned short port) {
  return tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
}

// The floor of a relay speaking these packets: a bare relay in memory, on a
// thread of this process, that does per message what any relay must and
// nothing more. It checks the HMAC of every packet, decodes the body, finds
// the target by a plain text search, gives the record the next ticket of
// its target (a counter in memory), encodes the record again, signs it for
// the receiver, frames it and writes it out (gathered, one write in flight
// per link). Binds are answered; fetches and acknowledgements are read,
// checked and dropped; nothing is stored. The load generator drives it
// exactly as it drives kova-relay, so the two figures of a run compare the
// relay with the least a relay can do.
class BareRelay {
 public:
  BareRelay() : acceptor_(io_, loopback(0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  BareRelay(const BareRelay&) = delete;
  BareRelay& operator=(const BareRelay&) = delete;
  // Closes every link; the thread ends once their handlers have run.
  ~BareRelay() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& link : links_) link->socket.close(ignored);
      bound_.clear();
    });
    thread_.join();
  }

  tcp::endpoint endpoint() const { return loopback(acceptor_.local_endpoint().port()); }

  // CPU seconds of the relay's thread so far.
  double cpuSeconds() {
    clockid_t clock{};
    timespec now{};
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &now) != 0) {
      return 0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  }

 private:
  struct BareLink {
    explicit BareLink(boost::asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::vector<char> buffer = std::vector<char>(64 * 1024);
    Frames frames;
    std::string pending;
    std::string writing;
  };

  void accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      auto link = std::make_shared<BareLink>(io_);
      link->socket = std::move(socket);
      links_.push_back(link);
      read(link);
      accept();
    });
  }

  void read(const std::shared_ptr<BareLink>& link) {
    link->socket.async_read_some(
        boost::asio::buffer(link->buffer),
        [this, link](const boost::system::error_code& ec, std::size_t size) {
          if (ec) return;
          link->frames.append(link->buffer.data(), size);
          std::string_view packet;
          while (link->socket.is_open() && link->frames.next(packet)) onPacket(link, packet);
          if (link->socket.is_open()) read(link);
        });
  }

  // The text of member `name` (a string) in `json`, or empty. The
  // generator's packets are the client's styled text ("name" : "value").
  static std::string_view member(std::string_view json, std::string_view name) {
    std::string key;
    key.reserve(name.size() + 2);
    key.append("\"").append(name).append("\"");
    auto at = json.find(key);
    if (at == std::string_view::npos) return {};
    at = json.find_first_not_of(" \t\n", at + key.size());
    if (at == std::string_view::npos || json[at] != ':') return {};
    at = json.find_first_not_of(" \t\n", at + 1);
    if (at == std::string_view::npos || json[at] != '"') return {};
    const auto end = json.find('"', at + 1);
    return end == std::string_view::npos ? std::string_view() : json.substr(at + 1, end - at - 1);
  }

  void onPacket(const std::shared_ptr<BareLink>& link, std::string_view view) {
    const std::string packet(view);
    boost::system::error_code ignored;
    // The generator's packets all pass; anything else ends the link (and
    // with it the run, which then reports the receiver cut off).
    if (packet.size() < Util::MIN_SIGNED_LENGTH ||
        packet.compare(Util::SIGNATURE_LENGTH + 1, Util::API_KEY_LENGTH, PUBLIC_KEY) != 0 ||
        !Util::auth(packet, PRIVATE_KEY)) {
      link->socket.close(ignored);
      return;
    }
    const std::string text = Util::base64Decode(Util::peekBody(packet), true);
    if (text.size() < 2 || text.front() != '{') {
      link->socket.close(ignored);
      return;
    }
    const std::string_view json(text);
    const std::string_view target = member(json, "target");
    if (target.empty()) {
      const std::string_view uid = member(json, "uid");
      if (member(json, "action") == "bind" && !uid.empty()) {
        bound_[std::string(uid)] = link;
        send(*link,
             "{\"action\":\"bind\",\"result\":\"success\",\"uid\":\"" + std::string(uid) + "\"}");
      }
      return;  // a fetch: the records go out as they come
    }
    const auto to = bound_.find(std::string(target));
    if (to == bound_.end()) return;
    std::string record = "{\"ticket\":\"" + std::to_string(++tickets_[to->first]) + "\",";
    record.append(json.substr(1));
    send(*to->second, std::move(record));
  }

  void send(BareLink& link, std::string record) {
    link.pending += Util::putMetaInfo(Util::sign(
        Util::BODY_MARK + Util::base64Encode(std::move(record), true), PUBLIC_KEY, PRIVATE_KEY));
    flush(link);
  }

  void flush(BareLink& link) {
    if (!link.writing.empty() || link.pending.empty()) return;
    link.writing.swap(link.pending);
    boost::asio::async_write(link.socket, boost::asio::buffer(link.writing),
                             [this, &link](const boost::system::error_code& ec, std::size_t) {
                               link.writing.clear();
                               if (!ec) flush(link);
                             });
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<BareLink>> links_;
  std::unordered_map<std::string, std::shared_ptr<BareLink>> bound_;
  std::unordered_map<std::string, std::int64_t> tickets_;
  std::thread thread_;
};

// The relay processes of one run (and Redis, when there is one) and the CPU
// they use.
struct Relays {
  virtual ~Relays() = default;
  virtual tcp::endpoint senders() const = 0;
  virtual tcp::endpoint receivers() const = 0;
  // CPU seconds of the relay processes so far.
  virtual double relayCpu() const = 0;
  // CPU seconds of Redis so far (0 without it).
  virtual double storeCpu() const { return 0; }
  virtual double peakResidentMiB() const = 0;
};

// Runs `TOTAL_MESSAGES` through relays made by `start` and reports the
// figures. Arg: links per side (N senders to N receivers).
template <typename Start>
void runLoad(benchmark::State& state, Start start, bool acks = false) {
  const auto links = static_cast<std::size_t>(state.range(0));
  double messages = 0;
  double seconds = 0;
  double relayCpu = 0;
  double storeCpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kova_test::TempDir dir;
    kova_test::writeFile(dir.file("keys"), PUBLIC_KEY + " " + PRIVATE_KEY + "\n");
    const std::unique_ptr<Relays> relays = start(dir);
    LoadRun run(relays->senders(), relays->receivers(), links, TOTAL_MESSAGES, acks);
    const double relayBefore = relays->relayCpu();
    const double storeBefore = relays->storeCpu();
    state.ResumeTiming();
    double elapsed = 0;
    try {
      elapsed = run.run();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    state.SetIterationTime(elapsed);
    relayCpu += relays->relayCpu() - relayBefore;
    storeCpu += relays->storeCpu() - storeBefore;
    state.counters["relay_peak_rss_mib"] = relays->peakResidentMiB();
    seconds += elapsed;
    messages += static_cast<double>(TOTAL_MESSAGES / static_cast<std::int64_t>(links) *
                                    static_cast<std::int64_t>(links));
  }
  if (seconds > 0) {
    state.counters["msgs_per_s"] = messages / seconds;
    state.counters["relay_cpu_us_per_msg"] = relayCpu / messages * 1e6;
    state.counters["relay_core_share"] = relayCpu / seconds;
    if (storeCpu > 0) state.counters["redis_cpu_us_per_msg"] = storeCpu / messages * 1e6;
  }
}

std::vector<std::string> relayArguments(const kova_test::TempDir& dir) {
  return {kova_test::toolPath("kova-relay"), "--listen", "127.0.0.1:0", "--keys", dir.file("keys")};
}

// One relay node on its SQLite store.
struct SqliteRelay : Relays {
  explicit SqliteRelay(const kova_test::TempDir& dir) : relay(withData(dir)) {}
  static std::vector<std::string> withData(const kova_test::TempDir& dir) {
    auto argv = relayArguments(dir);
    argv.insert(argv.end(), {"--data", dir.file("data")});
    return argv;
  }
  tcp::endpoint senders() const override { return loopback(relay.port()); }
  tcp::endpoint receivers() const override { return loopback(relay.port()); }
  double relayCpu() const override { return processCpuSeconds(relay.pid()); }
  double peakResidentMiB() const override { return ::peakResidentMiB(relay.pid()); }
  kova_test::ServerProcess relay;
};

// `nodes` relay nodes on one Redis (started here); senders on the first
// node, receivers on the last, so that with two nodes every message
// crosses from one node to the other through Redis.
struct RedisRelays : Relays {
  RedisRelays(const kova_test::TempDir& dir, int nodes) {
    auto argv = relayArguments(dir);
    argv.insert(argv.end(), {"--store", redis.url()});
    for (int i = 0; i < nodes; ++i)
      relays.push_back(std::make_unique<kova_test::ServerProcess>(argv));
  }
  tcp::endpoint senders() const override { return loopback(relays.front()->port()); }
  tcp::endpoint receivers() const override { return loopback(relays.back()->port()); }
  double relayCpu() const override {
    double total = 0;
    for (const auto& relay : relays) total += processCpuSeconds(relay->pid());
    return total;
  }
  double storeCpu() const override { return processCpuSeconds(redis.pid()); }
  double peakResidentMiB() const override {
    double peak = 0;
    for (const auto& relay : relays) peak = std::max(peak, ::peakResidentMiB(relay->pid()));
    return peak;
  }
  kova_test::RedisServer redis;
  std::vector<std::unique_ptr<kova_test::ServerProcess>> relays;
};

void BM_RelayLoad(benchmark::State& state) {
  runLoad(state, [](const kova_test::TempDir& dir) -> std::unique_ptr<Relays> {
    return std::make_unique<SqliteRelay>(dir);
  });
}
BENCHMARK(BM_RelayLoad)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->ArgName("links")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The same load with every put asking for an acknowledgement: the relay
// acknowledges each flush's puts in one record per link and keeps their
// repeat keys in the same transaction (or script). Compare with
// BM_RelayLoad of the same run.
void BM_RelayLoadAcks(benchmark::State& state) {
  runLoad(
      state,
      [](const kova_test::TempDir& dir) -> std::unique_ptr<Relays> {
        return std::make_unique<SqliteRelay>(dir);
      },
      true);
}
BENCHMARK(BM_RelayLoadAcks)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->ArgName("links")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Messages per second and CPU microseconds per message of one load run.
struct RunFigures {
  double rate = 0;
  double cpu = 0;
};

// What one side of a comparison is called in the counters.
struct SideNames {
  std::string rate;  // counter of its median messages per second ("" for none)
  std::string cpu;   // counter of its median CPU per message
};

// Two loads taken in turns, `first` then `second`, `rounds` times, so that
// each pair saw about the same load on a shared machine. Reported: the
// throughput ratio (second / first) of each pair and their median, and
// each side's median throughput and CPU per message.
template <typename First, typename Second>
void comparePairs(benchmark::State& state, int rounds, First first, Second second,
                  const SideNames& firstNames, const SideNames& secondNames,
                  const std::string& labelPrefix) {
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  for (auto _ : state) {
    std::vector<double> ratios;
    std::vector<RunFigures> firsts;
    std::vector<RunFigures> seconds;
    std::string label;
    try {
      for (int round = 0; round < rounds; ++round) {
        firsts.push_back(first());
        seconds.push_back(second());
        ratios.push_back(seconds.back().rate / firsts.back().rate);
        label += (label.empty() ? "" : " ") +
                 std::to_string(static_cast<int>(seconds.back().rate)) + "/" +
                 std::to_string(static_cast<int>(firsts.back().rate));
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    state.counters["ratio_median"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    for (const auto& [runs, names] :
         {std::pair(&firsts, &firstNames), std::pair(&seconds, &secondNames)}) {
      std::vector<double> rates;
      std::vector<double> cpus;
      for (const auto& run : *runs) {
        rates.push_back(run.rate);
        cpus.push_back(run.cpu);
      }
      if (!names->rate.empty()) state.counters[names->rate] = median(rates);
      state.counters[names->cpu] = median(cpus);
    }
    state.SetLabel(labelPrefix + label);
  }
}

// One run of `TOTAL_MESSAGES` over `links` pairs through a fresh relay on
// SQLite.
RunFigures sqliteRun(std::size_t links, bool acks) {
  const auto messages = static_cast<double>(TOTAL_MESSAGES / static_cast<std::int64_t>(links) *
                                            static_cast<std::int64_t>(links));
  kova_test::TempDir dir;
  kova_test::writeFile(dir.file("keys"), PUBLIC_KEY + " " + PRIVATE_KEY + "\n");
  SqliteRelay relay(dir);
  LoadRun run(relay.senders(), relay.receivers(), links, TOTAL_MESSAGES, acks);
  const double before = relay.relayCpu();
  const double seconds = run.run();
  return {messages / seconds, (relay.relayCpu() - before) / messages * 1e6};
}

// The two loads above taken in turns, a fresh relay for each run: without
// acknowledgements, with, again without, and so on (three pairs).
// Reported: the throughput ratio (with / without) of each pair, their
// median, and the relay's CPU per message both ways (medians). Arg: links
// per side.
void BM_RelayLoadAckRatio(benchmark::State& state) {
  const auto links = static_cast<std::size_t>(state.range(0));
  comparePairs(
      state, 3, [&] { return sqliteRun(links, false); }, [&] { return sqliteRun(links, true); },
      {"", "relay_cpu_us_without"}, {"", "relay_cpu_us_with"}, "msgs/s with/without: ");
}
BENCHMARK(BM_RelayLoadAckRatio)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->ArgName("links")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// kova-relay on SQLite against the bare relay (BareRelay) under the same
// load, in turns, a fresh relay for each run: bare, relay, bare, relay...
// (five pairs), so that each pair saw about the same load on a shared
// machine. Reported: the throughput ratio (relay / bare) of each pair, their
// median, both throughputs and both CPU times per message (medians). Arg:
// links per side.
void BM_RelayAgainstBareFloor(benchmark::State& state) {
  const auto links = static_cast<std::size_t>(state.range(0));
  const auto messages = static_cast<double>(TOTAL_MESSAGES / static_cast<std::int64_t>(links) *
                                            static_cast<std::int64_t>(links));
  const auto bare = [&]() -> RunFigures {
    BareRelay relay;
    LoadRun run(relay.endpoint(), relay.endpoint(), links, TOTAL_MESSAGES);
    const double before = relay.cpuSeconds();
    const double seconds = run.run();
    return {messages / seconds, (relay.cpuSeconds() - before) / messages * 1e6};
  };
  comparePairs(
      state, 5, bare, [&] { return sqliteRun(links, false); },
      {"bare_msgs_per_s", "bare_cpu_us_per_msg"}, {"relay_msgs_per_s", "relay_cpu_us_per_msg"},
      "msgs/s relay/bare: ");
}
BENCHMARK(BM_RelayAgainstBareFloor)
    ->Arg(4)
    ->Arg(16)
    ->ArgName("links")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// One relay node on Redis with acknowledged puts; compare with
// BM_RelayLoadOneNodeOnRedis.
void BM_RelayLoadAcksOneNodeOnRedis(benchmark::State& state) {
  runLoad(
      state,
      [](const kova_test::TempDir& dir) -> std::unique_ptr<Relays> {
        return std::make_unique<RedisRelays>(dir, 1);
      },
      true);
}

// The same load on two relay nodes sharing one Redis: senders on one node,
// receivers on the other. The relay CPU is that of both nodes together; the
// generator, both relays and Redis share the machine's cores.
void BM_RelayLoadTwoNodesOnRedis(benchmark::State& state) {
  runLoad(state, [](const kova_test::TempDir& dir) -> std::unique_ptr<Relays> {
    return std::make_unique<RedisRelays>(dir, 2);
  });
}
// One relay node on Redis: what the shared store costs without a second node.
void BM_RelayLoadOneNodeOnRedis(benchmark::State& state) {
  runLoad(state, [](const kova_test::TempDir& dir) -> std::unique_ptr<Relays> {
    return std::make_unique<RedisRelays>(dir, 1);
  });
}
BENCHMARK(BM_RelayLoadOneNodeOnRedis)
    ->Arg(16)
    ->ArgName("links")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayLoadAcksOneNodeOnRedis)
    ->Arg(16)
    ->ArgName("links")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_RelayLoadTwoNodesOnRedis)
    ->Arg(4)
    ->Arg(16)
    ->ArgName("links")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The relay's resident set over a sustained load with one slow reader (see
// MemoryRun): four links at full speed and one slow reader, for the seconds
// given as the argument.
// Reported: the first sample taken after the first two seconds (the relay
// has then reached its working size), the last, the largest, and the slow
// reader's backlog at the end (sent to it and not yet read), which the relay
// keeps in its store rather than in memory.
void BM_RelayMemoryOverTime(benchmark::State& state) {
  constexpr std::size_t FAST_LINKS = 4;
  const std::chrono::seconds LENGTH{state.range(0)};
  const std::size_t warmSamples = static_cast<std::size_t>(
      std::chrono::milliseconds(std::chrono::seconds(2)) / MemoryRun::SAMPLE_EVERY);
  for (auto _ : state) {
    kova_test::TempDir dir;
    kova_test::writeFile(dir.file("keys"), PUBLIC_KEY + " " + PRIVATE_KEY + "\n");
    kova_test::ServerProcess relay({kova_test::toolPath("kova-relay"), "--listen", "127.0.0.1:0",
                                    "--keys", dir.file("keys"), "--data", dir.file("data")});
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), relay.port());
    MemoryRun run(endpoint, relay.pid(), FAST_LINKS, LENGTH);
    run.run();
    const std::vector<double>& samples = run.samples;
    if (samples.size() <= warmSamples + 1) {
      state.SkipWithError("too few samples");
      break;
    }
    double largest = 0;
    for (const double sample : samples) largest = std::max(largest, sample);
    state.counters["rss_start_mib"] = samples.front();
    state.counters["rss_after_2s_mib"] = samples[warmSamples];
    state.counters["rss_last_mib"] = samples.back();
    state.counters["rss_max_mib"] = largest;
    state.counters["rss_growth_mib"] = samples.back() - samples[warmSamples];
    state.counters["samples"] = static_cast<double>(samples.size());
    state.counters["fast_msgs_per_s"] =
        static_cast<double>(run.fastReceived) / static_cast<double>(LENGTH.count());
    state.counters["slow_sent"] = static_cast<double>(run.slowSent);
    state.counters["slow_read"] = static_cast<double>(run.slowReceived);
    state.counters["slow_reader_dropped"] = run.slowDropped ? 1 : 0;
    // The curve, for the record: every fourth sample (every 2 s).
    std::string curve;
    for (std::size_t i = 0; i < samples.size(); i += 4) {
      curve += (curve.empty() ? "" : " ") + std::to_string(samples[i]).substr(0, 5);
    }
    state.SetLabel("rss MiB every 2 s: " + curve);
  }
}
BENCHMARK(BM_RelayMemoryOverTime)
    ->Arg(60)
    ->ArgName("seconds")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

// Lookups ("/pki/getUIDInfo") per second of kova-keyserver on its two
// stores, measured in one run: a node on SQLite, a node on PostgreSQL, and
// two nodes on the same PostgreSQL with the clients spread over both. The
// servers run as child processes on 127.0.0.1 with ephemeral ports; the
// PostgreSQL server is the tests' own (initdb in a temporary folder).
//
// Each client does what a library client does per lookup: a TLS handshake,
// one request, the answer read until the server closes. The three set-ups
// are timed alternately, batch by batch, so that all see the same load on a
// shared machine. The benchmark's time is the SQLite node's per batch;
// the counters give each set-up's rate, the CPU time per lookup of the
// node (and of PostgreSQL's processes) and the ratios:
//   postgres_vs_sqlite = (one PostgreSQL node) / (SQLite node)
//   two_vs_one         = (two PostgreSQL nodes) / (one PostgreSQL node)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvex/text.h"
#include "pki/key_store.h"
#include "pki/public_key_lookup.h"
#include "support/postgres_server.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kova_test::PostgresServer;
using kova_test::ServerProcess;

const std::string API_KEY = "0123456789abcdef0123456789abcdef";
const std::string TRUST_STORE_PASSWORD = "bench-trust";
constexpr int USERS = 16;
constexpr int CLIENT_THREADS = 4;
constexpr int LOOKUPS_PER_BATCH = 200;

std::string newUid() {
  // Appended, not `"~" + ...`: GCC 12 warns falsely (-Wrestrict) on that in Release.
  std::string uid = "~";
  uid += orvex::util::random::generateString(40, "0123456789abcdef");
  return uid;
}

// The servers and the users they know, made once for the whole run.
struct Setup {
  kova_test::TempDir dir;
  std::unique_ptr<PostgresServer> postgres;
  std::unique_ptr<ServerProcess> sqlite_node;
  std::unique_ptr<ServerProcess> postgres_node;
  std::unique_ptr<ServerProcess> second_node;
  std::vector<std::string> sqlite_uids;
  std::vector<std::string> postgres_uids;

  std::unique_ptr<ServerProcess> start(const std::string& data, const std::string& store) {
    std::vector<std::string> arguments{kova_test::toolPath("kova-keyserver"),
                                       "--listen",
                                       "127.0.0.1:0",
                                       "--data",
                                       data,
                                       "--api-key",
                                       API_KEY,
                                       "--trust-store-password",
                                       TRUST_STORE_PASSWORD};
    if (!store.empty()) arguments.insert(arguments.end(), {"--store", store});
    return std::make_unique<ServerProcess>(arguments);
  }

  std::vector<std::string> registerUsers(const ServerProcess& node, const std::string& data) {
    const orvex::cryptobox::PublicKeyLookup lookup(
        "https://127.0.0.1:" + std::to_string(node.port()), API_KEY,
        orvex::cryptobox::KeyStore(data + "/truststore.p12", TRUST_STORE_PASSWORD),
        std::chrono::milliseconds(20000));
    std::vector<std::string> uids;
    for (int i = 0; i < USERS; ++i) {
      uids.push_back(newUid());
      lookup.registerUID(uids.back(), "revocation");
    }
    return uids;
  }

  Setup() {
    postgres = std::make_unique<PostgresServer>();
    const std::string store = postgres->url(postgres->createDatabase());
    sqlite_node = start(dir.file("sqlite"), "");
    postgres_node = start(dir.file("first"), store);
    fs::create_directories(dir.file("second"));
    for (const char* file : {"ca.pem", "ca.key", "server.secret", "truststore.p12"})
      fs::copy_file(dir.file("first") + "/" + file, dir.file("second") + "/" + file);
    second_node = start(dir.file("second"), store);
    sqlite_uids = registerUsers(*sqlite_node, dir.file("sqlite"));
    postgres_uids = registerUsers(*postgres_node, dir.file("first"));
  }
};

Setup* setup(benchmark::State& state) {
  static std::unique_ptr<Setup> made;
  static std::string failure;
  if (!made && failure.empty()) {
    std::string missing;
    if (!PostgresServer::installed(&missing)) {
      failure = missing;
    } else {
      try {
        made = std::make_unique<Setup>();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
  }
  if (!made) state.SkipWithError(failure.c_str());
  return made.get();
}

// CPU seconds (user + system) that process `pid` has used, or 0.
double cpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The same for `pid` and its children (PostgreSQL's backends).
double treeCpuSeconds(pid_t pid) {
  double total = cpuSeconds(pid);
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    if (fields >> state >> parent && parent == pid) total += cpuSeconds(std::stoi(name));
  }
  return total;
}

// One lookup as a client makes it; throws when it is not answered with a
// certificate.
void lookUp(asio::io_context& io, asio::ssl::context& tls, unsigned short port,
            const std::string& uid) {
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
  stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  stream.handshake(asio::ssl::stream_base::client);
  const std::string body = "{\"uid\":\"" + uid + "\",\"apikey\":\"" + API_KEY + "\"}";
  const std::string request = "GET /pki/getUIDInfo HTTP/1.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(stream, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  asio::read(stream, asio::dynamic_buffer(answer), ec);  // until the server closes
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || answer.find("\"crt\"") == std::string::npos)
    throw std::runtime_error("lookup not answered: " + answer.substr(0, 200));
}

// LOOKUPS_PER_BATCH lookups by CLIENT_THREADS clients, spread over `ports`;
// the seconds they took.
double batch(const std::vector<unsigned short>& ports, const std::vector<std::string>& uids) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int t = 0; t < CLIENT_THREADS; ++t) {
    clients.emplace_back([&] {
      asio::io_context io;
      asio::ssl::context tls(asio::ssl::context::tls_client);
      tls.set_verify_mode(asio::ssl::verify_none);
      for (int i; (i = next++) < LOOKUPS_PER_BATCH;) {
        try {
          lookUp(io, tls, ports[static_cast<std::size_t>(i) % ports.size()],
                 uids[static_cast<std::size_t>(i) % uids.size()]);
        } catch (const std::exception&) {
          failed = true;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  if (failed) throw std::runtime_error("a lookup failed");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_KeyServerLookups(benchmark::State& state) {
  Setup* s = setup(state);
  if (s == nullptr) return;
  double sqlite = 0, postgres = 0, two = 0;
  // CPU seconds of the key server(s) and of PostgreSQL in each set-up.
  double sqlite_cpu = 0, postgres_cpu = 0, postgres_db_cpu = 0;
  const pid_t first = s->postgres_node->pid();
  const pid_t database = s->postgres->pid();
  try {
    for (auto _ : state) {
      double cpu = cpuSeconds(s->sqlite_node->pid());
      const double sqlite_batch = batch({s->sqlite_node->port()}, s->sqlite_uids);
      sqlite_cpu += cpuSeconds(s->sqlite_node->pid()) - cpu;
      cpu = cpuSeconds(first);
      const double db_cpu = treeCpuSeconds(database);
      postgres += batch({s->postgres_node->port()}, s->postgres_uids);
      postgres_cpu += cpuSeconds(first) - cpu;
      postgres_db_cpu += treeCpuSeconds(database) - db_cpu;
      two += batch({s->postgres_node->port(), s->second_node->port()}, s->postgres_uids);
      sqlite += sqlite_batch;
      state.SetIterationTime(sqlite_batch);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double lookups = static_cast<double>(state.iterations()) * LOOKUPS_PER_BATCH;
  state.counters["sqlite_per_s"] = lookups / sqlite;
  state.counters["postgres_per_s"] = lookups / postgres;
  state.counters["two_nodes_per_s"] = lookups / two;
  state.counters["postgres_vs_sqlite"] = sqlite / postgres;
  state.counters["sqlite_node_cpu_us"] = sqlite_cpu / lookups * 1e6;
  state.counters["postgres_node_cpu_us"] = postgres_cpu / lookups * 1e6;
  state.counters["postgres_db_cpu_us"] = postgres_db_cpu / lookups * 1e6;
  state.counters["two_vs_one"] = postgres / two;
  state.SetItemsProcessed(static_cast<std::int64_t>(lookups));
}
BENCHMARK(BM_KeyServerLookups)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(10.0);

}  // namespace

BENCHMARK_MAIN();

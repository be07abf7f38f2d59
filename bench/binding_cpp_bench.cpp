// The C++ side of the Python-against-C++ comparison (bench/python_vs_cpp.sh):
// KovaKit's encryptMessage and decryptMessage (key held) called as an
// application does, through libkova.so's public API, against the servers
// named by the configuration file in KOVA_BENCH_CONFIG. bench/binding_bench.py
// times the same calls from Python on the same servers.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvex/kovakit.h"
#include "orvex/log.h"

namespace {

using orvex::kova::KovaKit;
using orvex::kova::Message;
using Clock = std::chrono::steady_clock;

const std::string SECRET(300, 's');  // as bench/binding_bench.py
const std::string NS = "bench";
constexpr int MESSAGES_PER_KEY = 15;

std::string freshUid(const std::string& name) {
  std::random_device random;
  std::string uid = "~" + name + "-";
  while (uid.size() < 41) uid += "0123456789abcdef"[random() % 16];
  return uid;
}

struct Users {
  Users()
      : config(configPath()),
        bobUid(freshUid("bob")),
        alice(freshUid("alice"), "pw",
              orvex::kova::Whitelist([this](const std::string& uid, const std::string&,
                                            const std::string&) { return uid == bobUid; }),
              config),
        bob(bobUid, "pw", orvex::kova::Whitelist(nullptr), config) {}

  static std::string configPath() {
    const char* path = std::getenv("KOVA_BENCH_CONFIG");
    if (path == nullptr) throw std::runtime_error("set KOVA_BENCH_CONFIG to a client.config");
    return path;
  }

  std::string config;
  std::string bobUid;
  KovaKit alice;
  KovaKit bob;
};

Users& users() {
  static Users u;
  return u;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_CppEncrypt(benchmark::State& state) {
  Users& u = users();
  int used = MESSAGES_PER_KEY;
  for (auto _ : state) {
    if (used == MESSAGES_PER_KEY) {  // not timed: a key encrypts 15 messages
      u.alice.rekey(NS);
      used = 0;
    }
    const auto start = Clock::now();
    benchmark::DoNotOptimize(u.alice.encryptMessage(Message(SECRET, "", ""), NS));
    state.SetIterationTime(seconds(Clock::now() - start));
    ++used;
  }
}
BENCHMARK(BM_CppEncrypt)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_CppDecryptHeld(benchmark::State& state) {
  Users& u = users();
  // Three keys' worth of texts, each key fetched once before timing; the
  // same texts open again after the replay window is reset, untimed.
  std::vector<std::string> texts;
  for (int k = 0; k < 3; ++k) {
    u.alice.rekey(NS);
    for (int i = 0; i < MESSAGES_PER_KEY; ++i) {
      texts.push_back(u.alice.encryptMessage(Message(SECRET, "", ""), NS));
    }
  }
  for (const std::string& text : texts) u.bob.decryptMessage(text);
  std::size_t next = texts.size();
  for (auto _ : state) {
    if (next == texts.size()) {
      u.bob.resetReplayProtector();
      next = 0;
    }
    const auto start = Clock::now();
    benchmark::DoNotOptimize(u.bob.decryptMessage(texts[next]));
    state.SetIterationTime(seconds(Clock::now() - start));
    ++next;
  }
}
BENCHMARK(BM_CppDecryptHeld)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  orvex::Log::setLogConditions(orvex::LOG_LEVEL_ERROR, orvex::LOG_CONTEXT_ALL);
  orvex::Log::setScreenClear(false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

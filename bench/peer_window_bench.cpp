// Memory of the session layer's replay windows (PeerWindow): bytes per
// remembered item for a window filled to the long-term bound, as malloc
// counts them (mallinfo2: the heap in use before and after filling).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstddef>
#include <string>
#include <vector>

#include "cryptobox/peer_window.h"
#include "pki/crypto_util.h"

namespace {

using orvex::cryptobox::PeerWindow;

constexpr std::size_t PEERS = 100;
constexpr std::size_t ENTRIES = 16384;   // CryptoCache::LONG_TERM_WINDOW_TOTAL
constexpr std::size_t PER_PEER = 1024;   // CryptoCache::LONG_TERM_WINDOW_PER_PEER
constexpr std::size_t UID_LENGTH = 41;
constexpr int ITEM_LENGTH = 16;          // CryptoCache::FINGERPRINT_LENGTH raw bytes

std::size_t heapInUse() { return mallinfo2().uordblks; }

// Peer UIDs and items made before the heap is first read, so that only the
// window's own memory is counted.
struct Traffic {
  std::vector<std::string> peers;
  std::vector<std::string> items;
  Traffic() {
    for (std::size_t i = 0; i < PEERS; ++i) {
      std::string uid = "peer-" + std::to_string(i) + "@example.org/";
      uid.resize(UID_LENGTH, 'x');
      peers.push_back(std::move(uid));
    }
    for (std::size_t i = 0; i < ENTRIES; ++i) items.push_back(orvex::util::generateRandom(ITEM_LENGTH));
  }
};

void BM_PeerWindowFilledBytesPerEntry(benchmark::State& state) {
  const Traffic traffic;
  const auto now = PeerWindow::Clock::now();
  double bytes = 0;
  for (auto _ : state) {
    const std::size_t before = heapInUse();
    {
      PeerWindow window(PER_PEER, ENTRIES, std::chrono::hours(24));
      for (std::size_t i = 0; i < ENTRIES; ++i) {
        window.insert(traffic.peers[i % PEERS], traffic.items[i], now);
      }
      if (window.size() != ENTRIES) state.SkipWithError("window not full");
      bytes = static_cast<double>(heapInUse() - before);
    }
  }
  state.counters["bytes_per_entry"] = bytes / ENTRIES;
  state.counters["bytes_at_bound"] = bytes;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ENTRIES));
}
BENCHMARK(BM_PeerWindowFilledBytesPerEntry)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

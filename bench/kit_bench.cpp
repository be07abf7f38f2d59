// The Kit against the cryptography it cannot avoid, measured in one run:
// kova-relay and kova-keyserver run as child processes on 127.0.0.1 with
// ephemeral ports, Alice's Kit encrypts and Bob's Kit decrypts.
//
// Kit and floor are timed alternately, iteration by iteration, so that both
// see the same load on a shared machine; the benchmark's time is the Kit's
// (manual time), and the counters give the floor and the ratio:
// - BM_KitEncrypt: encryptMessage of a 100-byte and a 10 KB secret against
//   an RSA-2048 PSS signature with a decoded key plus AES-GCM of the same
//   bytes;
// - BM_KitDecryptHeld: decryptMessage of a 100-byte and a 10 KB secret with
//   the key and Alice's certificate already held against PSS verification
//   with a decoded key plus AES-GCM of the same bytes;
// - BM_KitEncryptAsync: throughput of the asynchronous encryptMessage with
//   one and with two callers, each waiting for its call to end before the
//   next; timed alternately, the ratio is how far signing on several cores
//   scales;
// - BM_KitDecryptPersistence: decryptMessage with the key held, by a Kit
//   without a state file (0), with one whose journal is synced to disk
//   before each decryption returns (1, the default) and with one that only
//   hands it to the operating system (2, persistence_sync=false): the cost
//   of making each accepted nonce durable;
// - BM_KitDecryptFetchingKey: a decryption that has to ask Alice for her
//   key, in loopback round trips through the relay beyond the held case;
// - BM_ZizirazurHandshake: a session-layer handshake between two identities
//   through the relay, in round trips beyond its signatures, verifications
//   and key agreements;
// - BM_KitMemory: resident memory of the process around the Kits;
// - BM_KitConcurrentDecrypts: 1,000 asynchronous decryptions submitted at
//   once, most of them waiting for keys, with the threads they needed;
// - BM_KitKeysHeldRekey / BM_KitKeysHeldDecrypt: rekey and held-key
//   decryption by a Kit that holds 100 to 100,000 other keys (half its own,
//   half received), without a state file (0) and with one (1): the cost of
//   a key must not depend on how many keys are held;
// - BM_KitStream: one sender, one reader, 1,000 messages of 100 bytes with
//   automatic rekeying (a key per 15 messages): the reader's decryption of
//   each new message against its decryption of a message whose key it has
//   held for long, taken in turns; `misses` counts the stream's decryptions
//   that took over 500 µs, and `questions` the sender's whitelist questions
//   (one per key given ahead, one more for each key the reader asked for).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/kit_fixture.h"
#include "integration/outbox_relay_harness.h"
#include "kova/kit_persistence.h"
#include "kova/kova_util.h"
#include "kova/nonce.h"
#include "kova/replay_protector.h"
#include "kova/sym_key_cache.h"
#include "kova/sym_key.h"
#include "orvex/ephemeral_sym_key.h"
#include "orvex/key_pair.h"
#include "orvex/kovakit.h"
#include "orvex/message.h"
#include "orvex/text.h"
#include "orvex/values.h"
#include "orvex/zizirazur.h"
#include "pki/certificate_signing_request.h"
#include "pki/key_agreement.h"
#include "pki/sign_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvex::cryptobox::CertificateSigningRequest;
using orvex::cryptobox::KeyAgreement;
using orvex::cryptobox::SignUtil;
using orvex::kova::KovaKit;
using orvex::kova::Message;

const std::string NS = "bench";
const std::string SECRET(300, 's');  // a group message's secret data

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the calling thread: on a loaded machine the wall time of a
// call includes the waits for a core, its thread's CPU time does not.
double cpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
double threadCpuSeconds() { return cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }
// CPU time of the whole process (all its threads; the servers are other
// processes).
double processCpuSeconds() { return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

// The process's resident set: /proc/self/statm, second field, in pages.
double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

long threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// A saved state of `count` keys: half made by this user (one namespace per
// key, every one spent), half received from `giver`, each with a window.
std::string heldKeysState(std::size_t count, const std::string& giver, const std::string& password) {
  orvex::kova::SymKeyCache cache;
  orvex::kova::ReplayProtector protector(64);
  for (std::size_t i = 0; i < count / 2; ++i) cache.rekey("held-" + std::to_string(i));
  for (std::size_t i = count / 2; i < count; ++i) {
    const orvex::kova::SymKey key;
    const std::string id = orvex::util::base64::encode(key.keyID());
    cache.addExternalKey(id, giver, key, true);
    protector.recordAccepted(id, giver, orvex::kova::Nonce(1));
  }
  std::ostringstream out;
  orvex::kova::saveKitState(out, password, cache, protector);
  return out.str();
}

// A reader holding many keys besides those of the texts it opens (see
// BM_KitKeysHeldRekey).
struct HeldKeysReader {
  std::unique_ptr<KovaKit> kit;
  std::vector<std::string> texts;  // opened once, so their keys are held
};

// A sender with automatic rekeying and its reader, for BM_KitStream.
struct StreamPair {
  kova_test::Policy senderPolicy, readerPolicy;
  std::unique_ptr<KovaKit> sender, reader;
};

// The servers and two Kits, made with the integration tests' fixture (the
// fixture is a gtest test class; only its setup and helpers are used).
class Environment : public kova_test::KitIntegrationTest {
 public:
  Environment() {
    SetUp();
    rssBefore = residentMiB();
    threadsBefore = threadCount();
    alice = kit(newUid(), alicePolicy);
    rssAfterFirst = residentMiB();
    bob = kit(newUid(), bobPolicy);
    rssAfterSecond = residentMiB();
    threadsAfter = threadCount();
  }
  void TestBody() override {}

  // The next text of Alice's under her current key, rekeying once a key has
  // encrypted its 15 messages.
  std::string encrypt(const std::string& secret) {
    if (sent_ == orvex::kova::Nonce::NONCE_MAX) {
      alice->rekey(NS);
      sent_ = 0;
    }
    ++sent_;
    return alice->encryptMessage(Message(secret, "", ""), NS);
  }
  // Starts a fresh key, so that Bob's next decryption must fetch it.
  void freshKey() {
    alice->rekey(NS);
    sent_ = 0;
  }
  bool keyFull() const { return sent_ == orvex::kova::Nonce::NONCE_MAX; }
  // Two bare session layers, made at first use.
  orvex::cryptobox::Zizirazur& sessionA() {
    if (!sessionA_) sessionA_ = session(newUid());
    return *sessionA_;
  }
  orvex::cryptobox::Zizirazur& sessionB() {
    if (!sessionB_) sessionB_ = session(newUid());
    return *sessionB_;
  }

  // A reader with a state file, made at first use: synced or not.
  KovaKit& persistentBob(bool synced) {
    std::unique_ptr<KovaKit>& slot = synced ? syncedBob_ : unsyncedBob_;
    if (!slot) {
      kova_test::KitOptions options =
          kova_test::KitOptions().persist(dir_.file(synced ? "synced.state" : "unsynced.state"));
      if (!synced) options.noSync();
      slot = kit(newUid(), bobPolicy, options);
    }
    return *slot;
  }

  kova_test::Policy alicePolicy, bobPolicy;
  std::unique_ptr<KovaKit> alice, bob;
  // A reader holding `count` keys besides those of the texts it opens,
  // with a state file or without; made at first use.
  HeldKeysReader& heldKeysReader(std::size_t count, bool persistent) {
    HeldKeysReader& reader = heldReaders_[{count, persistent}];
    if (reader.kit) return reader;
    kova_test::KitOptions options;
    if (persistent) options.persist(dir_.file("held-" + std::to_string(count) + ".state")).noSync();
    reader.kit = kit(newUid(), bobPolicy, options);
    const std::string password(32, 'h');
    std::istringstream state(heldKeysState(count, alice->getUID(), password));
    reader.kit->load(state, password);
    freshKey();
    for (int i = 0; i < 45; ++i) reader.texts.push_back(encrypt(SECRET));
    for (const std::string& text : reader.texts) reader.kit->decryptMessage(text);
    return reader;
  }
  StreamPair& stream() {
    if (!stream_.sender) {
      stream_.sender = kit(newUid(), stream_.senderPolicy, kova_test::KitOptions().groupRekeying());
      stream_.reader = kit(newUid(), stream_.readerPolicy);
    }
    return stream_;
  }
  double rssBefore = 0, rssAfterFirst = 0, rssAfterSecond = 0;
  long threadsBefore = 0, threadsAfter = 0;
  unsigned short relayPort() const { return relay_->port(); }

 private:
  unsigned long sent_ = 0;
  std::unique_ptr<orvex::cryptobox::Zizirazur> sessionA_, sessionB_;
  std::unique_ptr<KovaKit> syncedBob_, unsyncedBob_;
  std::map<std::pair<std::size_t, bool>, HeldKeysReader> heldReaders_;
  StreamPair stream_;
};

std::unique_ptr<Environment>& environmentSlot() {
  static std::unique_ptr<Environment> environment;
  return environment;
}

Environment& environment() {
  auto& slot = environmentSlot();
  if (!slot) slot = std::make_unique<Environment>();
  return *slot;
}

// The floor's own signer: a decoded RSA-2048 key, as the session layer holds.
const CertificateSigningRequest& signer() {
  static const CertificateSigningRequest request("bench");
  return request;
}

double medianOf(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void report(benchmark::State& state, double kit, double floor) {
  const double n = static_cast<double>(state.iterations());
  state.counters["kit_us"] = kit / n * 1e6;
  state.counters["floor_us"] = floor / n * 1e6;
  state.counters["ratio"] = floor > 0 ? kit / floor : 0;
}

// The same for the calling thread's CPU time (see threadCpuSeconds); the
// synchronous calls do all their work on it.
void reportCpu(benchmark::State& state, double kit, double floor) {
  const double n = static_cast<double>(state.iterations());
  state.counters["kit_cpu_us"] = kit / n * 1e6;
  state.counters["floor_cpu_us"] = floor / n * 1e6;
  state.counters["cpu_ratio"] = floor > 0 ? kit / floor : 0;
}

// The sizes of the secret data that the encryption and held-decryption
// benchmarks take: a short message and a 10 KB one.
void secretSizes(benchmark::internal::Benchmark* bench) {
  bench->ArgName("bytes")->Arg(100)->Arg(10 * 1024);
}

void BM_KitEncrypt(benchmark::State& state) {
  Environment& env = environment();
  const SignUtil::PrivateKey key(signer().getPrivateKey());
  const orvex::kova::SymKey symKey;
  const std::string uid = env.alice->getUID();
  const std::string secret(static_cast<std::size_t>(state.range(0)), 's');
  double kit = 0, floor = 0, kitCpu = 0, floorCpu = 0;
  for (auto _ : state) {
    if (env.keyFull()) env.freshKey();  // not timed: a key encrypts 15 messages
    double cpu = threadCpuSeconds();
    auto start = Clock::now();
    benchmark::DoNotOptimize(env.encrypt(secret));
    const double kitTime = seconds(Clock::now() - start);
    kitCpu += threadCpuSeconds() - cpu;
    cpu = threadCpuSeconds();
    start = Clock::now();
    const std::string sealed =
        orvex::kova::util::encrypt(secret, symKey, orvex::kova::Nonce(1), uid);
    benchmark::DoNotOptimize(SignUtil::signData(sealed, key));
    floor += seconds(Clock::now() - start);
    floorCpu += threadCpuSeconds() - cpu;
    kit += kitTime;
    state.SetIterationTime(kitTime);
  }
  report(state, kit, floor);
  reportCpu(state, kitCpu, floorCpu);
}
BENCHMARK(BM_KitEncrypt)
    ->Apply(secretSizes)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

void BM_KitDecryptHeld(benchmark::State& state) {
  Environment& env = environment();
  const std::string secret(static_cast<std::size_t>(state.range(0)), 's');
  // Three keys' worth of texts; the first of each key fetches the key (and
  // the first of all Alice's certificate). The same texts open again after
  // the replay window is reset, outside the timed part.
  std::vector<std::string> texts;
  env.freshKey();
  for (int i = 0; i < 45; ++i) texts.push_back(env.encrypt(secret));
  for (const std::string& text : texts) env.bob->decryptMessage(text);

  const SignUtil::PublicKey publicKey(signer().getPublicKey());
  const orvex::kova::SymKey symKey;
  const std::string uid = env.alice->getUID();
  const std::string sealed = orvex::kova::util::encrypt(secret, symKey, orvex::kova::Nonce(1), uid);
  const std::string signature = SignUtil::signData(sealed, signer().getPrivateKey());

  env.bob->resetReplayProtector();
  std::size_t next = 0;
  double kit = 0, floor = 0, kitCpu = 0, floorCpu = 0;
  for (auto _ : state) {
    if (next == texts.size()) {
      env.bob->resetReplayProtector();
      next = 0;
    }
    double cpu = threadCpuSeconds();
    auto start = Clock::now();
    benchmark::DoNotOptimize(env.bob->decryptMessage(texts[next]));
    const double kitTime = seconds(Clock::now() - start);
    kitCpu += threadCpuSeconds() - cpu;
    cpu = threadCpuSeconds();
    start = Clock::now();
    benchmark::DoNotOptimize(SignUtil::verifySignature(sealed, signature, publicKey));
    benchmark::DoNotOptimize(
        orvex::kova::util::decrypt(sealed, symKey, orvex::kova::Nonce(1), uid));
    floor += seconds(Clock::now() - start);
    floorCpu += threadCpuSeconds() - cpu;
    kit += kitTime;
    ++next;
    state.SetIterationTime(kitTime);
  }
  report(state, kit, floor);
  reportCpu(state, kitCpu, floorCpu);
}
BENCHMARK(BM_KitDecryptHeld)
    ->Apply(secretSizes)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

// `callers` threads each make `count` asynchronous encryptions, one at a
// time, each in its own namespace (rekeyed after a key's 15 messages);
// returns the wall time until all have ended and adds the process's CPU
// time meanwhile to `cpu`.
double encryptAsync(KovaKit& kit, int callers, int count, double& cpu) {
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  const double cpuStart = processCpuSeconds();
  const auto start = Clock::now();
  for (int caller = 0; caller < callers; ++caller) {
    threads.emplace_back([&kit, &failed, caller, count] {
      const std::string ns = "async-" + std::to_string(caller);
      std::mutex lock;
      std::condition_variable ended;
      for (int i = 0; i < count; ++i) {
        if (i % static_cast<int>(orvex::kova::Nonce::NONCE_MAX) == 0) kit.rekey(ns);
        bool done = false;
        kit.encryptMessage(
            Message(SECRET, "", ""), ns,
            [&](const std::string&) {
              std::lock_guard<std::mutex> guard(lock);
              done = true;
              ended.notify_all();
            },
            [&](const orvex::Exception&) {
              ++failed;
              std::lock_guard<std::mutex> guard(lock);
              done = true;
              ended.notify_all();
            });
        std::unique_lock<std::mutex> guard(lock);
        ended.wait(guard, [&] { return done; });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double time = seconds(Clock::now() - start);
  cpu += processCpuSeconds() - cpuStart;
  if (failed != 0) throw std::runtime_error("an asynchronous encryption failed");
  return time;
}

// The same with bare signatures: `callers` threads each make `count` PSS
// signatures of `data` with one shared decoded key, as the session layer's
// key is shared; the wall time.
double signOnThreads(const SignUtil::PrivateKey& key, const std::string& data, int callers,
                     int count) {
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int caller = 0; caller < callers; ++caller) {
    threads.emplace_back([&key, &data, count] {
      for (int i = 0; i < count; ++i) benchmark::DoNotOptimize(SignUtil::signData(data, key));
    });
  }
  for (std::thread& thread : threads) thread.join();
  return seconds(Clock::now() - start);
}

// Throughput of asynchronous encryption with one caller and with two,
// measured alternately; `scaling` is the ratio of the two throughputs (2 for
// perfect use of two cores). The Kit's task pool has more threads than two.
// `cores_two_callers` is the process's CPU time over the wall time with two
// callers: how many cores the encryptions got. Work serialised by a lock
// stays near 1 however idle the machine; a loaded machine gives less than
// 2 without it; `cpu_per_message_*_us` stay equal when nothing spins.
// `floor_scaling` is the same ratio for bare signatures on one and two
// threads of the benchmark, timed in turn with the Kit's: what the machine
// gives two signers at that moment.
void BM_KitEncryptAsync(benchmark::State& state) {
  constexpr int COUNT = 60;  // per caller and round
  Environment& env = environment();
  double oneCpu = 0, twoCpu = 0;
  encryptAsync(*env.alice, 2, 15, oneCpu);  // warm-up: the pool's threads are up
  oneCpu = 0;
  const SignUtil::PrivateKey key(signer().getPrivateKey());
  const std::string data(SECRET.size() + 200, 'd');  // about a message's signed string
  double one = 0, two = 0, floorOne = 0, floorTwo = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    floorOne += signOnThreads(key, data, 1, COUNT);
    floorTwo += signOnThreads(key, data, 2, COUNT);
    const double oneTime = encryptAsync(*env.alice, 1, COUNT, oneCpu);
    const double twoTime = encryptAsync(*env.alice, 2, COUNT, twoCpu);
    one += oneTime;
    two += twoTime;
    ratios.push_back(2 * oneTime / twoTime);
    state.SetIterationTime(oneTime + twoTime);
  }
  state.counters["one_caller_per_s"] = COUNT * static_cast<double>(state.iterations()) / one;
  state.counters["two_callers_per_s"] = 2 * COUNT * static_cast<double>(state.iterations()) / two;
  state.counters["scaling"] = 2 * one / two;
  state.counters["scaling_median"] = medianOf(ratios);
  state.counters["floor_scaling"] = 2 * floorOne / floorTwo;
  const double messages = COUNT * static_cast<double>(state.iterations());
  state.counters["cpu_per_message_one_us"] = oneCpu / messages * 1e6;
  state.counters["cpu_per_message_two_us"] = twoCpu / (2 * messages) * 1e6;
  state.counters["cores_one_caller"] = oneCpu / one;
  state.counters["cores_two_callers"] = twoCpu / two;
}
BENCHMARK(BM_KitEncryptAsync)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_KitDecryptPersistence(benchmark::State& state) {
  Environment& env = environment();
  KovaKit& reader = state.range(0) == 0 ? *env.bob : env.persistentBob(state.range(0) == 1);
  // As BM_KitDecryptHeld: the keys are fetched outside the timed part and
  // the same texts open again after each reset of the replay windows.
  std::vector<std::string> texts;
  env.freshKey();
  for (int i = 0; i < 45; ++i) texts.push_back(env.encrypt(SECRET));
  for (const std::string& text : texts) reader.decryptMessage(text);
  reader.resetReplayProtector();
  std::size_t next = 0;
  double total = 0;
  for (auto _ : state) {
    if (next == texts.size()) {
      reader.resetReplayProtector();
      next = 0;
    }
    const auto start = Clock::now();
    benchmark::DoNotOptimize(reader.decryptMessage(texts[next]));
    const double time = seconds(Clock::now() - start);
    total += time;
    ++next;
    state.SetIterationTime(time);
  }
  state.counters["kit_us"] = total / static_cast<double>(state.iterations()) * 1e6;
}
BENCHMARK(BM_KitDecryptPersistence)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);

// Loopback round trips through the relay, as a key request and its answer
// travel: A puts to B, B puts back to A, on two raw links of its own. One is
// timed in every iteration beside the call it is the unit of, so that both
// see the same load (the round trip alone swings by a factor of two or more
// on a shared machine within a minute).
class RelayRoundTrip {
 public:
  explicit RelayRoundTrip(unsigned short port) : linkA_(port), linkB_(port) {
    // Fresh addresses for every probe: those of an earlier one still have
    // records the relay would hand out again.
    static int probes = 0;
    ++probes;
    a_ = kova_test::testUid("bench-a" + std::to_string(probes));
    b_ = kova_test::testUid("bench-b" + std::to_string(probes));
    linkA_.subscribe(a_);
    linkB_.subscribe(b_);
    for (int i = 0; i < 5; ++i) once();  // warm-up
  }
  // `count` round trips back to back, the mean in seconds: the relay and
  // both links stay awake, so this is the quickest a round trip gets.
  double warm(int count) {
    double total = 0;
    for (int i = 0; i < count; ++i) total += once();
    return total / count;
  }
  // One round trip, in seconds.
  double once() {
    const std::string seq = std::to_string(++sent_);
    const auto start = Clock::now();
    linkA_.send(kova_test::RawLink::putCommand(b_, kova_test::text("ping"), seq));
    if (!linkB_.receive()) throw std::runtime_error("round trip: no ping");
    linkB_.send(kova_test::RawLink::putCommand(a_, kova_test::text("pong"), seq));
    if (!linkA_.receive()) throw std::runtime_error("round trip: no pong");
    return seconds(Clock::now() - start);
  }

 private:
  kova_test::RawLink linkA_, linkB_;
  std::string a_, b_;
  long sent_ = 0;
};

double sumOf(const std::vector<double>& values) {
  double sum = 0;
  for (const double value : values) sum += value;
  return sum;
}

void BM_KitDecryptFetchingKey(benchmark::State& state) {
  Environment& env = environment();
  env.freshKey();
  env.bob->decryptMessage(env.encrypt(SECRET));  // Alice's certificate is held from now on
  const SignUtil::PrivateKey privateKey(signer().getPrivateKey());
  const SignUtil::PublicKey publicKey(signer().getPublicKey());
  const std::string data(300, 'd');
  const std::string signature = SignUtil::signData(data, privateKey);

  // The key request and the answer travel sealed with the long-term keys,
  // whose agreed secret each side keeps; the answer is signed by Alice and
  // verified by Bob. So the fetch's own crypto is one signature and one
  // verification (and AES-GCM of a few hundred bytes, too small to count).
  RelayRoundTrip probe(env.relayPort());
  std::vector<double> times, held, crypto, trips;
  long round = 0;
  for (auto _ : state) {
    // A namespace of its own for every fetch: Alice gives a namespace's next
    // key ahead to the readers that fetched the one before, so a new key of
    // a namespace Bob has read would already be on its way to him, and his
    // decryption would not fetch.
    const std::string ns = "fetch-" + std::to_string(++round);
    env.alice->rekey(ns);
    const std::string first = env.alice->encryptMessage(Message(SECRET, "", ""), ns);
    const std::string second = env.alice->encryptMessage(Message(SECRET, "", ""), ns);
    trips.push_back(probe.once());
    auto start = Clock::now();
    benchmark::DoNotOptimize(env.bob->decryptMessage(first));
    const double kitTime = seconds(Clock::now() - start);
    start = Clock::now();
    benchmark::DoNotOptimize(env.bob->decryptMessage(second));
    held.push_back(seconds(Clock::now() - start));
    start = Clock::now();
    benchmark::DoNotOptimize(SignUtil::signData(data, privateKey));
    benchmark::DoNotOptimize(SignUtil::verifySignature(data, signature, publicKey));
    crypto.push_back(seconds(Clock::now() - start));
    times.push_back(kitTime);
    state.SetIterationTime(kitTime);
    // Alice gives Bob the namespace's next key ahead a few milliseconds
    // after her answer (a signature of hers, a verification of his): let
    // that pass before the next fetch.
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
  }
  const double n = static_cast<double>(state.iterations());
  // What the fetch costs beyond the held decryption and the answer's
  // signature and verification, in round trips through the relay. The
  // medians are the target's measure: on a shared machine a few fetches
  // wait long for a core, which the mean carries and the median does not.
  const double median = medianOf(times);
  const double trip = medianOf(trips);
  state.counters["kit_median_us"] = median * 1e6;
  state.counters["round_trip_us"] = trip * 1e6;
  state.counters["held_decrypt_us"] = medianOf(held) * 1e6;
  state.counters["sign_verify_us"] = medianOf(crypto) * 1e6;
  state.counters["round_trips_median"] = (median - medianOf(held) - medianOf(crypto)) / trip;
  state.counters["kit_us"] = sumOf(times) / n * 1e6;
  state.counters["round_trips"] =
      (sumOf(times) - sumOf(held) - sumOf(crypto)) / n / (sumOf(trips) / n);
  // The same against back-to-back round trips, the unit before the probe
  // was interleaved: stricter, since a single trip after a pause costs
  // more.
  const double warm = probe.warm(50);
  state.counters["round_trip_warm_us"] = warm * 1e6;
  state.counters["round_trips_median_warm"] =
      (median - medianOf(held) - medianOf(crypto)) / warm;
}
// Process CPU time: the Kits' own threads work in the fetch too.
BENCHMARK(BM_KitDecryptFetchingKey)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

// Waits for the end of an asynchronous handshake, and notes when the
// callback got the key: the handshake ends there, before this thread is
// woken to read the time.
class HandshakeDone {
 public:
  std::function<void(const orvex::cryptobox::EphemeralSymKey&)> callback() {
    return [this](const orvex::cryptobox::EphemeralSymKey&) {
      const Clock::time_point now = Clock::now();
      std::lock_guard<std::mutex> guard(lock_);
      ++done_;
      lastAt_ = now;
      changed_.notify_all();
    };
  }
  bool await(int count) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return done_ >= count; });
  }
  Clock::time_point lastAt() {
    std::lock_guard<std::mutex> guard(lock_);
    return lastAt_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int done_ = 0;
  Clock::time_point lastAt_;
};

// A session-layer handshake: A sends a signed HS1 with a fresh ephemeral
// key; B verifies it, makes its own ephemeral pair, agrees the key, answers
// with a signed HS2; A verifies it and agrees. Timed from shakeHands until
// A's callback has the key (the time is read in the callback;
// `woken_median_us` is until the waiting thread runs again). Its crypto: two RSA-2048 PSS signatures, two
// verifications, two P-256 agreements (and two ephemeral key pairs, outside
// the budget, reported as `keygen_x2_us`). Both certificates are held (a
// first handshake, untimed, looks them up).
void BM_ZizirazurHandshake(benchmark::State& state) {
  Environment& env = environment();
  orvex::cryptobox::Zizirazur& a = env.sessionA();
  orvex::cryptobox::Zizirazur& b = env.sessionB();
  HandshakeDone done;
  int started = 0;
  a.shakeHands(b.getUID(), 10, done.callback());
  if (!done.await(++started)) {
    state.SkipWithError("the first handshake did not complete");
    return;
  }

  const SignUtil::PrivateKey privateKey(signer().getPrivateKey());
  const SignUtil::PublicKey publicKey(signer().getPublicKey());
  const std::string data(200, 'h');
  const std::string signature = SignUtil::signData(data, privateKey);
  const orvex::KeyPair own = KeyAgreement::generateKeyPair();
  const orvex::KeyPair peer = KeyAgreement::generateKeyPair();
  const KeyAgreement::PrivateKey agreementKey(own.getPrivateKey());

  RelayRoundTrip probe(env.relayPort());
  double keygen = 0;
  std::vector<double> times, woken, crypto, trips;
  for (auto _ : state) {
    trips.push_back(probe.once());
    auto start = Clock::now();
    a.shakeHands(b.getUID(), 10, done.callback());
    if (!done.await(++started)) {
      state.SkipWithError("a handshake did not complete");
      return;
    }
    woken.push_back(seconds(Clock::now() - start));
    const double time = seconds(done.lastAt() - start);
    start = Clock::now();
    for (int i = 0; i < 2; ++i) {
      benchmark::DoNotOptimize(SignUtil::signData(data, privateKey));
      benchmark::DoNotOptimize(SignUtil::verifySignature(data, signature, publicKey));
      // The peer's ephemeral key arrives encoded: decoding is part of it.
      benchmark::DoNotOptimize(
          KeyAgreement::doKeyAgreement(KeyAgreement::PublicKey(peer.getPublicKey()), agreementKey));
    }
    crypto.push_back(seconds(Clock::now() - start));
    start = Clock::now();
    for (int i = 0; i < 2; ++i) benchmark::DoNotOptimize(KeyAgreement::generateKeyPair());
    keygen += seconds(Clock::now() - start);
    times.push_back(time);
    state.SetIterationTime(time);
  }
  const double n = static_cast<double>(state.iterations());
  // Beyond the budget's crypto (signatures, verifications, agreements), in
  // round trips; the medians are the target's measure.
  const double median = medianOf(times);
  const double trip = medianOf(trips);
  state.counters["handshake_median_us"] = median * 1e6;
  // Until the thread that waits for the callback runs again: what a caller
  // blocking on the handshake sees, one thread wake-up later.
  state.counters["woken_median_us"] = medianOf(woken) * 1e6;
  state.counters["crypto_us"] = medianOf(crypto) * 1e6;
  state.counters["round_trip_us"] = trip * 1e6;
  state.counters["round_trips_median"] = (median - medianOf(crypto)) / trip;
  state.counters["ratio"] = median / (2 * trip + medianOf(crypto));
  state.counters["keygen_x2_us"] = keygen / n * 1e6;
  state.counters["handshake_us"] = sumOf(times) / n * 1e6;
  state.counters["round_trips"] = (sumOf(times) - sumOf(crypto)) / (sumOf(trips));
  const double warm = probe.warm(50);
  state.counters["round_trip_warm_us"] = warm * 1e6;
  state.counters["round_trips_median_warm"] = (median - medianOf(crypto)) / warm;
}
BENCHMARK(BM_ZizirazurHandshake)
    ->UseManualTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

void BM_KitMemory(benchmark::State& state) {
  Environment& env = environment();
  for (auto _ : state) benchmark::DoNotOptimize(residentMiB());
  state.counters["rss_before_kits_mib"] = env.rssBefore;
  state.counters["first_kit_mib"] = env.rssAfterFirst - env.rssBefore;
  state.counters["second_kit_mib"] = env.rssAfterSecond - env.rssAfterFirst;
  state.counters["rss_now_mib"] = residentMiB();
  state.counters["threads_per_kit"] =
      static_cast<double>(env.threadsAfter - env.threadsBefore) / 2.0;
}
BENCHMARK(BM_KitMemory)->Iterations(1);

// Counts the ends of asynchronous calls.
class Completions {
 public:
  void done(bool ok) {
    std::lock_guard<std::mutex> guard(lock_);
    ++(ok ? ok_ : failed_);
    changed_.notify_all();
  }
  bool await(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return ok_ + failed_ >= count; });
  }
  std::size_t ok() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ok_;
  }
  std::size_t failed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return failed_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::size_t ok_ = 0, failed_ = 0;
};

void BM_KitConcurrentDecrypts(benchmark::State& state) {
  constexpr std::size_t COUNT = 1000;
  Environment& env = environment();
  for (auto _ : state) {
    state.PauseTiming();
    // 1,000 texts under 67 keys Bob has never seen.
    std::vector<std::string> texts;
    env.freshKey();
    while (texts.size() < COUNT) {
      if (env.keyFull()) env.freshKey();
      texts.push_back(env.encrypt(SECRET));
    }
    const long threadsBefore = threadCount();
    state.ResumeTiming();

    Completions completions;
    long peakThreads = threadsBefore;
    for (const std::string& text : texts) {
      env.bob->decryptMessage(
          text, [&](const Message&) { completions.done(true); },
          [&](const orvex::Exception&) { completions.done(false); });
    }
    // Sampled every 10 ms while the calls are in flight (60 s at most).
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!completions.await(COUNT, std::chrono::milliseconds(10)) && Clock::now() < deadline)
      peakThreads = std::max(peakThreads, threadCount());
    state.PauseTiming();
    state.counters["completed"] = static_cast<double>(completions.ok());
    state.counters["failed"] = static_cast<double>(completions.failed());
    state.counters["threads_before"] = static_cast<double>(threadsBefore);
    state.counters["threads_peak"] = static_cast<double>(peakThreads);
    if (completions.ok() != COUNT) state.SkipWithError("not every decryption succeeded");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_KitConcurrentDecrypts)->Unit(benchmark::kMillisecond)->Iterations(1);


void keysHeldCounters(benchmark::State& state, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  if (times.empty()) return;
  state.counters["min_us"] = times.front() * 1e6;
  state.counters["median_us"] = medianOf(times) * 1e6;
  state.counters["max_us"] = times.back() * 1e6;
  state.counters["keys_held"] = static_cast<double>(state.range(0));
}

void BM_KitKeysHeldRekey(benchmark::State& state) {
  HeldKeysReader& reader =
      environment().heldKeysReader(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    reader.kit->rekey(NS);
    const double time = seconds(Clock::now() - start);
    times.push_back(time);
    state.SetIterationTime(time);
  }
  keysHeldCounters(state, std::move(times));
}

void BM_KitKeysHeldDecrypt(benchmark::State& state) {
  HeldKeysReader& reader =
      environment().heldKeysReader(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  reader.kit->resetReplayProtector();
  std::size_t next = 0;
  std::vector<double> times;
  for (auto _ : state) {
    if (next == reader.texts.size()) {
      state.PauseTiming();
      reader.kit->resetReplayProtector();
      state.ResumeTiming();
      next = 0;
    }
    const auto start = Clock::now();
    benchmark::DoNotOptimize(reader.kit->decryptMessage(reader.texts[next++]));
    const double time = seconds(Clock::now() - start);
    times.push_back(time);
    state.SetIterationTime(time);
  }
  keysHeldCounters(state, std::move(times));
}

void keysHeldArguments(benchmark::internal::Benchmark* bench) {
  for (const int persistent : {0, 1}) {
    for (const int count : {100, 1000, 10000, 100000}) bench->Args({count, persistent});
  }
}
BENCHMARK(BM_KitKeysHeldRekey)
    ->Apply(keysHeldArguments)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);
BENCHMARK(BM_KitKeysHeldDecrypt)
    ->Apply(keysHeldArguments)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

void BM_KitStream(benchmark::State& state) {
  StreamPair& pair = environment().stream();
  const std::string secret(100, 's');
  const std::string streamNs = "stream";
  auto send = [&](const std::string& ns) {
    return pair.sender->encryptMessage(Message(secret, "", ""), ns);
  };
  // The first key of the stream and the sender's certificate are fetched
  // before the timing starts. The floor's texts are under a key the reader
  // has held for long (one key: 15 texts), opened again after each reset
  // of the replay windows.
  pair.reader->decryptMessage(send(streamNs));
  std::vector<std::string> held;
  for (int i = 0; i < 15; ++i) held.push_back(send("stream-held"));
  for (const std::string& text : held) pair.reader->decryptMessage(text);
  pair.reader->resetReplayProtector();
  std::set<std::string> keys;
  std::size_t nextHeld = 0, misses = 0;
  const std::size_t questionsBefore = pair.senderPolicy.count();
  double kit = 0, floor = 0;
  for (auto _ : state) {
    const std::string text = send(streamNs);
    keys.insert(kova_test::keyIDOf(text));
    auto start = Clock::now();
    benchmark::DoNotOptimize(pair.reader->decryptMessage(text));
    const double kitTime = seconds(Clock::now() - start);
    if (kitTime > 500e-6) ++misses;
    if (nextHeld == held.size()) {
      pair.reader->resetReplayProtector();
      nextHeld = 0;
    }
    start = Clock::now();
    benchmark::DoNotOptimize(pair.reader->decryptMessage(held[nextHeld++]));
    floor += seconds(Clock::now() - start);
    kit += kitTime;
    state.SetIterationTime(kitTime);
  }
  report(state, kit, floor);
  state.counters["keys"] = static_cast<double>(keys.size());
  state.counters["misses"] = static_cast<double>(misses);
  // One question per key given ahead, one more per key the reader asked for.
  state.counters["questions"] = static_cast<double>(pair.senderPolicy.count() - questionsBefore);
}
BENCHMARK(BM_KitStream)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int status = 0;
  try {
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    // Caught so that the servers are still stopped below.
    std::fprintf(stderr, "kova_kit_bench: %s\n", e.what());
    status = 1;
  }
  // The Kits and servers go before static destruction begins.
  environmentSlot().reset();
  benchmark::Shutdown();
  return status;
}

// The key server's transparency log on its SQLite store, in process:
//   BM_RegisterWithLog       a registration's store work now: the checks, the
//                            user's row and the log append (the entry and the
//                            Merkle nodes it completes), one transaction
//   BM_RegisterWithoutLog    the same without the log append: what a
//                            registration's store work was before the log
//   BM_LookupWithProof       a lookup answer's store and log work: the user's
//                            row, its entry, the inclusion proof and the
//                            checkpoint (signed anew every time: the worst
//                            case, a log that grew since the last answer)
//   BM_LookupWithProofSameTree  the same when the log has not grown since
//                            the last answer (checkpoint already signed)
//   BM_LookupWithoutProof    the user's row only, as before the log
//   BM_RevocationPasswordHash  the scrypt hash every registration makes
//   BM_ClientLookup          the client's side: PublicKeyLookup::fetch against
//                            a kova-keyserver process serving that log, with
//                            key_transparency=enforce (the proof, the
//                            checkpoint's signature and the remembered
//                            checkpoint checked) and with it off, alternately
//                            in one loop so that both see the same load
// on a log of 1,000,000 entries made at start by appending entries directly
// (about a minute), plus the users the benchmark registers.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "keyserver/log_service.h"
#include "keyserver/password_hash.h"
#include "keyserver/user_store.h"
#include "orvex/text.h"
#include "pki/checkpoint.h"
#include "pki/key_store.h"
#include "pki/key_transparency.h"
#include "pki/openssl_util.h"
#include "pki/public_key_lookup.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace {

using orvex::keyserver::LogEntry;
using orvex::keyserver::NewUser;
using orvex::keyserver::UserStore;
namespace merkle = orvex::cryptobox::merkle;

constexpr std::uint64_t LOG_ENTRIES = 1000000;
constexpr std::uint64_t BATCH = 100000;

// One self-signed certificate for every benchmark user: the store only
// hashes it.
std::string certificatePem() {
  orvex::openssl::EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  orvex::openssl::X509Ptr certificate(X509_new());
  X509_set_version(certificate.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  X509_sign(certificate.get(), key.get(), EVP_sha256());
  orvex::openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), certificate.get());
  return orvex::openssl::bioContent(bio.get());
}

std::string uidOf(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string uid(41 - digits.size(), '0');
  uid.front() = '~';
  return uid.append(digits);
}

// A distinct "eck" per user: Base64 of 91 bytes that differ in the number.
std::string keyOf(std::uint64_t n) {
  std::string bytes(91, '\x04');
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  return orvex::util::base64::encode(bytes);
}

struct Fixture {
  Fixture() : store(dir.path()) {
    std::vector<LogEntry> entries;
    for (std::uint64_t n = 0; n < LOG_ENTRIES; ++n) {
      entries.push_back({LogEntry::REGISTER, uidOf(n), std::string(32, static_cast<char>(n)),
                         keyOf(n), 1700000000});
      if (entries.size() == BATCH) {
        store.appendToLog(entries);
        entries.clear();
      }
    }
    store.appendToLog(entries);
  }

  NewUser user(std::uint64_t n) const {
    return {uidOf(n), uidOf(n), {pem, keyOf(n), "c2lnbmF0dXJl"}, "hash"};
  }

  kova_test::TempDir dir;
  UserStore store;
  std::string pem = certificatePem();
  orvex::keyserver::LogService log{
      store, orvex::cryptobox::CheckpointSigner(orvex::cryptobox::CheckpointSigner::generateKey(),
                                                "bench.example/kova-keyserver")};
  std::uint64_t next_user = LOG_ENTRIES;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RegisterWithLog(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (f.store.insert(f.user(f.next_user++)) != orvex::keyserver::Conflict::NONE)
      state.SkipWithError("conflict");
  }
  state.counters["log_size"] = static_cast<double>(f.store.logSize());
}
BENCHMARK(BM_RegisterWithLog)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// The registration's store work as it was before the log: the checks and the
// row in one write transaction.
void BM_RegisterWithoutLog(benchmark::State& state) {
  Fixture& f = fixture();
  sqlite3* db = nullptr;
  sqlite3_open((f.dir.path() + "/" + UserStore::DATABASE_FILE).c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO users (uid, crt, eck, ecks, revpass_hash, registered) VALUES "
                     "(?1, ?2, ?3, ?4, ?5, ?6)",
                     -1, &insert, nullptr);
  for (auto _ : state) {
    const NewUser user = f.user(f.next_user++);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (f.store.conflict(user.uid, user.commonName, user.record.key) !=
        orvex::keyserver::Conflict::NONE)
      state.SkipWithError("conflict");
    sqlite3_reset(insert);
    sqlite3_bind_text(insert, 1, user.uid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, user.record.certificatePem.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, user.record.key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, user.record.keySignature.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, user.revocationHash.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 6, std::time(nullptr));
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}
BENCHMARK(BM_RegisterWithoutLog)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_LookupWithProof(benchmark::State& state) {
  Fixture& f = fixture();
  if (f.next_user == LOG_ENTRIES) f.store.insert(f.user(f.next_user++));
  const std::string uid = uidOf(LOG_ENTRIES);
  std::size_t proof = 0;
  for (auto _ : state) {
    orvex::Values answer;
    benchmark::DoNotOptimize(f.store.find(uid));
    f.log.addProof(uid, answer);
    proof = answer["log_inclusion"].size();
    // A new checkpoint for the next answer, as after a registration.
    f.log.forgetCheckpoint();
  }
  state.counters["proof_hashes"] = static_cast<double>(proof);
  state.counters["log_size"] = static_cast<double>(f.store.logSize());
}
BENCHMARK(BM_LookupWithProof)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// The common case: the log has not grown since the last answer, so its
// checkpoint is signed already.
void BM_LookupWithProofSameTree(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string uid = uidOf(LOG_ENTRIES);
  for (auto _ : state) {
    orvex::Values answer;
    benchmark::DoNotOptimize(f.store.find(uid));
    f.log.addProof(uid, answer);
  }
}
BENCHMARK(BM_LookupWithProofSameTree)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_LookupWithoutProof(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string uid = uidOf(LOG_ENTRIES);
  for (auto _ : state) benchmark::DoNotOptimize(f.store.find(uid));
}
BENCHMARK(BM_LookupWithoutProof)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// What dominates a registration on the server whatever the store does: the
// slow hash of the revocation password (on the hashing threads).
void BM_RevocationPasswordHash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvex::keyserver::PasswordHash::make("password"));
}
BENCHMARK(BM_RevocationPasswordHash)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A key server process on the benchmark's store (its log of a million
// entries and more), and one user registered through it.
struct ServedLog {
  static constexpr const char* API_KEY = "0123456789abcdef0123456789abcdef";
  static constexpr const char* TRUST_STORE_PASSWORD = "bench-trust";

  ServedLog(const std::string& data, UserStore& store)
      : server(std::vector<std::string>{kova_test::toolPath("kova-keyserver"), "--listen",
                                        "127.0.0.1:0", "--data", data, "--api-key", API_KEY,
                                        "--trust-store-password", TRUST_STORE_PASSWORD}),
        plain("https://127.0.0.1:" + std::to_string(server.port()), API_KEY,
              orvex::cryptobox::KeyStore(data + "/truststore.p12", TRUST_STORE_PASSWORD)),
        uid(uidOf(900000000000)) {  // far beyond the users the store benchmarks add
    std::ifstream in(data + "/log.pub");
    const std::string log_key((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    checking = plain;
    checking.setKeyTransparency(std::make_shared<orvex::cryptobox::KeyTransparency>(
        orvex::cryptobox::KeyTransparencyMode::ENFORCE, log_key, "127.0.0.1/kova-keyserver",
        state.file("bench.checkpoint")));
    plain.registerUID(uid, "revocation");
    // Entries after the user's, up to 2^20 in all: its proof has the 20
    // hashes of a user in a full tree, not the few of the newest entry.
    std::vector<LogEntry> more;
    for (std::uint64_t n = store.logSize(); n < (1u << 20); ++n)
      more.push_back({LogEntry::REGISTER, uidOf(n + 2 * LOG_ENTRIES), std::string(32, 'x'),
                      keyOf(n + 2 * LOG_ENTRIES), 1700000000});
    store.appendToLog(more);
  }

  kova_test::ServerProcess server;
  orvex::cryptobox::PublicKeyLookup plain;
  orvex::cryptobox::PublicKeyLookup checking = plain;
  std::string uid;
  kova_test::TempDir state;
};

void BM_ClientLookup(benchmark::State& state) {
  Fixture& f = fixture();
  static ServedLog served(f.dir.path(), f.store);
  using Clock = std::chrono::steady_clock;
  Clock::duration with_proof{}, without{};
  std::size_t proof_hashes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    proof_hashes = served.checking.fetch(served.uid).getLogProof().inclusion.size();
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(served.plain.fetch(served.uid));
    const auto end = Clock::now();
    with_proof += middle - start;
    without += end - middle;
  }
  const auto ms = [&](Clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["with_proof_ms"] = ms(with_proof);
  state.counters["without_ms"] = ms(without);
  state.counters["ratio"] = ms(with_proof) / ms(without);
  state.counters["proof_hashes"] = static_cast<double>(proof_hashes);
  state.counters["log_size"] = static_cast<double>(f.store.logSize());
}
BENCHMARK(BM_ClientLookup)->Unit(benchmark::kMillisecond)->MinTime(10.0);

}  // namespace

BENCHMARK_MAIN();

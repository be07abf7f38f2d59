// One process of the soak (scripts/soak.sh): several users, each a KovaKit
// on a thread of its own, encrypt messages into a directory shared by every
// process and decrypt the messages of users of the other processes, so that
// keys keep moving between processes through the relay (each user rekeys
// every few messages). Uses only the public API.
//
//   kova_soak_driver --dir DIR --process P --processes N --users U --seconds S
//                    --relay-port PORT --keyserver-port PORT --api-key KEY
//                    --trust-store FILE --trust-store-password PW
//                    --public-api-key KEY --private-api-key KEY
//
// Writes DIR/results/P.ops (one line per operation: phase, operation,
// outcome, milliseconds), DIR/results/P.ops.errors (the first texts of each
// failure's class, after the Unix time it ended, with the message file a
// decryption read and that file's age) and DIR/results/P.samples (every 5 s:
// seconds, threads, descriptors, resident kB, and the heap as malloc sees
// it: kB in use, kB held from the system). The phase is what DIR/phase holds
// when the operation starts (the script writes it as it injects faults).
//
// A process whose time is up keeps its Kits open (they answer key requests)
// until every process is done, DIR/done/P, or 60 s: otherwise the last
// decryptions of the others would wait out their time limit for a holder
// that is gone.
#include <cxxabi.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "orvex/exception.h"
#include "orvex/kovakit.h"
#include "orvex/log.h"
#include "orvex/message.h"
#include "orvex/whitelist.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string dir;
  int process = 0;
  int processes = 1;
  int users = 1;
  int seconds = 60;
  int relayPort = 0;
  int keyServerPort = 0;
  std::string apiKey, trustStore, trustStorePassword, publicApiKey, privateApiKey;
  std::string retentionDays;  // empty: the library's default
  int rekeyEvery = 10;        // messages encrypted under each key a user makes by rekey()
};

Options parse(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string> values;
  for (int i = 1; i + 1 < argc; i += 2) values[argv[i]] = argv[i + 1];
  const auto text = [&](const std::string& name) {
    const auto it = values.find(name);
    if (it == values.end()) {
      std::cerr << "kova_soak_driver: missing " << name << "\n";
      std::exit(2);
    }
    return it->second;
  };
  o.dir = text("--dir");
  o.process = std::stoi(text("--process"));
  o.processes = std::stoi(text("--processes"));
  o.users = std::stoi(text("--users"));
  o.seconds = std::stoi(text("--seconds"));
  o.relayPort = std::stoi(text("--relay-port"));
  o.keyServerPort = std::stoi(text("--keyserver-port"));
  o.apiKey = text("--api-key");
  o.trustStore = text("--trust-store");
  o.trustStorePassword = text("--trust-store-password");
  o.publicApiKey = text("--public-api-key");
  o.privateApiKey = text("--private-api-key");
  if (const auto it = values.find("--retention-days"); it != values.end()) {
    o.retentionDays = it->second;
  }
  if (const auto it = values.find("--rekey-every"); it != values.end()) {
    o.rekeyEvery = std::max(1, std::stoi(it->second));
  }
  return o;
}

// A UID that is the same in every run for the same user number.
std::string uidOf(int process, int user) {
  std::ostringstream hex;
  hex << "~" << std::hex;
  std::mt19937_64 digits(static_cast<unsigned long>(process * 1000 + user + 7));
  while (hex.str().size() < 41) hex << (digits() % 16);
  return hex.str().substr(0, 41);
}

std::string configure(const Options& o, const std::string& uid) {
  const std::string home = o.dir + "/users/" + uid.substr(1, 12);
  fs::create_directories(home + "/stores");
  const std::string path = home + "/kit.config";
  std::ofstream out(path);
  out << "automatic_rekeying=true\nbackend_IP=127.0.0.1\nbackend_port=" << o.relayPort
      << "\ncache_expiration=-1\ncertificate_exchange_keystore=" << home
      << "/exchange.p12\ncertificate_exchange_enabled=false\ndefault_key_validity=10\n"
      << "kdi_key_stores_path=" << home << "/stores\nkey_dist_credentials=" << o.apiKey
      << "\nkey_path=" << home << "\nprivate_api_key=" << o.privateApiKey
      << "\npublic_api_key=" << o.publicApiKey
      << "\npublic_key_lookup_enabled=true\npublic_key_lookup_url=https://127.0.0.1:"
      << o.keyServerPort << "\nrequire_signed_keys=false\nsigning_key_alias=signing\n"
      << "trust_store=" << o.trustStore << "\ntrust_store_password=" << o.trustStorePassword
      << "\nhandshake_timeout=10000\nautomatic_query_enabled=true\n"
      << "automatic_query_timeout=15000\npersistence_path=\npersistence_password=soak\n"
      << "nonce_validator_window_size=64\nkey_relay_enabled=false\n";
  if (!o.retentionDays.empty()) out << "key_retention_days=" << o.retentionDays << "\n";
  out.close();
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  return path;
}

std::string className(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : typeid(e).name();
}

std::string phase(const std::string& dir) {
  std::ifstream in(dir + "/phase");
  std::string text;
  std::getline(in, text);
  return text.empty() ? "normal" : text;
}

std::size_t entries(const char* directory) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
    ++count;
  return count;
}

long residentKb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The heap in every malloc arena: what the program holds, and what malloc
// holds from the system (the difference is free memory malloc keeps).
std::pair<std::size_t, std::size_t> heapKb() {
  const struct mallinfo2 info = ::mallinfo2();
  return {(info.uordblks + info.hblkhd) / 1024, (info.arena + info.hblkhd) / 1024};
}

class Recorder {
 public:
  explicit Recorder(const std::string& path) : out_(path), errors_(path + ".errors") {}
  // Operations carry their time in seconds from this recorder's start, so
  // that the table can show whether latencies drift over the run.
  // The failure's text, the first few times its class is seen.
  // `detail`: what the operation worked on (a decryption: the message
  // file, named by process, user and sequence number, and its age).
  void failed(const std::string& phase, const std::string& op, const std::exception& e,
              const std::string& detail = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++seen_[className(e)] > 5) return;
    errors_ << std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count()
            << '\t' << phase << '\t' << op << '\t' << e.what();
    if (!detail.empty()) errors_ << " [" << detail << ']';
    errors_ << '\n';
  }
  void add(const std::string& phase, const std::string& op, const std::string& outcome, double ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    out_ << phase << '\t' << op << '\t' << outcome << '\t' << ms << '\t' << at << '\n';
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;                // guarded by mutex_
  std::ofstream errors_;             // guarded by mutex_
  std::map<std::string, int> seen_;  // guarded by mutex_
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// How long a message file stays in the shared directory: its writer
// removes it then, so that the directory, its listings and the names each
// reader remembers stay bounded however long the soak runs (the driver's own
// memory is part of what the soak measures). With a key retention shorter
// than twice this, half the retention: a text must not outlive its key at
// its writer, or its readers would wait for a key nobody holds.
std::chrono::seconds messageLifetime(const Options& o) {
  constexpr std::chrono::seconds LONGEST{5 * 60};
  if (o.retentionDays.empty()) return LONGEST;
  const auto half = std::chrono::seconds(
      static_cast<long>(std::stod(o.retentionDays) * 24 * 3600 / 2));
  return std::clamp(half, std::chrono::seconds(10), LONGEST);
}

// One user: encrypts into the shared directory, decrypts what the users of
// other processes wrote there, each text once.
void run(const Options& o, int user, orvex::kova::KovaKit& kit, Recorder& recorder,
         Clock::time_point end) {
  std::mt19937 random(static_cast<unsigned>(o.process * 100 + user));
  const auto lifetime = messageLifetime(o);
  // Names read, and when: forgotten once their files are surely gone.
  std::set<std::string> done;
  std::deque<std::pair<Clock::time_point, std::string>> doneOrder;
  // Files written, and when: removed after their lifetime.
  std::deque<std::pair<Clock::time_point, std::string>> written;
  const std::string messages = o.dir + "/messages";
  const std::string prefix = std::to_string(o.process) + "-";
  int sequence = 0;
  std::vector<std::string> candidates;
  auto listed = Clock::time_point();
  while (Clock::now() < end) {
    while (!written.empty() && Clock::now() - written.front().first > lifetime) {
      std::error_code error;
      fs::remove(messages + "/" + written.front().second, error);
      written.pop_front();
    }
    while (!doneOrder.empty() && Clock::now() - doneOrder.front().first > 2 * lifetime) {
      done.erase(doneOrder.front().second);
      doneOrder.pop_front();
    }
    const std::string now = phase(o.dir);
    const auto started = Clock::now();
    const auto elapsed = [&] {
      return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    };
    if (sequence % 2 == 0) {
      // Encrypt; a new key every few messages, so keys keep being fetched.
      if (sequence % (2 * o.rekeyEvery) == 0) {
        // Timed on its own: its cost must not grow with the keys held.
        std::string rekeyed = "ok";
        try {
          kit.rekey("soak");
        } catch (const std::exception& e) {
          rekeyed = className(e);
          recorder.failed(now, "rekey", e);
        }
        recorder.add(now, "rekey", rekeyed, elapsed());
      }
      const auto encryptStarted = Clock::now();
      std::string outcome = "ok";
      try {
        const std::string text = kit.encryptMessage(
            orvex::kova::Message("message " + std::to_string(sequence), "", ""), "soak");
        const std::string name = prefix + std::to_string(user) + "-" + std::to_string(sequence);
        {
          std::ofstream out(messages + "/." + name);
          out << text;
        }
        fs::rename(messages + "/." + name, messages + "/" + name);
        written.emplace_back(Clock::now(), name);
      } catch (const std::exception& e) {
        outcome = className(e);
        recorder.failed(now, "encrypt", e);
      }
      recorder.add(now, "encrypt", outcome,
                   std::chrono::duration<double, std::milli>(Clock::now() - encryptStarted).count());
    } else {
      if (Clock::now() - listed > std::chrono::seconds(2)) {
        candidates.clear();
        std::error_code error;
        for (fs::directory_iterator it(messages, error), stop; !error && it != stop;
             it.increment(error)) {
          const std::string name = it->path().filename().string();
          if (name[0] != '.' && name.rfind(prefix, 0) != 0 && done.count(name) == 0)
            candidates.push_back(name);
        }
        listed = Clock::now();
      }
      if (!candidates.empty()) {
        const std::size_t pick = random() % candidates.size();
        const std::string name = candidates[pick];
        candidates.erase(candidates.begin() + static_cast<long>(pick));
        done.insert(name);
        doneOrder.emplace_back(Clock::now(), name);
        std::ifstream in(messages + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        // Removed by its writer since the listing: not an operation.
        if (in && !text.str().empty()) {
          std::string outcome = "ok";
          try {
            kit.decryptMessage(text.str());
          } catch (const std::exception& e) {
            outcome = className(e);
            std::error_code error;
            const auto writtenAt = fs::last_write_time(messages + "/" + name, error);
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(
                fs::file_time_type::clock::now() - writtenAt);
            recorder.failed(
                now, "decrypt", e,
                name + ", written " + std::to_string(error ? -1 : age.count()) + " s before");
          }
          recorder.add(now, "decrypt", outcome, elapsed());
        }
      }
    }
    ++sequence;
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 200));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  orvex::Log::setLogConditions(orvex::LOG_LEVEL_ERROR, orvex::LOG_CONTEXT_ALL);
  fs::create_directories(o.dir + "/messages");
  fs::create_directories(o.dir + "/results");
  const std::string results = o.dir + "/results/" + std::to_string(o.process);
  Recorder recorder(results + ".ops");
  const orvex::kova::Whitelist everyone(
      [](const std::string&, const std::string&, const std::string&) { return true; });

  std::vector<std::unique_ptr<orvex::kova::KovaKit>> kits;
  for (int user = 0; user < o.users; ++user) {
    const std::string uid = uidOf(o.process, user);
    kits.push_back(
        std::make_unique<orvex::kova::KovaKit>(uid, "soak password", everyone, configure(o, uid)));
  }
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.seconds);
  std::atomic<bool> finished{false};
  std::thread sampler([&] {
    std::ofstream out(results + ".samples");
    while (!finished) {
      out << std::chrono::duration<double>(Clock::now() - start).count() << '\t'
          << entries("/proc/self/task") << '\t' << entries("/proc/self/fd") << '\t' << residentKb();
      const auto [inUse, held] = heapKb();
      out << '\t' << inUse << '\t' << held << std::endl;
      for (int i = 0; i < 50 && !finished; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  });
  std::vector<std::thread> users;
  for (int user = 0; user < o.users; ++user) {
    users.emplace_back(
        [&, user] { run(o, user, *kits[static_cast<std::size_t>(user)], recorder, end); });
  }
  for (auto& thread : users) thread.join();
  // Done: keep answering until the others are done too.
  fs::create_directories(o.dir + "/done");
  std::ofstream(o.dir + "/done/" + std::to_string(o.process)).put('\n');
  const auto giveUp = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < giveUp &&
         entries((o.dir + "/done").c_str()) < static_cast<std::size_t>(o.processes)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  finished = true;
  sampler.join();
  kits.clear();
  return 0;
}

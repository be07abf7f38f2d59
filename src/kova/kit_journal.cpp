/*
 * Keeps an append-only file of sealed, length-prefixed records and lets many threads share each
 * write. append seals a record and queues its bytes in pending_. commit lets one thread at a time,
 * marked by flushing_, take the whole queue and write it with lock_ released, while the others
 * wait on done_. compact sets the same flag to keep writers out while the state file is written
 * and the file is truncated.
 */
#include "kova/kit_journal.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "orvex/exception.h"
#include "pki/crypto_util.h"

namespace orvex::kova {
namespace {

constexpr std::size_t LENGTH_BYTES = 4;

// Prefixes the sealed bytes with their length, big-endian: a 300-byte record gets 00 00 01 2C.
std::string frame(const std::string& sealed) {
  const auto size = static_cast<std::uint32_t>(sealed.size());
  std::string out;
  out.reserve(LENGTH_BYTES + sealed.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((size >> shift) & 0xff));
  out += sealed;
  return out;
}

std::uint32_t lengthAt(const std::string& bytes, std::size_t at) {
  std::uint32_t size = 0;
  for (std::size_t i = 0; i < LENGTH_BYTES; ++i)
    size = (size << 8) | static_cast<unsigned char>(bytes[at + i]);
  return size;
}

}  // namespace

KitJournal::KitJournal(std::string path, std::string key, bool durable)
    : path_(std::move(path)), key_(std::move(key)), durable_(durable) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // The destructor does not run when a constructor throws, so the key is wiped here.
    OPENSSL_cleanse(key_.data(), key_.size());
    throw IOException("Could not open the KOVA journal " + path_ + ": " + std::strerror(errno));
  }
}

KitJournal::~KitJournal() {
  ::close(fd_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

std::vector<std::string> KitJournal::read(const std::string& path, const std::string& key) {
  std::vector<std::string> records;
  std::ifstream in(path, std::ios::binary);
  if (!in) return records;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  while (bytes.size() - at >= LENGTH_BYTES) {
    const std::uint32_t size = lengthAt(bytes, at);
    // For example, if 10 bytes remain and the length field says 20, only 6 are left for the
    // record, so reading stops.
    if (size > MAX_RECORD_BYTES || size > bytes.size() - at - LENGTH_BYTES) break;
    try {
      records.push_back(orvex::util::decrypt(key, bytes.substr(at + LENGTH_BYTES, size)));
    } catch (const Exception&) {
      break;  // a torn or damaged record ends what can be trusted
    }
    at += LENGTH_BYTES + size;
  }
  return records;
}

std::uint64_t KitJournal::append(const std::string& plaintext) {
  // Sealing is done before the lock is taken, so threads do not wait on each other's encryption.
  // Sequence numbers start at 1, so commit(0) returns at once.
  std::string framed = frame(orvex::util::encrypt(key_, plaintext));
  MutexLock guard(lock_);
  pending_ += framed;
  return ++appended_;
}

void KitJournal::writeAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    // A write cut short by a signal is retried. A zero-byte write counts as a failure, so the loop
    // cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw IOException(std::string("write: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  if (durable_ && ::fdatasync(fd_) != 0) {
    throw IOException(std::string("fdatasync: ") + std::strerror(errno));
  }
}

void KitJournal::commit(std::uint64_t sequence) {
  UniqueLock guard(lock_);
  // Example: two threads append records 1 and 2. The first thread commits and writes both with
  // last = 2. The second wakes on done_, sees committed_ = 2 and leaves without writing.
  while (committed_ < sequence) {
    // Once failure_ is set, no thread writes again, and every commit still behind throws below.
    if (!failure_.empty()) break;
    if (flushing_) {
      done_.wait(guard);
      continue;
    }
    // This thread writes for everyone queued so far.
    flushing_ = true;
    std::string batch = std::move(pending_);
    pending_.clear();
    const std::uint64_t last = appended_;
    guard.unlock();
    std::string failure;
    try {
      writeAll(batch);
    } catch (const Exception& e) {
      failure = e.what();
    }
    guard.lock();
    flushing_ = false;
    if (failure.empty()) {
      written_ += batch.size();
      // max keeps committed_ from going backwards, for instance below a value that compact has
      // set.
      committed_ = std::max(committed_, last);
    } else {
      failure_ = failure;
    }
    done_.notify_all();
  }
  if (committed_ < sequence) {
    throw IOException("Could not write the KOVA journal " + path_ + ": " + failure_);
  }
}

std::uint64_t KitJournal::size() const {
  MutexLock guard(lock_);
  return written_;
}

void KitJournal::compact(const std::function<void()>& writeState) {
  UniqueLock guard(lock_);
  done_.wait(guard, [this]() KOVA_REQUIRES(lock_) { return !flushing_; });
  // Nothing is written while the state is: records queued meanwhile wait.
  flushing_ = true;
  const std::uint64_t last = appended_;
  guard.unlock();
  std::string failure;
  try {
    writeState();
    // The file is open with O_APPEND, so writes after the truncation start again at offset 0.
    if (::ftruncate(fd_, 0) != 0)
      throw IOException(std::string("ftruncate: ") + std::strerror(errno));
  } catch (...) {
    // On failure the flag is released and the waiters are woken, but failure_ stays empty, so
    // later commits can still write.
    guard.lock();
    flushing_ = false;
    done_.notify_all();
    throw;
  }
  guard.lock();
  flushing_ = false;
  written_ = 0;
  // What was queued before the state was written is in it.
  committed_ = std::max(committed_, last);
  done_.notify_all();
}

}  // namespace orvex::kova

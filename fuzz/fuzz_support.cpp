/*
 * Supplies the fuzz targets' shared helpers for files, logging and input splitting. Logging is
 * quieted once per process, and data files resolve against the build's KOVA_FUZZ_DATA_DIR. Scratch
 * files share one temporary directory, made on the first scratchPath call and removed when static
 * objects are destroyed at normal exit, so an abort leaves it behind. Set-up failures abort the
 * process rather than throw. Reader consumes the fuzzer's buffer front to back, and every read
 * stops at the end instead of failing, so a target may ask for more fields than the input holds.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "orvex/log.h"

namespace kova_fuzz {
namespace {

// Removes the scratch directory when the process ends normally.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (base() / "kova-fuzz-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX in place, so path_ takes the pattern only after it
    // succeeds.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("kova fuzz: mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  // Errors go to an error_code, so removal can never throw out of the destructor during exit.
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  // Memory-backed when there is such a place: targets rewrite their file for
  // every input, and on a disk file system replacing a file's content can
  // flush it each time (milliseconds per input instead of microseconds).
  static std::filesystem::path base() {
    std::error_code error;
    // /dev/shm is chosen only when TMPDIR is unset and the directory exists and is writable;
    // otherwise the standard temporary path decides.
    if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm", error) &&
        ::access("/dev/shm", W_OK) == 0) {
      return "/dev/shm";
    }
    return std::filesystem::temp_directory_path();
  }

  std::string path_;
};

}  // namespace

void quietLog() {
  static std::once_flag once;
  // call_once runs the setup a single time even when several threads call quietLog.
  std::call_once(once, [] {
    // The threshold sits one above LOG_LEVEL_ERROR and the context mask is 0.
    orvex::Log::setLogConditions(orvex::LOG_LEVEL_ERROR + 1, 0);
    orvex::Log::setColorCodes(false);
  });
}

std::string dataFile(const std::string& name) {
  return std::string(KOVA_FUZZ_DATA_DIR) + "/" + name;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "kova fuzz: cannot read %s\n", path.c_str());
    std::abort();
  }
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string scratchPath(const std::string& name) {
  // A function-local static, so the directory is created on first use and not at load time.
  static const ScratchDirectory directory;
  return directory.path() + "/" + name;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  // The stream is tested after close, so a failure while flushing is caught as well as one while
  // opening.
  if (!file) {
    std::fprintf(stderr, "kova fuzz: cannot write %s\n", path.c_str());
    std::abort();
  }
}

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "kova fuzz: invariant broken: %s\n", what);
  std::abort();
}

std::uint8_t Reader::byte() {
  // Returns 0 at the end without advancing, so reads past the end keep yielding 0.
  if (size_ == 0) return 0;
  const std::uint8_t value = *data_;
  ++data_;
  --size_;
  return value;
}

std::size_t Reader::number16() {
  const std::size_t low = byte();
  const std::size_t high = byte();
  // Low byte first: bytes 0x2C then 0x01 give 44 | (1 << 8) = 300; with one byte left the high
  // part is 0.
  return low | (high << 8);
}

std::string Reader::take(std::size_t count) {
  // Clamping makes an oversized count return just the remaining bytes, and an empty input return
  // an empty string.
  count = std::min(count, size_);
  std::string out(reinterpret_cast<const char*>(data_), count);
  data_ += count;
  size_ -= count;
  return out;
}

std::string Reader::rest() { return take(size_); }

}  // namespace kova_fuzz

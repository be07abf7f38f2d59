#pragma once

// Helpers shared by the fuzz targets. Every target defines
// LLVMFuzzerTestOneInput; it is linked either with libFuzzer (the `fuzz`
// preset) or with replay_main.cpp, which feeds it the checked-in corpus.
//
// The targets' oracle: a parser may reject its input only with the library's
// own exception family (orvex::Exception and what a contract names); any
// other exception escaping a target is a finding, as are crashes, sanitizer
// reports, leaks and time-outs.

#include <cstddef>
#include <cstdint>
#include <string>

namespace kova_fuzz {

// The fuzzer's bytes as a string.
inline std::string text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Silences the library's logger once: the targets feed mostly malformed input,
// and a line per rejection would dominate the run time.
void quietLog();

// Path of a file in fuzz/data (fixed keys and stores the targets use).
std::string dataFile(const std::string& name);

// Reads a whole file; aborts when it cannot be read (a broken set-up, not a
// finding).
std::string readFile(const std::string& path);

// A path in a private temporary directory of this process (removed at exit),
// for parsers that only read from files. The same name gives the same path.
std::string scratchPath(const std::string& name);

// Replaces the file at `path` with `bytes`; aborts on failure.
void writeFile(const std::string& path, const std::string& bytes);

// Aborts with `what` when `condition` is false: an invariant of a target.
void check(bool condition, const char* what);

// Splits the fuzzer's bytes into small fields without any library beyond
// the standard one (clang's FuzzedDataProvider is not there for gcc builds).
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return size_ == 0; }
  // One byte; 0 when the input is exhausted.
  std::uint8_t byte();
  // A two-byte little-endian number; missing bytes count as 0.
  std::size_t number16();
  // The next `count` bytes (fewer when the input ends first).
  std::string take(std::size_t count);
  // Everything left.
  std::string rest();

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace kova_fuzz

#pragma once

#include <cstddef>
#include <string>

namespace kova_test {

// Looks into every heap block as it is given back (free() and operator
// delete) for a byte pattern, while a watch is armed. Shows that code wipes
// a secret before it drops the memory that held it.
//
// Only for test binaries that link freed_memory.cpp: it replaces the global
// operator new and delete (with malloc and free) and free() itself, so that
// every release passes one place, with and without AddressSanitizer.
// One watch at a time; the pattern (at most 256 bytes) must be long enough
// not to occur by chance (16 random bytes and more). A watch sees every
// release, the test's own too: copies of the secret that the test holds
// (the pattern included) must outlive the watch.
class FreedMemoryWatch {
 public:
  explicit FreedMemoryWatch(const std::string& pattern);
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;
  ~FreedMemoryWatch();

  // Released blocks that held the pattern since the watch was armed: those
  // from operator new (std::string, containers) and those from malloc
  // (C libraries: JsonCpp keeps string values there, OpenSSL its buffers).
  std::size_t newBlocks() const;
  std::size_t mallocBlocks() const;
};

}  // namespace kova_test

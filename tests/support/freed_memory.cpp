/*
 * Counts heap blocks that still hold a byte pattern when they are given back. Every global
 * operator new and aligned new goes through allocate() or allocateAligned() onto malloc or
 * aligned_alloc, and every operator delete and free() goes through release(). release() has
 * inspect() scan the block while a FreedMemoryWatch is armed, then hands the block on to the real
 * free. The watch's constructor fills the shared pattern and counters before it sets the armed
 * flag, and its destructor clears the flag.
 */
#include "support/freed_memory.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

// The allocator that really releases memory: AddressSanitizer's when it is
// linked (its free() is what the process would otherwise call), else glibc's.
extern "C" {
void __libc_free(void* block);                               // NOLINT: glibc
void __interceptor_free(void* block) __attribute__((weak));  // NOLINT: libasan
}

namespace kova_test {
namespace {

constexpr std::size_t MAX_PATTERN = 256;

// Written only while no watch is armed.
char g_pattern[MAX_PATTERN];
std::size_t g_pattern_size = 0;
// A plain flag read with the compiler's atomic built-ins: std::atomic's
// member functions may be out-of-line, instrumented code.
bool g_armed = false;
// Zeroed each time a watch is armed; operator delete releases count in the first and free()
// releases in the second.
std::atomic<std::size_t> g_new_hits{0};
std::atomic<std::size_t> g_malloc_hits{0};

// free() is called while AddressSanitizer sets itself up, before its shadow
// memory exists: the path through free() must not be instrumented.
#define KOVA_UNINSTRUMENTED __attribute__((no_sanitize_address))

KOVA_UNINSTRUMENTED void inspect(void* block, std::atomic<std::size_t>& hits) {
  // The acquire load pairs with the release store that arms the watch, so a thread that sees the
  // flag set also sees the whole pattern.
  if (block == nullptr || !__atomic_load_n(&g_armed, __ATOMIC_ACQUIRE)) return;
  // Scans the whole usable size, which can be larger than what was asked for, so bytes past the
  // requested length are searched too.
  const std::size_t size = malloc_usable_size(block);
  if (memmem(block, size, g_pattern, g_pattern_size) != nullptr)
    hits.fetch_add(1, std::memory_order_relaxed);
}

// The default counter is the operator-new one, so every operator delete overload below counts
// there without naming it.
KOVA_UNINSTRUMENTED void release(void* block, std::atomic<std::size_t>& hits = g_new_hits) {
  inspect(block, hits);
  // Declared weak, so its address is null unless AddressSanitizer's runtime is linked.
  if (__interceptor_free != nullptr) {
    __interceptor_free(block);
  } else {
    __libc_free(block);
  }
}

// Follows operator new's rules: it retries after each call to the installed new-handler and throws
// std::bad_alloc when there is none.
void* allocate(std::size_t size) {
  for (;;) {
    // A zero-byte request still gets a distinct block, as operator new must return one.
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  // Rounds up to a multiple of the alignment, as aligned_alloc requires: size 10 with alignment 16
  // gives (10 + 15) / 16 * 16 = 16.
  const std::size_t rounded = (size == 0 ? 1 : size + align - 1) / align * align;
  for (;;) {
    // With size 0 and an alignment above 1, the rounding gives 1 / align * align = 0, so one
    // alignment's worth is asked for instead.
    if (void* block = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(const std::string& pattern) {
  if (pattern.empty() || pattern.size() > MAX_PATTERN)
    throw std::invalid_argument("FreedMemoryWatch: pattern of 1 to 256 bytes");
  // The pattern and counters are shared globals, so a second armed watch would overwrite the first
  // one's pattern.
  if (__atomic_load_n(&g_armed, __ATOMIC_ACQUIRE))
    throw std::logic_error("FreedMemoryWatch: one watch at a time");
  std::memcpy(g_pattern, pattern.data(), pattern.size());
  g_pattern_size = pattern.size();
  g_new_hits.store(0);
  g_malloc_hits.store(0);
  // Armed only after the pattern and size are written, so inspect() never scans with a partly
  // copied pattern.
  __atomic_store_n(&g_armed, true, __ATOMIC_RELEASE);
}

FreedMemoryWatch::~FreedMemoryWatch() { __atomic_store_n(&g_armed, false, __ATOMIC_RELEASE); }

std::size_t FreedMemoryWatch::newBlocks() const { return g_new_hits.load(); }
std::size_t FreedMemoryWatch::mallocBlocks() const { return g_malloc_hits.load(); }

}  // namespace kova_test

// Replaces the C library's free(), so blocks released by C code land in the malloc counter.
extern "C" KOVA_UNINSTRUMENTED void free(void* block) noexcept { kova_test::release(block, kova_test::g_malloc_hits); }

void* operator new(std::size_t size) { return kova_test::allocate(size); }
void* operator new[](std::size_t size) { return kova_test::allocate(size); }
// Turns the throwing path's std::bad_alloc into a null result.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return kova_test::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return kova_test::allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return kova_test::allocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return kova_test::allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t& tag) noexcept {
  return operator new(size, alignment, tag);
}

void operator delete(void* block) noexcept { kova_test::release(block); }
void operator delete[](void* block) noexcept { kova_test::release(block); }
void operator delete(void* block, std::size_t) noexcept { kova_test::release(block); }
void operator delete[](void* block, std::size_t) noexcept { kova_test::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { kova_test::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { kova_test::release(block); }
void operator delete(void* block, std::align_val_t) noexcept { kova_test::release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { kova_test::release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  kova_test::release(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  kova_test::release(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  kova_test::release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  kova_test::release(block);
}

/*
 * Turns the library's exceptions into kova_status codes plus a per-thread error text, and checks
 * the raw pointers, lengths and text that C callers pass in. guard() and failCurrent() form the
 * main path: a body runs, and any exception is rethrown inside statusOfCurrent and sorted into a
 * status whose text fail() stores in lastError. allocate() and kova_free() are a pair: each block
 * carries its size in a header, so kova_free can wipe exactly that many bytes before releasing it.
 * InCallback sets a thread-local flag that kova_kit_free reads to refuse work that would wait on
 * its own thread.
 */
#include "capi/boundary.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/utf8.h"
#include "kova/sym_key_cache.h"
#include "orvex/exception.h"
#include "orvex/kova_exceptions.h"
#include "orvex/property_store.h"
#include "orvex/zizirazur.h"
#include "pki/cipher_exception.h"
#include "pki/public_key_lookup.h"

namespace orvex::capi {
namespace {

// The buffer behind kova_last_error's pointer; each fail() call on this thread overwrites it,
// including the empty text a successful guard() stores.
thread_local std::string lastError;
// True while this thread is inside a library callback; changed only through InCallback's
// constructor and destructor.
thread_local bool inCallback = false;

// The most derived class first: every class below derives from
// orvex::Exception, so the order of the tests decides.
template <class T>
bool is(const std::exception& e) {
  // The pointer form of dynamic_cast yields nullptr on a mismatch instead of throwing
  // std::bad_cast, so each test can simply fall through to the next.
  return dynamic_cast<const T*>(&e) != nullptr;
}

// Tests run top to bottom and the first match wins; an Exception that matches no listed class maps
// to KOVA_ERR_EXCEPTION.
kova_status statusOfException(const Exception& e) {
  if (is<IllegalArgumentException>(e)) return KOVA_ERR_ILLEGAL_ARGUMENT;
  if (is<IllegalStateException>(e)) return KOVA_ERR_ILLEGAL_STATE;
  if (is<IOException>(e)) return KOVA_ERR_IO;
  if (is<PropertyStore::BadFormatException>(e)) return KOVA_ERR_BAD_FORMAT;
  if (is<Property::BadPropertyException>(e)) return KOVA_ERR_BAD_PROPERTY;
  if (is<BadConfigurationException>(e)) return KOVA_ERR_BAD_CONFIGURATION;
  if (is<NoSuchElementException>(e)) return KOVA_ERR_NO_SUCH_ELEMENT;
  if (is<kova::NonceExpiredException>(e)) return KOVA_ERR_NONCE_EXPIRED;
  if (is<kova::ReplayException>(e)) return KOVA_ERR_REPLAY;
  if (is<kova::NonceOutsideReplayWindowException>(e)) return KOVA_ERR_NONCE_OUTSIDE_REPLAY_WINDOW;
  if (is<kova::KeySharingException>(e)) return KOVA_ERR_KEY_SHARING;
  if (is<kova::KeyWaitTimeoutException>(e)) return KOVA_ERR_KEY_WAIT_TIMEOUT;
  if (is<kova::KeyRefusedException>(e)) return KOVA_ERR_KEY_REFUSED;
  if (is<KeyServerUnreachableException>(e)) return KOVA_ERR_KEY_SERVER_UNREACHABLE;
  if (is<UnknownUserException>(e)) return KOVA_ERR_UNKNOWN_USER;
  if (is<MessageServiceUnreachableException>(e)) return KOVA_ERR_MESSAGE_SERVICE_UNREACHABLE;
  if (is<MessageServiceAccessException>(e)) return KOVA_ERR_MESSAGE_SERVICE_ACCESS;
  if (is<cryptobox::KeyTransparencyException>(e)) return KOVA_ERR_KEY_TRANSPARENCY;
  if (is<cryptobox::PublicKeyLookup::Exception>(e)) return KOVA_ERR_PUBLIC_KEY_LOOKUP;
  if (is<cryptobox::CipherException>(e)) return KOVA_ERR_CIPHER;
  if (is<cryptobox::Zizirazur::HandshakeTimeoutException>(e)) return KOVA_ERR_HANDSHAKE_TIMEOUT;
  if (is<kova::SymKeyCache::KeyMap::InterruptedException>(e)) return KOVA_ERR_INTERRUPTED;
  return KOVA_ERR_EXCEPTION;
}

// Rethrows the exception in flight so each handler can pick it out by type, so it must run inside
// a catch block: with nothing in flight, `throw;` calls std::terminate. BadArgument is caught on
// its own because it is not an Exception, and bad_alloc must come before the catch-all for
// std::exception.
kova_status statusOfCurrent(std::string& text) {
  try {
    throw;
  } catch (const BadArgument& e) {
    text = e.message;
    return KOVA_ERR_BAD_ARGUMENT;
  } catch (const std::bad_alloc&) {
    text = "Out of memory.";
    return KOVA_ERR_OUT_OF_MEMORY;
  } catch (const Exception& e) {
    text = e.what();
    return statusOfException(e);
  } catch (const std::exception& e) {
    text = e.what();
    return KOVA_ERR_INTERNAL;
  } catch (...) {
    text = "Unknown failure.";
    return KOVA_ERR_INTERNAL;
  }
}

// Sits in front of each block from allocate(); kova_free reads `size` to know how many bytes to
// wipe.
struct BlockHeader {
  std::size_t size;
};
// Keeps what follows the header aligned for any type.
constexpr std::size_t HEADER = alignof(std::max_align_t) > sizeof(BlockHeader)
                                   ? alignof(std::max_align_t)
                                   : sizeof(BlockHeader);

}  // namespace

// Copying the message can throw bad_alloc; clearing a string cannot throw, so on that path the
// status still goes out, with an empty text rather than a stale one.
kova_status fail(kova_status status, const std::string& message) {
  try {
    lastError = message;
  } catch (...) {
    lastError.clear();
  }
  return status;
}

kova_status statusOf(const Exception& error) noexcept { return statusOfException(error); }

// Building `text` can itself throw (for example when copying a long message); then the status
// falls back to KOVA_ERR_INTERNAL, with whatever text had been set by then.
kova_status failCurrent() noexcept {
  std::string text;
  kova_status status;
  try {
    status = statusOfCurrent(text);
  } catch (...) {
    status = KOVA_ERR_INTERNAL;
  }
  return fail(status, text);
}

// Saving the previous value lets scopes nest: an inner mark restores true, and only the outermost
// one puts back false.
InCallback::InCallback() noexcept : previous_(inCallback) { inCallback = true; }
InCallback::~InCallback() { inCallback = previous_; }
bool InCallback::active() noexcept { return inCallback; }

void requirePointer(const void* pointer, const char* name) {
  if (pointer == nullptr) throw BadArgument{std::string(name) + " is NULL."};
}

// The view ends at the first NUL, so only the bytes before it are checked for UTF-8 and returned.
std::string_view requireText(const char* text, const char* name) {
  requirePointer(text, name);
  const std::string_view view(text);
  if (!util::json::isUtf8(view)) throw BadArgument{std::string(name) + " is not valid UTF-8."};
  return view;
}

// A zero length gives an empty view whatever `data` is, even a non-NULL pointer, so a NULL pointer
// is allowed only when the length is 0.
std::string_view requireBytes(const void* data, std::size_t length, const char* name) {
  if (length == 0) return {};
  if (data == nullptr) {
    throw BadArgument{std::string(name) + " is NULL but its length is " + std::to_string(length) +
                      "."};
  }
  return {static_cast<const char*>(data), length};
}

std::string_view requireTextBytes(const char* data, std::size_t length, const char* name) {
  const std::string_view view = requireBytes(data, length, name);
  if (!util::json::isUtf8(view)) throw BadArgument{std::string(name) + " is not valid UTF-8."};
  return view;
}

// The overflow check keeps HEADER + size from wrapping to a small malloc. The caller receives the
// address HEADER bytes past the header, and kova_free steps back by the same amount.
void* allocate(std::size_t size) {
  if (size > SIZE_MAX - HEADER) throw std::bad_alloc();
  void* block = std::malloc(HEADER + size);
  if (block == nullptr) throw std::bad_alloc();
  static_cast<BlockHeader*>(block)->size = size;
  return static_cast<char*>(block) + HEADER;
}

// The memcpy is skipped for empty input because an empty view's data() may be null.
char* copyOut(std::string_view bytes) {
  char* out = static_cast<char*>(allocate(bytes.size() + 1));
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = '\0';
  return out;
}

}  // namespace orvex::capi

extern "C" {

// Never NULL; the pointer stays valid only until this thread next records an error or a success.
const char* kova_last_error(void) { return orvex::capi::lastError.c_str(); }

// Accepts only pointers from allocate() (through copyOut or directly) or NULL. It reads the size
// stored in the header, cleanses that many bytes and frees the whole block.
void kova_free(void* memory) {
  if (memory == nullptr) return;
  char* block = static_cast<char*>(memory) - orvex::capi::HEADER;
  OPENSSL_cleanse(memory, reinterpret_cast<orvex::capi::BlockHeader*>(block)->size);
  std::free(block);
}

// Any value outside the listed cases, such as an integer cast into kova_status, gives "UNKNOWN".
const char* kova_status_name(kova_status status) {
  switch (status) {
    case KOVA_OK: return "OK";
    case KOVA_ERR_BAD_ARGUMENT: return "BAD_ARGUMENT";
    case KOVA_ERR_OUT_OF_MEMORY: return "OUT_OF_MEMORY";
    case KOVA_ERR_INTERNAL: return "INTERNAL";
    case KOVA_ERR_EXCEPTION: return "EXCEPTION";
    case KOVA_ERR_ILLEGAL_ARGUMENT: return "ILLEGAL_ARGUMENT";
    case KOVA_ERR_ILLEGAL_STATE: return "ILLEGAL_STATE";
    case KOVA_ERR_IO: return "IO";
    case KOVA_ERR_BAD_FORMAT: return "BAD_FORMAT";
    case KOVA_ERR_BAD_CONFIGURATION: return "BAD_CONFIGURATION";
    case KOVA_ERR_NO_SUCH_ELEMENT: return "NO_SUCH_ELEMENT";
    case KOVA_ERR_NONCE_EXPIRED: return "NONCE_EXPIRED";
    case KOVA_ERR_REPLAY: return "REPLAY";
    case KOVA_ERR_NONCE_OUTSIDE_REPLAY_WINDOW: return "NONCE_OUTSIDE_REPLAY_WINDOW";
    case KOVA_ERR_KEY_SHARING: return "KEY_SHARING";
    case KOVA_ERR_KEY_WAIT_TIMEOUT: return "KEY_WAIT_TIMEOUT";
    case KOVA_ERR_KEY_REFUSED: return "KEY_REFUSED";
    case KOVA_ERR_KEY_SERVER_UNREACHABLE: return "KEY_SERVER_UNREACHABLE";
    case KOVA_ERR_UNKNOWN_USER: return "UNKNOWN_USER";
    case KOVA_ERR_MESSAGE_SERVICE_UNREACHABLE: return "MESSAGE_SERVICE_UNREACHABLE";
    case KOVA_ERR_MESSAGE_SERVICE_ACCESS: return "MESSAGE_SERVICE_ACCESS";
    case KOVA_ERR_PUBLIC_KEY_LOOKUP: return "PUBLIC_KEY_LOOKUP";
    case KOVA_ERR_CIPHER: return "CIPHER";
    case KOVA_ERR_HANDSHAKE_TIMEOUT: return "HANDSHAKE_TIMEOUT";
    case KOVA_ERR_INTERRUPTED: return "INTERRUPTED";
    case KOVA_ERR_BAD_PROPERTY: return "BAD_PROPERTY";
    case KOVA_ERR_KEY_TRANSPARENCY: return "KEY_TRANSPARENCY";
  }
  return "UNKNOWN";
}

}  // extern "C"

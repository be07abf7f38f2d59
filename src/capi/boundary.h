#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kova/kova.h"
#include "orvex/exception.h"

namespace orvex::capi {

// A failure the C layer finds itself, before the library is called.
struct BadArgument {
  std::string message;
};

// Records `status` and `message` as the calling thread's last error and
// returns the status.
kova_status fail(kova_status status, const std::string& message);

// The status of one of the library's exceptions.
kova_status statusOf(const Exception& error) noexcept;

// The status and last-error text of the exception being handled: call it
// only inside a catch block. Never throws.
kova_status failCurrent() noexcept;

// Runs `body` (returning void): KOVA_OK and an empty last error when it
// returns, the exception's status and text when it throws. Nothing leaves.
template <class Body>
kova_status guard(Body&& body) noexcept {
  try {
    body();
    return fail(KOVA_OK, {});
  } catch (...) {
    return failCurrent();
  }
}

// Marks the calling thread as running a callback of the library for the
// scope, so that kova_kit_free can refuse to wait for the thread it runs on.
class InCallback {
 public:
  InCallback() noexcept;
  ~InCallback();
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;
  static bool active() noexcept;

 private:
  bool previous_;
};

// Argument checks; each throws BadArgument naming the parameter.
void requirePointer(const void* pointer, const char* name);
// Non-NULL, UTF-8 text.
std::string_view requireText(const char* text, const char* name);
// Bytes `data`/`length`, where `data` may be NULL only for length 0.
std::string_view requireBytes(const void* data, std::size_t length, const char* name);

// As requireBytes, and the bytes must be UTF-8 text.
std::string_view requireTextBytes(const char* data, std::size_t length, const char* name);

// Memory handed to the caller, released (and wiped) by kova_free: a block
// with its size in front. Throws std::bad_alloc.
void* allocate(std::size_t size);
// A NUL-terminated copy of `bytes`.
char* copyOut(std::string_view bytes);

}  // namespace orvex::capi

#pragma once

#include <unistd.h>

namespace kova_test {

// Closes every descriptor above standard error. Called in a forked child
// just before exec: sockets opened by Asio carry no close-on-exec flag, so a
// server started while a test's proxy or client has a link open would
// otherwise inherit that link and keep it alive after the test closed its
// own end (the peer then never sees the close). Async-signal-safe.
inline void closeInheritedDescriptors() {
  if (::close_range(3, ~0U, 0) == 0) return;
  // Kernels without close_range: close what the limit allows.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (limit > 0 && limit < 65536 ? limit : 65536); ++fd)
    ::close(static_cast<int>(fd));
}

}  // namespace kova_test

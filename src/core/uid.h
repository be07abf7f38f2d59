#pragma once

#include <cstddef>
#include <string_view>

namespace orvex::util::uid {

inline constexpr char MARK = '~';
inline constexpr std::size_t BODY_LENGTH = 40;

// The one rule for a user ID: MARK, then BODY_LENGTH printable ASCII
// characters other than '/'. UIDs name files, key-server entries and log
// lines, so they are printable and never a path separator. Inline, so that
// the command-line tool, which links only the library's public API, checks
// exactly what the library checks (Util::isUID is this rule).
inline bool isWellFormed(std::string_view uid) {
  if (uid.size() != BODY_LENGTH + 1 || uid.front() != MARK) return false;
  for (const char c : uid.substr(1)) {
    if (c <= ' ' || c >= 0x7f || c == '/') return false;
  }
  return true;
}

}  // namespace orvex::util::uid

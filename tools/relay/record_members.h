#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::relay {

// The top-level members of a record's JSON text, read in one pass without
// building a tree: what a put needs (its target, a few strings for the
// answers) and the text of the rest to store, for the price of a scan.
//
// The reader vouches only for plain text: a JSON object in ASCII, its
// strings without \u escapes or control characters, numbers of at most 15
// digits without an exponent, no comments, no member name twice at the top
// level, nesting no deeper than MAX_DEPTH. It refuses anything else, valid
// JSON or not, and the caller then takes the general parser, which accepts
// what it accepts and says what is wrong with the rest. So whatever this
// reader takes, the general parser reads the same way, and a record stored
// from its text means to every client what the general parser's re-encoding
// would have meant.
class RecordMembers {
 public:
  static constexpr int MAX_DEPTH = 64;
  // Top-level members read at most; a record with more goes to the general
  // parser.
  static constexpr std::size_t MAX_MEMBERS = 32;

  struct Member {
    std::string_view name;   // between its quotes, no escapes
    std::string_view value;  // the value's text as sent
    // '"' a string (`value` holds its quotes), '{' an object, '[' an array,
    // '0' anything else.
    char kind = '0';
    // For a string: whether it holds a backslash escape.
    bool escaped = false;
  };

  // Reads `text`, which must outlive the views; false when the reader does
  // not vouch for it (see above).
  bool read(std::string_view text);

  // The member called `name`, or nullptr.
  const Member* find(std::string_view name) const;
  // The characters of a string member that holds no escape; nothing when
  // there is no such member or it is something else.
  std::optional<std::string_view> plainString(std::string_view name) const;

  // The record's compact JSON text without its "{" and without the members
  // named in `omitted` or `alsoOmitted` (white space outside strings
  // dropped): "}" for a record with nothing else, otherwise "," + members +
  // "}", the form that follows a first member (see recordTail()).
  std::string textAfterFirst(std::initializer_list<std::string_view> omitted,
                             std::string_view alsoOmitted) const;

 private:
  std::vector<Member> members_;
};

}  // namespace orvex::relay

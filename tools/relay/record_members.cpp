/*
 * Checks a record's JSON text with a narrow scanner and keeps views of its top-level members, so
 * callers can look a member up, read an unescaped string, or rebuild the compact text of the rest.
 * The Scanner walks the text once with a single cursor; read() drives it member by member and
 * slices names and values out of that same text as string_views. find() and plainString() search
 * those views in order, and textAfterFirst() re-emits the kept members through appendCompact,
 * which drops white space outside strings.
 */
#include "record_members.h"

namespace orvex::relay {
namespace {

// Counted over the integer and fraction digits only; the minus sign and the point do not count, so
// "-0.25" has 3.
constexpr std::size_t MAX_NUMBER_DIGITS = 15;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A recursive-descent reader of the plain JSON that RecordMembers vouches
// for; every function returns false at the first thing it does not take.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t at() const { return at_; }
  bool atEnd() const { return at_ == text_.size(); }
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  void skipSpace() {
    while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
  }

  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }

  // A string, at its opening quote; `escaped` says whether it held an
  // escape.
  bool string(bool& escaped) {
    if (!take('"')) return false;
    escaped = false;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      // Control characters and every byte above 0x7F refuse the string, so an accepted string is
      // plain ASCII.
      if (c < 0x20 || c >= 0x80) return false;
      if (c == '\\') {
        escaped = true;
        // A backslash as the last character leaves no escape letter to read.
        if (at_ == text_.size()) return false;
        switch (text_[at_++]) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            break;
          default:
            return false;  // \u escapes among them: the general parser's
        }
      }
    }
    return false;
  }

  bool number() {
    std::size_t digits = 0;
    // take() leaves the cursor alone when no sign is there. A leading 0 stands alone: for "01"
    // only the 0 is read, and the caller then refuses the 1 where it wants a comma or a closing
    // bracket.
    take('-');
    if (take('0')) {
      ++digits;
    } else {
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) {
        ++at_;
        ++digits;
      }
    }
    if (take('.')) {
      if (!isDigit(peek())) return false;
      while (isDigit(peek())) {
        ++at_;
        ++digits;
      }
    }
    // Exponents and long mantissas are left to the general parser, which
    // knows which of them it can represent.
    return digits <= MAX_NUMBER_DIGITS && peek() != 'e' && peek() != 'E';
  }

  // substr stops at the end of the text, so a cut-off "tru" compares unequal and is refused.
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // Any value; `depth` counts the arrays and objects it is inside.
  bool value(int depth) {
    // Anything unlisted, including the end of text (peek() gives '\0'), goes to number(), which
    // refuses it unless a digit follows an optional minus.
    switch (peek()) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool object(int depth) {
    // read() counts the record object as depth 1, so a member value nested 64 levels deep reaches
    // depth 65 and is refused here before its bracket is taken.
    if (depth > RecordMembers::MAX_DEPTH || !take('{')) return false;
    skipSpace();
    if (take('}')) return true;
    for (;;) {
      bool escaped = false;
      if (!string(escaped)) return false;
      skipSpace();
      if (!take(':')) return false;
      skipSpace();
      if (!value(depth)) return false;
      skipSpace();
      if (take('}')) return true;
      if (!take(',')) return false;
      skipSpace();
    }
  }

  bool array(int depth) {
    if (depth > RecordMembers::MAX_DEPTH || !take('[')) return false;
    skipSpace();
    if (take(']')) return true;
    for (;;) {
      if (!value(depth)) return false;
      skipSpace();
      if (take(']')) return true;
      if (!take(',')) return false;
      skipSpace();
    }
  }

  std::string_view slice(std::size_t begin, std::size_t end) const {
    return text_.substr(begin, end - begin);
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Appends `json`, valid JSON, without the white space outside its strings,
// a run of characters at a time.
void appendCompact(std::string& out, std::string_view json) {
  std::size_t at = 0;
  while (at < json.size()) {
    const std::size_t quote = json.find('"', at);
    const std::size_t end = quote == std::string_view::npos ? json.size() : quote;
    for (std::size_t i = at; i < end;) {
      const std::size_t space = json.find_first_of(" \t\n\r", i);
      const std::size_t stop = space == std::string_view::npos || space > end ? end : space;
      out.append(json.data() + i, stop - i);
      i = stop;
      while (i < end && isSpace(json[i])) ++i;
    }
    // No quote is left, and the text after the last string was copied above.
    if (quote == std::string_view::npos) break;
    // A string, copied whole: it ends at the first quote not escaped.
    std::size_t close = quote + 1;
    while (json[close] != '"') close += json[close] == '\\' ? 2 : 1;
    // Stepping two past each backslash keeps an escaped quote, as in a\"b, from ending the copy;
    // the range appended includes both quotes.
    out.append(json.data() + quote, close + 1 - quote);
    at = close + 1;
  }
}

}  // namespace

bool RecordMembers::read(std::string_view text) {
  // Members from an earlier read never mix in; after a refusal, the members read so far stay.
  members_.clear();
  Scanner scan(text);
  scan.skipSpace();
  if (!scan.take('{')) return false;
  scan.skipSpace();
  if (!scan.take('}')) {
    for (;;) {
      // Checked before each member, so exactly 32 members pass and a 33rd refuses the whole text.
      if (members_.size() == MAX_MEMBERS) return false;
      Member member;
      const std::size_t nameAt = scan.at();
      // Names with escapes are refused, so the raw name is the name itself and the duplicate check
      // below can compare bytes; otherwise a\/b and a/b would name one member unseen.
      if (!scan.string(member.escaped) || member.escaped) return false;
      // The slice leaves out both quotes: it starts one past the opening quote and ends at at()-1,
      // the closing quote.
      member.name = scan.slice(nameAt + 1, scan.at() - 1);
      for (const auto& earlier : members_) {
        if (earlier.name == member.name) return false;
      }
      scan.skipSpace();
      if (!scan.take(':')) return false;
      scan.skipSpace();
      const std::size_t valueAt = scan.at();
      // Literals and numbers all become '0'.
      member.kind =
          scan.peek() == '"' || scan.peek() == '{' || scan.peek() == '[' ? scan.peek() : '0';
      if (member.kind == '"') {
        // A string is read here rather than through value() so that its escaped flag lands in the
        // member.
        if (!scan.string(member.escaped)) return false;
      } else if (!scan.value(1)) {
        return false;
      }
      // The value's text as sent, from its first character to just past its last, with any inner
      // white space.
      member.value = scan.slice(valueAt, scan.at());
      members_.push_back(member);
      scan.skipSpace();
      if (scan.take('}')) break;
      if (!scan.take(',')) return false;
      scan.skipSpace();
    }
  }
  // Only white space may follow the closing brace; any other trailing text refuses the record.
  scan.skipSpace();
  return scan.atEnd();
}

const RecordMembers::Member* RecordMembers::find(std::string_view name) const {
  for (const auto& member : members_) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

std::optional<std::string_view> RecordMembers::plainString(std::string_view name) const {
  const Member* member = find(name);
  if (member == nullptr || member->kind != '"' || member->escaped) return std::nullopt;
  // value holds both quotes; for "ab" (size 4), substr(1, 2) gives ab.
  return member->value.substr(1, member->value.size() - 2);
}

std::string RecordMembers::textAfterFirst(std::initializer_list<std::string_view> omitted,
                                          std::string_view alsoOmitted) const {
  std::string text;
  // An upper bound: per member its name, its value as sent and the four characters of ," and ":,
  // plus one for the closing brace; compacting only shortens a value.
  std::size_t size = 1;
  for (const auto& member : members_) size += member.name.size() + member.value.size() + 4;
  text.reserve(size);
  for (const auto& member : members_) {
    bool omit = member.name == alsoOmitted;
    for (const auto& name : omitted) omit = omit || member.name == name;
    if (omit) continue;
    text += ",\"";
    text += member.name;
    text += "\":";
    appendCompact(text, member.value);
  }
  // With every member omitted, the result is just "}".
  text += '}';
  return text;
}

}  // namespace orvex::relay

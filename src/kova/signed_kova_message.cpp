#include "kova/signed_kova_message.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "core/base64.h"
#include "kova/constants.h"
#include "kova/sym_key.h"
#include "orvex/text.h"

namespace orvex::kova {
namespace {

const std::string INVALID_STRUCTURE = "Message structure is not a valid message structure.";
const std::string NON_CANONICAL_CIPHER_TEXT = "Cipher text must be canonical Base64.";

bool hasStringEqualTo(const Values& values, const std::string& key, const std::string& expected) {
  return values.containsString(key) && values.getString(key) == expected;
}

// The members of the wire form, in the order of PlainMembers.
const std::string* const MEMBERS[] = {
    &Constants::ACTION,           &Constants::VERSION, &Constants::KEY_ID,       &Constants::SENDER,
    &Constants::DATA_CIPHER_TEXT, &Constants::DATA_IP, &Constants::DATA_MUTABLE, &Constants::NONCE,
    &Constants::SIGNATURE};
enum Member : std::size_t {
  ACTION,
  VERSION,
  KEY_ID,
  SENDER,
  CIPHER_TEXT,
  IP,
  MUTABLE,
  NONCE,
  SIGNATURE,
  MEMBER_COUNT
};
using PlainMembers = std::array<std::optional<std::string_view>, MEMBER_COUNT>;

// Whether the writer puts `text` into a string as it is: printable ASCII
// without quotes and backslashes (it escapes everything else).
bool isVerbatim(std::string_view text) {
  bool verbatim = true;
  for (const char c : text) {
    verbatim &= c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  }
  return verbatim;
}

// The index of the member called `name`; MEMBER_COUNT for another name.
std::size_t memberIndex(std::string_view name) {
  return static_cast<std::size_t>(
      std::find_if(std::begin(MEMBERS), std::end(MEMBERS),
                   [&](const std::string* member) { return *member == name; }) -
      std::begin(MEMBERS));
}

// Reads the text of a JSON object whose members all have plain strings as
// values (without escapes), as the writer gives a protected message: the
// message's members, in place and without a general tree. Anything else (escapes, other values,
// comments, a member given twice, text after the object) gives nullopt, and the general reader
// decides; so this reads a text as the general reader would, or not at all.
class PlainObjectReader {
 public:
  explicit PlainObjectReader(std::string_view text) : text_(text) {}

  std::optional<PlainMembers> read() {
    PlainMembers members;
    if (!skipTo('{')) return std::nullopt;
    skipBlank();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
    } else {
      for (;;) {
        const std::optional<std::string_view> name = plainString();
        if (!name || !skipTo(':')) return std::nullopt;
        skipBlank();
        const std::optional<std::string_view> value = plainString();
        if (!value) return std::nullopt;
        if (const std::size_t index = memberIndex(*name); index < MEMBER_COUNT) {
          if (members[index]) return std::nullopt;
          members[index] = *value;
        }
        skipBlank();
        if (at_ < text_.size() && text_[at_] == ',') {
          ++at_;
          skipBlank();
          continue;
        }
        if (!skipTo('}')) return std::nullopt;
        break;
      }
    }
    skipBlank();
    if (at_ != text_.size()) return std::nullopt;
    return members;
  }

 private:
  // JSON's white space.
  void skipBlank() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool skipTo(char token) {
    skipBlank();
    if (at_ >= text_.size() || text_[at_] != token) return false;
    ++at_;
    return true;
  }
  std::optional<std::string_view> plainString() {
    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
    const std::size_t begin = ++at_;
    const std::size_t end = text_.find('"', begin);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view content = text_.substr(begin, end - begin);
    // Other bytes, control characters too, stand for themselves in the
    // general reader's strings.
    if (content.find('\\') != std::string_view::npos) return std::nullopt;
    at_ = end + 1;
    return content;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

SignedKovaMessage::SignedKovaMessage(std::string base64Signature,
                                     const EncryptedKovaMessage& message)
    : EncryptedKovaMessage(message), signature_(std::move(base64Signature)) {}

SignedKovaMessage::SignedKovaMessage(std::string base64Signature, const Nonce& nonce,
                                     std::string keyID, std::string uid, std::string cipherText,
                                     std::string immutableData, std::string mutableData,
                                     std::optional<std::string> cipherBytes)
    : EncryptedKovaMessage(nonce, std::move(keyID), std::move(uid), std::move(cipherText),
                           std::move(immutableData), std::move(mutableData),
                           std::move(cipherBytes)),
      signature_(std::move(base64Signature)) {}

SignedKovaMessage::operator Values() const {
  Values values;
  values[Constants::ACTION] = Constants::SYM_MSG;
  values[Constants::VERSION] = Constants::VERSION_VAL;
  values[Constants::KEY_ID] = keyID();
  values[Constants::SENDER] = uid();
  values[Constants::DATA_CIPHER_TEXT] = secretData();
  values[Constants::DATA_IP] = immutableData();
  values[Constants::DATA_MUTABLE] = mutableData();
  values[Constants::NONCE] = static_cast<std::string>(nonce());
  values[Constants::SIGNATURE] = signature_;
  return values;
}

std::string SignedKovaMessage::toText() const {
  const std::string nonceText = static_cast<std::string>(nonce());
  std::array<std::pair<const std::string*, const std::string*>, 9> members = {{
      {&Constants::ACTION, &Constants::SYM_MSG},
      {&Constants::VERSION, &Constants::VERSION_VAL},
      {&Constants::KEY_ID, &keyID()},
      {&Constants::SENDER, &uid()},
      {&Constants::DATA_CIPHER_TEXT, &secretData()},
      {&Constants::DATA_IP, &immutableData()},
      {&Constants::DATA_MUTABLE, &mutableData()},
      {&Constants::NONCE, &nonceText},
      {&Constants::SIGNATURE, &signature_},
  }};
  std::size_t size = 4;
  for (const auto& [name, value] : members) {
    if (!isVerbatim(*name) || !isVerbatim(*value)) return orvex::util::json::encode(*this);
    size += name->size() + value->size() + 10;
  }
  // The writer's form: members in byte order of their names, one a line
  // after a tab, "name" : "value", the lines joined by commas.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  std::string text;
  text.reserve(size);
  text += "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) text += ",\n";
    text += "\t\"";
    text += *members[i].first;
    text += "\" : \"";
    text += *members[i].second;
    text += '"';
  }
  text += "\n}";
  return text;
}

bool SignedKovaMessage::verifyMessageStructure(const Values& values) {
  if (!hasStringEqualTo(values, Constants::ACTION, Constants::SYM_MSG)) return false;
  if (!hasStringEqualTo(values, Constants::VERSION, Constants::VERSION_VAL)) return false;
  for (const std::string* key :
       {&Constants::KEY_ID, &Constants::SENDER, &Constants::DATA_CIPHER_TEXT, &Constants::DATA_IP,
        &Constants::DATA_MUTABLE, &Constants::NONCE, &Constants::SIGNATURE}) {
    if (!values.containsString(*key)) return false;
  }
  return true;
}

SignedKovaMessage SignedKovaMessage::fromText(const std::string& text) {
  const std::optional<PlainMembers> plain = PlainObjectReader(text).read();
  if (!plain) return fromMessageStructure(orvex::util::json::decode(text));
  // As verifyMessageStructure: every member is a string here.
  const PlainMembers& members = *plain;
  if (std::any_of(members.begin(), members.end(), [](const auto& m) { return !m; }) ||
      *members[ACTION] != Constants::SYM_MSG || *members[VERSION] != Constants::VERSION_VAL) {
    throw IllegalArgumentException(INVALID_STRUCTURE);
  }
  return fromMembers(std::string(*members[SIGNATURE]), std::string(*members[NONCE]),
                     std::string(*members[KEY_ID]), std::string(*members[SENDER]),
                     std::string(*members[CIPHER_TEXT]), std::string(*members[IP]),
                     std::string(*members[MUTABLE]));
}

SignedKovaMessage SignedKovaMessage::fromMessageStructure(const Values& values) {
  if (!verifyMessageStructure(values)) throw IllegalArgumentException(INVALID_STRUCTURE);
  return fromMembers(values.getString(Constants::SIGNATURE), values.getString(Constants::NONCE),
                     values.getString(Constants::KEY_ID), values.getString(Constants::SENDER),
                     values.getString(Constants::DATA_CIPHER_TEXT),
                     values.getString(Constants::DATA_IP),
                     values.getString(Constants::DATA_MUTABLE));
}

SignedKovaMessage SignedKovaMessage::fromMembers(std::string signature,
                                                 const std::string& nonceText, std::string keyID,
                                                 std::string sender, std::string cipherText,
                                                 std::string immutableData,
                                                 std::string mutableData) {
  const Nonce nonce(nonceText);
  // A key ID that names no possible key would otherwise get a replay window,
  // a key request and a wait that no answer can ever end.
  SymKey::checkKeyID(keyID);
  // The signature covers the fields joined without separators. Were the
  // lenient decoder's forms accepted, a relay could move characters between
  // the cipher text (ignored after its padding) and the integrity-protected
  // data behind it, and both signature and tag would still verify.
  // Decoded here, once: decryption takes these bytes.
  std::optional<std::string> cipherBytes = orvex::util::base64::decodeCanonical(cipherText);
  if (!cipherBytes) throw IllegalStateException(NON_CANONICAL_CIPHER_TEXT);
  return SignedKovaMessage(std::move(signature), nonce, std::move(keyID), std::move(sender),
                           std::move(cipherText), std::move(immutableData), std::move(mutableData),
                           std::move(cipherBytes));
}

}  // namespace orvex::kova

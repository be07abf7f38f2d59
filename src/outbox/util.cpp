/*
 * Wire helpers of the message client: JSON bodies become URL-safe base64 in 54-byte lines behind a
 * body mark, bodies are signed with HMAC-SHA1 over everything after the signature section, and
 * signed packets are framed behind a mark and four letters giving the length. toPacket runs
 * encode, then framedPacket, which builds the signed packet through appendSigned and writes the
 * length last; fromPacket runs auth and only then decode, which bounds JSON nesting before
 * parsing. All MACs go through one keyed context per thread, whose key is kept between calls and
 * wiped when replaced, while unique() shares one atomic value across threads. The rest reads HTTP
 * responses (Content-Length, chunked bodies), builds put ids and tag hashes, and checks tags,
 * keys, hosts and ports.
 */
#include "outbox/util.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "core/base64.h"
#include "core/uid.h"
#include "orvex/exception.h"
#include "orvex/text.h"

namespace orvex::outbox {
namespace {

constexpr const char* HEX_DIGITS = "0123456789abcdef";
// The zero-size last chunk with no trailer, preceded by the CRLF that ends the chunk before it.
constexpr const char* CHUNK_END = "\r\n0\r\n\r\n";
constexpr const char* HEADER_END = "\r\n\r\n";
constexpr const char* LINE_END = "\r\n";
constexpr const char* CONTENT_LENGTH = "content-length:";
constexpr std::size_t HMAC_SHA1_SIZE = 20;
constexpr std::size_t HMAC_HEX_LENGTH = 2 * HMAC_SHA1_SIZE;
// Digits of a signed long long: room for the time of signing.
constexpr std::size_t MAX_TIME_DIGITS = 20;

// One deleter type serves both OpenSSL handles through overloads, so both smart pointers below
// share it.
struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// The HMAC implementation is fetched once per process: fetching is the
// expensive part of a one-shot HMAC call in OpenSSL 3.
EVP_MAC* hmacAlgorithm() {
  // A failed fetch is not retried: the null pointer stays in the static and every later call
  // throws.
  static const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) throw Exception("HMAC is not available in this OpenSSL build.");
  return mac.get();
}

// One keyed HMAC-SHA1 context per thread. Packets of one link are signed with
// the same private key again and again, so the key schedule is kept and only
// re-done when the key changes. The remembered key is wiped when it is
// replaced and when the thread ends.
class HmacContext {
 public:
  // The context is bound to the shared algorithm but not yet keyed; the first hexMacInto keys it.
  HmacContext() : ctx_(EVP_MAC_CTX_new(hmacAlgorithm())) {
    if (!ctx_) throw Exception("Could not create an HMAC context.");
  }
  HmacContext(const HmacContext&) = delete;
  HmacContext& operator=(const HmacContext&) = delete;
  ~HmacContext() { forgetKey(); }

  // Writes the 40 hex digits of the MAC of `message` to `hex`, which must
  // not overlap `message`.
  void hexMacInto(std::string_view message, const std::string& key, char* hex) {
    // The key schedule is redone only when no key is set or the key differs from the remembered
    // one; otherwise a null key restarts the MAC with the key already set.
    if (!keyed_ || key != key_) {
      char digest[] = "SHA1";
      const OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
          OSSL_PARAM_construct_end()};
      forgetKey();
      // An empty key must still be a non-null pointer, or OpenSSL would try
      // to reuse a previous key.
      static const unsigned char EMPTY = 0;
      const auto* keyBytes =
          key.empty() ? &EMPTY : reinterpret_cast<const unsigned char*>(key.data());
      if (EVP_MAC_init(ctx_.get(), keyBytes, key.size(), params) != 1) {
        throw Exception("Could not key HMAC-SHA1.");
      }
      key_ = key;
      keyed_ = true;
    } else if (EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1) {
      throw Exception("Could not restart HMAC-SHA1.");
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (EVP_MAC_update(ctx_.get(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        EVP_MAC_final(ctx_.get(), mac, &length, sizeof mac) != 1 || length != HMAC_SHA1_SIZE) {
      // A failed computation clears the keyed flag, so the next call keys the context from scratch
      // instead of restarting it in an unknown state.
      keyed_ = false;
      throw Exception("Could not compute HMAC-SHA1.");
    }
    // Each byte becomes two lowercase hex digits, high nibble first: byte 0xa5 gives "a5".
    for (std::size_t i = 0; i < HMAC_SHA1_SIZE; ++i) {
      hex[2 * i] = HEX_DIGITS[mac[i] >> 4];
      hex[2 * i + 1] = HEX_DIGITS[mac[i] & 0x0f];
    }
  }

  std::string hexMac(std::string_view message, const std::string& key) {
    std::string hex(HMAC_HEX_LENGTH, '0');
    hexMacInto(message, key, hex.data());
    return hex;
  }

 private:
  void forgetKey() {
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
    keyed_ = false;
  }

  std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx_;
  std::string key_;
  bool keyed_ = false;
};

HmacContext& threadHmac() {
  // Each thread has its own context, so signing needs no lock; it is destroyed, and its key wiped,
  // when the thread ends.
  thread_local HmacContext context;
  return context;
}

long long nowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isHostLabel(const std::string& label) {
  constexpr std::size_t MAX_LABEL = 63;
  // A label is one to 63 letters, digits or hyphens, and does not begin or end with a hyphen.
  if (label.empty() || label.size() > MAX_LABEL) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
  });
}

}  // namespace

namespace {

// Each character of the standard text as the URL-safe text writes it: a
// lookup instead of three comparisons per character.
constexpr std::array<char, 256> URL_SAFE_LETTER = [] {
  // Characters other than the three replaced ones map to themselves.
  std::array<char, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c) table[c] = static_cast<char>(c);
  table['+'] = '-';
  table['/'] = '_';
  table['='] = '.';
  return table;
}();

}  // namespace

void Util::appendBase64(std::string& out, std::string_view bytes, bool urlSafe) {
  // Each line is 54 input bytes: OpenSSL encodes it straight into its place
  // in `out`, and the URL-safe letters are put in while the line is fresh.
  constexpr std::size_t LINE_BYTES = BASE64_LINE_LENGTH / 4 * 3;
  // For 100 input bytes this gives 136 letters on two lines (72 + 64) plus two line feeds, so 138
  // bytes are appended; empty input appends a single line feed.
  const std::size_t encodedLength = 4 * ((bytes.size() + 2) / 3);
  const std::size_t lines = bytes.empty() ? 1 : (bytes.size() + LINE_BYTES - 1) / LINE_BYTES;
  const std::size_t start = out.size();
  // The sum of the per-line lengths equals encodedLength only because each full line is a multiple
  // of three bytes, so padding can occur only on the last line.
  out.resize(start + encodedLength + lines);
  char* at = out.data() + start;
  if (bytes.empty()) *at = '\n';
  for (std::size_t offset = 0; offset < bytes.size(); offset += LINE_BYTES) {
    const std::size_t chunk = std::min(LINE_BYTES, bytes.size() - offset);
    // OpenSSL ends the line with a NUL, which lands where its line feed goes.
    const int written = EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(at),
        reinterpret_cast<const unsigned char*>(bytes.data()) + offset, static_cast<int>(chunk));
    if (urlSafe) {
      for (char* c = at; c != at + written; ++c)
        *c = URL_SAFE_LETTER[static_cast<unsigned char>(*c)];
    }
    at += written;
    *at++ = '\n';
  }
}

std::string Util::base64Encode(std::string_view text, bool urlSafe) {
  std::string out;
  appendBase64(out, text, urlSafe);
  return out;
}

namespace {

// The decoder's two readings of a character: the standard alphabet is read
// in both; '-' and '_' stand for '+' and '/' in the URL-safe one. Line feeds,
// padding and anything else are skipped.
constexpr util::base64::CharMap decoderMap(bool urlSafe) {
  util::base64::CharMap map{};
  for (int c = 'A'; c <= 'Z'; ++c) map[static_cast<std::size_t>(c)] = static_cast<char>(c);
  for (int c = 'a'; c <= 'z'; ++c) map[static_cast<std::size_t>(c)] = static_cast<char>(c);
  for (int c = '0'; c <= '9'; ++c) map[static_cast<std::size_t>(c)] = static_cast<char>(c);
  map['+'] = '+';
  map['/'] = '/';
  if (urlSafe) {
    map['-'] = '+';
    map['_'] = '/';
  }
  return map;
}

constexpr util::base64::CharMap STANDARD_DECODER = decoderMap(false);
constexpr util::base64::CharMap URL_SAFE_DECODER = decoderMap(true);

}  // namespace

void Util::base64DecodeInto(std::string_view text, bool urlSafe, std::string& out) {
  util::base64::decodeMapped(text, urlSafe ? URL_SAFE_DECODER : STANDARD_DECODER, out);
}

std::string Util::base64Decode(std::string_view text, bool urlSafe) {
  std::string bytes;
  base64DecodeInto(text, urlSafe, bytes);
  return bytes;
}

std::string Util::HMACSHA1(std::string message, std::string key) {
  // The key parameter is held by value so its bytes can be wiped once the MAC is computed.
  std::string mac = threadHmac().hexMac(message, key);
  OPENSSL_cleanse(key.data(), key.size());
  return mac;
}

std::string Util::unique() {
  // The clock alone may repeat a value for two calls close together (or go
  // back); identifiers must never repeat, because answers are matched by them.
  static std::atomic<long long> last{0};
  const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  long long previous = last.load(std::memory_order_relaxed);
  long long next = 0;
  do {
    next = std::max(now, previous + 1);
  } while (!last.compare_exchange_weak(previous, next, std::memory_order_relaxed));
  return std::to_string(next);
}

namespace {
const std::string PUT_ID_ALPHABET =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
}  // namespace

std::string Util::newPutId() {
  return util::random::generateString(static_cast<int>(PUT_ID_LENGTH), PUT_ID_ALPHABET);
}

// The prefix is half the put id, rounded down; putId fills the remaining length with a number.
std::string Util::newPutIdPrefix() {
  return util::random::generateString(static_cast<int>(PUT_ID_LENGTH / 2), PUT_ID_ALPHABET);
}

std::string Util::putId(const std::string& prefix, std::uint64_t number) {
  // The alphabet is in ASCII order, so the digits sort as the numbers do
  // (62^11 exceeds 2^64).
  std::string id = prefix;
  // The suffix starts as all '0' digits and is filled from the right, stopping once the number is
  // used up: 63 gives a suffix ending in "11", since 63 = 1·62 + 1.
  id.resize(prefix.size() + (PUT_ID_LENGTH - PUT_ID_LENGTH / 2), PUT_ID_ALPHABET[0]);
  for (auto it = id.rbegin();
       it != id.rbegin() + (PUT_ID_LENGTH - PUT_ID_LENGTH / 2) && number != 0; ++it) {
    *it = PUT_ID_ALPHABET[number % PUT_ID_ALPHABET.size()];
    number /= PUT_ID_ALPHABET.size();
  }
  return id;
}

bool Util::isPutId(const std::string& id) {
  // Only the length and alphabet are checked, which holds both for newPutId and for a prefix from
  // newPutIdPrefix followed by putId.
  return id.size() == PUT_ID_LENGTH && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

// Built by appending: GCC 12 at -O3 warns (-Wrestrict, wrongly) about
// std::string(1, c) + text.
std::string Util::createUniqueTag() {
  std::string tag(1, TAG_MARK);
  tag += unique();
  return tag;
}

std::string Util::hashIfTag(const std::string& name, const std::string& key) {
  // Names without the tag mark, including the empty string, are returned unchanged; a tag becomes
  // the uid mark followed by 40 hex digits of its HMAC under `key`.
  if (name.empty() || name.front() != TAG_MARK) return name;
  std::string hashed(1, UID_MARK);
  hashed += HMACSHA1(name, key);
  return hashed;
}

std::string Util::encode(const Values& values) {
  const std::string text = util::json::encode(values);
  std::string body;
  body.reserve(1 + text.size() / 3 * 4 + 4 + text.size() / (BASE64_LINE_LENGTH / 4 * 3) + 1);
  body.push_back(BODY_MARK);
  appendBase64(body, text, true);
  return body;
}

Values Util::decode(const std::string& packet) {
  const std::string text = base64Decode(bodyOf(packet), true);
  // Depth is measured on the raw text before parsing, so overly nested input is rejected without
  // the parser descending into it.
  if (nestingDepth(text) > MAX_NESTING_DEPTH) {
    throw Exception("Could not parse JSON: nested deeper than " +
                    std::to_string(MAX_NESTING_DEPTH) + " levels.");
  }
  return util::json::decode(text);
}

// Brackets inside strings are skipped, honouring backslash escapes, and a closing bracket never
// takes the depth below zero: {"a":"[[","b":[1]} gives 2.
int Util::nestingDepth(const std::string& json) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : json) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

// The walk stops descending at `limit`, so the result is never more than limit + 1, enough to tell
// that the limit is exceeded without visiting deeper levels; a scalar gives 0, an empty array 1.
int Util::nestingDepth(const Json::Value& value, int limit) {
  if (!value.isArray() && !value.isObject()) return 0;
  if (limit <= 0) return 1;
  int deepest = 0;
  for (const auto& element : value) {
    deepest = std::max(deepest, nestingDepth(element, limit - 1));
    if (deepest >= limit) break;
  }
  return 1 + deepest;
}

std::string_view Util::bodyOf(std::string_view packet) {
  std::size_t offset = 0;
  auto remaining = [&] { return packet.size() - offset; };
  // Each section is skipped only when its mark is present and bytes remain after it; the
  // signature, sender and body mark are each optional and taken in that order.
  if (remaining() > SIGNATURE_LENGTH && packet[offset] == SIGNATURE_MARK)
    offset += SIGNATURE_LENGTH;
  if (remaining() > SENDER_LENGTH && packet[offset] == SENDER_MARK) offset += SENDER_LENGTH;
  if (remaining() > 1 && packet[offset] == BODY_MARK) offset += 1;
  return packet.substr(offset);
}

std::string Util::peekBody(std::string_view packet) { return std::string(bodyOf(packet)); }

void Util::appendSigned(std::string& out, std::string_view body, const std::string& publicKey,
                        const std::string& privateKey, long long timeMs) {
  const std::size_t start = out.size();
  out.reserve(start + SIGNATURE_LENGTH + 1 + publicKey.size() + MAX_TIME_DIGITS + body.size());
  // Layout: signature mark, 40 placeholder digits, sender mark, public key, signing time in
  // decimal milliseconds, body.
  out.push_back(SIGNATURE_MARK);
  out.append(HMAC_HEX_LENGTH, '0');
  out.push_back(SENDER_MARK);
  out += publicKey;
  std::array<char, MAX_TIME_DIGITS> digits{};
  // to_chars cannot run out of room: 20 characters hold any long long, sign included.
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), timeMs);
  out.append(digits.data(), written.ptr);
  out += body;
  // The MAC covers what follows its own section; it is written over the
  // placeholder digits, which it does not cover.
  const std::string_view covered = std::string_view(out).substr(start + SIGNATURE_LENGTH);
  threadHmac().hexMacInto(covered, privateKey, out.data() + start + 1);
}

std::string Util::sign(std::string_view body, const std::string& publicKey,
                       const std::string& privateKey) {
  std::string packet;
  appendSigned(packet, body, publicKey, privateKey, nowMilliseconds());
  return packet;
}

std::string Util::framedPacket(std::string_view body, const std::string& publicKey,
                               const std::string& privateKey) {
  std::string packet;
  packet.reserve(HEADER_LENGTH + SIGNATURE_LENGTH + 1 + publicKey.size() + MAX_TIME_DIGITS +
                 body.size());
  // The header is a mark and placeholder letters; once the rest is built, its length is written
  // over them, so 300 bytes after the header give "abcm".
  packet.push_back(HEADER_MARK);
  packet.append(HEADER_LENGTH - 1, 'a');
  appendSigned(packet, body, publicKey, privateKey, nowMilliseconds());
  const std::string length = pack(static_cast<long>(packet.size() - HEADER_LENGTH));
  packet.replace(1, length.size(), length);
  return packet;
}

bool Util::auth(std::string_view packet, const std::string& privateKey) {
  // The MAC is read at offset 1, so the packet must start with its signature mark, not a frame
  // header; CRYPTO_memcmp takes the same time wherever the digits differ.
  if (packet.size() < MIN_SIGNED_LENGTH) return false;
  std::array<char, HMAC_HEX_LENGTH> expected{};
  threadHmac().hexMacInto(packet.substr(SIGNATURE_LENGTH), privateKey, expected.data());
  return CRYPTO_memcmp(packet.data() + 1, expected.data(), HMAC_HEX_LENGTH) == 0;
}

std::string Util::toPacket(const Values& values, const std::string& publicKey,
                           const std::string& privateKey) {
  return framedPacket(encode(values), publicKey, privateKey);
}

bool Util::fromPacket(const std::string& packet, const std::string& privateKey, Values& out) {
  // Decoding runs only after the signature matches; a packet that fails the check leaves `out`
  // untouched.
  if (!auth(packet, privateKey)) return false;
  out = decode(packet);
  return true;
}

std::string Util::putMetaInfo(const std::string& text) {
  std::string framed;
  framed.reserve(HEADER_LENGTH + text.size());
  framed.push_back(HEADER_MARK);
  framed += pack(static_cast<long>(text.size()));
  framed += text;
  return framed;
}

std::string Util::stripMetaInfo(const std::string& packet) {
  // A packet no longer than the header has no payload and gives an empty string.
  if (packet.size() <= HEADER_LENGTH) return {};
  return packet.substr(HEADER_LENGTH);
}

std::string Util::pack(long length) {
  // Only the low 16 bits are kept, as four letters 'a' to 'p', one per hex digit, most significant
  // first: 300 = 0x012C gives "abcm".
  const unsigned long value = static_cast<unsigned long>(length) & 0xffffUL;
  std::string letters(4, 'a');
  for (int i = 0; i < 4; ++i) {
    letters[static_cast<std::size_t>(3 - i)] = static_cast<char>('a' + ((value >> (4 * i)) & 0xf));
  }
  return letters;
}

long Util::unpack(const std::string& letters) {
  // Reverses pack for its letters: "abcm" gives ((1·16)+2)·16+12 = 300; a shorter string uses only
  // the letters it has.
  long value = 0;
  for (std::size_t i = 0; i < 4 && i < letters.size(); ++i) {
    value = value * 16 + (letters[i] - 'a');
  }
  return value;
}

int Util::getPacketLength(const std::string& buffer) {
  // Only the length is read here; isFrameHeader is what checks the mark and letters.
  if (buffer.size() < HEADER_LENGTH) return -1;
  return static_cast<int>(unpack(buffer.substr(1, 4)));
}

bool Util::isFrameHeader(const std::string& buffer) {
  if (buffer.size() < HEADER_LENGTH || buffer[0] != HEADER_MARK) return false;
  return std::all_of(buffer.begin() + 1, buffer.begin() + HEADER_LENGTH,
                     [](char c) { return c >= 'a' && c <= 'p'; });
}

std::string Util::renderHTTPRequest(const Values& values, const std::string& publicKey,
                                    const std::string& privateKey, const std::string& host) {
  return "GET /packet/" + sign(encode(values), publicKey, privateKey) +
         "?format=packet HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

int Util::getContentLength(std::string text) {
  // Matching runs on a lowercase copy, so the header name matches in any case; the value must end
  // with a line break and the header block must be complete after it, otherwise -1 comes back, as
  // when there is no such header. A non-numeric value makes std::stoi throw.
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  const std::size_t position = text.find(CONTENT_LENGTH);
  if (position == std::string::npos) return -1;
  const std::size_t lineEnd = text.find(LINE_END, position);
  if (lineEnd == std::string::npos || text.find(HEADER_END, position) == std::string::npos) {
    return -1;
  }
  const std::size_t valueStart = position + std::char_traits<char>::length(CONTENT_LENGTH);
  return std::stoi(trim(text.substr(valueStart, lineEnd - valueStart)));
}

std::string Util::stripHeaders(const std::string& text) {
  const std::size_t end = text.find(HEADER_END);
  if (end == std::string::npos) return {};
  return text.substr(end + std::char_traits<char>::length(HEADER_END));
}

int Util::getEndOfChunkedTransferEncoding(const std::string& text) {
  const std::size_t position = text.find(CHUNK_END);
  // The result is the offset of the CRLF before the final zero chunk, not the end of the response.
  return position == std::string::npos ? -1 : static_cast<int>(position);
}

std::string Util::decodeChunkedTransferEncoding(std::string body) {
  std::string decoded;
  std::size_t offset = 0;
  while (offset < body.size()) {
    const std::size_t lineEnd = body.find(LINE_END, offset);
    if (lineEnd == std::string::npos) break;  // a size line without data: nothing more
    // The size is read as hex up to the first non-hex character, so an extension after ';' is
    // ignored; a line without any hex digit makes std::stoull throw. Example:
    // "5\r\nhello\r\n0\r\n\r\n" decodes to "hello", the zero chunk ending the loop at the body's
    // end.
    const unsigned long long size = std::stoull(body.substr(offset, lineEnd - offset), nullptr, 16);
    const std::size_t dataStart = lineEnd + 2;
    // A chunk cut short keeps the data that arrived, and decoding then stops.
    const std::size_t available = body.size() - std::min(dataStart, body.size());
    decoded.append(body, std::min(dataStart, body.size()),
                   static_cast<std::size_t>(std::min<unsigned long long>(size, available)));
    // Size line, its CRLF, the data and the CRLF after it.
    if (size > available || body.size() - dataStart - size < 2) break;
    offset = dataStart + static_cast<std::size_t>(size) + 2;
  }
  return decoded;
}

std::string Util::trim(std::string text) {
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  const auto first = std::find_if_not(text.begin(), text.end(), isSpace);
  const auto last = std::find_if_not(text.rbegin(), text.rend(), isSpace).base();
  // Text of only whitespace gives an empty string.
  if (first >= last) return {};
  return std::string(first, last);
}

bool Util::isAPIkey(const std::string& key) { return key.size() == API_KEY_LENGTH; }

bool Util::isTag(const std::string& tag) {
  // A tag is the tag mark followed by enough characters to reach MIN_TAG_LENGTH; nothing else
  // about the characters is checked.
  return tag.size() >= MIN_TAG_LENGTH && tag.front() == TAG_MARK;
}

bool Util::isUID(const std::string& uid) { return util::uid::isWellFormed(uid); }

bool Util::isKeyword(const std::string& word) {
  return word == KEYWORD_CLOUD || word == KEYWORD_REST;
}

bool Util::isHost(const std::string& host) {
  if (host.empty()) return false;
  boost::system::error_code error;
  // IP literals, IPv4 or IPv6, are accepted before any name rules apply.
  boost::asio::ip::make_address(host, error);
  if (!error) return true;
  constexpr std::size_t MAX_HOST_NAME = 253;
  if (host.size() > MAX_HOST_NAME) return false;
  std::size_t start = 0;
  // The name is split at dots and every label must pass isHostLabel, so an empty label, as in
  // "a..b" or after a trailing dot, rejects the name.
  while (true) {
    const std::size_t dot = host.find('.', start);
    if (!isHostLabel(
            host.substr(start, dot == std::string::npos ? std::string::npos : dot - start))) {
      return false;
    }
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// Port 0 is rejected along with anything past 65535.
bool Util::isPort(int port) { return port >= 1 && port <= 65535; }

}  // namespace orvex::outbox

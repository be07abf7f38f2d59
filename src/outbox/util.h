#pragma once

// The text form in which the message client and the message service exchange
// records, and the small protocol helpers around it.
//
// A framed packet on the persistent connection:
//
//   "0" LLLL  "1" <40 hex HMAC-SHA1>  "2" <public API key> <ms time>  "3" <body>
//
// LLLL is the length of everything after the five-character header, as four
// hexadecimal digits written with the letters 'a'..'p'. The HMAC covers every
// character after the signature section and is keyed with the private API
// key. The body is the record's JSON text in URL-safe Base64 with a line feed
// after every 72 characters and one at the end; the line feeds are signed.
// What is left after the five-character header is the "signed packet".
//
// All functions are stateless apart from a per-thread HMAC context that is
// reused between calls, and are safe to call from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/uid.h"
#include "orvex/values.h"

namespace orvex::outbox {

class Util {
 public:
  // Section markers and sizes of a packet.
  static constexpr char HEADER_MARK = '0';
  static constexpr char SIGNATURE_MARK = '1';
  static constexpr char SENDER_MARK = '2';
  static constexpr char BODY_MARK = '3';
  static constexpr std::size_t HEADER_LENGTH = 5;       // "0" + 4 letters
  static constexpr std::size_t SIGNATURE_LENGTH = 41;   // "1" + 40 hex digits
  static constexpr std::size_t SENDER_LENGTH = 46;      // "2" + key + 13-digit time
  static constexpr std::size_t MIN_SIGNED_LENGTH = 74;  // shorter packets never authenticate
  static constexpr long MAX_PACKET_LENGTH = 0xffff;     // what the length letters can hold
  static constexpr std::size_t BASE64_LINE_LENGTH = 72;

  // Room the message service may need in a record it relays: it adds a
  // "ticket" member (up to 19 digits) and signs the copy anew. Both grow the
  // signed packet by well under this many characters.
  static constexpr long SERVICE_RESERVE = 128;
  // Longest signed packet the client sends (65,407 characters). What fits is
  // guaranteed to fit the service's copy too, so an accepted put is never
  // refused for its size on the way.
  static constexpr long MAX_SENT_PACKET_LENGTH = MAX_PACKET_LENGTH - SERVICE_RESERVE;
  // Deepest nesting of arrays and objects a record may have ("{}" is one
  // level, {"a": []} two). Both ends refuse deeper records, which keeps the
  // cost of reading and writing a packet linear in its size.
  static constexpr int MAX_NESTING_DEPTH = 64;

  static constexpr std::size_t API_KEY_LENGTH = 32;
  static constexpr std::size_t UID_LENGTH = util::uid::BODY_LENGTH + 1;
  static constexpr std::size_t MIN_TAG_LENGTH = 3;
  static constexpr char UID_MARK = util::uid::MARK;
  static constexpr char TAG_MARK = '#';
  static constexpr const char* KEYWORD_CLOUD = "cloud";
  static constexpr const char* KEYWORD_REST = "rest";

  // Base64 of `text` with a line feed after every 72 output characters and
  // one line feed at the end (so "" gives "\n"). With `urlSafe`, '+', '/' and
  // '=' become '-', '_' and '.'.
  static std::string base64Encode(std::string_view text, bool urlSafe);
  // The same text appended to `out`, without an intermediate copy.
  static void appendBase64(std::string& out, std::string_view bytes, bool urlSafe);
  // Reverses the URL-safe replacements (when `urlSafe`) and decodes, skipping
  // every character outside the Base64 alphabet (line feeds, padding).
  // Never fails; bits of a dangling final character are dropped.
  static std::string base64Decode(std::string_view text, bool urlSafe);
  // The same bytes, written over `out` (whose capacity is reused).
  static void base64DecodeInto(std::string_view text, bool urlSafe, std::string& out);

  // 40 lowercase hex digits of HMAC-SHA1(key, message).
  static std::string HMACSHA1(std::string message, std::string key);

  // Decimal nanoseconds since the Unix epoch. Successive calls in one process
  // return strictly increasing values, so two calls never give the same one.
  static std::string unique();
  // "#" + unique().
  static std::string createUniqueTag();
  // A put identifier: PUT_ID_LENGTH letters and digits. newPutId() draws
  // them all from the operating system's CSPRNG (about 131 bits).
  // putId(prefix, n) is the n-th identifier of a series: its first half is
  // `prefix` (newPutIdPrefix(): half as many random characters, about 65
  // bits, so no two clients share one), the rest n in base 62, so that a
  // client's identifiers sort in the order it made them and the service's
  // index of them grows at one end.
  static constexpr std::size_t PUT_ID_LENGTH = 22;
  static std::string newPutId();
  static std::string newPutIdPrefix();
  static std::string putId(const std::string& prefix, std::uint64_t number);
  static bool isPutId(const std::string& id);
  // "~" + HMACSHA1(name, key) when name starts with "#"; otherwise name.
  static std::string hashIfTag(const std::string& name, const std::string& key);

  // "3" + URL-safe Base64 of the record's JSON text.
  static std::string encode(const Values& values);
  // The record in a packet's body. Throws orvex::Exception "Could not parse
  // JSON: ..." when the body is not Base64 of a JSON text or nests deeper
  // than MAX_NESTING_DEPTH (checked on the text before it is parsed).
  static Values decode(const std::string& packet);
  // Deepest nesting of arrays and objects in a JSON text (brackets inside
  // strings do not count); one pass over the text.
  static int nestingDepth(const std::string& json);
  // The same for a record; stops descending once `limit` levels have been
  // passed, so its cost and recursion stay bounded (the result is then
  // limit + 1).
  static int nestingDepth(const Json::Value& value, int limit);
  // The Base64 body with the signature, sender and body markers removed (each
  // only when present).
  static std::string peekBody(std::string_view packet);
  // The same section as a view into `packet`, which must outlive it.
  static std::string_view bodyOf(std::string_view packet);

  // "1" + HMAC + S where S = "2" + publicKey + now-in-ms + body.
  static std::string sign(std::string_view body, const std::string& publicKey,
                          const std::string& privateKey);
  // sign() with the time given, appended to `out`: the packet is built in
  // place, its MAC written last over a placeholder.
  static void appendSigned(std::string& out, std::string_view body, const std::string& publicKey,
                           const std::string& privateKey, long long timeMs);
  // putMetaInfo(sign(body, publicKey, privateKey)) built in one buffer.
  static std::string framedPacket(std::string_view body, const std::string& publicKey,
                                  const std::string& privateKey);
  // True when the packet is longer than 73 characters and its signature
  // matches the HMAC of the rest under `privateKey` (compared in constant
  // time).
  static bool auth(std::string_view packet, const std::string& privateKey);
  // Framed packet: putMetaInfo(sign(encode(values), publicKey, privateKey)).
  static std::string toPacket(const Values& values, const std::string& publicKey,
                              const std::string& privateKey);
  // When the signed packet authenticates, stores its record in `out` and
  // returns true; otherwise returns false and leaves `out` untouched. Throws
  // like decode() when an authentic packet does not hold JSON.
  static bool fromPacket(const std::string& packet, const std::string& privateKey, Values& out);

  // "0" + pack(length) + text.
  static std::string putMetaInfo(const std::string& text);
  // The text from offset 5; "" when the input is shorter than 6 characters.
  static std::string stripMetaInfo(const std::string& packet);
  // The low 16 bits of `length` as four letters 'a'..'p', most significant
  // first.
  static std::string pack(long length);
  // The length that four letters encode (letters outside 'a'..'p' give
  // meaningless but harmless values).
  static long unpack(const std::string& letters);
  // The length field of a framed buffer; -1 when shorter than 5 characters.
  static int getPacketLength(const std::string& buffer);
  // True when the buffer starts with a well-formed length header: "0" and
  // four letters 'a'..'p'. Readers use it to tell a stream that lost its
  // framing from one that is merely incomplete.
  static bool isFrameHeader(const std::string& buffer);

  // "GET /packet/" + signed packet + "?format=packet HTTP/1.1\r\nHost: " +
  // host + "\r\n\r\n".
  static std::string renderHTTPRequest(const Values& values, const std::string& publicKey,
                                       const std::string& privateKey, const std::string& host);
  // The Content-Length of a complete header block, or -1 while there is no
  // such header or the header block is not complete. Throws
  // std::invalid_argument / std::out_of_range for a malformed value.
  static int getContentLength(std::string text);
  // Everything after the first blank line; "" when there is none.
  static std::string stripHeaders(const std::string& text);
  // Position of the first "\r\n0\r\n\r\n", or -1.
  static int getEndOfChunkedTransferEncoding(const std::string& text);
  // Data of a chunked body given without its final "\r\n0\r\n\r\n". Throws
  // std::invalid_argument when a size line holds no hex digit.
  static std::string decodeChunkedTransferEncoding(std::string body);

  // Text without leading and trailing white space.
  static std::string trim(std::string text);

  static bool isAPIkey(const std::string& key);
  static bool isTag(const std::string& tag);
  // "~" followed by 40 printable ASCII characters other than "/": the one
  // rule for UIDs, applied by the library, the servers and the tools.
  static bool isUID(const std::string& uid);
  static bool isKeyword(const std::string& word);
  // An IPv4 or IPv6 literal or a DNS host name.
  static bool isHost(const std::string& host);
  static bool isPort(int port);
};

}  // namespace orvex::outbox

/*
 * Exercises the outbox Util helpers end to end: the four-letter length code and the five-character
 * frame header built on it, a line-broken base64 with a URL-safe alphabet, HMAC-SHA1 signing, the
 * identifier and host validators, the signed packet layout and its framing, JSON nesting limits,
 * and small HTTP parsing helpers. Packets are checked three ways: against offsets worked out by
 * hand, against reference builders defined in this file, and against a Python script that frames,
 * signs and decodes on its own. A change to the wire format therefore breaks several tests at
 * once. The tests share only the two fixed key strings and need no order.
 */
#include "outbox/util.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "orvex/exception.h"
#include "orvex/text.h"
#include "support/python.h"
#include "support/vectors.h"

namespace orvex::outbox {
namespace {

// Fixed 32-character keys: PUBLIC_KEY is copied verbatim into signed packets and PRIVATE_KEY is
// the HMAC key. The Python script repeats both literally, so they must change together.
const std::string PUBLIC_KEY = "0123456789abcdef0123456789abcdef";
const std::string PRIVATE_KEY = "fedcba9876543210fedcba9876543210";

TEST(UtilLength, PackAndUnpack) {
  // Each length maps to four letters, one per hex digit with 'a' as zero, so 300 = 0x12c gives a,
  // b, c, m. 65536 and 65537 wrap to 16 bits, which is why unpack is compared with length &
  // 0xffff.
  const std::pair<long, std::string> cases[] = {{0, "aaaa"},     {16, "aaba"},    {300, "abcm"},
                                                {65535, "pppp"}, {65536, "aaaa"}, {65537, "aaab"}};
  for (const auto& [length, letters] : cases) {
    EXPECT_EQ(Util::pack(length), letters) << length;
    EXPECT_EQ(Util::unpack(letters), length & 0xffff) << letters;
  }
}

TEST(UtilLength, MetaInfoAndPacketLength) {
  // putMetaInfo prefixes '0' and the packed length of its argument: an empty string gives 0aaaa,
  // and 300 characters give 0abcm.
  EXPECT_EQ(Util::putMetaInfo(""), "0aaaa");
  EXPECT_EQ(Util::putMetaInfo(std::string(300, 'x')).substr(0, 5), "0abcm");
  // stripMetaInfo drops the five header characters without checking them against the length, so a
  // header claiming one character still yields an empty rest.
  EXPECT_EQ(Util::stripMetaInfo("0aaab"), "");
  EXPECT_EQ(Util::stripMetaInfo("0aaabx"), "x");
  // Fewer than five characters cannot hold a header, so the result is -1; longer input is read
  // only in its first five characters.
  EXPECT_EQ(Util::getPacketLength("0abc"), -1);
  EXPECT_EQ(Util::getPacketLength("0abcm"), 300);
  EXPECT_EQ(Util::getPacketLength("0pppp..."), 65535);
  EXPECT_TRUE(Util::isFrameHeader("0abcm"));
  EXPECT_FALSE(Util::isFrameHeader("0abc"));
  EXPECT_FALSE(Util::isFrameHeader("1abcm"));
  // A header needs '0' first and four letters from a to p; q would be digit 16.
  EXPECT_FALSE(Util::isFrameHeader("0abqm"));
}

TEST(UtilBase64, LineFeedsAndPadding) {
  // Empty input still ends in a line feed, in both alphabets.
  EXPECT_EQ(Util::base64Encode("", false), "\n");
  EXPECT_EQ(Util::base64Encode("", true), "\n");
  // 54 bytes make exactly 72 letters, one full line, so the only line feed is the closing one at
  // index 72.
  const std::string line54 = Util::base64Encode(std::string(54, 'a'), false);
  EXPECT_EQ(line54.size(), 73u);
  EXPECT_EQ(line54.back(), '\n');
  EXPECT_EQ(line54.find('\n'), 72u);
  const std::string line55 = Util::base64Encode(std::string(55, 'a'), false);
  // 55 bytes spill one byte into a second line: 72 letters, a feed, the padded 4-letter group for
  // the last 'a', and a feed.
  ASSERT_EQ(line55.size(), 72u + 1 + 4 + 1);
  EXPECT_EQ(line55[72], '\n');
  EXPECT_EQ(line55.substr(73), "YQ==\n");
  // URL-safe output writes the padding as dots.
  EXPECT_EQ(Util::base64Encode(std::string(55, 'a'), true).substr(73), "YQ..\n");
}

TEST(UtilBase64, UrlSafeAlphabet) {
  // 0xfb 0xff 0xbf encodes to "+/+/" in the standard alphabet; one more byte
  // brings padding.
  const std::string bytes("\xfb\xff\xbf\xfb\xff\xbf\x01", 7);
  EXPECT_EQ(Util::base64Encode(bytes, false), "+/+/+/+/AQ==\n");
  EXPECT_EQ(Util::base64Encode(bytes, true), "-_-_-_-_AQ..\n");
  // Each alphabet decodes its own output, padding and trailing line feed included, back to the
  // same seven bytes.
  EXPECT_EQ(Util::base64Decode("-_-_-_-_AQ..\n", true), bytes);
  EXPECT_EQ(Util::base64Decode("+/+/+/+/AQ==\n", false), bytes);
}

// Lengths 0 to 299 cover every remainder mod 3 and several line counts. Each encoding must decode
// back and carry a line feed at 72, 145 and every 73 characters after.
TEST(UtilBase64, RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    for (bool urlSafe : {false, true}) {
      const std::string text = Util::base64Encode(bytes, urlSafe);
      EXPECT_EQ(Util::base64Decode(text, urlSafe), bytes) << i;
      for (std::size_t at = 72; at < text.size(); at += 73) EXPECT_EQ(text[at], '\n');
    }
    bytes.push_back(static_cast<char>(i * 37 + 11));
  }
}

TEST(UtilBase64, DecoderSkipsForeignCharacters) {
  // Line feeds, CR and '!' lie outside the alphabet and are skipped rather than rejected.
  EXPECT_EQ(Util::base64Decode("Zm9v\n!YmFy\r\n", false), "foobar");
  // In the URL-safe reading '.' is padding and the space is skipped, so YmE. yields ba.
  EXPECT_EQ(Util::base64Decode("Zm9v YmE.", true), "fooba");
  EXPECT_EQ(Util::base64Decode("", true), "");
}

// The encoder's text, from the plain encoder: the standard text cut into
// lines of 72 with a line feed after each (one alone for no bytes), then the
// URL-safe letters.
std::string lineBrokenBase64(const std::string& bytes, bool urlSafe) {
  const std::string plain = util::base64::encode(bytes);
  std::string text;
  for (std::size_t at = 0; at < plain.size(); at += 72) text += plain.substr(at, 72) + "\n";
  // The loop adds nothing for empty input, so the lone line feed is set here.
  if (plain.empty()) text = "\n";
  if (urlSafe) {
    // Maps '+', '/' and '=' to '-', '_' and '.'. Line feeds are untouched, so mapping after line
    // breaking gives the same layout.
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c == '=' ? '.' : c;
  }
  return text;
}

TEST(UtilBase64, EncoderIsLineBrokenStandardBase64) {
  std::string bytes;
  for (int i = 0; i < 220; ++i) {
    for (bool urlSafe : {false, true}) {
      const std::string expected = lineBrokenBase64(bytes, urlSafe);
      EXPECT_EQ(Util::base64Encode(bytes, urlSafe), expected) << i << " " << urlSafe;
      // appendBase64 must add to the existing content, so a leading 3 is kept and checked.
      std::string appended = "3";
      Util::appendBase64(appended, bytes, urlSafe);
      EXPECT_EQ(appended, "3" + expected) << i << " " << urlSafe;
    }
    // Every byte value, so that both 62nd and 63rd letters and all
    // padding lengths occur.
    bytes.push_back(static_cast<char>(i * 251 + 7));
  }
}

TEST(UtilBase64, DecoderReadingRules) {
  std::string longText;
  std::string longBytes;
  for (int i = 0; i < 120; ++i) {
    // Each QUJD group decodes to ABC. Every third group is followed by a line feed and the rest by
    // '.', which the URL-safe reading skips as inner padding, so 120 groups decode to 360 bytes.
    longText += "QUJD";
    longText += i % 3 == 0 ? "\n" : ".";
    longBytes += "ABC";
  }
  struct Case {
    std::string text;
    bool urlSafe;
    std::string bytes;
  };
  const Case cases[] = {
      {"-_-_", false, ""},                // URL-safe letters are skipped in the standard reading
      {"+/+/", true, "\xfb\xff\xbf"},     // standard letters are read in the URL-safe one
      {"Zg==Zm9v", false, "f\006f\366"},  // padding inside is skipped, not an end
      {"Zg..", true, "f"},
      {"Zg..", false, "f"},
      {"Z", false, ""},  // a dangling character gives nothing
      {"Zm9vY", true, "foo"},
      {"Zh", false, "f"},  // unused bits are dropped, not checked
      {"Zm\r\n9v\t ", false, "foo"},
      {"Zm9v\xe9\xff", true, "foo"},  // bytes above 0x7f are skipped
      {std::string("Zm\0009v", 5), false, "foo"},
      {longText, true, longBytes},  // longer than the decoder's block, skips across it
  };
  // A 1000-character buffer of x: base64DecodeInto must replace its content, so any leftover
  // character fails the comparison.
  std::string reused(1000, 'x');
  for (const auto& [text, urlSafe, bytes] : cases) {
    EXPECT_EQ(Util::base64Decode(text, urlSafe), bytes) << text;
    Util::base64DecodeInto(text, urlSafe, reused);
    EXPECT_EQ(reused, bytes) << text;
  }
}

TEST(UtilHmac, WycheproofFullLengthTags) {
  const Json::Value vectors = kova_test::loadVectors("wycheproof/hmac_sha1_test.json");
  int checked = 0;
  for (const auto& group : vectors["testGroups"]) {
    // Only groups with 160-bit tags are checked, matching the full SHA-1 output that HMACSHA1
    // returns; truncated-tag groups are skipped.
    if (group["tagSize"].asInt() != 160) continue;
    for (const auto& test : group["tests"]) {
      const std::string key = kova_test::fromHex(test["key"].asString());
      const std::string message = kova_test::fromHex(test["msg"].asString());
      // The computed tag is compared as text with the file's tag, and that equality must hold
      // exactly for the valid vectors.
      const bool valid = test["result"].asString() == "valid";
      EXPECT_EQ(Util::HMACSHA1(message, key) == test["tag"].asString(), valid)
          << "tcId " << test["tcId"].asInt();
      ++checked;
    }
  }
  // Guards against a missing or empty vector file, which would otherwise pass with nothing
  // checked.
  EXPECT_GT(checked, 80);
}

TEST(UtilHmac, KeyChangesBetweenCallsOnOneThread) {
  // The per-thread context must not keep the previous key.
  const std::string a = Util::HMACSHA1("message", "key-a");
  const std::string b = Util::HMACSHA1("message", "key-b");
  EXPECT_NE(a, b);
  EXPECT_EQ(Util::HMACSHA1("message", "key-a"), a);
  EXPECT_EQ(Util::HMACSHA1("message", ""), "d5d1ed05121417247616cfc8378f360a39da7cfa");
}

TEST(UtilIdentifiers, HashIfTag) {
  // Hashing a tag gives 41 characters that isUID accepts, and everything after the first character
  // is lowercase hex.
  const std::string hashed = Util::hashIfTag("#x", "");
  EXPECT_EQ(hashed.size(), 41u);
  EXPECT_TRUE(Util::isUID(hashed));
  EXPECT_EQ(hashed.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  // The same tag and key always give the same result, and another key gives another one.
  EXPECT_EQ(Util::hashIfTag("#x", ""), hashed);
  EXPECT_NE(Util::hashIfTag("#x", PRIVATE_KEY), hashed);
  // Only a leading '#' marks a tag; other strings come back unchanged.
  EXPECT_EQ(Util::hashIfTag("a#x", PRIVATE_KEY), "a#x");
  EXPECT_EQ(Util::hashIfTag("rest", PRIVATE_KEY), "rest");
}

TEST(UtilIdentifiers, UniqueNeverRepeats) {
  std::set<std::string> seen;
  unsigned long long previous = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = Util::unique();
    EXPECT_TRUE(seen.insert(id).second);
    // Ids are decimal numbers that must strictly increase over 1000 calls in a row, which also
    // makes them distinct.
    EXPECT_GT(std::stoull(id), previous);
    previous = std::stoull(id);
  }
  const std::string tag = Util::createUniqueTag();
  EXPECT_EQ(tag.front(), '#');
  EXPECT_TRUE(Util::isTag(tag));
}

TEST(UtilIdentifiers, Validators) {
  // A 32-character key passes; one character fewer fails.
  EXPECT_TRUE(Util::isAPIkey(PUBLIC_KEY));
  EXPECT_FALSE(Util::isAPIkey(PUBLIC_KEY.substr(1)));
  // A tag needs '#' first and at least two characters after it.
  EXPECT_FALSE(Util::isTag("#a"));
  EXPECT_TRUE(Util::isTag("#ab"));
  EXPECT_FALSE(Util::isTag("ab#"));
  // A UID is '~' plus 40 characters: 39 is too short, and '#' is not accepted as the lead.
  EXPECT_TRUE(Util::isUID("~" + std::string(40, 'a')));
  EXPECT_FALSE(Util::isUID("~" + std::string(39, 'a')));
  EXPECT_FALSE(Util::isUID("#" + std::string(40, 'a')));
  // Printable ASCII only, and no path separator: UIDs name files and log lines.
  for (const std::string& bad : {"~" + std::string(39, 'a') + "/", "~" + std::string(39, 'a') + " ",
                                 "~" + std::string(39, 'a') + "\n", "~" + std::string(39, 'a') + "\x1b",
                                 "~" + std::string(39, 'a') + "\xc3"}) {
    EXPECT_FALSE(Util::isUID(bad)) << bad;
  }
  // The final character may itself be '~'. The rejected list above covers a slash, a space, a line
  // feed, an escape and a byte above 0x7f.
  EXPECT_TRUE(Util::isUID("~" + std::string(39, 'a') + "~"));
  EXPECT_TRUE(Util::isKeyword("rest"));
  EXPECT_TRUE(Util::isKeyword("cloud"));
  EXPECT_FALSE(Util::isKeyword("bob"));
  // Ports run from 1 to 65535 inclusive.
  EXPECT_FALSE(Util::isPort(0));
  EXPECT_FALSE(Util::isPort(65536));
  EXPECT_TRUE(Util::isPort(65535));
  EXPECT_TRUE(Util::isPort(1));
  // IPv4, IPv6 and dotted names with inner hyphens pass. Empty names, leading or trailing hyphens,
  // empty labels, spaces and slashes fail.
  for (const char* host :
       {"127.0.0.1", "::1", "fe80::1", "localhost", "relay.example.org", "a-b.c"}) {
    EXPECT_TRUE(Util::isHost(host)) << host;
  }
  for (const char* host : {"", "-bad.org", "a..b", "has space", "x/y", "a.b-"}) {
    EXPECT_FALSE(Util::isHost(host)) << host;
  }
}

TEST(UtilPacket, SignedLayout) {
  const std::string body = Util::encode(Values::init("action", "bind"));
  const std::string packet = Util::sign(body, PUBLIC_KEY, PRIVATE_KEY);
  // Layout: '1', a 40-character hex HMAC, '2', the 32-character public key, 13 decimal time
  // digits, then the body; 46 is 1 + 32 + 13.
  ASSERT_EQ(packet.size(), 41u + 46 + body.size());
  EXPECT_EQ(packet[0], '1');
  // The HMAC covers everything from index 41, the '2' onward, keyed with the private key.
  EXPECT_EQ(packet.substr(1, 40), Util::HMACSHA1(packet.substr(41), PRIVATE_KEY));
  EXPECT_EQ(packet[41], '2');
  EXPECT_EQ(packet.substr(42, 32), PUBLIC_KEY);
  EXPECT_EQ(packet.substr(74, 13).find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(packet.substr(87), body);
  EXPECT_TRUE(Util::auth(packet, PRIVATE_KEY));
  // auth recomputes the HMAC with the key it is given, so the public key does not verify.
  EXPECT_FALSE(Util::auth(packet, PUBLIC_KEY));

  const std::string framed =
      Util::toPacket(Values::init("action", "bind"), PUBLIC_KEY, PRIVATE_KEY);
  // toPacket adds the five-character frame header, whose length counts only the signed packet
  // after it.
  EXPECT_EQ(Util::getPacketLength(framed), static_cast<int>(framed.size()) - 5);
  EXPECT_EQ(framed.substr(0, 1), "0");
}

// The signed packet as it is composed from its sections: "1" + HMAC of the
// rest + the rest.
std::string composedPacket(const std::string& body, const std::string& publicKey,
                           const std::string& privateKey, const std::string& time) {
  const std::string rest = "2" + publicKey + time + body;
  return "1" + Util::HMACSHA1(rest, privateKey) + rest;
}

TEST(UtilPacket, BuilderMatchesTheComposedPacket) {
  const std::string bodies[] = {
      "", "3", Util::encode(Values::init("action", "bind")),
      "3" + std::string(Util::MAX_PACKET_LENGTH, 'x'),  // beyond what a frame can describe
  };
  // One time has a single digit. appendSigned writes the time in plain decimal, so with time 1 the
  // body starts right after it; the fixed offsets 74 to 86 used elsewhere hold only for 13-digit
  // times.
  const std::pair<std::string, long long> keysAndTimes[] = {
      {PRIVATE_KEY, 1700000000000LL}, {"", 1LL}, {PRIVATE_KEY + "!", 9999999999999LL}};
  for (const auto& body : bodies) {
    for (const auto& [privateKey, time] : keysAndTimes) {
      const std::string expected =
          composedPacket(body, PUBLIC_KEY, privateKey, std::to_string(time));
      // appendSigned appends after the existing text instead of replacing it.
      std::string packet = "before";
      Util::appendSigned(packet, body, PUBLIC_KEY, privateKey, time);
      EXPECT_EQ(packet, "before" + expected) << body.size() << " " << time;

      const std::string framed = Util::framedPacket(body, PUBLIC_KEY, privateKey);
      ASSERT_GE(framed.size(), Util::HEADER_LENGTH + Util::SIGNATURE_LENGTH + 46);
      // framedPacket and sign read the clock, so the time is taken back from their output, past
      // the header for the framed one, and the reference packet is rebuilt with it.
      const std::string signedAt = framed.substr(Util::HEADER_LENGTH + 74, 13);
      EXPECT_EQ(framed, Util::putMetaInfo(composedPacket(body, PUBLIC_KEY, privateKey, signedAt)))
          << body.size();
      const std::string signedNow = Util::sign(body, PUBLIC_KEY, privateKey);
      EXPECT_EQ(signedNow, composedPacket(body, PUBLIC_KEY, privateKey, signedNow.substr(74, 13)))
          << body.size();
    }
  }
}

TEST(UtilPacket, AuthRejectsTamperingAndShortPackets) {
  const std::string packet =
      Util::sign(Util::encode(Values::init("k", "v")), PUBLIC_KEY, PRIVATE_KEY);
  // Flips the signature's first and last hex digit, a character inside the public key, and one in
  // the body; each change must break the HMAC match.
  for (std::size_t at : {std::size_t{1}, std::size_t{40}, std::size_t{50}, packet.size() - 2}) {
    std::string tampered = packet;
    tampered[at] = tampered[at] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(Util::auth(tampered, PRIVATE_KEY)) << at;
  }
  // 73 characters never pass, even with a matching signature.
  const std::string rest = "2" + std::string(31, 'k');
  const std::string short73 = "1" + Util::HMACSHA1(rest, PRIVATE_KEY) + rest;
  ASSERT_EQ(short73.size(), 73u);
  EXPECT_FALSE(Util::auth(short73, PRIVATE_KEY));
  // One more character makes 74 and passes, so 74 is the shortest packet auth accepts.
  const std::string rest74 = rest + "x";
  EXPECT_TRUE(Util::auth("1" + Util::HMACSHA1(rest74, PRIVATE_KEY) + rest74, PRIVATE_KEY));
}

TEST(UtilPacket, FromPacketRoundTrip) {
  Values record;
  record["action"] = "put";
  record["payload"]["text"] = "h\xc3\xa9llo +/= world";
  record["payload"]["n"] = 42;
  const std::string packet = Util::stripMetaInfo(Util::toPacket(record, PUBLIC_KEY, PRIVATE_KEY));
  Values out = Values::init("untouched", "yes");
  // A wrong key makes fromPacket return false and leaves the output record as it was.
  EXPECT_FALSE(Util::fromPacket(packet, PUBLIC_KEY, out));
  EXPECT_EQ(out.getString("untouched"), "yes");
  // With the right key the record is replaced entirely, so the untouched field must be gone for
  // the equality to hold.
  ASSERT_TRUE(Util::fromPacket(packet, PRIVATE_KEY, out));
  EXPECT_EQ(out, record);
  // decode takes no key, so it reads the body without checking the signature.
  EXPECT_EQ(Util::decode(packet), record);
}

TEST(UtilPacket, PeekBody) {
  const std::string body = Util::encode(Values::init("a", "b"));
  const std::string packet = Util::sign(body, PUBLIC_KEY, PRIVATE_KEY);
  const std::string bare = body.substr(1);
  // Body encodings start with '3'. peekBody returns the text after it whether given the whole
  // signed packet, the part from the '2' onward, or the bare body.
  EXPECT_EQ(Util::peekBody(packet), bare);
  EXPECT_EQ(Util::peekBody(body), bare);  // a bare "3" body is read as well
  EXPECT_EQ(Util::peekBody(packet.substr(41)), bare);
  // A lone 3 comes back as 3, not as an empty string.
  EXPECT_EQ(Util::peekBody("3"), "3");
  EXPECT_EQ(Util::decode(body), Values::init("a", "b"));
}

TEST(UtilPacket, DecodeOfGarbageThrowsParseError) {
  try {
    Util::decode("3" + Util::base64Encode("not json {", true));
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // Only the message prefix is fixed, so the parser's text after it may change freely.
    EXPECT_EQ(std::string(e.what()).rfind("Could not parse JSON: ", 0), 0u);
  }
}

// A record `depth` levels deep: objects {"n": ...} around an empty array.
Values nestedRecord(int depth) {
  Values record;
  Json::Value* level = &record;
  // Depth counts the array too: depth - 1 objects, each under key n, wrap it, so depth 1 is a bare
  // empty array.
  for (int i = 1; i < depth; ++i) level = &(*level)["n"];
  *level = Json::Value(Json::arrayValue);
  return record;
}

TEST(UtilPacket, NestingDepthIsBoundedBeforeParsing) {
  const std::vector<std::pair<std::string, int>> texts = {
      {R"("plain")", 0},
      {"{}", 1},
      {R"({"a": [1, {"b": []}]})", 4},
      {R"({"a": "[[[{{{"})", 1},
      {R"({"a": "quote \" and [", "b": [[]]})", 3},
      {R"({"a": "backslash \\", "b": [[]]})", 3},
      {"[[[]]] [[]]", 3},
  };
  // Text depth is the deepest bracket level. Brackets inside strings are ignored, including after
  // an escaped quote and around an escaped backslash before the closing quote, and separate
  // top-level values give the maximum, not the sum.
  for (const auto& [text, depth] : texts) EXPECT_EQ(Util::nestingDepth(text), depth) << text;
  // With a limit, the record walk reports limit + 1 once the limit is exceeded and stops there, so
  // depth 5000 still gives 65.
  EXPECT_EQ(Util::nestingDepth(nestedRecord(64), 64), 64);
  EXPECT_EQ(Util::nestingDepth(nestedRecord(65), 64), 65);
  EXPECT_EQ(Util::nestingDepth(nestedRecord(5000), 64), 65) << "stops at the limit";

  const auto packetOf = [](const Values& record) {
    return Util::sign(Util::encode(record), PUBLIC_KEY, PRIVATE_KEY);
  };
  // decode accepts exactly MAX_NESTING_DEPTH levels and rejects one more with a parse error naming
  // 64, so the constant and the message must agree.
  EXPECT_EQ(Util::decode(packetOf(nestedRecord(Util::MAX_NESTING_DEPTH))),
            nestedRecord(Util::MAX_NESTING_DEPTH));
  try {
    Util::decode(packetOf(nestedRecord(Util::MAX_NESTING_DEPTH + 1)));
    FAIL() << "a record one level too deep was read";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Could not parse JSON: nested deeper than 64 levels.");
  }
}

TEST(UtilPacket, PythonPeerReadsAndMakesPackets) {
  // An independent implementation of the framing checks our packet and
  // produces one that we must accept.
  Values record;
  // A 200-character text makes the base64 body span several 72-letter lines, so the script's line
  // checks have something to check.
  record["payload"]["text"] = std::string(200, '?') + "~~~>>>";
  const std::string framed = Util::toPacket(record, PUBLIC_KEY, PRIVATE_KEY);
  // The script reads the four header letters as hex digits counted from 'a', checks the HMAC and
  // layout, and requires full 72-letter lines except the last before decoding. It then signs its
  // own reply with a fixed 13-digit time and prints it without a frame header.
  const std::string script = R"PY(
import sys, hmac, hashlib, base64, json
framed = sys.stdin.read()
pub, prv = "0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210"
assert framed[0] == "0"
n = 0
for c in framed[1:5]: n = n * 16 + ord(c) - ord("a")
packet = framed[5:]
assert n == len(packet), (n, len(packet))
assert packet[1:41] == hmac.new(prv.encode(), packet[41:].encode(), hashlib.sha1).hexdigest()
assert packet[41] == "2" and packet[42:74] == pub and packet[87] == "3"
body = packet[88:]
lines = body.split("\n")
assert lines[-1] == "" and all(len(l) == 72 for l in lines[:-2]) and 0 < len(lines[-2]) <= 72
std = body.replace("-", "+").replace("_", "/").replace(".", "=").replace("\n", "")
record = json.loads(base64.b64decode(std))
assert record["payload"]["text"].endswith("~~~>>>")
text = json.dumps({"from": "python", "payload": {"ok": True}}).encode()
enc = base64.b64encode(text).decode()
enc = "".join(enc[i:i+72] + "\n" for i in range(0, len(enc), 72))
enc = enc.replace("+", "-").replace("/", "_").replace("=", ".")
signed = "2" + pub + "1700000000000" + "3" + enc
print("1" + hmac.new(prv.encode(), signed.encode(), hashlib.sha1).hexdigest() + signed, end="")
)PY";
  const std::string answer = kova_test::runPython(script, framed);
  Values out;
  // The reply is an unframed signed packet, which fromPacket reads directly.
  ASSERT_TRUE(Util::fromPacket(answer, PRIVATE_KEY, out)) << answer;
  EXPECT_EQ(out.getString("from"), "python");
  EXPECT_TRUE(out.getValues("payload").getBool("ok"));
}

TEST(UtilHttp, RenderRequest) {
  const std::string request =
      Util::renderHTTPRequest(Values::init("a", "b"), PUBLIC_KEY, PRIVATE_KEY, "127.0.0.1:8080");
  ASSERT_EQ(request.rfind("GET /packet/1", 0), 0u);
  const std::string tail = "?format=packet HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
  const std::size_t end = request.find(tail);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(end + tail.size(), request.size());
  // The request line starts with GET /packet/, 12 characters, so the signed packet runs from there
  // up to the query string.
  const std::string packet = request.substr(12, end - 12);
  EXPECT_TRUE(Util::auth(packet, PRIVATE_KEY));
  EXPECT_EQ(Util::decode(packet), Values::init("a", "b"));
}

TEST(UtilHttp, ContentLength) {
  // Header names match without regard to case, and spaces around the number are allowed. Without
  // the blank line that ends the headers, or without the header, the result is -1.
  const std::pair<std::string, int> cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 12},
      {"HTTP/1.1 200 OK\r\ncontent-LENGTH:7\r\nX: y\r\n\r\nbody", 7},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n", -1},  // header block incomplete
      {"HTTP/1.1 200 OK\r\nContent-Length: 12", -1},
      {"HTTP/1.1 200 OK\r\n\r\n", -1},
      {"HTTP/1.1 200 OK\r\nContent-Length:  0 \r\n\r\n", 0},
  };
  for (const auto& [text, length] : cases) EXPECT_EQ(Util::getContentLength(text), length) << text;
  // A non-numeric value throws invalid_argument and one beyond int range throws out_of_range, the
  // same types std::stoi throws.
  EXPECT_THROW(Util::getContentLength("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"),
               std::invalid_argument);
  EXPECT_THROW(Util::getContentLength("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"),
               std::out_of_range);
}

TEST(UtilHttp, HeadersAndChunks) {
  // stripHeaders cuts at the first blank line only, so later blank lines stay in the body; with no
  // blank line the result is empty.
  EXPECT_EQ(Util::stripHeaders("HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody\r\n\r\nmore"),
            "body\r\n\r\nmore");
  EXPECT_EQ(Util::stripHeaders("HTTP/1.1 200 OK\r\nA: b\r\n"), "");
  // The end is the index where the closing \r\n0\r\n\r\n starts: 3 + 3 + 5 = 11 here. Without the
  // final blank line it is -1.
  EXPECT_EQ(Util::getEndOfChunkedTransferEncoding("x\r\n5\r\nhello\r\n0\r\n\r\n"), 11);
  EXPECT_EQ(Util::getEndOfChunkedTransferEncoding("5\r\nhello\r\n0\r\n"), -1);

  // Sizes are hex (a is 10) and text after ';' is ignored. A missing final zero chunk is accepted,
  // and short data returns what is present.
  const std::pair<std::string, std::string> cases[] = {
      {"5\r\nhello\r\n6\r\n world", "hello world"},
      {"5\r\nhello", "hello"},
      {"a;ext=1\r\n0123456789\r\n1\r\n!", "0123456789!"},
      {"5\r\nhel", "hel"},  // truncated data: what is there
      {"", ""},
  };
  for (const auto& [body, decoded] : cases) {
    EXPECT_EQ(Util::decodeChunkedTransferEncoding(body), decoded) << body;
  }
  // A size line that is not hex, or is empty, throws invalid_argument.
  EXPECT_THROW(Util::decodeChunkedTransferEncoding("zz\r\nhello"), std::invalid_argument);
  EXPECT_THROW(Util::decodeChunkedTransferEncoding("\r\nhello"), std::invalid_argument);
}

TEST(UtilText, Trim) {
  // Removes spaces, tabs, CR and LF at both ends and keeps inner spaces.
  EXPECT_EQ(Util::trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(Util::trim(" \n "), "");
  EXPECT_EQ(Util::trim(""), "");
}

}  // namespace
}  // namespace orvex::outbox

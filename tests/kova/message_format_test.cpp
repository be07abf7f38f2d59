/*
 * Tests the message model and its wire form. It checks that fields pass through the message
 * layers, that the data string covers every field except the mutable data, and that the JSON form
 * has nine string members in sorted order. It also checks that the direct text writer and reader
 * match the general JSON writer and reader, and that received text is validated and rejected with
 * orvex exceptions. sample() provides the fixed message that most cases change one member of.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "kit_test_util.h"
#include "kova/constants.h"
#include "kova/signed_kova_message.h"
#include "orvex/message.h"
#include "orvex/text.h"
#include "orvex/values.h"

namespace orvex::kova {
namespace {

using testing::errorOf;

// The error both readers give when the shape, action, version or a required member is wrong.
const std::string INVALID = "Message structure is not a valid message structure.";
const std::string KEY_ID = "AQIDBAUGBwg=";  // 01 02 ... 08

// The constructor arguments are signature, nonce, key ID, sender, cipher text, immutable data and
// mutable data, matching the getters checked below.
SignedKovaMessage sample() {
  return SignedKovaMessage("c2lnbmF0dXJl", Nonce(3), KEY_ID, testing::uid('a'), "Q0lQSEVS",
                           "immutable", "mutable");
}

TEST(MessageModel, LayersCarryTheirFields) {
  const Message plain("secret", "immutable", "mutable");
  const KovaMessage sent(testing::uid('u'), plain);
  EXPECT_EQ(sent.uid(), testing::uid('u'));
  EXPECT_EQ(sent.secretData(), "secret");
  EXPECT_EQ(sent.immutableData(), "immutable");
  EXPECT_EQ(sent.mutableData(), "mutable");

  const SignedKovaMessage signed_message = sample();
  EXPECT_EQ(static_cast<unsigned long>(signed_message.nonce()), 3u);
  EXPECT_EQ(signed_message.keyID(), KEY_ID);
  EXPECT_EQ(signed_message.secretData(), "Q0lQSEVS");
  EXPECT_EQ(signed_message.base64Signature(), "c2lnbmF0dXJl");
}

// The expected text joins the parts with no separators: after the leading part come the key ID,
// the sender U, the nonce text, the cipher text C and the immutable data I. The mutable data M is
// left out.
TEST(DataString, MatchesTheDocumentedExampleByteForByte) {
  const EncryptedKovaMessage message(Nonce(0), "AAAAAAAAAAA=", "U", "C", "I", "M");
  EXPECT_EQ(message.getDataString(), "SYM_MSGVERSIONAAAAAAAAAAA=UAAAAAA==CI");
}

// Changing only the mutable data leaves the string unchanged, while changing any other single
// field alters it. That is what makes MUTABLE changeable after signing.
TEST(DataString, CoversEveryFieldButTheMutableData) {
  const std::string base = sample().getDataString();
  const SignedKovaMessage s = sample();
  auto variant = [&](const std::string& keyID, const std::string& uid, unsigned long nonce,
                     const std::string& cipher, const std::string& ip,
                     const std::string& mutableData) {
    return EncryptedKovaMessage(Nonce(nonce), keyID, uid, cipher, ip, mutableData).getDataString();
  };
  EXPECT_EQ(variant(s.keyID(), s.uid(), 3, s.secretData(), s.immutableData(), "changed"), base);
  EXPECT_NE(variant("AAAAAAAAAAA=", s.uid(), 3, s.secretData(), s.immutableData(), "mutable"),
            base);
  EXPECT_NE(variant(s.keyID(), testing::uid('b'), 3, s.secretData(), s.immutableData(), "mutable"),
            base);
  EXPECT_NE(variant(s.keyID(), s.uid(), 4, s.secretData(), s.immutableData(), "mutable"), base);
  EXPECT_NE(variant(s.keyID(), s.uid(), 3, "Q0lQSEVT", s.immutableData(), "mutable"), base);
  EXPECT_NE(variant(s.keyID(), s.uid(), 3, s.secretData(), "immutablE", "mutable"), base);
}

// Every member must be a string. The JSON encoder must write the names in alphabetical order,
// which is checked by each name appearing after the one before it.
TEST(WireForm, NineStringMembersInKeyOrder) {
  const Values values = sample();
  std::set<std::string> members;
  for (const auto& name : values.getMemberNames()) {
    members.insert(name);
    EXPECT_TRUE(values[name].isString()) << name;
  }
  EXPECT_EQ(members,
            (std::set<std::string>{"ACTION", "CIPHER_TEXT", "INTEGRITY_PROTECTED", "KEY_ID",
                                   "MUTABLE", "NONCE", "SENDER", "SIGNATURE", "VERSION"}));
  EXPECT_EQ(values.getString("ACTION"), "SYM_MSG");
  EXPECT_EQ(values.getString("VERSION"), "0.5.0-draft1");
  EXPECT_EQ(values.getString("NONCE"), "AwAAAA==");
  EXPECT_EQ(values.getString("KEY_ID"), KEY_ID);
  EXPECT_EQ(values.getString("SENDER"), testing::uid('a'));

  const std::string text = util::json::encode(values);
  std::size_t last = 0;
  for (const char* name : {"ACTION", "CIPHER_TEXT", "INTEGRITY_PROTECTED", "KEY_ID", "MUTABLE",
                           "NONCE", "SENDER", "SIGNATURE", "VERSION"}) {
    // This finds the first quoted occurrence of the name. The sample values contain none of the
    // member names, so each hit is the key itself.
    const std::size_t at = text.find(std::string("\"") + name + "\"");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
}

// Encoding then decoding must keep the data string, the mutable data, the signature and the nonce
// value 3.
TEST(WireForm, ReadsBackWhatItWrites) {
  const SignedKovaMessage original = sample();
  const SignedKovaMessage read =
      SignedKovaMessage::fromMessageStructure(util::json::decode(util::json::encode(original)));
  EXPECT_EQ(read.getDataString(), original.getDataString());
  EXPECT_EQ(read.mutableData(), original.mutableData());
  EXPECT_EQ(read.base64Signature(), original.base64Signature());
  EXPECT_EQ(static_cast<unsigned long>(read.nonce()), 3u);
}

// The Kit writes its messages without a JSON tree when it can: the text must
// be the writer's, byte for byte, whatever the application's data holds.
TEST(WireForm, TextIsTheWritersText) {
  // A cipher text of 10 KiB plus 16 bytes gives a long Base64 value, so the writer is also tested
  // on large content.
  const std::string cipher = util::base64::encode(std::string(10 * 1024 + 16, '\x9c'));
  const std::vector<std::pair<std::string, std::string>> data = {
      {"immutable", "mutable"},
      {"", ""},
      {"a/b ~{}[]:,", "'single' `quotes`"},
      {"say \"hi\"", "back\\slash"},
      {"line\nbreak", "tab\there"},
      {"caf\xc3\xa9", "\x7f"},
      {"\xff\xfe", "ok"},
  };
  for (const auto& [immutableData, mutableData] : data) {
    for (const std::string& cipherText : {std::string("Q0lQSEVS"), cipher}) {
      const SignedKovaMessage message("c2lnbmF0dXJl", Nonce(3), KEY_ID, testing::uid('a'),
                                      cipherText, immutableData, mutableData);
      // Both writers must fail with the same message or both succeed. The texts are compared only
      // when the JSON encoder did not throw.
      EXPECT_EQ(errorOf([&] { message.toText(); }), errorOf([&] { util::json::encode(message); }))
          << immutableData;
      if (errorOf([&] { util::json::encode(message); }) != "<no exception>") continue;
      EXPECT_EQ(message.toText(), util::json::encode(message)) << immutableData << mutableData;
    }
  }
}

// Unknown members and an empty MUTABLE are allowed. The version must match exactly, ACTION must be
// SYM_MSG, and each required member must be present as a string.
TEST(StructureCheck, AcceptsOnlyTheExactForm) {
  struct Case {
    const char* what;
    std::function<void(Values&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](Values&) {}, true},
      {"unknown member", [](Values& v) { v["EXTRA"] = 1; }, true},
      {"empty mutable", [](Values& v) { v["MUTABLE"] = ""; }, true},
      {"later draft", [](Values& v) { v["VERSION"] = "0.5.0-draft2"; }, false},
      {"no draft suffix", [](Values& v) { v["VERSION"] = "0.5.0"; }, false},
      {"no version", [](Values& v) { v.removeMember("VERSION"); }, false},
      {"access request", [](Values& v) { v["ACTION"] = "ACCESS_REQ"; }, false},
      {"action not a string", [](Values& v) { v["ACTION"] = Json::Value(Json::arrayValue); },
       false},
      {"nonce a number", [](Values& v) { v["NONCE"] = 0; }, false},
      {"no key id", [](Values& v) { v.removeMember("KEY_ID"); }, false},
      {"no sender", [](Values& v) { v.removeMember("SENDER"); }, false},
      {"no cipher text", [](Values& v) { v.removeMember("CIPHER_TEXT"); }, false},
      {"no integrity protected", [](Values& v) { v.removeMember("INTEGRITY_PROTECTED"); }, false},
      {"no mutable", [](Values& v) { v.removeMember("MUTABLE"); }, false},
      {"no nonce", [](Values& v) { v.removeMember("NONCE"); }, false},
      {"no signature", [](Values& v) { v.removeMember("SIGNATURE"); }, false},
      {"signature null", [](Values& v) { v["SIGNATURE"] = Json::Value(); }, false},
  };
  for (const auto& c : cases) {
    Values values = sample();
    c.change(values);
    // verifyMessageStructure answers with a bool, while fromMessageStructure throws INVALID in
    // exactly the cases where that bool is false.
    EXPECT_EQ(SignedKovaMessage::verifyMessageStructure(values), c.valid) << c.what;
    EXPECT_EQ(errorOf([&] { SignedKovaMessage::fromMessageStructure(values); }),
              c.valid ? "<no exception>" : INVALID)
        << c.what;
  }
}

// Received texts are untrusted: every malformed one must end in a clear
// orvex::Exception, never a JSON library error or a crash.
TEST(StructureCheck, UntrustedTextsFailCleanly) {
  const std::string valid = util::json::encode(sample());
  auto withMember = [&](const std::string& name, const std::string& value) {
    Values values = sample();
    values[name] = value;
    return util::json::encode(values);
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // Non-object or incomplete JSON gives INVALID. A nonce that decodes to more than 4 bytes gives
  // the number error, and a shorter, unpadded or otherwise non-canonical nonce gives the 4-byte
  // text error. Key IDs of 7, 9 or 0 bytes, or without padding, fail the 8-byte rule.
  const std::vector<Case> cases = {
      {"[]", INVALID},
      {"[1, 2]", INVALID},
      {"\"SYM_MSG\"", INVALID},
      {"42", INVALID},
      {"null", INVALID},
      {"{}", INVALID},
      {"{\"ACTION\": {\"SYM_MSG\": 1}}", INVALID},
      {withMember("NONCE", "AQIDBAU="), "Numbers longer than 4 bytes not allowed."},
      {withMember("NONCE", "AAAAAAAA"), "Numbers longer than 4 bytes not allowed."},
      {withMember("NONCE", "AQID"), "Nonce must be the Base64 text of 4 bytes."},
      {withMember("NONCE", ""), "Nonce must be the Base64 text of 4 bytes."},
      {withMember("NONCE", "AQAAAA"), "Nonce must be the Base64 text of 4 bytes."},
      {withMember("NONCE", "AQAA AA=="), "Nonce must be the Base64 text of 4 bytes."},
      {withMember("NONCE", "AQAAAA==junk"), "Nonce must be the Base64 text of 4 bytes."},
      {withMember("KEY_ID", "AQIDBAUGBw=="), "Key ID must be 8 bytes."},
      {withMember("KEY_ID", "AQIDBAUGBwgJ"), "Key ID must be 8 bytes."},
      {withMember("KEY_ID", ""), "Key ID must be 8 bytes."},
      {withMember("KEY_ID", "AQIDBAUGBwg"), "Key ID must be 8 bytes."},
  };
  EXPECT_EQ(errorOf([&] { SignedKovaMessage::fromMessageStructure(util::json::decode(valid)); }),
            "<no exception>");
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { SignedKovaMessage::fromMessageStructure(util::json::decode(c.text)); }),
              c.error)
        << c.text;
  }
  // Truncated JSON already fails in the decoder. rfind with position 0 checks that the message
  // starts with the parse-error prefix.
  EXPECT_EQ(errorOf([&] {
              SignedKovaMessage::fromMessageStructure(util::json::decode(valid.substr(0, 40)));
            }).rfind("Could not parse JSON: ", 0),
            0u);
}

// fromText reads a plain text without a JSON tree and leaves every other
// text to the general reader: for any text it must give what the general
// reader and fromMessageStructure give, value or error.
TEST(StructureCheck, TextReaderAgreesWithTheGeneralReader) {
  const std::string valid = util::json::encode(sample());
  // Replaces the first occurrence of from. EXPECT_NE flags a target missing from the text, which
  // would silently test the unchanged text instead.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = valid;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string compact =
      "{\"ACTION\":\"SYM_MSG\",\"VERSION\":\"0.5.0-draft1\",\"KEY_ID\":\"" + KEY_ID +
      "\",\"SENDER\":\"" + testing::uid('a') +
      "\",\"CIPHER_TEXT\":\"Q0lQSEVS\",\"INTEGRITY_PROTECTED\":\"i\",\"MUTABLE\":\"m\","
      "\"NONCE\":\"AwAAAA==\",\"SIGNATURE\":\"c2ln\"}";
  // The texts cover valid forms with other whitespace, escapes, raw and non-UTF-8 bytes, duplicate
  // and extra members, comments, stray commas, wrong value types, a non-canonical cipher text,
  // trailing content, and truncations.
  const std::vector<std::string> texts = {
      valid,
      compact,
      " \r\n\t" + compact + "\n\t ",
      replaced("\"mutable\"", "\"mut\\/able\""),        // an escape
      replaced("\"mutable\"", "\"\\u00e9\""),           // a \u escape
      replaced("\"mutable\"", "\"caf\xc3\xa9 \xff\""),  // raw bytes, not all UTF-8
      replaced("\"mutable\"", "\"tab\there\""),         // a control character
      replaced("\"immutable\"", "\"x\", \"INTEGRITY_PROTECTED\" : \"y\""),  // given twice
      replaced("\"immutable\"", "\"x\", \"EXTRA\" : [1, {\"a\": null}]"),   // other values
      replaced("\"immutable\"", "\"x\", \"EXTRA\" : \"y\""),                // unknown member
      replaced("\"immutable\"", "\"x\" /* note */"),                        // a comment
      replaced("\"immutable\"", "\"x\","),                                  // a comma too many
      replaced("\"immutable\"", "7"),
      replaced("\"Q0lQSEVS\"", "\"Q0lQSEVT\\n\""),
      replaced("\"Q0lQSEVS\"", "\"Q0lQSEV\""),
      valid + " trailing",
      valid + "{}",
      valid.substr(0, valid.size() - 2),
      valid.substr(0, 40),
      compact.substr(0, compact.size() - 1),
      "",
      "{}",
      "{ }",
      "[]",
      "\"SYM_MSG\"",
      "{\"ACTION\": \"SYM_MSG\"}",
      "{\"ACTION\" \"SYM_MSG\"}",
      "{\"ACTION\": \"SYM_MSG\"",
  };
  // Reduces either reading to one string: the data string, mutable data and signature joined by
  // "|" on success, or "error: " plus the message. Results and failures can then be compared with
  // one EXPECT_EQ.
  auto outcome = [](const std::function<SignedKovaMessage()>& read) {
    std::string result;
    const std::string error = errorOf([&] {
      const SignedKovaMessage m = read();
      result = m.getDataString() + "|" + m.mutableData() + "|" + m.base64Signature();
    });
    return error == "<no exception>" ? result : "error: " + error;
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(outcome([&] { return SignedKovaMessage::fromText(text); }), outcome([&] {
                return SignedKovaMessage::fromMessageStructure(util::json::decode(text));
              }))
        << text;
  }
  // cipherBytes gives the decoded cipher text. The sample's "Q0lQSEVS" decodes to "CIPHER".
  EXPECT_EQ(SignedKovaMessage::fromText(valid).cipherBytes(), std::optional<std::string>("CIPHER"));
}

}  // namespace
}  // namespace orvex::kova

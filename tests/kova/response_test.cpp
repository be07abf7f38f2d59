/*
 * Tests the key-access response: its signed data string, its six-member wire record and the strict
 * read-back of that record. Reading back refuses wrong constants, missing or non-string members,
 * and key IDs or keys that are not canonical Base64 of exactly 8 and 32 bytes. Because the data
 * string has no separators, it also checks that forgeries shifting characters between fields
 * cannot be read back. Signing covers the Base64 of the data string, and verification is tied to
 * the sender named in the record.
 */
#include <gtest/gtest.h>

#include "fake_network.h"
#include "kit_test_util.h"
#include "kova/constants.h"
#include "kova/response_signer.h"
#include "kova/response_verifier.h"
#include "kova/signed_response.h"
#include "orvex/text.h"
#include "orvex/values.h"

namespace orvex::kova {
namespace {

using testing::errorOf;

// INVALID is the message for structural faults. The two length messages come from fields that are
// strings but fail to decode to the required size.
const std::string INVALID = "Message structure is not a valid message structure.";
const std::string BAD_KEY_ID = "Key ID must be 8 bytes.";
const std::string BAD_KEY = "Key must be 32 bytes.";
const std::string KEY_ID = "AQIDBAUGBwg=";  // 01 02 ... 08
// KEY is the Base64 of 32 bytes, the size the key field requires.
const std::string KEY = orvex::util::base64::encode(std::string(32, 'k'));

// Builds the wire record of a signed response with a fixed signature, through SignedResponse's
// conversion to Values.
Values wire(const std::string& keyID, const std::string& sender, const std::string& key) {
  return SignedResponse(keyID, sender, key, "c2lnbmF0dXJl");
}

// The data string is the action and version followed by key ID, sender and key, concatenated with
// no separator between fields.
TEST(Response, DataStringJoinsActionVersionValueAndFields) {
  const Response response("ID", "SENDER", "KEY");
  EXPECT_EQ(response.getDataString(), "ACCESS_RESP0.5.0-draft1IDSENDERKEY");
}

TEST(SignedResponse, WireFormHasExactlyTheSixStringMembersAndReadsBack) {
  const Values values = wire(KEY_ID, testing::uid('a'), KEY);
  EXPECT_EQ(values.getMemberNames(), (std::vector<std::string>{"ACTION", "KEY", "KEY_ID", "SENDER",
                                                               "SIGNATURE", "VERSION"}));
  EXPECT_EQ(values.getString("ACTION"), "ACCESS_RESP");
  EXPECT_EQ(values.getString("VERSION"), "0.5.0-draft1");

  // Read-back returns every field unchanged, the signature included, which is not checked here.
  const SignedResponse back = SignedResponse::fromMessageStructure(values);
  EXPECT_EQ(back.keyID(), KEY_ID);
  EXPECT_EQ(back.sender(), testing::uid('a'));
  EXPECT_EQ(back.base64Key(), KEY);
  EXPECT_EQ(back.base64Signature(), "c2lnbmF0dXJl");
}

TEST(SignedResponse, RejectsEveryMalformedRecord) {
  struct Case {
    const char* what;
    std::function<void(Values&)> change;
    std::string error;
  };
  // Each case alters one member of an otherwise valid record. Key ID and key must be exact padded
  // Base64, so missing padding, a line break, a leading space or stray trailing bits are refused
  // even where the decoded bytes would be right.
  const std::vector<Case> cases = {
      {"a protected message's action", [](Values& v) { v["ACTION"] = "SYM_MSG"; }, INVALID},
      {"the request's action", [](Values& v) { v["ACTION"] = "ACCESS_REQ"; }, INVALID},
      {"version without draft", [](Values& v) { v["VERSION"] = "0.5.0"; }, INVALID},
      {"no signature", [](Values& v) { v.removeMember("SIGNATURE"); }, INVALID},
      {"numeric key", [](Values& v) { v["KEY"] = 5; }, INVALID},
      {"no sender", [](Values& v) { v.removeMember("SENDER"); }, INVALID},
      {"7-byte key ID", [](Values& v) { v["KEY_ID"] = "AQIDBAUGBw=="; }, BAD_KEY_ID},
      {"unpadded key ID", [](Values& v) { v["KEY_ID"] = "AQIDBAUGBwg"; }, BAD_KEY_ID},
      {"key ID with a line break", [](Values& v) { v["KEY_ID"] = "AQIDBAUG\nBwg="; }, BAD_KEY_ID},
      {"31-byte key",
       [](Values& v) { v["KEY"] = orvex::util::base64::encode(std::string(31, 'k')); }, BAD_KEY},
      {"33-byte key",
       [](Values& v) { v["KEY"] = orvex::util::base64::encode(std::string(33, 'k')); }, BAD_KEY},
      // 32 zero bytes end in "AA="; "AB=" decodes to the same bytes.
      {"key with stray low bits", [](Values& v) { v["KEY"] = std::string(41, 'A') + "AB="; },
       BAD_KEY},
      {"key with a space", [](Values& v) { v["KEY"] = " " + KEY; }, BAD_KEY},
  };
  for (const Case& c : cases) {
    Values values = wire(KEY_ID, testing::uid('a'), KEY);
    c.change(values);
    // Only structural faults must already fail verifyMessageStructure. Length faults leave the
    // record's shape intact and are caught when fromMessageStructure decodes the fields.
    EXPECT_FALSE(c.error == INVALID && SignedResponse::verifyMessageStructure(values)) << c.what;
    EXPECT_EQ(errorOf([&] { SignedResponse::fromMessageStructure(values); }), c.error) << c.what;
  }
}

// Nothing separates the fields in the signed string, so characters moved
// across a field boundary would keep a genuine signature valid. Each field's
// one exact form rules every such variant out.
TEST(SignedResponse, CharactersMovedAcrossFieldsDoNotReadBack) {
  const std::string sender = testing::uid('a');
  const Response genuine(KEY_ID, sender, KEY);
  const std::string signedString = genuine.getDataString();
  // KEY_ID is 12 characters, so the first forgery moves its final padding character into the
  // sender. The last moves four key-ID characters and the start of the sender forward, yet all
  // concatenate to the genuine string.
  const std::vector<Response> forgeries = {
      Response(KEY_ID.substr(0, 11), KEY_ID.substr(11) + sender, KEY),
      Response(KEY_ID + sender.substr(0, 1), sender.substr(1), KEY),
      Response(KEY_ID, sender.substr(0, 40), sender.substr(40) + KEY),
      Response(KEY_ID, sender + KEY.substr(0, 1), KEY.substr(1)),
      Response(KEY_ID.substr(0, 8), KEY_ID.substr(8) + sender.substr(0, 37),
               sender.substr(37) + KEY),
  };
  for (const Response& forged : forgeries) {
    // Guards the premise: if a forgery's data string differed, the expected throw would prove
    // nothing about field boundaries.
    ASSERT_EQ(forged.getDataString(), signedString);
    EXPECT_THROW(SignedResponse::fromMessageStructure(
                     wire(forged.keyID(), forged.sender(), forged.base64Key())),
                 IllegalStateException)
        << forged.keyID() << " / " << forged.sender() << " / " << forged.base64Key();
  }
}

TEST(ResponseSignature, CoversTheBase64OfTheDataStringAndNamesTheSender) {
  std::string seen;
  // The callback records what it is given, so the check below can show that the signer passes the
  // Base64 of the data string rather than the string itself.
  const ResponseSigner signer([&](const std::string& data) {
    seen = data;
    return testing::FakeNetwork::signatureOf(testing::uid('a'), data);
  });
  const SignedResponse response = signer.sign(Response(KEY_ID, testing::uid('a'), KEY));
  EXPECT_EQ(orvex::util::base64::decode(seen), response.getDataString());

  // The callback also receives the sender's uid. A signature made for sender a therefore fails
  // when the record names b, and a different key fails because the data string changes.
  const ResponseVerifier verifier(
      [](const std::string& data, const std::string& signature, const std::string& uid) {
        return signature == testing::FakeNetwork::signatureOf(uid, data);
      });
  EXPECT_TRUE(verifier.verify(response));
  const std::string otherKey = orvex::util::base64::encode(std::string(32, 'x'));
  EXPECT_FALSE(verifier.verify(
      SignedResponse(KEY_ID, testing::uid('a'), otherKey, response.base64Signature())));
  EXPECT_FALSE(
      verifier.verify(SignedResponse(KEY_ID, testing::uid('b'), KEY, response.base64Signature())));
  // Both constructors refuse a null callback at once.
  EXPECT_THROW(ResponseSigner(nullptr), IllegalArgumentException);
  EXPECT_THROW(ResponseVerifier(nullptr), IllegalArgumentException);
}

}  // namespace
}  // namespace orvex::kova

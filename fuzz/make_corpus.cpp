// Writes the fuzz targets' seed corpora and fixed data from real encodings
// made by the library itself (packets, protected messages, saved state) and
// by the test PKI (certificates, PKCS#12 stores). Run by hand when a format
// changes:
//   cmake --build --preset default --target kova_fuzz_make_corpus
//   build/fuzz/kova_fuzz_make_corpus
// The certificates are valid for a century, so that the checked-in answers
// keep reaching the checks behind chain validation.

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cryptobox/crypto_cache.h"
#include "cryptobox/handshakebox.h"
#include "cryptobox/zizirazur_state.h"
#include "kova/constants.h"
#include "kova/kit_persistence.h"
#include "kova/kova_message.h"
#include "kova/kova_message_encrypter.h"
#include "kova/kova_message_signer.h"
#include "kova/replay_protector.h"
#include "kova/signed_kova_message.h"
#include "kova/sym_key.h"
#include "kova/sym_key_cache.h"
#include "orvex/outbox.h"
#include "orvex/text.h"
#include "orvex/values.h"
#include "outbox/util.h"
#include "pki/certificate_signing_request.h"
#include "pki/credentials.h"
#include "pki/crypto_util.h"
#include "pki/der_codec.h"
#include "pki/key_agreement.h"
#include "pki/key_store.h"
#include "pki/sign_util.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace {

namespace fs = std::filesystem;
using orvex::Values;
using orvex::outbox::Util;

// Corpora go under corpus/<target> and fixed data under data, both relative to this root.
const std::string ROOT = KOVA_FUZZ_DIR;
// 100 × 365 × 24 × 3600 = 3,153,600,000 seconds, with leap days ignored. The value exceeds a
// 32-bit int, so the 100L makes the multiplication happen in long.
const long CENTURY = 100L * 365 * 24 * 3600;
// Must match the targets.
const std::string UID = "~fuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzz";
// PUBLIC_KEY and PRIVATE_KEY are 32 characters each, as are KIT_PASSWORD, SESSION_PASSWORD and
// receive()'s session key.
const std::string PUBLIC_KEY = "fuzzpublicfuzzpublicfuzzpublic12";
const std::string PRIVATE_KEY = "fuzzprivatefuzzprivatefuzzpriva1";
// Used for data/trust_store.p12, which pki() writes and handshake() opens. STORE_PASSWORD protects
// only the key_store seeds.
const std::string TRUST_STORE_PASSWORD = "fuzz-trust";
const std::string STORE_PASSWORD = "fuzz-store";
const std::string KIT_PASSWORD = "fuzz-kit-state-password-32-bytes";

// Writes one seed file, creating the target's corpus directory when it is missing.
void put(const std::string& target, const std::string& name, const std::string& bytes) {
  const fs::path dir = fs::path(ROOT) / "corpus" / target;
  fs::create_directories(dir);
  kova_test::writeFile((dir / name).string(), bytes);
}

// Writes fixed inputs the targets load, as opposed to seeds the fuzzer mutates.
void putData(const std::string& name, const std::string& bytes) {
  fs::create_directories(fs::path(ROOT) / "data");
  kova_test::writeFile((fs::path(ROOT) / "data" / name).string(), bytes);
}

Values record(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Values values(Json::objectValue);
  // Members are assigned in order, so a repeated key keeps its last value.
  for (const auto& [key, value] : members) values[key] = value;
  return values;
}

std::string bytes0to(int n) {
  std::string out;
  // Byte i holds the value i, so bytes0to(32) yields the 32 bytes 0 through 31, and n <= 0 yields
  // an empty string.
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(i));
  return out;
}

kova_test::TestCert issue(const kova_test::TestCert& ca, const std::string& cn,
                          kova_test::KeyKind kind = kova_test::KeyKind::Rsa2048, int key = 3) {
  kova_test::CertSpec spec;
  spec.commonName = cn;
  spec.keyKind = kind;
  spec.validUntilSeconds = CENTURY;
  // A fixed private key is set only for RSA; for other kinds the spec leaves the key to issueCert.
  if (kind == kova_test::KeyKind::Rsa2048) spec.privateKey = kova_test::testRsaKey(key);
  return kova_test::issueCert(ca, spec);
}

// --- outbox ---------------------------------------------------------------

std::string signedPacket(const std::string& recordText) {
  // The body is BODY_MARK followed by the base64 of the record, signed with the fixed pair above.
  return Util::sign(std::string(1, Util::BODY_MARK) + Util::base64Encode(recordText, true),
                    PUBLIC_KEY, PRIVATE_KEY);
}

std::vector<std::string> relayRecords() {
  // The index order matters: outbox() uses index 2 as a delivered put, 3 as an error and 4 as a
  // result.
  Values delivered =
      record({{"action", "put"}, {"ticket", "17"}, {"myseq", "1700000000000000001"}});
  delivered["payload"] =
      record({{"payload", record({{"text", "hello"}})}, {"options", record({{"target", UID}})}});
  return {
      orvex::util::json::encode(record({{"action", "bind"}, {"uid", UID}})),
      orvex::util::json::encode(record({{"action", "fetch"}, {"ticket", "16"}})),
      orvex::util::json::encode(delivered),
      orvex::util::json::encode(record({{"error", "bad access"}})),
      orvex::util::json::encode(record({{"myseq", "42"}, {"result", "ok"}})),
  };
}

// An operation stream of the outbox_stream target.
struct Stream {
  std::string bytes;
  // The first byte selects the request form (1) or the connection form (0).
  explicit Stream(bool requestForm) { bytes.push_back(requestForm ? 1 : 0); }
  Stream& sealed(const std::string& text, bool chunked = false) {
    // Opcode 1 seals the text and 5 seals it chunked. The length follows low byte first, the order
    // Reader::number16 reads: 300 bytes give 0x2C, 0x01.
    bytes.push_back(static_cast<char>(chunked ? 5 : 1));
    bytes.push_back(static_cast<char>(text.size() & 0xff));
    bytes.push_back(static_cast<char>(text.size() >> 8));
    bytes += text;
    return *this;
  }
  Stream& raw(const std::string& text) {
    // Opcode 0 is followed by a one-byte length and then the text, taken up to 255 bytes.
    bytes.push_back(0);
    bytes.push_back(static_cast<char>(text.size()));
    bytes += text.substr(0, 255);
    return *this;
  }
  Stream& read() {
    // Opcode 2 carries no operand.
    bytes.push_back(2);
    return *this;
  }
  Stream& partial(unsigned char count) {
    // Opcode 3 is followed by a one-byte count.
    bytes.push_back(3);
    bytes.push_back(static_cast<char>(count));
    return *this;
  }
};

void outbox() {
  const std::vector<std::string> records = relayRecords();
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Each relay record seeds two targets: signed as a packet, and as plain JSON for the decoder.
    put("outbox_packet", "record" + std::to_string(i), signedPacket(records[i]));
    put("json_decode", "relay_record" + std::to_string(i), records[i]);
  }
  // Only record 2, the delivered put, is also wrapped with putMetaInfo.
  put("outbox_packet", "framed", Util::putMetaInfo(signedPacket(records[2])));
  // The body arrives as chunks of 4 and 3 bytes and ends with a zero-length chunk.
  put("outbox_packet", "http_chunked",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n");
  // Declares a 12-byte body but none follows the headers.
  put("outbox_packet", "http_length", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n");

  // Two sealed records with a partial operation of 30 between them, then a single read.
  put("outbox_stream", "connection_two_records",
      Stream(false).sealed(records[2]).partial(30).sealed(records[4]).read().bytes);
  put("outbox_stream", "connection_bad_access", Stream(false).sealed(records[3]).read().bytes);
  // Unframed bytes come before and after a sealed record, each followed by a read.
  put("outbox_stream", "connection_garbage_then_record",
      Stream(false).raw("0aaab").sealed(records[2]).read().raw("xyz").read().bytes);
  put("outbox_stream", "connection_bad_header",
      Stream(false).raw("0zzzz1234567890").read().sealed(records[2]).read().bytes);
  put("outbox_stream", "request_length",
      Stream(true).sealed(records[2]).partial(20).sealed(records[4]).read().bytes);
  put("outbox_stream", "request_chunked",
      Stream(true).sealed(records[2], true).partial(40).read().bytes);
  // Uses a raw operation to give the request form a 204 answer with a zero-length body.
  put("outbox_stream", "request_empty_body",
      Stream(true).raw("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n").read().bytes);
}

// --- relay -----------------------------------------------------------------

// A put as the message client builds it.
Values relayPut(const std::string& target, const Values& payload, const std::string& myseq) {
  // "to" and "target" both name the same target; myseq and payload are added after the fixed
  // members.
  Values command = record({{"to", target}, {"target", target}, {"from", "#sender"}});
  command["myseq"] = myseq;
  command["payload"] = payload;
  return command;
}

void relay() {
  // The hashed group id is used below as a unit uid, a parent and a put target.
  const std::string group = Util::hashIfTag("#fuzz-group", "");
  // myseq values do not follow list order: the unit.del with "6" comes last, after 7, 8 and 9.
  const std::vector<std::string> session = {
      orvex::util::json::encode(record({{"action", "bind"}, {"uid", UID}})),
      orvex::util::json::encode(record({{"action", "fetch"}})),
      orvex::util::json::encode(relayPut(UID, record({{"text", "to myself"}}), "1")),
      orvex::util::json::encode(
          relayPut("rest", record({{"action", "unit.add"}, {"uid", group}}), "2")),
      orvex::util::json::encode(relayPut(
          "rest", record({{"action", "unit.group"}, {"uid", UID}, {"parent", group}}), "3")),
      orvex::util::json::encode(relayPut(group, record({{"text", "to the group"}}), "4")),
      orvex::util::json::encode(
          relayPut("rest", record({{"action", "unit.exist"}, {"uid", group}}), "5")),
      orvex::util::json::encode(record({{"action", "fetch"}, {"ticket", "1"}})),
      orvex::util::json::encode(relayPut(
          "rest", record({{"action", "unit.break"}, {"uid", UID}, {"parent", group}}), "7")),
      orvex::util::json::encode(relayPut(
          "rest", record({{"action", "gcm.register"}, {"uid", UID}, {"pushid", "p"}}), "8")),
      orvex::util::json::encode(
          relayPut("rest", record({{"action", "unit.resolve"}, {"uid", "#fuzz-group"}}), "9")),
      orvex::util::json::encode(
          relayPut("cloud", record({{"action", "unit.del"}, {"uid", group}}), "6")),
  };
  // The leading byte is the mode: 0 for signed frames here, 1 for sealed ones.
  std::string raw(1, '\0');
  std::string sealed(1, '\1');
  for (const std::string& text : session) {
    // Each command is signed before framing in the raw stream, and framed as is in the sealed one.
    raw += Util::putMetaInfo(signedPacket(text));
    sealed += Util::putMetaInfo(text);
  }
  put("relay_stream", "session_signed", raw);
  put("relay_stream", "session_sealed", sealed);
  // Mode 3 adds bit 1 to the sealed mode 1 and keeps the same frames.
  put("relay_stream", "session_sealed_bytewise", std::string(1, '\3') + sealed.substr(1));
  // Frames the put from the session without the bind that precedes it there.
  put("relay_stream", "unbound_put", std::string(1, '\1') + Util::putMetaInfo(session[2]));
  // Overwrites two characters at offset 3 of the signed packet with "00".
  put("relay_stream", "bad_signature",
      std::string(1, '\0') + Util::putMetaInfo(signedPacket(session[0]).replace(3, 2, "00")));
  put("relay_stream", "empty_frame_then_garbage", std::string(1, '\0') + "0aaaa0zzzz");
  // The HTTP form (mode bit 2): one put per request, as the message client's
  // one-shot requests send it.
  const auto httpGet = [](const std::string& packet) {
    // The packet goes into the request path, followed by the format=packet query and a Host
    // header.
    return "GET /packet/" + packet + "?format=packet HTTP/1.1\r\nHost: relay\r\n\r\n";
  };
  // Mode 4 is the HTTP bit alone, so signed packets. Mode 5 adds sealed, and mode 7 adds bytewise
  // as well.
  put("relay_stream", "http_put", std::string(1, '\4') + httpGet(signedPacket(session[2])));
  put("relay_stream", "http_sealed_two",
      std::string(1, '\5') + httpGet(session[2]) + httpGet(session[5]));
  put("relay_stream", "http_sealed_bytewise",
      std::string(1, '\7') + httpGet(session[3]) + httpGet(session[6]));
  // The first request's path does not start with /packet/, and the second line is a bare POST.
  put("relay_stream", "http_bad",
      std::string(1, '\4') + "GET /other HTTP/1.1\r\n\r\nPOST x\r\n\r\n");
  // The payload is 70 nested empty arrays inside an otherwise valid put addressed to UID.
  put("relay_stream", "deep",
      std::string(1, '\1') + Util::putMetaInfo(R"({"target":")" + UID + R"(","payload":)" +
                                               std::string(70, '[') + std::string(70, ']') + "}"));
}

// --- session layer ----------------------------------------------------------

const std::string SESSION_PASSWORD = "fuzz-session-state-password-32by";

void session() {
  // The tickets "-1" and "1234567890" yield the seed names stream-1 and stream1234567890.
  for (const std::string ticket : {"-1", "1234567890"}) {
    std::ostringstream stream;
    orvex::cryptobox::writeSessionState(stream, SESSION_PASSWORD, ticket);
    put("zizirazur_state", "stream" + ticket, std::string(1, '\0') + stream.str());
    // Keeps the first half of the written stream, so it ends partway through.
    put("zizirazur_state", "truncated" + ticket,
        std::string(1, '\0') + stream.str().substr(0, stream.str().size() / 2));
  }
  // Mode 1 seeds give the record directly: a quoted number, a bare number, non-digits, then 20
  // digits.
  put("zizirazur_state", "record", std::string(1, '\1') + R"({"ticket":"42"})");
  put("zizirazur_state", "record_number", std::string(1, '\1') + R"({"ticket":42})");
  put("zizirazur_state", "record_not_a_position", std::string(1, '\1') + R"({"ticket":"4a"})");
  // 12345678901234567890 is above the signed 64-bit maximum 9223372036854775807.
  put("zizirazur_state", "record_long",
      std::string(1, '\1') + R"({"ticket":"12345678901234567890"})");
  put("zizirazur_state", "wrong_version", std::string(1, '\0') + "2\nAAAA");
}

// --- handshake --------------------------------------------------------------

// Must match targets/handshake.cpp.
const std::string OWN_UID = "~0000000000000000000000000000000000000a11";
const std::string PEER_UID = "~0000000000000000000000000000000000000b0b";
const std::string STRANGER_UID = "~00000000000000000000000000000000000000cc";

void handshake(const kova_test::TestCert& ca) {
  using namespace orvex::cryptobox;
  // Own and peer certificates use different test keys, 1 and 2. Certificates and keys go to data
  // for the target to load.
  const kova_test::TestCert own = issue(ca, OWN_UID, kova_test::KeyKind::Rsa2048, 1);
  const kova_test::TestCert peer = issue(ca, PEER_UID, kova_test::KeyKind::Rsa2048, 2);
  putData("handshake_own.der", own.der);
  putData("handshake_own_key.der", own.key);
  putData("handshake_peer.der", peer.der);
  putData("handshake_peer_key.der", peer.key);

  // Opens data/trust_store.p12 with TRUST_STORE_PASSWORD.
  const KeyStore trust((fs::path(ROOT) / "data" / "trust_store.p12").string(),
                       TRUST_STORE_PASSWORD);
  const auto credentials = [&](const std::string& uid, const kova_test::TestCert& cert) {
    // Each identity gets a freshly generated agreement key pair and the chain of its certificate
    // plus the CA.
    return Credentials(uid, KeyAgreement::generateKeyPair(), cert.key,
                       {Certificate(cert.der), Certificate(ca.der)}, trust);
  };
  const Credentials ownIdentity = credentials(OWN_UID, own);
  const Credentials peerIdentity = credentials(PEER_UID, peer);
  orvex::outbox::Outbox outbox;  // never started
  CryptoCache ownCache, peerCache;
  // Each side's cache holds the other side's certificate, so neither needs a lookup through the
  // outbox.
  ownCache.putCertificate(PEER_UID, Certificate(peer.der));
  peerCache.putCertificate(OWN_UID, Certificate(own.der));
  Handshakebox ownBox(ownIdentity, ownCache, outbox);
  Handshakebox peerBox(peerIdentity, peerCache, outbox);
  Values fromOwn;
  // generateHS2 takes the sender from this record.
  fromOwn["from"] = OWN_UID;

  // The peer addresses its HS1 to OWN_UID, so the seeds are handshakes as received by the own
  // side.
  const std::string hs1 = orvex::util::json::encode(peerBox.generateHS1(OWN_UID, 10));
  put("handshake", "hs1", std::string(1, '\0') + hs1);
  put("handshake", "hs1_resigned", std::string(1, '\1') + hs1);
  put("handshake", "hs1_stranger", std::string(1, '\2') + hs1);
  const Values ownHs1 = ownBox.generateHS1(PEER_UID, 10);
  // HS2 answers an HS1 from the own side, so ownBox must produce ownHs1 first.
  const std::string hs2 = orvex::util::json::encode(peerBox.generateHS2(ownHs1, fromOwn));
  put("handshake", "hs2_pending", std::string(1, '\5') + hs2);
  put("handshake", "hs2_unsigned", std::string(1, '\4') + hs2);
  put("handshake", "hs2_unknown_key", std::string(1, '\1') + hs2);
  // With certificate exchange (bit 3), the peer's certificate missing from
  // the cache (bit 4) and its real chain put in by the target (bit 5).
  put("handshake", "hs1_exchange_chain", std::string(1, '\x38') + hs1);
  put("handshake", "hs1_exchange_no_chain", std::string(1, '\x18') + hs1);
  put("handshake", "hs1_exchange_cached", std::string(1, '\x08') + hs1);
  // 0x3d is the exchange bits 3, 4 and 5 (0x38) plus 0x05, the flag byte of hs2_pending.
  put("handshake", "hs2_exchange_pending", std::string(1, '\x3d') + hs2);
  // HS3 is used as an ACTION that no generator here produces, and bad_fields carries malformed
  // values for every field.
  put("handshake", "not_a_handshake", std::string(1, '\1') + R"({"ACTION":"HS3"})");
  put("handshake", "bad_fields",
      std::string(1, '\1') +
          R"({"ACTION":"HS1","VERSION":"0.3.0-draft2","EC_KEY":"!!","KEY_ID":"abcdx","KEY_VALIDITY":"010"})");
}

// --- receive path -----------------------------------------------------------

void receive() {
  // Must match targets/decryptbox.cpp.
  const std::string sessionKey = "fuzz-session-key-32-bytes-long!!";
  const std::string record = R"({"text":"hello","n":[1,2.5,null]})";
  const auto payload = [](const std::string& cipherText, const std::string& marker) {
    return R"({"CIPHER_TEXT":")" + cipherText + R"(","VERSION":"0.2.0",)" + marker + "}";
  };
  // Encrypts the record with the session key and base64-encodes it, the form CIPHER_TEXT carries.
  const std::string sealed = orvex::util::base64::encode(orvex::util::encrypt(sessionKey, record));
  put("decryptbox", "session", std::string(1, '\0') + payload(sealed, R"("KEY_ID":"fuzzk")"));
  put("decryptbox", "session_from_self",
      std::string(1, '\4') + payload(sealed, R"("KEY_ID":"fuzzk")"));
  put("decryptbox", "session_stranger",
      std::string(1, '\2') + payload(sealed, R"("KEY_ID":"fuzzk")"));
  // With mode 1 the cipher text is an escaped JSON record rather than encrypted bytes.
  put("decryptbox", "session_sealed",
      std::string(1, '\1') + payload(R"({\"a\":[{}]})", R"("KEY_ID":"fuzzk")"));
  put("decryptbox", "long_term_sealed",
      std::string(1, '\1') + payload(R"({\"text\":\"x\"})", R"("LONG_TERM_KEY":"LONG_TERM_KEY")"));
  // Same shape, but the inner value is an array instead of an object.
  put("decryptbox", "not_a_record", std::string(1, '\1') + payload("[1]", R"("KEY_ID":"fuzzk")"));
  // Names version 0.1.0 where the other seeds use 0.2.0.
  put("decryptbox", "old_version",
      std::string(1, '\0') + R"({"CIPHER_TEXT":"AAAA","VERSION":"0.1.0","KEY_ID":"fuzzk"})");
  // Keeps the valid cipher text but names a key id other than fuzzk.
  put("decryptbox", "bad_key_id", std::string(1, '\0') + payload(sealed, R"("KEY_ID":"xxxxx")"));
}

// --- configuration ---------------------------------------------------------

void configuration() {
  put("property_store", "kit",
      "# Kit settings\n"
      "automatic_query_enabled=true\n"
      "automatic_query_timeout=30000\n"
      "persistence_path=/var/lib/kova/state\n"
      "persistence_password=0123456789abcdef0123456789abcdef\n"
      "nonce_validator_window_size=64\n"
      "key_relay_enabled=false\n"
      "public_key_lookup_url=https://127.0.0.1:8443\n"
      "trust_store=/etc/kova/truststore.p12\n");
  // -9223372036854775809 is one below the signed 64-bit minimum, 2147483648 one above the 32-bit
  // maximum, and 1e309 beyond double's range. The lines also include a doubled '=', an empty key,
  // a line without '=' and a CRLF ending.
  put("property_store", "edge_values",
      "automatic_query_enabled=1\n"
      "automatic_query_timeout= -9223372036854775809\n"
      "nonce_validator_window_size=2147483648\n"
      "x==y\n"
      "=empty key\n"
      "no equals sign\n"
      "double=1e309\n"
      "key_relay_enabled=false\r\n");
}

// --- PKI ---------------------------------------------------------------------

void pki(const kova_test::TestCert& ca) {
  // These data files are written alongside the certificate seeds.
  putData("ca.der", ca.der);
  kova_test::writeTrustStore((fs::path(ROOT) / "data" / "trust_store.p12").string(),
                             TRUST_STORE_PASSWORD, ca);

  const kova_test::TestCert server = issue(ca, "127.0.0.1");
  const kova_test::TestCert user = issue(ca, UID);
  // Only ecUser uses an EC P-256 key; server and user get the default RSA test key 3.
  const kova_test::TestCert ecUser = issue(ca, "ec", kova_test::KeyKind::EcP256);
  put("certificate", "ca.der", ca.der);
  put("certificate", "user.der", user.der);
  put("certificate", "ec_user.der", ecUser.der);
  put("certificate", "user.pem", user.pem());
  put("certificate", "ca.pem", ca.pem());

  // The PKCS#12 stores are written to a temporary directory, read back as seeds, and the directory
  // is not kept.
  kova_test::TempDir dir;
  kova_test::exportPkcs12(dir.file("identity.p12"), STORE_PASSWORD, user, {ca}, "entry");
  put("key_store", "identity.p12", kova_test::readFile(dir.file("identity.p12")));
  kova_test::exportPkcs12(dir.file("legacy.p12"), STORE_PASSWORD, user, {ca}, "entry", true);
  put("key_store", "legacy.p12", kova_test::readFile(dir.file("legacy.p12")));
  kova_test::writeTrustStore(dir.file("trust.p12"), STORE_PASSWORD, ca);
  put("key_store", "trust_store.p12", kova_test::readFile(dir.file("trust.p12")));

  // The key server's answer about UID: its certificate, the long-term
  // agreement key signed with the certificate's key, the server's
  // certificate.
  const orvex::KeyPair agreement = orvex::cryptobox::KeyAgreement::generateKeyPair();
  const std::string signature =
      orvex::cryptobox::SignUtil::signData(agreement.getPublicKey(), user.key);
  const Values answer = record({{"crt", user.pem()},
                                {"eck", orvex::util::base64::encode(agreement.getPublicKey())},
                                {"ecks", orvex::util::base64::encode(signature)},
                                {"kdc", server.pem()}});
  put("lookup_response", "answer", orvex::util::json::encode(answer));
  put("json_decode", "lookup_answer", orvex::util::json::encode(answer));
  Values foreign = answer;
  // The certificate becomes the EC one while ecks still carries the signature made with user's RSA
  // key.
  foreign["crt"] = ecUser.pem();
  put("lookup_response", "ec_certificate", orvex::util::json::encode(foreign));
  put("lookup_response", "error",
      orvex::util::json::encode(record({{"error", "UID is not registered."}})));

  put("keyserver_request", "lookup",
      "POST /pki/getUIDInfo HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nContent-Type: application/json"
      "\r\nContent-Length: 77");
  put("keyserver_request", "no_host", "POST /pki/registerUser HTTP/1.0\r\nContent-Length: 9");
  // Content-Length appears twice in different case, alongside Transfer-Encoding.
  put("keyserver_request", "two_lengths",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\ncontent-length: 5\r\n"
      "Transfer-Encoding: chunked");
  put("keyserver_request", "bad_line", "GET  /x HTTP/1.1 extra\r\nHost: a");
}

// --- key server bodies ---------------------------------------------------------

void keyserver() {
  // Must match targets/keyserver_body.cpp.
  const std::string apiKey = "fuzz-api-key";
  // A registration as the library's client writes it: a fresh signing
  // request and agreement key, the agreement key signed with the request's.
  const auto registration = [&apiKey](const std::string& uid) {
    // Each call makes a new signing request and key, so registrations differ per call and per run.
    const orvex::cryptobox::CertificateSigningRequest request(uid);
    const orvex::KeyPair agreement = orvex::cryptobox::KeyAgreement::generateKeyPair();
    return record({{"uid", uid},
                   {"apikey", apiKey},
                   {"csr", request.getEncoded()},
                   {"eck", orvex::util::base64::encode(agreement.getPublicKey())},
                   {"ecks", orvex::util::base64::encode(orvex::cryptobox::SignUtil::signData(
                                agreement.getPublicKey(), request.getPrivateKey()))},
                   {"revpass", "revoke me"}});
  };
  const Values good = registration(UID);
  put("keyserver_body", "register", std::string(1, '\0') + orvex::util::json::encode(good));
  // Leading bytes 0 and 2 carry registrations, 1 and 3 lookups, and 4 an empty object for another
  // path.
  put("keyserver_body", "register_tag_post",
      std::string(1, '\2') + orvex::util::json::encode(registration("#fuzz-team")));
  Values wrongKey = good;
  // Differs from the target's key only in the last character.
  wrongKey["apikey"] = "fuzz-api-kez";
  put("keyserver_body", "register_wrong_api_key",
      std::string(1, '\0') + orvex::util::json::encode(wrongKey));
  Values otherName = good;
  // Differs from UID only in the last character, while the csr was made for UID.
  otherName["uid"] = "~fuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzy";
  put("keyserver_body", "register_other_name",
      std::string(1, '\0') + orvex::util::json::encode(otherName));
  put("keyserver_body", "lookup",
      std::string(1, '\1') + orvex::util::json::encode(record({{"uid", UID}, {"apikey", apiKey}})));
  put("keyserver_body", "lookup_unknown_post",
      std::string(1, '\3') +
          orvex::util::json::encode(record({{"uid", "~nobody"}, {"apikey", apiKey}})));
  put("keyserver_body", "not_an_object", std::string(1, '\1') + "[\"uid\"]");
  put("keyserver_body", "other_path", std::string(1, '\4') + "{}");
}

// --- Kit messages and state ---------------------------------------------------

void kit() {
  using namespace orvex::kova;
  const std::string signingKey = kova_test::testRsaKey(1);
  // The DER test key is parsed so its public half can be written to data/signer_public.der.
  const orvex::openssl::EvpPkey decoded = DER_to_EVP_PKEY(signingKey);
  putData("signer_public.der", orvex::openssl::toSubjectPublicKeyInfo(decoded.get()));

  // An 8-byte key ID and the 32 bytes of bytes0to(32), both base64-encoded.
  const SymKey groupKey(orvex::util::base64::encode("\x01\x02\x03\x04\x05\x06\x07\x08"),
                        orvex::util::base64::encode(bytes0to(32)));
  const KovaMessageSigner signer([&](const std::string& data) {
    // The signer hands over base64 text; it is decoded, signed with signingKey, and the signature
    // is returned in base64.
    return orvex::util::base64::encode(
        orvex::cryptobox::SignUtil::signData(orvex::util::base64::decode(data), signingKey));
  });
  struct Sample {
    const char* name;
    unsigned long nonce;
    const char* secret;
    const char* integrity;
    const char* mutableData;
  };
  for (const Sample& s : {Sample{"message", 0, "attack at dawn", "to: all", ""},
                          Sample{"message_empty", 14, "", "", "hop 3"},
                          Sample{"message_unicode", 7,
                                 "gr\xc3\xbc\xc3\x9f"
                                 "e",
                                 "\xe2\x82\xac", "x"}}) {
    // A new encrypter per sample, so each message uses that sample's nonce.
    const KovaMessageEncrypter encrypter(groupKey, Nonce(s.nonce));
    const EncryptedKovaMessage encrypted =
        encrypter.encrypt(KovaMessage(UID, s.secret, s.integrity, s.mutableData));
    const std::string text = orvex::util::json::encode(static_cast<Values>(signer.sign(encrypted)));
    put("signed_message", s.name, text);
    // Only the nonce-0 sample is also copied into the JSON decoder's corpus.
    if (s.nonce == 0) put("json_decode", "kit_message", text);
  }

  // Saved state: local keys in two namespaces, an external key, windows.
  SymKeyCache cache;
  cache.getCurrentLocalSymKey("chat");
  // The length argument keeps the NUL byte, which the pointer-only constructor would stop at, so
  // the namespace is 6 bytes.
  cache.getCurrentLocalSymKey(std::string("ns\0bin", 6));
  cache.getExternalSymKeys()[groupKey.keyID()] = groupKey;
  ReplayProtector protector(64);
  protector.check(orvex::util::base64::encode("\x01\x02\x03\x04\x05\x06\x07\x08"), Nonce(3));
  // Nonces 3 and 70 lie 67 apart, more than the window of 64.
  protector.check(orvex::util::base64::encode("\x01\x02\x03\x04\x05\x06\x07\x08"), Nonce(70));
  protector.check("AAAAAAAAAAA=", Nonce(0));
  std::ostringstream stream;
  saveKitState(stream, KIT_PASSWORD, cache, protector);
  put("kit_state", "stream", std::string(1, '\0') + stream.str());
  std::istringstream in(stream.str());
  // Reading the saved stream back yields the record inside it, seeded with mode 1.
  const std::string inside = readKitStream(in, KIT_PASSWORD);
  put("kit_state", "record", std::string(1, '\1') + inside);
  // Every collection is present but empty.
  put("kit_state", "empty_record",
      std::string(1, '\1') +
          "{\"KEY_CACHE\":{\"LOCAL_KEYS\":[],\"CURRENT_KEY_IDS\":[],"
          "\"EXTERNAL_KEYS\":[]},\"REPLAY_PROTECTOR\":{\"WINDOWS\":[]}}");
  put("kit_state", "wrong_version", std::string(1, '\0') + "2\nAAAA");
}

// --- key sharing ----------------------------------------------------------

void sharing() {
  using namespace orvex::kova;
  // Must match targets/key_sharing.cpp; the signature of an answer is put
  // in by the target (flag bit 0), so the seeds carry a placeholder.
  const std::string ownKeyID = "AQIDBAUGBwg=";
  const std::string receivedKeyID = "CQoLDA0ODxA=";
  const std::string newKeyID = orvex::util::base64::encode("\x11\x12\x13\x14\x15\x16\x17\x18");
  const auto request = [](const std::string& keyID, const std::string& sender) {
    return orvex::util::json::encode(record({{"ACTION", Constants::ACCESS_REQ},
                                             {"VERSION", Constants::VERSION_VAL},
                                             {"KEY_ID", keyID},
                                             {"SENDER", sender}}));
  };
  const auto answer = [](const std::string& keyID, const std::string& sender) {
    return orvex::util::json::encode(
        record({{"ACTION", Constants::ACCESS_RESP},
                {"VERSION", Constants::VERSION_VAL},
                {"KEY_ID", keyID},
                {"SENDER", sender},
                {"KEY", orvex::util::base64::encode(bytes0to(32))},
                {"SIGNATURE", orvex::util::base64::encode(std::string(256, 'S'))}}));
  };
  put("key_sharing", "request_own", std::string(1, '\0') + request(ownKeyID, PEER_UID));
  put("key_sharing", "request_received_relay",
      std::string(1, '\4') + request(receivedKeyID, PEER_UID));
  put("key_sharing", "request_received", std::string(1, '\0') + request(receivedKeyID, PEER_UID));
  put("key_sharing", "request_stranger", std::string(1, '\2') + request(ownKeyID, STRANGER_UID));
  put("key_sharing", "request_named_other", std::string(1, '\0') + request(ownKeyID, STRANGER_UID));
  put("key_sharing", "answer_new", std::string(1, '\1') + answer(newKeyID, PEER_UID));
  put("key_sharing", "answer_held", std::string(1, '\1') + answer(ownKeyID, PEER_UID));
  put("key_sharing", "answer_unsigned", std::string(1, '\0') + answer(newKeyID, PEER_UID));
  put("key_sharing", "answer_stranger", std::string(1, '\3') + answer(newKeyID, STRANGER_UID));
  // 0x09 sets bits 0 and 3.
  put("key_sharing", "answer_to_other", std::string(1, '\x09') + answer(newKeyID, PEER_UID));
}

void json() {
  put("json_decode", "scalars",
      "[0, -1, 2147483648, -2147483649, 1.5e308, 1e400, true, null, \"\"]");
  put("json_decode", "nested", "{\"a\": {\"b\": [[{\"c\": \"\\u00e9\\ud83d\\ude00\"}]]}}");
  // Includes a line comment, an inline comment and text after the closing brace.
  put("json_decode", "comment", "// comment\n{\"a\" : 1 /* inline */}  trailing");
  // 600 nested empty arrays.
  put("json_decode", "deep", std::string(600, '[') + std::string(600, ']'));
}

}  // namespace

// Without arguments every corpus is written again; arguments name the parts
// to write (outbox, relay, session, handshake, receive, configuration, pki,
// keyserver, kit, sharing, json).
int main(int argc, char** argv) {
  const std::vector<std::string> only(argv + 1, argv + argc);
  // An empty argument list selects every part. A name matching no part selects nothing, and parts
  // always run in the order below.
  const auto wanted = [&only](const std::string& part) {
    return only.empty() || std::find(only.begin(), only.end(), part) != only.end();
  };
  kova_test::CertSpec caSpec;
  caSpec.commonName = "Kova fuzz authority";
  caSpec.ca = true;
  caSpec.validUntilSeconds = CENTURY;
  caSpec.privateKey = kova_test::testRsaKey(0);
  // One CA is made per run and passed to handshake and pki, so the certificates issued there chain
  // to it.
  const kova_test::TestCert ca = kova_test::makeSelfSigned(caSpec);
  if (wanted("outbox")) outbox();
  if (wanted("relay")) relay();
  if (wanted("session")) session();
  if (wanted("handshake")) handshake(ca);
  if (wanted("receive")) receive();
  if (wanted("configuration")) configuration();
  if (wanted("pki")) pki(ca);
  if (wanted("kit")) kit();
  if (wanted("keyserver")) keyserver();
  if (wanted("sharing")) sharing();
  if (wanted("json")) json();
  return 0;
}

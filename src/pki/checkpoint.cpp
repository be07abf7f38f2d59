/*
 * Produces and checks transparency-log checkpoints as signed notes, using OpenSSL for Ed25519 and
 * SHA-256. CheckpointSigner and CheckpointVerifier both check the key type and origin when
 * constructed, and both compute the key ID from the origin and raw public key once, so sign and
 * verify reuse it. sign builds the three-line body with checkpointBody, signs it and appends one
 * signature line. verify splits a note at its last blank line, parses the body strictly, then
 * scans the signature lines for the one matching the stored origin and key ID. Every failure
 * becomes a CheckpointException.
 */
#include "pki/checkpoint.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "core/utf8.h"
#include "orvex/text.h"

namespace orvex::cryptobox {
namespace {

// Every signature line must start with exactly these bytes; verify compares them byte for byte and
// strips them before reading the key name.
constexpr std::string_view SIGNATURE_PREFIX = "\xE2\x80\x94 ";  // em dash, space
constexpr unsigned char ED25519_TYPE = 0x01;
// Each signature blob begins with these 4 bytes, and verify splits the blob at this offset.
constexpr std::size_t KEY_ID_SIZE = 4;
constexpr std::size_t PUBLIC_KEY_SIZE = 32;
constexpr std::size_t SIGNATURE_SIZE = 64;

[[noreturn]] void fail(const std::string& context) {
  openssl::fail<CheckpointException>(context);
}

// Copies the raw public-key bytes out of an Ed25519 key, which is the input checkpointKeyId needs;
// a reported length other than 32 is refused.
std::string rawPublicKey(EVP_PKEY* key) {
  unsigned char bytes[PUBLIC_KEY_SIZE];
  std::size_t length = sizeof bytes;
  openssl::clearErrors();
  if (EVP_PKEY_get_raw_public_key(key, bytes, &length) != 1 || length != PUBLIC_KEY_SIZE)
    fail("cannot read the log's public key");
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

// A null key also fails this check.
void requireEd25519(EVP_PKEY* key) {
  if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519)
    throw CheckpointException("the log key must be an Ed25519 key");
}

// Key names are non-empty and hold no spaces, "+" or control characters.
void requireKeyName(const std::string& name) {
  // Bytes above 0x7f pass the loop below, so non-ASCII names are accepted when they are valid
  // UTF-8.
  if (name.empty() || !util::json::isUtf8(name))
    throw CheckpointException("invalid log origin \"" + name + "\"");
  for (unsigned char c : name) {
    if (c <= 0x20 || c == '+' || c == 0x7f)
      throw CheckpointException("invalid log origin: no spaces, \"+\" or control characters");
  }
}

// Splits after each line feed and drops it, so "a\nb\n" gives "a" and "b". Expects text that ends
// with a line feed; both inputs from verify do, because the note must end with one.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    result.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return result;
}

// Accepts plain decimal only: "0" and "42" pass, while "", "042", "+1", "1 " and values above
// 2^64−1 (from_chars reports them out of range) throw.
std::uint64_t parseSize(std::string_view text) {
  std::uint64_t size = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      (text.size() > 1 && text.front() == '0')) {
    throw CheckpointException("checkpoint tree size is not a plain decimal number");
  }
  return size;
}

// Decodes only after util::base64::isCanonical accepts the text; otherwise throws with `what` as
// the message.
std::string canonicalBase64(std::string_view text, const char* what) {
  const std::string copy(text);
  if (!util::base64::isCanonical(copy)) throw CheckpointException(std::string(what));
  return util::base64::decode(copy);
}

}  // namespace

// Each of the three lines ends with a line feed, so the result, e.g. "log\n5\n<Base64 root>\n", is
// exactly what verify treats as the signed text before the blank line.
std::string checkpointBody(const Checkpoint& checkpoint) {
  return checkpoint.origin + "\n" + std::to_string(checkpoint.size) + "\n" +
         util::base64::encode(checkpoint.root) + "\n";
}

// Only the first KEY_ID_SIZE bytes of the digest are returned, whatever length EVP_Digest reports.
std::string checkpointKeyId(const std::string& name, const std::string& publicKey) {
  std::string input = name;
  input.push_back('\n');
  input.push_back(static_cast<char>(ED25519_TYPE));
  input += publicKey;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  openssl::clearErrors();
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    fail("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(digest), KEY_ID_SIZE);
}

openssl::EvpPkey CheckpointSigner::generateKey() {
  openssl::clearErrors();
  openssl::EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) fail("cannot generate an Ed25519 key");
  return key;
}

CheckpointSigner::CheckpointSigner(openssl::EvpPkey key, std::string origin)
    : key_(std::move(key)), origin_(std::move(origin)) {
  requireEd25519(key_.get());
  requireKeyName(origin_);
  keyID_ = checkpointKeyId(origin_, rawPublicKey(key_.get()));
}

std::string CheckpointSigner::sign(std::uint64_t size, const merkle::Hash& root) const {
  // The root must have merkle::HASH_SIZE bytes, the same length verify demands, so every note this
  // signer writes parses back.
  if (root.size() != merkle::HASH_SIZE) throw CheckpointException("a root hash has 32 bytes");
  const std::string body = checkpointBody({origin_, size, root});
  openssl::EvpMdCtx context(EVP_MD_CTX_new());
  unsigned char signature[SIGNATURE_SIZE];
  std::size_t length = sizeof signature;
  openssl::clearErrors();
  // Ed25519 takes no separate digest, so the digest arguments are null and the whole body is
  // signed in one EVP_DigestSign call.
  if (!context ||
      EVP_DigestSignInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, key_.get(),
                            nullptr) != 1 ||
      EVP_DigestSign(context.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(body.data()), body.size()) != 1) {
    fail("cannot sign a checkpoint");
  }
  // The blob is the key ID followed by the signature, 4 + 64 = 68 bytes for Ed25519, which verify
  // splits again at KEY_ID_SIZE.
  const std::string blob = keyID_ + std::string(reinterpret_cast<const char*>(signature), length);
  // The body already ends with a line feed, so the extra "\n" makes the blank line that separates
  // the text from the signatures.
  return body + "\n" + std::string(SIGNATURE_PREFIX) + origin_ + " " +
         util::base64::encode(blob) + "\n";
}

std::string CheckpointSigner::publicKeyPem() const {
  openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  openssl::clearErrors();
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1)
    fail("cannot encode the log's public key");
  return openssl::bioContent(bio.get());
}

CheckpointVerifier::CheckpointVerifier(const std::string& publicKeyPem, std::string origin)
    : origin_(std::move(origin)) {
  auto bio = openssl::memoryBio(publicKeyPem);
  // PEM text that does not parse leaves key_ null, which requireEd25519 then refuses.
  key_.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  openssl::clearErrors();
  requireEd25519(key_.get());
  requireKeyName(origin_);
  keyID_ = checkpointKeyId(origin_, rawPublicKey(key_.get()));
}

Checkpoint CheckpointVerifier::verify(const std::string& note) const {
  // Limits are checked before any parsing: size, UTF-8 and no control bytes other than line feed,
  // so tab and carriage return are refused as well.
  if (note.size() > MAX_NOTE_SIZE) throw CheckpointException("checkpoint is too long");
  if (!util::json::isUtf8(note)) throw CheckpointException("checkpoint is not UTF-8 text");
  for (unsigned char c : note) {
    if (c < 0x20 && c != '\n') throw CheckpointException("checkpoint holds a control character");
  }
  if (note.empty() || note.back() != '\n')
    throw CheckpointException("checkpoint does not end with a line feed");
  // The text ends at the last blank line; signatures follow it.
  const std::size_t blank = note.rfind("\n\n");
  if (blank == std::string::npos) throw CheckpointException("checkpoint has no signature");
  // For "log\n5\nR\n\n— log S\n", text keeps "log\n5\nR\n" with its final line feed and signatures
  // starts right after the blank line. Because the split uses the last blank line, an extra blank
  // line lands in the text, where the three-line check refuses it.
  const std::string_view text = std::string_view(note).substr(0, blank + 1);
  const std::string_view signatures = std::string_view(note).substr(blank + 2);

  const std::vector<std::string_view> body = lines(text);
  if (body.size() != 3)
    throw CheckpointException("checkpoint text must be exactly origin, tree size and root hash");
  if (body[0] != origin_)
    throw CheckpointException("checkpoint is for another log (origin \"" + std::string(body[0]) +
                              "\")");
  Checkpoint checkpoint{origin_, parseSize(body[1]),
                        canonicalBase64(body[2], "checkpoint root hash is not canonical Base64")};
  if (checkpoint.root.size() != merkle::HASH_SIZE)
    throw CheckpointException("checkpoint root hash is not 32 bytes");

  const std::vector<std::string_view> signature_lines = lines(signatures);
  // This happens when nothing follows the blank line, e.g. a note ending in "\n\n\n" whose last
  // blank line is at its very end.
  if (signature_lines.empty()) throw CheckpointException("checkpoint has no signature");
  if (signature_lines.size() > MAX_SIGNATURES)
    throw CheckpointException("checkpoint has too many signatures");
  bool signed_by_log = false;
  // Every line must be well formed and carry a blob longer than the key ID, even a line of another
  // key that is then skipped.
  for (std::string_view line : signature_lines) {
    if (!line.starts_with(SIGNATURE_PREFIX))
      throw CheckpointException("malformed checkpoint signature line");
    line.remove_prefix(SIGNATURE_PREFIX.size());
    const std::size_t space = line.find(' ');
    if (space == 0 || space == std::string_view::npos)
      throw CheckpointException("malformed checkpoint signature line");
    const std::string_view name = line.substr(0, space);
    const std::string blob =
        canonicalBase64(line.substr(space + 1), "checkpoint signature is not canonical Base64");
    if (blob.size() <= KEY_ID_SIZE) throw CheckpointException("checkpoint signature is too short");
    // A line counts as the log's only when its name equals the origin and its first 4 blob bytes
    // equal keyID_; any other line is left unverified.
    if (name != origin_ || blob.compare(0, KEY_ID_SIZE, keyID_) != 0) continue;  // another key
    const std::string signature = blob.substr(KEY_ID_SIZE);
    openssl::EvpMdCtx context(EVP_MD_CTX_new());
    openssl::clearErrors();
    // A line that matches the log key but whose signature is not exactly 64 bytes fails here
    // instead of being skipped.
    const bool valid =
        signature.size() == SIGNATURE_SIZE && context &&
        EVP_DigestVerifyInit_ex(context.get(), nullptr, nullptr, nullptr, nullptr, key_.get(),
                                nullptr) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(text.data()),
                         text.size()) == 1;
    openssl::clearErrors();
    // Any matching line that fails throws, even when an earlier matching line verified, so several
    // lines claiming the log key must all verify.
    if (!valid) throw CheckpointException("checkpoint signature by the log key does not verify");
    signed_by_log = true;
  }
  if (!signed_by_log) throw CheckpointException("checkpoint is not signed by the log key");
  return checkpoint;
}

}  // namespace orvex::cryptobox

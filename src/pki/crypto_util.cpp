/*
 * Provides AES-GCM sealing with random nonces, password-derived keys, and the key-pair files built
 * on them. encrypt and decrypt run GCM through a small wrapper over OpenSSL's EVP interface and
 * switch to Crypto++ for IVs longer than OpenSSL accepts; both paths lay out the output as
 * ciphertext followed by tag. The two-argument overloads prepend and strip a random nonce.
 * storeKeys and loadKeys derive a key from the password and a per-prefix salt file via
 * generateKeyFromPassword, then seal or open the private and public key files. The sealed-stream
 * helpers write and read a version line followed by Base64 text.
 */
#include "pki/crypto_util.h"

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/sha.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fstream>
#include <istream>
#include <ostream>
#include <iterator>
#include <memory>
#include <string_view>

#include "core/atomic_file.h"
#include "core/secret.h"
#include "orvex/log.h"
#include "orvex/text.h"

namespace orvex {
namespace util {
namespace {

// Crypto++'s text for a tag that does not verify; callers and peers match on it.
constexpr const char* INTEGRITY_ERROR = "HashVerificationFilter: message hash or MAC not valid";

const CryptoPP::byte* bytes(const std::string& s) {
  return reinterpret_cast<const CryptoPP::byte*>(s.data());
}
CryptoPP::byte* bytes(std::string& s) { return reinterpret_cast<CryptoPP::byte*>(s.data()); }

// Replaces `path` atomically: a failed write keeps the previous file.
void writeFileAtomically(const std::string& path, const std::string& data) {
  AtomicFile(path).commit(data);
}

// Returns false when the file cannot be opened; otherwise reads every byte in binary mode and
// fails only on a stream error, so an empty file gives true and an empty string.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open() || !file.good()) return false;
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

// One AES-GCM operation on OpenSSL's EVP interface. GCM takes an IV of any
// length (ours are 32 bytes: the pre-counter block is the GHASH of the IV);
// OpenSSL implements the standard 32-bit counter increment, which matters
// for such IVs because their counter can start near its wrap point.
class GcmContext {
 public:
  // Calls must run in order: constructor, addAssociatedData, update, then setTag before finish
  // when decrypting, or finish before getTag when encrypting. OpenSSL needs the associated data
  // before the data, and the expected tag before finalizing.
  GcmContext(const std::string& key, const std::string& iv, int tagLength, bool encrypting)
      : context_(EVP_CIPHER_CTX_new()), tagLength_(tagLength), encrypting_(encrypting) {
    const EVP_CIPHER* cipher = nullptr;
    // The key length picks the AES variant: 16, 24 or 32 bytes select AES-128, -192 or -256, and
    // any other length throws before the context is set up.
    switch (key.size()) {
      case 16: cipher = EVP_aes_128_gcm(); break;
      case 24: cipher = EVP_aes_192_gcm(); break;
      case 32: cipher = EVP_aes_256_gcm(); break;
      default:
        throw Exception("AES/GCM: " + std::to_string(key.size()) + " is not a valid key length");
    }
    if (iv.empty()) throw Exception("AES/GCM: IV length 0 is less than the minimum of 1");
    if (tagLength < 1 || tagLength > 16) {
      throw Exception("AES/GCM: tag length " + std::to_string(tagLength) + " is not valid");
    }
    if (!context_) throw Exception("AES/GCM: out of memory");
    const int init = encrypting ? EVP_EncryptInit_ex(context_.get(), cipher, nullptr, nullptr, nullptr)
                                : EVP_DecryptInit_ex(context_.get(), cipher, nullptr, nullptr, nullptr);
    // The IV length has to be set after the cipher is chosen and before the key and IV are
    // supplied, which is why set-up takes three calls.
    if (init != 1 ||
        EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()),
                            nullptr) != 1 ||
        EVP_CipherInit_ex(context_.get(), nullptr, nullptr, bytes(key), bytes(iv),
                          encrypting ? 1 : 0) != 1) {
      throw Exception("AES/GCM: cannot set up the cipher");
    }
  }

  void addAssociatedData(const std::string& data) {
    int written = 0;
    // Empty associated data is skipped, which authenticates the same as passing none.
    if (!data.empty() && EVP_CipherUpdate(context_.get(), nullptr, &written, bytes(data),
                                          static_cast<int>(data.size())) != 1) {
      throw Exception("AES/GCM: cannot process the associated data");
    }
  }

  void update(std::string_view in, std::string& out) {
    int written = 0;
    // GCM is a stream mode, so one update writes exactly in.size() bytes at the start of out; out
    // must already have that room, and the tag goes after it.
    if (!in.empty() &&
        EVP_CipherUpdate(context_.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                         reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) != 1) {
      throw Exception("AES/GCM: cannot process the data");
    }
  }

  void setTag(std::string_view tag) {
    if (EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                            const_cast<char*>(tag.data())) != 1) {
      throw Exception(INTEGRITY_ERROR);
    }
  }

  // False when decrypting and the tag does not verify.
  bool finish() {
    // GCM writes no bytes on finalization; the buffer exists only because the call requires one.
    unsigned char last[16];
    int written = 0;
    const int ok = EVP_CipherFinal_ex(context_.get(), last, &written);
    // When decrypting, a failed final call means the tag did not match, and it is returned as
    // false instead of thrown.
    if (ok != 1 && encrypting_) throw Exception("AES/GCM: cannot finish encryption");
    return ok == 1;
  }

  void getTag(std::string& out, std::size_t offset) {
    // Writes tagLength_ bytes at offset; encrypt passes the plaintext length, so the tag follows
    // the ciphertext.
    if (EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_GET_TAG, tagLength_,
                            out.data() + offset) != 1) {
      throw Exception("AES/GCM: cannot read the tag");
    }
  }

 private:
  struct Free {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, Free> context_;
  int tagLength_;
  bool encrypting_;
};

// OpenSSL's GCM takes IVs of up to 128 bytes. Longer ones (no caller makes
// them; they are valid GCM) go through Crypto++.
constexpr std::size_t MAX_OPENSSL_IV = 128;

std::string longIvEncrypt(const std::string& key, const std::string& plaintext,
                          const std::string& iv, int tagLength, const std::string& aad) {
  try {
    CryptoPP::GCM<CryptoPP::AES>::Encryption cipher;
    cipher.SetKeyWithIV(bytes(key), key.size(), bytes(iv), iv.size());
    std::string out(plaintext.size() + static_cast<std::size_t>(tagLength), '\0');
    // Same layout as the OpenSSL path: ciphertext in the first plaintext.size() bytes, then the
    // tag. Crypto++ errors, such as a bad key length, become Exception with Crypto++'s message.
    cipher.EncryptAndAuthenticate(bytes(out), bytes(out) + plaintext.size(),
                                  static_cast<std::size_t>(tagLength), bytes(iv), iv.size(),
                                  bytes(aad), aad.size(), bytes(plaintext), plaintext.size());
    return out;
  } catch (const CryptoPP::Exception& e) {
    throw Exception(e.what());
  }
}

std::string longIvDecrypt(const std::string& key, const std::string& body, const std::string& iv,
                          int tagLength, const std::string& aad) {
  const auto tag_size = static_cast<std::size_t>(tagLength);
  // tagLength is range-checked before tag_size is used, so a negative value never reaches the
  // subtraction below.
  if (tagLength < 1 || tagLength > 16 || body.size() < tag_size) throw Exception(INTEGRITY_ERROR);
  try {
    CryptoPP::GCM<CryptoPP::AES>::Decryption cipher;
    cipher.SetKeyWithIV(bytes(key), key.size(), bytes(iv), iv.size());
    const std::size_t length = body.size() - tag_size;
    std::string out(length, '\0');
    if (!cipher.DecryptAndVerify(bytes(out), bytes(body) + length, tag_size, bytes(iv), iv.size(),
                                 bytes(aad), aad.size(), bytes(body), length)) {
      // On a tag mismatch, the partly written output is cleansed and the same integrity message as
      // the OpenSSL path is thrown.
      OPENSSL_cleanse(out.data(), out.size());
      throw Exception(INTEGRITY_ERROR);
    }
    return out;
  } catch (const CryptoPP::Exception& e) {
    throw Exception(e.what());
  }
}

}  // namespace

std::string generateRandom(int length) {
  // Zero or negative lengths give an empty string without calling RAND_bytes.
  if (length <= 0) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), length) != 1) {
    throw GenerationFailedException("OpenSSL error: The PRNG is not seeded!");
  }
  return out;
}

std::string generateNonce() { return generateRandom(NONCE_LENGTH); }
std::string generateKey() { return generateRandom(KEY_LENGTH); }

std::string encrypt(const std::string& key, const std::string& plaintext) {
  try {
    std::string nonce = generateNonce();
    // The result is nonce || ciphertext || tag, so a 10-byte plaintext gives NONCE_LENGTH + 10 +
    // TAG_LENGTH bytes; a nonce that cannot be generated is rethrown as a plain Exception.
    return nonce + encrypt(key, plaintext, nonce, TAG_LENGTH, "");
  } catch (const GenerationFailedException& e) {
    throw Exception(e.what());
  }
}

std::string encrypt(const std::string& key, const std::string& plaintext, const std::string& iv,
                    int tagLength, const std::string& associatedData) {
  Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_UNSPECIFIED, "Encrypting plaintext.");
  if (iv.size() > MAX_OPENSSL_IV) return longIvEncrypt(key, plaintext, iv, tagLength, associatedData);
  GcmContext context(key, iv, tagLength, true);
  context.addAssociatedData(associatedData);
  std::string out(plaintext.size() + static_cast<std::size_t>(tagLength), '\0');
  context.update(plaintext, out);
  // Must come before getTag; its result is ignored because finish throws on failure when
  // encrypting.
  context.finish();
  context.getTag(out, plaintext.size());
  return out;
}

std::string decrypt(const std::string& key, const std::string& sealed) {
  // Input of NONCE_LENGTH bytes or fewer leaves no body and is refused here; a body shorter than
  // the tag is refused later with the integrity message.
  if (sealed.size() <= static_cast<std::size_t>(NONCE_LENGTH)) {
    throw Exception("Ciphertext too short.");
  }
  return decrypt(key, sealed.substr(NONCE_LENGTH), sealed.substr(0, NONCE_LENGTH), TAG_LENGTH, "");
}

std::string decrypt(const std::string& key, const std::string& body, const std::string& iv,
                    int tagLength, const std::string& associatedData) {
  Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_UNSPECIFIED, "Decrypting ciphertext.");
  if (iv.size() > MAX_OPENSSL_IV) return longIvDecrypt(key, body, iv, tagLength, associatedData);
  // The context is set up first, so an invalid key, IV or tag length is reported before the body
  // length is checked.
  GcmContext context(key, iv, tagLength, false);
  const auto tag_size = static_cast<std::size_t>(tagLength);
  if (body.size() < tag_size) throw Exception(INTEGRITY_ERROR);
  const std::size_t length = body.size() - tag_size;
  context.addAssociatedData(associatedData);
  std::string out(length, '\0');
  context.update(std::string_view(body).substr(0, length), out);
  // The tag is the last tagLength bytes of body and must be set before finish verifies it.
  context.setTag(std::string_view(body).substr(length));
  if (!context.finish()) {
    OPENSSL_cleanse(out.data(), out.size());
    throw Exception(INTEGRITY_ERROR);
  }
  return out;
}

void storeKeys(const KeyPair& keys, const std::string& prefix, const std::string& password) {
  // The key comes from the salt stored beside prefix, which is created if absent; WipeOnExit
  // clears the key however the method exits.
  std::string key = generateKeyFromPassword(prefix, password);
  const WipeOnExit<std::string> wipe_key(key);
  // Both files are sealed before either is written, so an encryption failure writes nothing.
  const std::string sealed_private = encrypt(key, keys.getPrivateKey());
  const std::string sealed_public = encrypt(key, keys.getPublicKey());
  writeFileAtomically(prefix + PRIVATE_KEY_EXTENSION, sealed_private);
  writeFileAtomically(prefix + PUBLIC_KEY_EXTENSION, sealed_public);
}

KeyPair loadKeys(const std::string& prefix, const std::string& password) {
  std::string key;
  // A wrong password or a missing file throws below: the key goes either way.
  const WipeOnExit<std::string> wipe_key(key);
  try {
    key = generateKeyFromPassword(prefix, password);
  } catch (const GenerationFailedException&) {
    throw IOException("Could not generate public key file.");
  }
  std::string sealed;
  // The public file is read and decrypted before the private one, so a wrong password fails on the
  // public file. A missing file throws IOException, which Credentials::loadKeys treats as absent
  // keys.
  if (!readFile(prefix + PUBLIC_KEY_EXTENSION, sealed)) {
    throw IOException("Could not open public key file.");
  }
  // A wrong password makes decrypt throw Exception with the integrity message, not IOException.
  std::string publicKey = decrypt(key, sealed);
  // `sealed` is reused for the private file; readFile replaces its content.
  if (!readFile(prefix + PRIVATE_KEY_EXTENSION, sealed)) {
    throw IOException("Could not open private key file.");
  }
  std::string privateKey = decrypt(key, sealed);
  return KeyPair(std::move(publicKey), std::move(privateKey));
}

void writeSealedStream(std::ostream& out, int version, const std::string& password,
                       const std::string& plaintext, const std::string& writeError) {
  // The password serves directly as the AES key here, so it must be 16, 24 or 32 bytes long or
  // GcmContext throws.
  const std::string sealed = encrypt(password, plaintext);
  // The written format is the version in decimal, a line feed, then Base64 of nonce || ciphertext
  // || tag, with no trailing line feed.
  out << version << '\n' << base64::encode(sealed);
  out.flush();
  if (!out) throw IOException(writeError);
}

std::string readSealedStream(std::istream& in, int version, const std::string& password,
                             const std::string& wrongVersion) {
  int read = 0;
  // The version must match and be followed directly by a line feed; anything else throws
  // wrongVersion before decryption.
  if (!(in >> read) || read != version || in.get() != '\n') throw IOException(wrongVersion);
  std::string text;
  in >> text;
  // The text is read up to the next whitespace, which matches the single Base64 token
  // writeSealedStream writes.
  return decrypt(password, base64::decode(text));
}

bool hasKeys(const std::string& prefix) {
  std::ifstream private_file(prefix + PRIVATE_KEY_EXTENSION, std::ios::binary);
  std::ifstream public_file(prefix + PUBLIC_KEY_EXTENSION, std::ios::binary);
  // True only when both files open for reading; their contents are not checked.
  return private_file.good() && public_file.good();
}

}  // namespace util

std::string generateKeyFromPassword(const std::string& prefix, const std::string& password) {
  const std::string salt_path = prefix + util::SALT_EXTENSION;
  std::string salt;
  if (!util::readFile(salt_path, salt)) {
    salt = util::generateRandom(util::KEY_LENGTH);
    // The salt appears under its name complete or not at all; when another
    // writer got there first, that writer's salt is the salt.
    bool created = false;
    try {
      created = util::AtomicFile(salt_path).commitIfAbsent(salt);
    } catch (const IOException&) {
      // A failure to store the salt becomes GenerationFailedException, which util::loadKeys turns
      // into IOException.
      throw util::GenerationFailedException("Cannot store salt (" + salt_path + ").");
    }
    if (!created && !util::readFile(salt_path, salt)) {
      throw util::GenerationFailedException("Cannot store salt (" + salt_path + ").");
    }
  }
  // The key is SHA-256(password || salt), always 32 bytes, so it selects AES-256 in GcmContext.
  CryptoPP::SHA256 hash;
  hash.Update(util::bytes(password), password.size());
  hash.Update(util::bytes(salt), salt.size());
  std::string key(CryptoPP::SHA256::DIGESTSIZE, '\0');
  hash.Final(util::bytes(key));
  return key;
}

}  // namespace orvex

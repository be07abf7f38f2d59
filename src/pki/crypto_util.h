#pragma once

#include <iosfwd>
#include <string>

#include "orvex/exception.h"
#include "orvex/key_pair.h"

namespace orvex {
namespace util {

ORVEX_DECLARE_EXCEPTION(GenerationFailedException);

// File-name suffixes appended to a key-file path prefix, without separator.
inline constexpr const char* PRIVATE_KEY_EXTENSION = "priv";
inline constexpr const char* PUBLIC_KEY_EXTENSION = "pub";
inline constexpr const char* SALT_EXTENSION = "salt";

inline constexpr int NONCE_LENGTH = 32;
inline constexpr int KEY_LENGTH = 32;
inline constexpr int TAG_LENGTH = 16;

// `length` bytes from OpenSSL's CSPRNG; GenerationFailedException
// "OpenSSL error: The PRNG is not seeded!" when it fails.
std::string generateRandom(int length);
std::string generateNonce();  // 32 random bytes
std::string generateKey();    // 32 random bytes

// AES-GCM with a random 32-byte nonce used directly as IV and a 16-byte tag;
// returns nonce || ciphertext || tag. Exception with the cipher library's
// text on failure (a bad key length, for instance).
std::string encrypt(const std::string& key, const std::string& plaintext);

// AES-GCM with the caller's IV, tag length and associated data; returns
// ciphertext || tag (the IV is not included).
std::string encrypt(const std::string& key, const std::string& plaintext, const std::string& iv,
                    int tagLength, const std::string& associatedData);

// Opens nonce || ciphertext || tag. Exception "Ciphertext too short." for 32
// bytes or fewer; Exception "HashVerificationFilter: message hash or MAC not
// valid" when the tag does not verify.
std::string decrypt(const std::string& key, const std::string& sealed);

// Opens ciphertext || tag under the caller's IV, tag length and associated data.
std::string decrypt(const std::string& key, const std::string& body, const std::string& iv,
                    int tagLength, const std::string& associatedData);

// A versioned sealed stream, as the Kit and the session layer save their
// state: `version` in decimal, a line feed, then the Base64 text of
// encrypt(password, plaintext) with the password used directly as the AES
// key. The text form keeps the stream unambiguous whatever the sealed bytes
// are. IOException `writeError` when the stream fails.
void writeSealedStream(std::ostream& out, int version, const std::string& password,
                       const std::string& plaintext, const std::string& writeError);

// Reads what writeSealedStream wrote. IOException `wrongVersion` when the
// stream does not start with `version` and a line feed (checked before the
// password is used); the cipher's errors for a wrong password or damage.
std::string readSealedStream(std::istream& in, int version, const std::string& password,
                             const std::string& wrongVersion);

// Seals both halves of `keys` under the password key of `prefix` into
// prefix+"priv" and prefix+"pub" (mode 0600, replaced atomically). Throws
// IOException when a file cannot be written.
void storeKeys(const KeyPair& keys, const std::string& prefix, const std::string& password);

// Reads what storeKeys wrote. IOException "Could not open public key file." /
// "Could not open private key file." when a file is missing; a wrong password
// shows as the cipher's integrity error.
KeyPair loadKeys(const std::string& prefix, const std::string& password);

// True when both key files of `prefix` can be opened (the salt is not checked).
bool hasKeys(const std::string& prefix);

}  // namespace util

// SHA-256(password || salt), where the salt is the whole of prefix+"salt". A
// missing salt file is created (exclusively, mode 0600) with 32 random bytes;
// when another writer creates it first, its salt is used.
// GenerationFailedException "Cannot store salt (<file>)." when it cannot be
// created.
std::string generateKeyFromPassword(const std::string& prefix, const std::string& password);

}  // namespace orvex

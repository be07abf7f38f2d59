#pragma once

#include <string>

#include "kova/nonce.h"
#include "kova/sym_key.h"

// How a protected message uses AES-256-GCM: the nonce and the key ID form the
// IV, so one key never sees the same IV twice while its counter lasts, and
// the sender's UID with the protocol version forms the associated data, so a
// message cannot be passed off as another user's or another version's.
namespace orvex::kova::util {

// The nonce's 8-character wire form followed by the 8 key-ID bytes.
std::string getIV(const SymKey& key, const Nonce& nonce);

// `text` followed by the protocol version "0.5.0-draft1".
std::string getAAD(const std::string& text);

// AES-GCM under key.key() with getIV(key, nonce), a 16-byte tag and
// getAAD(text); returns cipher text || tag as raw bytes. orvex::Exception with
// the cipher's text on failure.
std::string encrypt(const std::string& plaintext, const SymKey& key, const Nonce& nonce,
                    const std::string& text);

// Opens cipher text || tag made by encrypt with the same key, nonce and text.
// orvex::Exception "HashVerificationFilter: message hash or MAC not valid"
// when the key, nonce, text or bytes differ.
std::string decrypt(const std::string& cipherText, const SymKey& key, const Nonce& nonce,
                    const std::string& text);

}  // namespace orvex::kova::util

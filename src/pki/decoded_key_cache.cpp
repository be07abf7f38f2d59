/*
 * Finds keys decoded from DER by the SHA-256 of the DER, decoding on a miss and keeping entries in
 * least-recently-used order.
 */
#include "pki/decoded_key_cache.h"

#include <openssl/sha.h>

namespace orvex::cryptobox {

DecodedKeyCache::Key DecodedKeyCache::get(const std::string& der, Decoder decode) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  {
    const MutexLock lock(mutex_);
    if (const auto found = index_.find(digest); found != index_.end()) {
      // Splicing moves a hit to the front without invalidating the iterators index_ holds.
      entries_.splice(entries_.begin(), entries_, found->second);
      return found->second->second;
    }
  }
  // Decoding runs unlocked, so another thread may store the same digest meanwhile; the re-check
  // skips that duplicate, and capacity 0 stores nothing.
  Key key = decode(der);
  const MutexLock lock(mutex_);
  if (index_.find(digest) == index_.end() && capacity_ > 0) {
    if (entries_.size() >= capacity_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    entries_.emplace_front(digest, key);
    index_.emplace(std::move(digest), entries_.begin());
  }
  return key;
}

}  // namespace orvex::cryptobox

#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "orvex/thread_annotations.h"
#include "pki/openssl_util.h"

namespace orvex::cryptobox {

// Keys decoded from DER, kept so that a key used again and again (the
// identity's signing key, a peer's certificate key) is not decoded on every
// call: with OpenSSL 3 decoding a key costs several times the signature or
// agreement made with it. Entries are found by the SHA-256 of the DER, so the
// cache holds no copy of a private key's encoding; the least recently used
// entry goes when the cache is full. Decoded keys are never modified and may
// be used on several threads at once. Thread-safe.
class DecodedKeyCache {
 public:
  using Key = std::shared_ptr<EVP_PKEY>;
  using Decoder = Key (*)(const std::string& der);

  explicit DecodedKeyCache(std::size_t capacity) : capacity_(capacity) {}
  DecodedKeyCache(const DecodedKeyCache&) = delete;
  DecodedKeyCache& operator=(const DecodedKeyCache&) = delete;

  // The key of `der`: from the cache, or decoded by `decode` (outside the
  // lock) and remembered. What `decode` throws passes through and nothing is
  // remembered.
  Key get(const std::string& der, Decoder decode);

 private:
  using Entry = std::pair<std::string, Key>;  // digest, key

  const std::size_t capacity_;
  Mutex mutex_;
  // entries_ holds the most recently used first; index_ finds an entry by
  // its digest.
  std::list<Entry> entries_ KOVA_GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::list<Entry>::iterator> index_ KOVA_GUARDED_BY(mutex_);
};

}  // namespace orvex::cryptobox

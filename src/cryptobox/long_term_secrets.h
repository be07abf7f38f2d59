#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "core/secret.h"
#include "orvex/thread_annotations.h"
#include "pki/key_agreement.h"

namespace orvex::cryptobox {

// The key-agreement secrets of this identity's long-term key with peers'
// long-term keys, for payloads sealed or opened with the long-term keys.
// The secret of two given keys never changes, so agreeing on it again for
// every payload would only repeat a scalar multiplication on the path of
// every key request and answer. Kept per peer key (a peer whose key changes
// gets a new entry), at most MAX_KEPT, the oldest dropped first; every
// secret is wiped when dropped.
//
// Threads: all operations may run on any thread; the agreement itself runs
// outside the lock.
class LongTermSecrets {
 public:
  static constexpr std::size_t MAX_KEPT = 256;

  // `privateKey`: this identity's long-term key (PKCS#8 DER). Throws
  // KeyAgreement::KeyAgreementFailedException for an unusable key.
  explicit LongTermSecrets(const std::string& privateKey);
  LongTermSecrets(const LongTermSecrets&) = delete;
  LongTermSecrets& operator=(const LongTermSecrets&) = delete;

  // The secret agreed with `peerKey` (SubjectPublicKeyInfo DER). Throws
  // KeyAgreement::KeyAgreementFailedException for a key that does not
  // decode or is not a point of the curve; nothing is kept then.
  util::SecretText with(const std::string& peerKey);

 private:
  const KeyAgreement::PrivateKey own_;
  Mutex mutex_;
  std::map<std::string, util::SecretText> secrets_ KOVA_GUARDED_BY(mutex_);  // by peer key
  std::deque<std::string> order_ KOVA_GUARDED_BY(mutex_);                    // oldest first
};

}  // namespace orvex::cryptobox

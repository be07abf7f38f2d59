/*
 * Agrees this identity's secret with a peer key once, then serves it from a map under a lock. The
 * agreement runs unlocked, so a second check before keeping the secret avoids a duplicate entry.
 */
#include "cryptobox/long_term_secrets.h"

namespace orvex::cryptobox {

LongTermSecrets::LongTermSecrets(const std::string& privateKey) : own_(privateKey) {}

util::SecretText LongTermSecrets::with(const std::string& peerKey) {
  {
    MutexLock lock(mutex_);
    const auto kept = secrets_.find(peerKey);
    if (kept != secrets_.end()) return util::SecretText(kept->second.get());
  }
  util::SecretText agreed(KeyAgreement::doKeyAgreement(KeyAgreement::PublicKey(peerKey), own_));
  MutexLock lock(mutex_);
  if (secrets_.find(peerKey) == secrets_.end()) {
    // Full: the oldest kept key is dropped first.
    if (secrets_.size() >= MAX_KEPT) {
      secrets_.erase(order_.front());
      order_.pop_front();
    }
    secrets_.emplace(peerKey, util::SecretText(agreed.get()));
    order_.push_back(peerKey);
  }
  return agreed;
}

}  // namespace orvex::cryptobox

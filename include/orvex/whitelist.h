#pragma once

#include <functional>
#include <string>

#include "orvex/export.h"

namespace orvex::kova {

// The application's policy for handing its group keys to other users.
//
// When another user asks this Kit for a key (or the application pre-shares
// one), the allowed-for-key function decides: it receives the authenticated
// UID of the user who would get the key, the namespace the key was made for
// (empty for a key this Kit received from someone else and would pass on)
// and the key ID text. Only true shares the key.
//
// The function is called on the Kit's own threads, possibly on several at
// once, so it must be thread-safe; it should answer quickly. An exception
// from it counts as a refusal. An empty function refuses every request.
//
// The new-key function is a notification slot kept for the application; the
// library never calls it.
//
// A plain value: copies share nothing but the functions they hold.
class KOVA_EXPORT Whitelist {
 public:
  using AllowedForKey =
      std::function<bool(const std::string& uid, const std::string& ns, const std::string& keyID)>;
  using NewKey = std::function<void(const std::string& text)>;

  explicit Whitelist(AllowedForKey allowedForKey, NewKey newKey = nullptr);

  // The allowed-for-key function's answer; false when it is empty.
  bool allowedForKey(const std::string& uid, const std::string& ns, const std::string& keyID) const;
  // Calls the new-key function, if there is one.
  void newKey(const std::string& text) const;

 private:
  AllowedForKey allowedForKey_;
  NewKey newKey_;
};

}  // namespace orvex::kova

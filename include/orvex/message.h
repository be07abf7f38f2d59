#pragma once

#include <string>

#include "orvex/export.h"

namespace orvex::kova {

// What an application protects with KovaKit and gets back after decryption:
// three independent byte strings, each with its own level of protection.
//
// - secret data: encrypted under the namespace's group key, and covered by
//   the sender's signature in its encrypted form;
// - immutable data: sent in clear, covered by the signature, so a receiver
//   gets it exactly as the sender supplied it or not at all;
// - mutable data: sent in clear and not signed: any relay may change it, and
//   a receiver must not trust it.
//
// A plain value: copyable and movable, no shared state; an instance belongs
// to the thread that uses it. The secret data may hold any bytes. The
// immutable and mutable data travel as JSON strings: they must be UTF-8 text
// (empty included); sending other bytes fails with IllegalArgumentException
// "Cannot encode JSON: the string at <path> is not valid UTF-8." rather than
// delivering them changed.
class KOVA_EXPORT Message {
 public:
  Message(std::string secretData, std::string immutableData, std::string mutableData);

  const std::string& secretData() const { return secretData_; }
  const std::string& immutableData() const { return immutableData_; }
  const std::string& mutableData() const { return mutableData_; }

 private:
  std::string secretData_;
  std::string immutableData_;
  std::string mutableData_;
};

}  // namespace orvex::kova

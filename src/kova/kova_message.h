#pragma once

#include <string>

#include "orvex/message.h"

namespace orvex::kova {

// A Message together with the UID of the user who sends it. The UID is bound
// into the cipher's associated data and into the signature, so a receiver
// learns who sent the message.
class KovaMessage : public Message {
 public:
  KovaMessage(std::string uid, const Message& message);
  KovaMessage(std::string uid, std::string secretData, std::string immutableData,
              std::string mutableData);

  const std::string& uid() const { return uid_; }

 private:
  std::string uid_;
};

}  // namespace orvex::kova

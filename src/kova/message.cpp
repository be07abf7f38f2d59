/*
 * Builds a Message by moving its secret, immutable and mutable parts into the members.
 */
#include "orvex/message.h"

#include <utility>

namespace orvex::kova {

Message::Message(std::string secretData, std::string immutableData, std::string mutableData)
    : secretData_(std::move(secretData)),
      immutableData_(std::move(immutableData)),
      mutableData_(std::move(mutableData)) {}

}  // namespace orvex::kova

/*
 * Builds a KovaMessage either from an existing Message, copied into the base, or from its three
 * data strings, and stores the sender UID beside them.
 */
#include "kova/kova_message.h"

#include <utility>

namespace orvex::kova {

KovaMessage::KovaMessage(std::string uid, const Message& message)
    : Message(message), uid_(std::move(uid)) {}

KovaMessage::KovaMessage(std::string uid, std::string secretData, std::string immutableData,
                         std::string mutableData)
    : Message(std::move(secretData), std::move(immutableData), std::move(mutableData)),
      uid_(std::move(uid)) {}

}  // namespace orvex::kova

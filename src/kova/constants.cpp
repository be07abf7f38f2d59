/*
 * Gives the texts declared in constants.h. Peers match them exactly, and some go into signed data,
 * so changing one breaks exchange with other Kits.
 */
#include "kova/constants.h"

namespace orvex::kova::Constants {

const std::string ACTION = "ACTION";
const std::string VERSION = "VERSION";
const std::string KEY_ID = "KEY_ID";
const std::string SENDER = "SENDER";
const std::string DATA_CIPHER_TEXT = "CIPHER_TEXT";
const std::string DATA_IP = "INTEGRITY_PROTECTED";
const std::string DATA_MUTABLE = "MUTABLE";
const std::string NONCE = "NONCE";
const std::string KEY = "KEY";
const std::string SIGNATURE = "SIGNATURE";

// The key sharer drops any message whose VERSION differs from this text.
const std::string VERSION_VAL = "0.5.0-draft1";
const std::string SYM_MSG = "SYM_MSG";
const std::string ACCESS_REQ = "ACCESS_REQ";
const std::string ACCESS_RESP = "ACCESS_RESP";
const std::string ACCESS_REFUSED = "ACCESS_REFUSED";

}  // namespace orvex::kova::Constants

/*
 * Saves a session's history ticket to a password-sealed, versioned stream and reads it back. The
 * ticket travels as a one-member JSON record. Reading unseals the stream, decodes the record and
 * accepts the ticket only if isHistoryTicket does, so a loaded ticket is always the none marker or
 * a decimal position.
 */
#include "cryptobox/zizirazur_state.h"

#include "orvex/exception.h"
#include "orvex/outbox.h"
#include "orvex/text.h"
#include "orvex/values.h"
#include "pki/crypto_util.h"

namespace orvex::cryptobox {
namespace {

const std::string WRONG_VERSION = "Read file is not of same version of Zizirazur.";
const std::string TICKET = "ticket";
// More digits than any position a message service hands out.
constexpr std::size_t MAX_TICKET_DIGITS = 19;

}  // namespace

bool isHistoryTicket(const std::string& ticket) {
  if (ticket == outbox::Outbox::HIST_TICKET_ALL) return true;
  // For example, "0" and "12345" pass, while "", "-5", "+7" and a 20-digit text fail.
  return !ticket.empty() && ticket.size() <= MAX_TICKET_DIGITS &&
         ticket.find_first_not_of("0123456789") == std::string::npos;
}

void writeSessionState(std::ostream& out, const std::string& password, const std::string& ticket) {
  util::writeSealedStream(out, SESSION_STATE_VERSION, password,
                          util::json::encode(Values::init(TICKET, ticket)),
                          "Could not write the state of Zizirazur.");
}

std::string readSessionState(std::istream& in, const std::string& password) {
  const std::string state =
      util::readSealedStream(in, SESSION_STATE_VERSION, password, WRONG_VERSION);
  std::string ticket;
  try {
    const Values record = util::json::decode(state);
    // A missing or non-text ticket joins JSON decoding errors in the one IOException below.
    if (!record.getString(TICKET, ticket, "")) throw Exception("no ticket");
  } catch (const Exception& e) {
    throw IOException(std::string("Read state of Zizirazur is not valid: ") + e.what());
  }
  if (!isHistoryTicket(ticket)) {
    throw IOException("Read state of Zizirazur is not valid: the ticket is not a position.");
  }
  return ticket;
}

}  // namespace orvex::cryptobox

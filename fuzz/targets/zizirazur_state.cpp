// The session layer's saved state as it is read back (readSessionState:
// version line, Base64, AES-GCM under a fixed password, then the record
// {"ticket": T}), and the ticket check on its own.
//
// Input: one byte choosing the form, then the rest:
//   bit 0 clear: the rest is the stream itself;
//   bit 0 set:   the rest is the state record's text, sealed under the
//                password and framed as the writer does, so that fuzzed
//                records get past the tag.
// Invariants: rejections are orvex::Exceptions; a ticket read back is a
// history position and saves and reads again as itself; a text that is a
// history position saves and reads back unchanged.

#include "cryptobox/zizirazur_state.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "orvex/exception.h"
#include "orvex/text.h"
#include "pki/crypto_util.h"

namespace {

using namespace orvex::cryptobox;

const std::string PASSWORD = "fuzz-session-state-password-32by";  // 32 bytes: AES-256

// Writes `ticket` and reads it back.
std::string roundTrip(const std::string& ticket) {
  std::ostringstream out;
  writeSessionState(out, PASSWORD, ticket);
  std::istringstream in(out.str());
  return readSessionState(in, PASSWORD);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_fuzz::quietLog();
  kova_fuzz::Reader input(data, size);
  const bool seal = (input.byte() & 1) != 0;
  std::string stream = input.rest();
  if (isHistoryTicket(stream)) {
    kova_fuzz::check(roundTrip(stream) == stream, "a position saves and reads back");
  }
  if (seal) {
    stream = std::to_string(SESSION_STATE_VERSION) + "\n" +
             orvex::util::base64::encode(orvex::util::encrypt(PASSWORD, stream));
  }

  std::string ticket;
  try {
    std::istringstream in(stream);
    ticket = readSessionState(in, PASSWORD);
  } catch (const orvex::Exception&) {
    return 0;
  }
  kova_fuzz::check(isHistoryTicket(ticket), "a ticket read back is a position");
  kova_fuzz::check(roundTrip(ticket) == ticket, "a ticket read back saves and reads again");
  return 0;
}

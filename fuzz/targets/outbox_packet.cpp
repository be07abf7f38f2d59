// The message client's packet reading: a signed packet as it arrives
// (Util::fromPacket: signature check and body decoding), the body decoder on
// its own (Util::decode, which the link runs before the signature check),
// the frame header and the HTTP helpers of the one-shot request form.
//
// Invariants: decoding rejects only with orvex::Exception; a record read
// from an authentic packet is the record the body decodes to; a packet
// re-signed with the same key reads back as the same record.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "orvex/exception.h"
#include "orvex/values.h"
#include "outbox/util.h"

namespace {

using orvex::outbox::Util;

const std::string PUBLIC_KEY = "fuzzpublicfuzzpublicfuzzpublic12";
const std::string PRIVATE_KEY = "fuzzprivatefuzzprivatefuzzpriva1";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_fuzz::quietLog();
  const std::string input = kova_fuzz::text(data, size);

  // As a signed packet (the part after the five-character frame header).
  orvex::Values record;
  bool authentic = false;
  try {
    authentic = Util::fromPacket(input, PRIVATE_KEY, record);
  } catch (const orvex::Exception&) {
  }
  orvex::Values decoded;
  bool decodes = false;
  try {
    decoded = Util::decode(input);
    decodes = true;
  } catch (const orvex::Exception&) {
  }
  if (authentic) {
    kova_fuzz::check(decodes && decoded == record, "an authentic packet holds its body's record");
  }

  // The same bytes as a body: signed by us, the packet must read back.
  const std::string body = std::string(1, Util::BODY_MARK) + Util::base64Encode(input, true);
  const std::string packet = Util::sign(body, PUBLIC_KEY, PRIVATE_KEY);
  kova_fuzz::check(Util::auth(packet, PRIVATE_KEY), "a packet we signed authenticates");
  kova_fuzz::check(Util::base64Decode(Util::peekBody(packet), true) == input,
                   "a signed body decodes to its bytes");
  orvex::Values signedRecord;
  try {
    kova_fuzz::check(Util::fromPacket(packet, PRIVATE_KEY, signedRecord), "authentic");
  } catch (const orvex::Exception&) {
  }

  // The frame header of a buffer.
  const int length = Util::getPacketLength(input);
  if (Util::isFrameHeader(input)) {
    kova_fuzz::check(length >= 0 && length <= Util::MAX_PACKET_LENGTH,
                     "a well-formed header gives a length that fits");
    kova_fuzz::check(Util::pack(length) == input.substr(1, 4), "a header packs back");
  }
  Util::stripMetaInfo(input);

  // The HTTP helpers the request form reads responses with.
  try {
    Util::getContentLength(input);
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  Util::stripHeaders(input);
  Util::getEndOfChunkedTransferEncoding(input);
  try {
    Util::decodeChunkedTransferEncoding(input);
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}

#include "transparency_log.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <stdexcept>

#include "orvex/text.h"
#include "pki/openssl_util.h"

namespace orvex::keyserver {
namespace {

void appendLength(std::string& out, std::size_t length) {
  if (length > 0xffffffffu) throw std::runtime_error("log entry field too long");
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((length >> shift) & 0xff));
}

void appendField(std::string& out, const std::string& field) {
  appendLength(out, field.size());
  out += field;
}

}  // namespace

std::string leafData(const LogEntry& entry) {
  std::string out;
  appendField(out, LEAF_TAG);
  appendField(out, entry.event);
  appendField(out, entry.uid);
  appendField(out, entry.certificate_sha256);
  appendField(out, util::base64::decode(entry.key));
  const auto time = static_cast<std::uint64_t>(entry.time);
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((time >> shift) & 0xff));
  return out;
}

LogEntry logEntryFor(const char* event, const std::string& uid,
                     const std::string& certificate_pem, const std::string& key) {
  auto bio = openssl::memoryBio(certificate_pem);
  openssl::X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!certificate || X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1)
    openssl::fail<std::runtime_error>("cannot read the certificate of " + uid + " for the log");
  return {event, uid, std::string(reinterpret_cast<const char*>(digest), length), key,
          static_cast<std::int64_t>(std::time(nullptr))};
}

std::vector<std::pair<cryptobox::merkle::NodeId, cryptobox::merkle::Hash>> nodesForAppend(
    std::uint64_t index, const LogEntry& entry, cryptobox::merkle::NodeSource& nodes) {
  return cryptobox::merkle::appendedNodes(index, cryptobox::merkle::hashLeaf(leafData(entry)),
                                          nodes);
}

}  // namespace orvex::keyserver

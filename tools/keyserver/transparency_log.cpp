/*
 * Builds transparency-log entries and turns one into the rows an append writes. logEntryFor parses
 * the certificate PEM, hashes its DER with SHA-256 and stamps the server's current time. leafData
 * feeds the EC key's decoded bytes, not its Base64 text, to the shared leaf encoding. planAppend
 * hashes that leaf, asks the store's NodeSource for what the new tree needs, and Base64-encodes
 * each completed node for storage.
 */
#include "transparency_log.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <stdexcept>

#include "orvex/text.h"
#include "pki/key_transparency.h"
#include "pki/openssl_util.h"

namespace orvex::keyserver {
std::string leafData(const LogEntry& entry) {
  // Clients recompute the leaf with the same function.
  return cryptobox::logLeafData(entry.event, entry.uid, entry.certificateSha256,
                                util::base64::decode(entry.key), entry.time);
}

LogEntry logEntryFor(const char* event, const std::string& uid, const std::string& certificatePem,
                     const std::string& key) {
  auto bio = openssl::memoryBio(certificatePem);
  openssl::X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A PEM that does not parse and a failed digest both end here.
  if (!certificate || X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1)
    openssl::fail<std::runtime_error>("cannot read the certificate of " + uid + " for the log");
  // For SHA-256, length is 32, the raw size LogEntry::certificateSha256 holds.
  return {event, uid, std::string(reinterpret_cast<const char*>(digest), length), key,
          static_cast<std::int64_t>(std::time(nullptr))};
}

LogAppend planAppend(std::uint64_t index, const LogEntry& entry,
                     cryptobox::merkle::NodeSource& nodes) {
  LogAppend append{index, entry, util::base64::encode(entry.certificateSha256), {}};
  for (const auto& [id, hash] : cryptobox::merkle::appendedNodes(
           index, cryptobox::merkle::hashLeaf(leafData(entry)), nodes)) {
    append.nodes.push_back({id.level, id.index, util::base64::encode(hash)});
  }
  return append;
}

}  // namespace orvex::keyserver

/*
 * Audits a key server's whole transparency log. fetchLog verifies the signed head checkpoint,
 * downloads every entry in pages, and checks each entry's fields and leaf. It then recomputes the
 * Merkle root and compares it with the signed root. checkConsistent takes a checkpoint kept
 * earlier and a log returned by fetchLog. It checks that the checkpoint is a prefix of that log,
 * both from the entries and from the server's consistency proof. Impl holds the lookup used for
 * requests and the KeyTransparency whose verifier checks checkpoint notes.
 */
#include "pki/key_transparency_monitor.h"

#include <utility>

#include "orvex/text.h"
#include "pki/checkpoint.h"
#include "pki/credentials.h"
#include "pki/crypto_util.h"
#include "pki/identity_settings.h"
#include "pki/key_transparency.h"
#include "pki/merkle_tree.h"
#include "pki/public_key_lookup.h"

namespace orvex::cryptobox {
namespace {

constexpr const char* CHECKPOINT_PATH = "/pki/log/checkpoint";
constexpr const char* CONSISTENCY_PATH = "/pki/log/consistency";
constexpr const char* ENTRIES_PATH = "/pki/log/entries";
constexpr std::uint64_t PAGE = 1000;  // the most the server gives at once

// Being [[noreturn]] lets callers use it where a value would otherwise have to be returned, as in
// Impl::verify.
[[noreturn]] void fail(const std::string& what) { throw Exception("Transparency log: " + what); }

// A Base64 member decoded, refusing anything that is not its canonical form.
std::string base64Member(const Json::Value& entry, const char* name) {
  const Json::Value& value = entry[name];
  if (!value.isString()) fail(std::string("an entry without \"") + name + "\"");
  std::string bytes = util::base64::decode(value.asString());
  // Re-encoding the decoded bytes must reproduce the string exactly, so any spelling other than
  // the one encode produces is refused.
  if (util::base64::encode(bytes) != value.asString())
    fail(std::string("an entry's \"") + name + "\" is not Base64");
  return bytes;
}

std::uint64_t unsignedMember(const Json::Value& value, const char* name) {
  // The type test rejects JSON doubles such as 3.0. isUInt64 rejects negative integers.
  if ((value.type() != Json::intValue && value.type() != Json::uintValue) || !value.isUInt64())
    fail(std::string("\"") + name + "\" is not a non-negative integer");
  return value.asUInt64();
}

}  // namespace

struct KeyTransparencyMonitor::Impl {
  PublicKeyLookup lookup;
  std::shared_ptr<const KeyTransparency> log;  // its key and origin

  Impl(PublicKeyLookup l, std::shared_ptr<const KeyTransparency> t)
      : lookup(std::move(l)), log(std::move(t)) {}

  Checkpoint verify(const std::string& note, const std::string& whose) const {
    try {
      // fail never returns, so the catch needs no return after it.
      return log->verifier().verify(note);
    } catch (const CheckpointException& e) {
      fail(whose + " does not verify with the log key: " + e.what());
    }
  }
};

namespace {

// The client settings with the log's key and origin, checked as a client in
// "warn" mode would check them (the monitor needs them whatever the mode).
PropertyStore withLogChecks(PropertyStore configuration) {
  // Overrides any configured mode, including "off" or none, so the lookup reads and checks the log
  // key and origin.
  configuration.set(KEY_TRANSPARENCY, "warn");
  return configuration;
}

}  // namespace

KeyTransparencyMonitor::KeyTransparencyMonitor(const PropertyStore& configuration) {
  PublicKeyLookup lookup(withLogChecks(configuration));
  // Taken before it is cleared from the lookup; afterwards the lookup's requests run without
  // client checks.
  std::shared_ptr<const KeyTransparency> log = lookup.keyTransparency();
  lookup.setKeyTransparency(nullptr);  // the monitor keeps no checkpoint of its own
  impl_ = std::make_unique<Impl>(std::move(lookup), std::move(log));
}

KeyTransparencyMonitor::~KeyTransparencyMonitor() = default;

MonitoredLog KeyTransparencyMonitor::fetchLog() const {
  MonitoredLog log;
  const Values head = impl_->lookup.logRequest(CHECKPOINT_PATH, Values(Json::objectValue));
  if (!head["checkpoint"].isString()) fail("the server's answer has no checkpoint");
  log.checkpoint = head["checkpoint"].asString();
  // The size and root used from here on come from the signed note, not from unsigned members of
  // the answer.
  const Checkpoint checkpoint = impl_->verify(log.checkpoint, "the server's checkpoint");
  log.size = checkpoint.size;
  log.root = checkpoint.root;
  merkle::MemoryNodeSource tree;
  // Requests are half-open ranges. A log of 2500 entries is fetched as 0-1000, 1000-2000 and
  // 2000-2500. An empty log makes no requests.
  for (std::uint64_t start = 0; start < log.size; start += PAGE) {
    const std::uint64_t end = std::min(log.size, start + PAGE);
    Values request(Json::objectValue);
    request["start"] = Json::UInt64(start);
    request["end"] = Json::UInt64(end);
    const Values page = impl_->lookup.logRequest(ENTRIES_PATH, request);
    const Json::Value& entries = page["entries"];
    if (!entries.isArray() || entries.size() != end - start)
      fail("the server gave another number of entries than asked for (" +
           std::to_string(start) + " to " + std::to_string(end) + ")");
    for (const Json::Value& item : entries) {
      if (!item.isObject()) fail("an entry that is not an object");
      MonitoredLogEntry entry;
      entry.index = unsignedMember(item["index"], "index");
      // Each index must equal the number of leaves appended so far, so entries run 0, 1, 2 and so
      // on without gaps across pages.
      if (entry.index != tree.size()) fail("entries out of order at " + std::to_string(tree.size()));
      if (!item["event"].isString() || !item["uid"].isString() || !item["eck"].isString())
        fail("entry " + std::to_string(entry.index) + " lacks its event, UID or key");
      entry.event = item["event"].asString();
      if (entry.event != "register" && entry.event != "revoke")
        fail("entry " + std::to_string(entry.index) + " has an unknown event");
      entry.uid = item["uid"].asString();
      entry.certificateSha256 = base64Member(item, "certificate_sha256");
      if (entry.certificateSha256.size() != merkle::HASH_SIZE)
        fail("entry " + std::to_string(entry.index) + " has no SHA-256 certificate hash");
      entry.key = base64Member(item, "eck");
      const Json::Value& time = item["time"];
      // Only JSON integers that fit in int64 are accepted, negatives included.
      if ((time.type() != Json::intValue && time.type() != Json::uintValue) || !time.isInt64())
        fail("entry " + std::to_string(entry.index) + " has no time");
      entry.time = time.asInt64();
      // The leaf is recomputed from the fields shown: a server cannot show
      // one entry and hash another.
      const std::string leaf = logLeafData(entry.event, entry.uid, entry.certificateSha256,
                                           entry.key, entry.time);
      if (base64Member(item, "leaf") != leaf)
        fail("entry " + std::to_string(entry.index) + "'s leaf does not match its fields");
      tree.append(leaf);
      log.entries.push_back(std::move(entry));
    }
  }
  // Recomputing the root over all the leaves ties every entry to the signed checkpoint.
  if (merkle::root(log.size, tree) != log.root) {
    fail("the entries do not make the root of the server's checkpoint (size " +
         std::to_string(log.size) + "): an entry was changed, removed or added");
  }
  return log;
}

void KeyTransparencyMonitor::checkConsistent(const std::string& note,
                                             const MonitoredLog& log) const {
  const Checkpoint kept = impl_->verify(note, "the checkpoint");
  const std::string what = "the checkpoint of size " + std::to_string(kept.size) + " (root " +
                           hex(kept.root) + ")";
  // fetchLog gives log.entries exactly log.size entries, so after this test every index below
  // kept.size is in range.
  if (kept.size > log.size) {
    fail(what + " is larger than the server's log (" + std::to_string(log.size) +
         " entries): the log lost entries or was restarted");
  }
  merkle::MemoryNodeSource tree;
  for (std::uint64_t i = 0; i < kept.size; ++i) {
    const MonitoredLogEntry& entry = log.entries.at(i);
    tree.append(logLeafData(entry.event, entry.uid, entry.certificateSha256, entry.key,
                            entry.time));
  }
  // Recomputes the root of the first kept.size entries locally before asking the server, so a
  // rewritten prefix is caught from the entries alone.
  if (merkle::root(kept.size, tree) != kept.root) {
    fail(what + " is not a prefix of the server's log (root of its first " +
         std::to_string(kept.size) + " entries: " + hex(merkle::root(kept.size, tree)) +
         "): the log was forked or rewritten");
  }
  Values request(Json::objectValue);
  request["first"] = Json::UInt64(kept.size);
  request["second"] = Json::UInt64(log.size);
  // The server's own consistency proof from kept.size to log.size is also checked, so that
  // endpoint is tested against roots already verified.
  const Values answer = impl_->lookup.logRequest(CONSISTENCY_PATH, request);
  std::vector<merkle::Hash> proof;
  if (!answer["proof"].isArray()) fail("the consistency answer has no proof");
  for (const Json::Value& hash : answer["proof"]) {
    if (!hash.isString()) fail("the consistency proof holds a non-text");
    proof.push_back(util::base64::decode(hash.asString()));
  }
  if (!merkle::verifyConsistency(kept.size, log.size, kept.root, log.root, proof))
    fail("the server's consistency proof from " + what + " does not hold");
}

// Two lowercase digits per byte, high nibble first: 0x3a gives "3a".
std::string KeyTransparencyMonitor::hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

std::string KeyTransparencyMonitor::identityKey(const PropertyStore& configuration,
                                                const std::string& uid,
                                                const std::string& password) {
  // Loads the key files at the key path for `uid`, using `password`, and returns their public key.
  return util::loadKeys(Credentials::getKeyPath(uid, configuration), password).getPublicKey();
}

}  // namespace orvex::cryptobox

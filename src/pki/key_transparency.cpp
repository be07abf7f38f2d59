/*
 * Checks a key server's transparency proofs for one registration and keeps the newest checkpoint
 * the client accepted. verify checks the checkpoint's signature and compares the entry against a
 * leaf rebuilt by logLeafData. It then checks the inclusion proof and reconciles the checkpoint
 * with the one CheckpointMemory remembers, fetching consistency proofs through the caller's
 * callback. CheckpointMemory loads its file on first use and updates only through a
 * compare-and-set replace. fromConfiguration turns the settings into a KeyTransparency, or nullptr
 * when the mode is off.
 */
#include "pki/key_transparency.h"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <utility>

#include "core/atomic_file.h"
#include "orvex/exception.h"
#include "orvex/text.h"

namespace orvex::cryptobox {
namespace {

constexpr const char* SCHEME_SEPARATOR = "://";
constexpr const char* ORIGIN_SUFFIX = "/kova-keyserver";
constexpr const char* REGISTER = "register";
// Sizes of the trees compared in one verification: a server that keeps
// answering with other trees than the remembered one cannot make a client
// loop for ever.
constexpr int MAX_RACES = 8;

// Writes the size as 4 big-endian bytes before the bytes themselves, so fields cannot run into
// each other; "abc" becomes 00 00 00 03 'a' 'b' 'c'.
void appendField(std::string& out, const std::string& field) {
  const auto length = static_cast<std::uint32_t>(field.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((length >> shift) & 0xff));
  out += field;
}

// A file that cannot be opened is not an error: `found` is set false and the text is empty. A read
// failure after opening throws IOException.
std::string readText(const std::string& path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  found = static_cast<bool>(in);
  if (!found) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw IOException("Unable to read " + path);
  return text;
}

std::string describe(const Checkpoint& checkpoint) {
  return "size " + std::to_string(checkpoint.size) + ", root " +
         util::base64::encode(checkpoint.root);
}

}  // namespace

std::string defaultLogOrigin(const std::string& url) {
  const auto scheme = url.find(SCHEME_SEPARATOR);
  const std::size_t start =
      scheme == std::string::npos ? 0 : scheme + std::string(SCHEME_SEPARATOR).size();
  std::string host = url.substr(start);
  const auto slash = host.find('/');
  if (slash != std::string::npos) host.resize(slash);
  // A bracketed IPv6 host keeps only the text inside the brackets, so "[a:b]:443" gives "a:b".
  // Without a closing bracket the host is left as it is, '[' included.
  if (!host.empty() && host.front() == '[') {
    const auto bracket = host.find(']');
    if (bracket != std::string::npos) host = host.substr(1, bracket - 1);
  } else {
    // Only the last colon is cut, which removes a port. A host with no colon is untouched.
    const auto colon = host.rfind(':');
    if (colon != std::string::npos) host.resize(colon);
  }
  return host + ORIGIN_SUFFIX;
}

std::string logLeafData(const std::string& event, const std::string& uid,
                        const std::string& certificateSha256, const std::string& keyDer,
                        std::int64_t time) {
  std::string out;
  appendField(out, LOG_LEAF_TAG);
  appendField(out, event);
  appendField(out, uid);
  appendField(out, certificateSha256);
  appendField(out, keyDer);
  // The signed time is reinterpreted as unsigned, so a negative value keeps its two's-complement
  // bits; -1 becomes eight 0xff bytes.
  const auto bits = static_cast<std::uint64_t>(time);
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((bits >> shift) & 0xff));
  return out;
}

std::string sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // For SHA-256, EVP_Digest sets `length` to 32, so the result is always 32 raw bytes.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw Exception("SHA-256 failed.");
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// ---- CheckpointMemory ----

CheckpointMemory::CheckpointMemory(std::string path) : path_(std::move(path)) {}

std::optional<VerifiedCheckpoint> CheckpointMemory::get(const CheckpointVerifier& verifier) {
  MutexLock lock(mutex_);
  // The file is read only until a call gets past this block. If verify throws, loaded_ stays false
  // and the next call tries the file again. A missing file leaves current_ empty, and that is the
  // answer from then on.
  if (!loaded_ && !path_.empty()) {
    bool found = false;
    std::string note = readText(path_, found);
    if (found) {
      Checkpoint checkpoint;
      try {
        checkpoint = verifier.verify(note);
      } catch (const CheckpointException& e) {
        throw CheckpointException("the remembered checkpoint in " + path_ +
                                  " does not verify (" + e.what() + ")");
      }
      current_ = VerifiedCheckpoint{checkpoint, std::move(note)};
    }
  }
  loaded_ = true;
  return current_;
}

bool CheckpointMemory::replace(const std::optional<VerifiedCheckpoint>& expected,
                               const VerifiedCheckpoint& next) {
  MutexLock lock(mutex_);
  // Equal when both are absent or both hold the same checkpoint; the note text is not compared.
  const bool unchanged = expected.has_value() == current_.has_value() &&
                         (!expected || expected->checkpoint == current_->checkpoint);
  if (!unchanged) return false;
  // The file is committed before current_ changes, so a failed write throws and leaves the
  // remembered checkpoint as it was.
  if (!path_.empty()) util::AtomicFile(path_).commit(next.note);
  current_ = next;
  return true;
}

// ---- KeyTransparency ----

std::shared_ptr<KeyTransparency> KeyTransparency::fromConfiguration(
    const PropertyStore& configuration, const std::string& url, const std::string& statePath) {
  const Configuration settings(configuration);
  KeyTransparencyMode mode = KeyTransparencyMode::OFF;
  // An absent setting leaves the mode OFF.
  if (configuration.contains(KEY_TRANSPARENCY)) {
    settings.check<std::string>(KEY_TRANSPARENCY, [&](const std::string& value) {
      if (value == "off") {
        mode = KeyTransparencyMode::OFF;
      } else if (value == "warn") {
        mode = KeyTransparencyMode::WARN;
      } else if (value == "enforce") {
        mode = KeyTransparencyMode::ENFORCE;
      } else {
        throw PropertyStore::BadFormatException(KEY_TRANSPARENCY +
                                                " is not a valid value. (\"" + value +
                                                "\" is none of off, warn, enforce)");
      }
    });
  }
  // Returns before the log key is read, so the log key is needed only in warn and enforce modes.
  if (mode == KeyTransparencyMode::OFF) return nullptr;
  std::string logKey;
  settings.check<std::string>(KEY_TRANSPARENCY_LOG_KEY, [&](const std::string& path) {
    bool found = false;
    logKey = readText(path, found);
    if (!found) {
      throw PropertyStore::BadFormatException(KEY_TRANSPARENCY_LOG_KEY +
                                              " is not a valid value. (cannot read " + path + ")");
    }
  });
  std::string origin = defaultLogOrigin(url);
  // A configured origin overrides the one derived from the URL.
  if (configuration.contains(KEY_TRANSPARENCY_LOG_ORIGIN))
    origin = static_cast<const std::string&>(configuration[KEY_TRANSPARENCY_LOG_ORIGIN]);
  try {
    return std::make_shared<KeyTransparency>(mode, logKey, origin, statePath);
  } catch (const CheckpointException& e) {
    throw PropertyStore::BadFormatException(
        KEY_TRANSPARENCY_LOG_KEY + " or " + KEY_TRANSPARENCY_LOG_ORIGIN +
        " is not a valid value. (" + e.what() + ")" + " " +
        configuration.whereIs(KEY_TRANSPARENCY_LOG_KEY));
  }
}

KeyTransparency::KeyTransparency(KeyTransparencyMode mode, const std::string& logKeyPem,
                                 const std::string& origin, const std::string& statePath)
    : mode_(mode), verifier_(logKeyPem, origin), memory_(statePath) {}

void KeyTransparency::verify(const std::string& uid, const std::string& certificateDer,
                             const std::string& keyDer, const LogProof& proof,
                             const ConsistencyFetch& consistency) {
  if (!proof.present) throw KeyTransparencyFailure("the answer carries no log proof");
  if (!proof.malformed.empty())
    throw KeyTransparencyFailure("the answer's log member " + proof.malformed + " is malformed");
  Checkpoint checkpoint;
  try {
    checkpoint = verifier_.verify(proof.checkpoint);
  } catch (const CheckpointException& e) {
    throw KeyTransparencyFailure(std::string("the answer's checkpoint does not verify: ") +
                                 e.what());
  }
  // The leaf is rebuilt from the certificate and key the caller holds, so the proof counts only if
  // it proves this exact registration.
  const std::string expected_leaf =
      logLeafData(REGISTER, uid, sha256(certificateDer), keyDer, proof.time);
  if (proof.leaf != expected_leaf) {
    throw KeyTransparencyFailure(
        "the answer's log entry is not the registration of this certificate and key");
  }
  // The leaf hash is taken from the rebuilt leaf rather than proof.leaf, although the two are
  // known to be equal at this point.
  if (!merkle::verifyInclusion(proof.index, checkpoint.size, merkle::hashLeaf(expected_leaf),
                               proof.inclusion, checkpoint.root)) {
    throw KeyTransparencyFailure("the inclusion proof does not lead to the checkpoint's root (" +
                                 describe(checkpoint) + ")");
  }
  const VerifiedCheckpoint seen{checkpoint, proof.checkpoint};
  // Each round reads the remembered checkpoint again. A false from replace means another thread
  // changed it since get, so the comparison is redone, up to MAX_RACES (8) rounds.
  for (int race = 0; race < MAX_RACES; ++race) {
    std::optional<VerifiedCheckpoint> remembered;
    try {
      // A damaged state file or a read error surfaces here as a failed check.
      remembered = memory_.get(verifier_);
    } catch (const Exception& e) {
      throw KeyTransparencyFailure(e.what());
    }
    // At the same size, only identical roots agree; differing roots mean the log shows two
    // different trees of that size.
    if (remembered && remembered->checkpoint.size == checkpoint.size) {
      if (remembered->checkpoint.root != checkpoint.root) {
        throw KeyTransparencyFailure("the log forked: the checkpoint of " + describe(checkpoint) +
                                     " differs from the one seen before (" +
                                     describe(remembered->checkpoint) + ")");
      }
      return;
    }
    // Trace: with 10 remembered and 15 seen, the tree grows; the proof covers 10 to 15 and the
    // seen checkpoint replaces the remembered one. With 15 remembered and 10 seen, the proof
    // covers 10 to 15 and nothing is replaced. With nothing remembered, no proof is needed and the
    // checkpoint is stored.
    const bool grows = !remembered || remembered->checkpoint.size < checkpoint.size;
    if (remembered) {
      const VerifiedCheckpoint& smaller = grows ? *remembered : seen;
      const VerifiedCheckpoint& larger = grows ? seen : *remembered;
      std::pair<std::vector<merkle::Hash>, std::string> answer;
      try {
        answer = consistency(smaller.checkpoint.size, larger.checkpoint.size);
      } catch (const std::exception& e) {
        throw KeyTransparencyFailure("no consistency proof from " +
                                     std::to_string(smaller.checkpoint.size) + " to " +
                                     std::to_string(larger.checkpoint.size) + " entries: " +
                                     e.what());
      }
      if (!merkle::verifyConsistency(smaller.checkpoint.size, larger.checkpoint.size,
                                     smaller.checkpoint.root, larger.checkpoint.root,
                                     answer.first)) {
        throw KeyTransparencyFailure("the log is not consistent with the checkpoint seen before (" +
                                     describe(smaller.checkpoint) + " is no prefix of " +
                                     describe(larger.checkpoint) + ")");
      }
    }
    if (!grows) return;  // an older tree, shown to be a prefix of the remembered one
    try {
      if (memory_.replace(remembered, seen)) return;
    } catch (const Exception& e) {
      throw KeyTransparencyFailure(std::string("cannot remember the checkpoint: ") + e.what());
    }
  }
  throw KeyTransparencyFailure("the remembered checkpoint kept changing during the check");
}

}  // namespace orvex::cryptobox

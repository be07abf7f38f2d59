#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "kova/nonce.h"
#include "kova/replay_protector.h"
#include "kova/sym_key_cache.h"

// The Kit's persistence stream: the version "1", a line feed, then the Base64
// text of the sealed state (32-byte nonce, cipher text, 16-byte tag of
// AES-GCM under the password used directly as the key, so the password must
// be 16, 24 or 32 bytes long). The state is a JSON record of the key cache
// and the replay windows.
namespace orvex::kova {

inline constexpr int KOVA_FILE_VERSION = 1;

// Seals `state` under `password` and writes the stream. orvex::Exception with
// the cipher's text when the password is not a usable key; IOException
// "Could not write the state of KOVA." when the stream fails.
void writeKitStream(std::ostream& out, const std::string& password, const std::string& state);

// Reads a stream of writeKitStream and returns the state. IOException "Read
// file is not of same version of KOVA." unless it starts with version 1 and a
// line feed (checked before the password is used); the cipher's exceptions
// ("HashVerificationFilter: message hash or MAC not valid", "Ciphertext too
// short.") for a wrong password or a damaged stream.
std::string readKitStream(std::istream& in, const std::string& password);

// Writes the key cache and the replay windows as a stream. Key bytes appear
// in memory only while the state is being sealed.
// `resumePoint` (may be empty) is where the session layer stood.
void saveKitState(std::ostream& out, const std::string& password, SymKeyCache& cache,
                  const ReplayProtector& protector, const std::string& resumePoint = "");

// Reads a stream of saveKitState into `cache` and `protector` (see their
// restore()). Nothing changes unless the whole state reads back: beyond the
// exceptions of readKitStream, IOException "Read state of KOVA is not valid:
// <fault>" for a record that opens but cannot be used.
// Returns the saved resume point (empty in streams without one).
std::string loadKitState(std::istream& in, const std::string& password, SymKeyCache& cache,
                         ReplayProtector& protector);

// Records of the journal (KitJournal) beside a state file: what changed
// since the state was written. A nonce accepted from `sender` under
// `keyID` at `when` (seconds since the epoch); keys as a record of
// SymKeyCache (made or received keys only); a namespace forgotten. The key
// record's text holds key bytes: wipe it.
std::string nonceEvent(const std::string& keyID, const std::string& sender, const Nonce& nonce,
                       std::int64_t when);
std::string keysEvent(const Values& cacheRecord);
std::string forgetEvent(const std::string& ns);

// Applies journal records in order. A record that opened but cannot be used
// ends the replay with IOException "Read journal of KOVA is not valid:
// <fault>"; the records before it stay applied.
void replayEvents(const std::vector<std::string>& records, SymKeyCache& cache,
                  ReplayProtector& protector);

}  // namespace orvex::kova

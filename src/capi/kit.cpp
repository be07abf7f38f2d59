// The C functions of the Kit: each checks its arguments, calls KovaKit
// inside guard() (so nothing is thrown across the boundary) and copies what
// it returns into memory the caller releases with kova_free.

#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "capi/boundary.h"
#include "core/secret.h"
#include "kova/kova.h"
#include "kova/signed_kova_message.h"
#include "orvex/kovakit.h"
#include "orvex/log.h"
#include "orvex/values.h"

using orvex::capi::BadArgument;
using orvex::capi::copyOut;
using orvex::capi::guard;
using orvex::capi::InCallback;
using orvex::capi::requireBytes;
using orvex::capi::requirePointer;
using orvex::capi::requireText;

// The opaque handle C callers hold; deleting it destroys the owned KovaKit.
struct kova_kit {
  std::unique_ptr<orvex::kova::KovaKit> kit;
};

struct kova_message {
  // The three parts one after the other, each followed by a NUL byte, so
  // that a binding copies them out in one piece.
  std::string parts;
  // Byte counts of the secret, immutable and mutable parts (indices 0, 1, 2), each without its
  // trailing NUL.
  std::size_t length[3] = {0, 0, 0};
  // Where each part starts in `parts`, filled in by makeResult.
  std::size_t offset[3] = {0, 0, 0};
  // The text it was opened from; its sender is read from it only when asked
  // for, so that a decryption costs no second parse of the text.
  std::string text;
  // Declared mutable so kova_message_sender can fill `sender` through a const pointer; call_once
  // means concurrent first calls parse the text only once.
  mutable std::once_flag senderRead;
  mutable std::string sender;  // written once, under senderRead

  // `parts` holds the decrypted secret, so it is wiped before its memory is released.
  ~kova_message() { orvex::util::wipe(parts); }
};

namespace {

// Copies the view into an owned string.
std::string str(std::string_view view) { return std::string(view); }

// Each part goes through requireBytes, so NULL is accepted for an empty part. The secret's copy is
// wiped when the function exits, including when a later requireBytes throws.
orvex::kova::Message makeMessage(const uint8_t* secret, size_t secretLen, const uint8_t* immutable,
                                 size_t immutableLen, const uint8_t* mutableData,
                                 size_t mutableLen) {
  std::string secretText = str(requireBytes(secret, secretLen, "secret"));
  orvex::util::WipeOnExit<std::string> wipeSecret(secretText);
  return orvex::kova::Message(secretText, str(requireBytes(immutable, immutableLen, "immutable")),
                              str(requireBytes(mutableData, mutableLen, "mutable")));
}

// Packs the parts with a NUL after each, reserving room for the three NULs. For example, sizes 5,
// 0 and 2 give offsets 0, 6 and 7 and a total length of 10.
std::unique_ptr<kova_message> makeResult(const orvex::kova::Message& message, std::string text) {
  auto result = std::make_unique<kova_message>();
  const std::string* parts[3] = {&message.secretData(), &message.immutableData(),
                                 &message.mutableData()};
  result->parts.reserve(parts[0]->size() + parts[1]->size() + parts[2]->size() + 3);
  for (int i = 0; i < 3; ++i) {
    result->offset[i] = result->parts.size();
    result->length[i] = parts[i]->size();
    result->parts += *parts[i];
    result->parts += '\0';
  }
  result->text = std::move(text);
  return result;
}

// Throws BadArgument on a NULL handle before it is dereferenced.
orvex::kova::KovaKit& kitOf(const kova_kit* kit) {
  requirePointer(kit, "kit");
  return *kit->kit;
}

// `part` must be 0, 1 or 2; callers pass only these constants.
const uint8_t* partData(const kova_message* message, int part) {
  return reinterpret_cast<const uint8_t*>(message->parts.data() + message->offset[part]);
}

// The pointers it hands out point into `message` itself, so they stay valid only until
// kova_message_free.
kova_status messagePart(const kova_message* message, int part, const uint8_t** data, size_t* len) {
  return guard([&] {
    requirePointer(message, "message");
    requirePointer(data, "data");
    requirePointer(len, "len");
    *data = partData(message, part);
    *len = message->length[part];
  });
}

}  // namespace

extern "C" {

// A NULL sink removes the current sink.
kova_status kova_set_log_sink(kova_log_fn sink, void* user_data) {
  return guard([&] {
    if (sink == nullptr) {
      orvex::Log::setSink(nullptr);
      return;
    }
    // The lambda copies `sink` and `user_data`; `line` is valid only while the sink runs, and the
    // InCallback mark lets kova_kit_free reject being called from inside it.
    orvex::Log::setSink([sink, user_data](int level, int context, const std::string& line) {
      InCallback mark;
      sink(user_data, level, context, line.c_str());
    });
  });
}

kova_status kova_set_log_conditions(int level, int context_mask) {
  return guard([&] { orvex::Log::setLogConditions(level, context_mask); });
}

// *out receives 1 or 0. Only `uid` is checked as UTF-8; `config_path` is only checked for NULL.
kova_status kova_has_identity(const char* uid, const char* config_path, int* out) {
  return guard([&] {
    const std::string id = str(requireText(uid, "uid"));
    requirePointer(config_path, "config_path");
    requirePointer(out, "out");
    *out = orvex::kova::KovaKit::hasIdentity(id, config_path) ? 1 : 0;
  });
}

// Only `uid` is checked as UTF-8; `password` and `config_path` are only checked for NULL.
kova_status kova_revoke_identity(const char* uid, const char* password, const char* config_path) {
  return guard([&] {
    const std::string id = str(requireText(uid, "uid"));
    requirePointer(password, "password");
    requirePointer(config_path, "config_path");
    orvex::kova::KovaKit::revokeIdentity(id, password, config_path);
  });
}

kova_status kova_change_password(const char* uid, const char* old_password,
                                 const char* new_password, const char* config_path) {
  return guard([&] {
    const std::string id = str(requireText(uid, "uid"));
    requirePointer(old_password, "old_password");
    requirePointer(new_password, "new_password");
    requirePointer(config_path, "config_path");
    orvex::kova::KovaKit::changePassword(id, old_password, new_password, config_path);
  });
}

// When `whitelist` is NULL, `allowed` stays an empty function when it is handed to Whitelist.
kova_status kova_kit_new(const char* uid, const char* password, const char* config_path,
                         kova_whitelist_fn whitelist, void* user_data, kova_kit** out) {
  return guard([&] {
    const std::string id = str(requireText(uid, "uid"));
    requirePointer(password, "password");
    requirePointer(config_path, "config_path");
    requirePointer(out, "out");
    orvex::kova::Whitelist::AllowedForKey allowed;
    if (whitelist != nullptr) {
      allowed = [whitelist, user_data](const std::string& who, const std::string& ns,
                                       const std::string& keyID) {
        InCallback mark;
        // Any nonzero return counts as allowed; the three strings are valid only during the call.
        return whitelist(user_data, who.c_str(), ns.c_str(), keyID.c_str()) != 0;
      };
    }
    // The password is copied so the copy can be wiped once construction has finished or failed.
    std::string secret = password;
    orvex::util::WipeOnExit<std::string> wipe(secret);
    // *out is written only after the KovaKit is built, so on any failure *out is left untouched
    // and the handle is freed by its unique_ptr.
    auto handle = std::make_unique<kova_kit>();
    handle->kit = std::make_unique<orvex::kova::KovaKit>(
        id, secret, orvex::kova::Whitelist(std::move(allowed)), config_path);
    *out = handle.release();
  });
}

kova_status kova_kit_close(kova_kit* kit) {
  return guard([&] { kitOf(kit).close(); });
}

kova_status kova_kit_free(kova_kit* kit) {
  // Freeing NULL succeeds and clears the last error.
  if (kit == nullptr) return guard([] {});
  // The check comes before taking ownership, so a refused call leaves the Kit alive and still
  // owned by the caller.
  if (InCallback::active()) {
    return orvex::capi::fail(KOVA_ERR_ILLEGAL_STATE,
                             "kova_kit_free was called from a callback of the library; it would "
                             "wait for the thread it runs on. Free the Kit from another thread.");
  }
  // The destructor closes (logging a failure to write the state file) and
  // joins the Kit's threads; it does not throw.
  return guard([&] { std::unique_ptr<kova_kit> owned(kit); });
}

// *out points at the string getUID returns by reference, not at a copy, so the caller must not
// pass it to kova_free.
kova_status kova_kit_uid(const kova_kit* kit, const char** out) {
  return guard([&] {
    const std::string& uid = kitOf(kit).getUID();
    requirePointer(out, "out");
    *out = uid.c_str();
  });
}

// *text_out is a NUL-terminated block from copyOut that the caller releases with kova_free.
kova_status kova_kit_encrypt(kova_kit* kit, const char* ns, const uint8_t* secret,
                             size_t secret_len, const uint8_t* immutable, size_t immutable_len,
                             const uint8_t* mutable_, size_t mutable_len, char** text_out) {
  return guard([&] {
    orvex::kova::KovaKit& k = kitOf(kit);
    const std::string space = str(requireText(ns, "ns"));
    requirePointer(text_out, "text_out");
    const orvex::kova::Message message =
        makeMessage(secret, secret_len, immutable, immutable_len, mutable_, mutable_len);
    *text_out = copyOut(k.encryptMessage(message, space));
  });
}

// The checked text is moved into the result only after decryption, so kova_message_sender can
// later parse it without a second copy.
kova_status kova_kit_decrypt(kova_kit* kit, const char* text, size_t text_len, kova_message** out) {
  return guard([&] {
    orvex::kova::KovaKit& k = kitOf(kit);
    std::string input = str(orvex::capi::requireTextBytes(text, text_len, "text"));
    requirePointer(out, "out");
    const orvex::kova::Message message = k.decryptMessage(input);
    *out = makeResult(message, std::move(input)).release();
  });
}

// The returned status covers only the checks and starting the work. The result comes later through
// `done`: either KOVA_OK with the text and a NULL error, or a failure status with NULL text and
// the exception's text. Both strings are valid only during that call.
kova_status kova_kit_encrypt_async(kova_kit* kit, const char* ns, const uint8_t* secret,
                                   size_t secret_len, const uint8_t* immutable,
                                   size_t immutable_len, const uint8_t* mutable_,
                                   size_t mutable_len, kova_encrypt_done_fn done,
                                   void* user_data) {
  return guard([&] {
    orvex::kova::KovaKit& k = kitOf(kit);
    const std::string space = str(requireText(ns, "ns"));
    requirePointer(reinterpret_cast<const void*>(done), "done");
    const orvex::kova::Message message =
        makeMessage(secret, secret_len, immutable, immutable_len, mutable_, mutable_len);
    k.encryptMessage(
        message, space,
        [done, user_data](const std::string& text) {
          InCallback mark;
          done(user_data, KOVA_OK, text.c_str(), nullptr);
        },
        [done, user_data](const orvex::Exception& error) {
          InCallback mark;
          done(user_data, orvex::capi::statusOf(error), nullptr, error.what());
        });
  });
}

// On success `done` receives a kova_message that the caller owns and must release with
// kova_message_free; on failure it receives NULL and the exception's text.
kova_status kova_kit_decrypt_async(kova_kit* kit, const char* text, size_t text_len,
                                   kova_decrypt_done_fn done, void* user_data) {
  return guard([&] {
    orvex::kova::KovaKit& k = kitOf(kit);
    std::string input = str(orvex::capi::requireTextBytes(text, text_len, "text"));
    requirePointer(reinterpret_cast<const void*>(done), "done");
    // The success callback holds `shared`, so the text it copies into the result is still alive
    // when that callback runs, after this function has returned.
    auto shared = std::make_shared<const std::string>(std::move(input));
    k.decryptMessage(
        *shared,
        [done, user_data, shared](const orvex::kova::Message& message) {
          // Everything that may throw comes before `done`: a throw here
          // reaches the error path, so `done` still runs exactly once.
          std::unique_ptr<kova_message> result = makeResult(message, *shared);
          InCallback mark;
          done(user_data, KOVA_OK, result.release(), nullptr);
        },
        [done, user_data](const orvex::Exception& error) {
          InCallback mark;
          done(user_data, orvex::capi::statusOf(error), nullptr, error.what());
        });
  });
}

kova_status kova_kit_rekey(kova_kit* kit, const char* ns) {
  return guard([&] {
    orvex::kova::KovaKit& k = kitOf(kit);
    k.rekey(str(requireText(ns, "ns")));
  });
}

// *out is a NUL-terminated copy that the caller releases with kova_free.
kova_status kova_kit_current_key_id(kova_kit* kit, const char* ns, char** out) {
  return guard([&] {
    orvex::kova::KovaKit& k = kitOf(kit);
    const std::string space = str(requireText(ns, "ns"));
    requirePointer(out, "out");
    *out = copyOut(k.currentKeyID(space));
  });
}

// With no namespaces, *out is NULL and *count is 0, and there is nothing to free; otherwise one
// kova_free call releases the array and its strings together.
kova_status kova_kit_namespaces(const kova_kit* kit, char*** out, size_t* count) {
  return guard([&] {
    const orvex::kova::KovaKit& k = kitOf(kit);
    requirePointer(out, "out");
    requirePointer(count, "count");
    const std::vector<std::string> names = k.namespaces();
    if (names.empty()) {
      *out = nullptr;
      *count = 0;
      return;
    }
    // One block: the pointer array, then the strings it points to.
    std::size_t size = names.size() * sizeof(char*);
    // For example, names "ab" and "c" on a 64-bit build need 2*8 + 3 + 2 = 21 bytes.
    for (const std::string& name : names) size += name.size() + 1;
    auto** array = static_cast<char**>(orvex::capi::allocate(size));
    // The strings start right after the last pointer; char needs no alignment, so no padding is
    // required.
    char* next = reinterpret_cast<char*>(array + names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      array[i] = next;
      std::memcpy(next, names[i].c_str(), names[i].size() + 1);
      next += names[i].size() + 1;
    }
    *out = array;
    *count = names.size();
  });
}

kova_status kova_kit_forget_namespace(kova_kit* kit, const char* ns) {
  return guard([&] {
    orvex::kova::KovaKit& k = kitOf(kit);
    k.forgetNamespace(str(requireText(ns, "ns")));
  });
}

kova_status kova_kit_pre_share_key(kova_kit* kit, const char* uid, const char* key_id) {
  return guard([&] {
    orvex::kova::KovaKit& k = kitOf(kit);
    k.preShareKey(str(requireText(uid, "uid")), str(requireText(key_id, "key_id")));
  });
}

kova_status kova_kit_query_for_key(kova_kit* kit, const char* uid, const char* key_id,
                                   int timeout_ms) {
  return guard([&] {
    orvex::kova::KovaKit& k = kitOf(kit);
    // `timeout_ms` is passed through unchanged.
    k.queryForKey(str(requireText(uid, "uid")), str(requireText(key_id, "key_id")), timeout_ms);
  });
}

kova_status kova_kit_reset_replay_protector(kova_kit* kit, const char* ns) {
  return guard([&] {
    orvex::kova::KovaKit& k = kitOf(kit);
    // NULL selects the overload of resetReplayProtector that takes no namespace.
    if (ns == nullptr) {
      k.resetReplayProtector();
    } else {
      k.resetReplayProtector(str(requireText(ns, "ns")));
    }
  });
}

// The password is raw bytes, not text. *out_len excludes the NUL that copyOut appends, and both
// the key and the serialized state are wiped on exit.
kova_status kova_kit_save(const kova_kit* kit, const uint8_t* password, size_t password_len,
                          char** out, size_t* out_len) {
  return guard([&] {
    const orvex::kova::KovaKit& k = kitOf(kit);
    std::string key = str(requireBytes(password, password_len, "password"));
    orvex::util::WipeOnExit<std::string> wipeKey(key);
    requirePointer(out, "out");
    requirePointer(out_len, "out_len");
    std::ostringstream stream;
    k.save(stream, key);
    // In C++20 the rvalue overload of str() moves the stream's buffer out rather than copying it.
    std::string state = std::move(stream).str();
    orvex::util::WipeOnExit<std::string> wipeState(state);
    *out = copyOut(state);
    *out_len = state.size();
  });
}

// The state is taken as raw bytes, so no UTF-8 check is made and it may contain NULs.
kova_status kova_kit_load(kova_kit* kit, const char* state, size_t state_len,
                          const uint8_t* password, size_t password_len) {
  return guard([&] {
    orvex::kova::KovaKit& k = kitOf(kit);
    std::istringstream stream(str(requireBytes(state, state_len, "state")));
    std::string key = str(requireBytes(password, password_len, "password"));
    orvex::util::WipeOnExit<std::string> wipeKey(key);
    k.load(stream, key);
  });
}

kova_status kova_message_secret(const kova_message* message, const uint8_t** data, size_t* len) {
  return messagePart(message, 0, data, len);
}

kova_status kova_message_immutable(const kova_message* message, const uint8_t** data,
                                   size_t* len) {
  return messagePart(message, 1, data, len);
}

kova_status kova_message_mutable(const kova_message* message, const uint8_t** data, size_t* len) {
  return messagePart(message, 2, data, len);
}

// Fills all three slots in the order secret, immutable, mutable, with the same pointers the
// single-part getters return.
kova_status kova_message_parts(const kova_message* message, const uint8_t* data[3],
                               size_t len[3]) {
  return guard([&] {
    requirePointer(message, "message");
    requirePointer(data, "data");
    requirePointer(len, "len");
    for (int i = 0; i < 3; ++i) {
      data[i] = partData(message, i);
      len[i] = message->length[i];
    }
  });
}

// The UID is parsed from the stored text on the first call and cached. If parsing throws,
// call_once leaves the flag unset, so a later call tries again. *uid stays valid until
// kova_message_free.
kova_status kova_message_sender(const kova_message* message, const char** uid) {
  return guard([&] {
    requirePointer(message, "message");
    requirePointer(uid, "uid");
    // The Kit verified the text's signature, which covers the UID it
    // names: that UID is the sender's.
    const kova_message* m = message;
    std::call_once(m->senderRead, [m] {
      m->sender = orvex::kova::SignedKovaMessage::fromMessageStructure(
                      orvex::util::json::decode(m->text))
                      .uid();
    });
    *uid = m->sender.c_str();
  });
}

// NULL is accepted; the destructor wipes the decrypted parts before the memory is released.
void kova_message_free(kova_message* message) { std::unique_ptr<kova_message> owned(message); }

}  // extern "C"

/* Kova's C interface: KovaKit for programs in C and for bindings to other
 * languages (the Python package `kova` is built on it).
 *
 * Conventions:
 * - Opaque handles (kova_kit, kova_message), made and released by the
 *   library.
 * - Every function that can fail returns a kova_status; KOVA_OK is 0.
 *   On failure kova_last_error() holds the reason in plain words (the
 *   library's exception message) for the calling thread. Output arguments
 *   are written only on KOVA_OK.
 * - Text arguments (`const char*`) are NUL-terminated UTF-8 unless stated;
 *   UIDs, namespaces, key IDs and protected texts that are not valid UTF-8
 *   give KOVA_ERR_BAD_ARGUMENT. Paths and passwords are taken as bytes.
 * - Data arguments are (pointer, length) pairs: binary-safe, NULL allowed
 *   when the length is 0. The caller keeps ownership of every argument; the
 *   library copies what it keeps.
 * - What the library returns through `char**`, `uint8_t**` and `char***` is
 *   the caller's, to be released with kova_free(); handles are released
 *   with their own _free function.
 * - Nothing is ever thrown or longjmp'd across this interface.
 *
 * Threads: every function may be called from any thread, and calls on one
 * kova_kit from several threads at once are safe. Callbacks (whitelist,
 * completions) run on the Kit's own threads; the log sink runs on whatever
 * thread logs. Callbacks must not block for long, and must not call
 * kova_kit_free (it would wait for the very thread it runs on): such a call
 * returns KOVA_ERR_ILLEGAL_STATE and frees nothing. After kova_kit_free
 * returns, no callback of that Kit runs any more. Free every Kit before what its
 * callbacks need goes away (a binding's interpreter at exit, for one).
 */
#ifndef KOVA_KOVA_H
#define KOVA_KOVA_H

#include <stddef.h>
#include <stdint.h>

#include "kova/kova_version.h"

#if defined(__GNUC__)
#define KOVA_API __attribute__((visibility("default")))
#else
#define KOVA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The outcome of a call. One value per class of failure the library
 * reports (docs/errors.md describes each class and its messages), plus the
 * C interface's own. Values are stable across versions; new ones may be
 * added, so treat an unknown value as a failure. */
typedef enum kova_status {
  KOVA_OK = 0,
  /* The C interface's own failures. */
  KOVA_ERR_BAD_ARGUMENT = 1,      /* NULL handle or pointer, a length that does not fit,
                                     text that is not UTF-8 where text is required */
  KOVA_ERR_OUT_OF_MEMORY = 2,     /* an allocation failed */
  KOVA_ERR_INTERNAL = 3,          /* a failure that is not one of the library's exceptions */
  /* orvex::Exception and its classes. */
  KOVA_ERR_EXCEPTION = 10,                  /* orvex::Exception, no more specific class */
  KOVA_ERR_ILLEGAL_ARGUMENT = 11,           /* orvex::IllegalArgumentException, e.g. immutable or
                                               mutable data that is not UTF-8 */
  KOVA_ERR_ILLEGAL_STATE = 12,              /* orvex::IllegalStateException */
  KOVA_ERR_IO = 13,                         /* orvex::IOException */
  KOVA_ERR_BAD_FORMAT = 14,                 /* orvex::PropertyStore::BadFormatException: a
                                               setting is missing or wrong */
  KOVA_ERR_BAD_CONFIGURATION = 15,          /* orvex::BadConfigurationException */
  KOVA_ERR_NO_SUCH_ELEMENT = 16,            /* orvex::NoSuchElementException */
  KOVA_ERR_NONCE_EXPIRED = 17,              /* orvex::kova::NonceExpiredException: rekey */
  KOVA_ERR_REPLAY = 18,                     /* orvex::kova::ReplayException */
  KOVA_ERR_NONCE_OUTSIDE_REPLAY_WINDOW = 19, /* orvex::kova::NonceOutsideReplayWindowException */
  KOVA_ERR_KEY_SHARING = 20,                /* orvex::kova::KeySharingException */
  KOVA_ERR_KEY_WAIT_TIMEOUT = 21,           /* orvex::kova::KeyWaitTimeoutException */
  KOVA_ERR_KEY_REFUSED = 22,                /* orvex::kova::KeyRefusedException */
  KOVA_ERR_KEY_SERVER_UNREACHABLE = 23,     /* orvex::KeyServerUnreachableException */
  KOVA_ERR_UNKNOWN_USER = 24,               /* orvex::UnknownUserException */
  KOVA_ERR_MESSAGE_SERVICE_UNREACHABLE = 25, /* orvex::MessageServiceUnreachableException */
  KOVA_ERR_MESSAGE_SERVICE_ACCESS = 26,     /* orvex::MessageServiceAccessException */
  KOVA_ERR_PUBLIC_KEY_LOOKUP = 27,          /* the key server refused a request (its "error"
                                               text), e.g. a UID already registered */
  KOVA_ERR_CIPHER = 28,                     /* a certificate, key store or key file that does
                                               not open: usually a wrong password */
  KOVA_ERR_HANDSHAKE_TIMEOUT = 29,          /* orvex::cryptobox::Zizirazur::
                                               HandshakeTimeoutException */
  KOVA_ERR_INTERRUPTED = 30,                /* "Monitor interrupted.": the Kit was closed
                                               while the call waited for a key */
  KOVA_ERR_BAD_PROPERTY = 31,               /* orvex::Property::BadPropertyException */
  KOVA_ERR_KEY_TRANSPARENCY = 32            /* orvex::cryptobox::KeyTransparencyException: a
                                               key server answer that the transparency log
                                               does not vouch for (key_transparency = enforce) */
} kova_status;

/* The version of the library running, "MAJOR.MINOR.PATCH" (static storage;
 * do not free). May differ from KOVA_VERSION_STRING, the headers' version. */
KOVA_API const char* kova_version(void);

/* The enumerator's name without its prefix ("OK", "REPLAY", ...), static
 * storage; "UNKNOWN" for a value this version does not know. */
KOVA_API const char* kova_status_name(kova_status status);

/* The text of the last failure on the calling thread (empty after a call
 * that succeeded). Owned by the library, valid until the next kova_ call on
 * this thread. Never NULL. */
KOVA_API const char* kova_last_error(void);

/* Releases memory the library returned (strings, byte buffers, namespace
 * lists). NULL is allowed. Secret bytes (decrypted data, saved state) are
 * wiped before they are released. */
KOVA_API void kova_free(void* memory);

/* ---- Logging ---------------------------------------------------------- */

/* Log levels and context bits, as in orvex/log.h. */
enum {
  KOVA_LOG_VERBOSE = 1,
  KOVA_LOG_DEBUG = 2,
  KOVA_LOG_INFO = 3,
  KOVA_LOG_WARN = 4,
  KOVA_LOG_ERROR = 5
};
#define KOVA_LOG_CONTEXT_ALL (-1)

/* Receives each log line (no line end); `message` is valid during the call
 * only. Runs on whatever thread logs, library threads included, possibly on
 * several at once: it must be thread-safe. */
typedef void (*kova_log_fn)(void* user_data, int level, int context, const char* message);

/* Sends every log line to `sink` (with `user_data`) from now on; NULL
 * returns to standard output. A line that another thread started before
 * this call may still reach the previous sink: keep its user_data alive. */
KOVA_API kova_status kova_set_log_sink(kova_log_fn sink, void* user_data);

/* Logs lines of at least `level` whose context bit is in `context_mask`. */
KOVA_API kova_status kova_set_log_conditions(int level, int context_mask);

/* ---- Identities --------------------------------------------------------- */

/* *out = 1 when an identity of `uid` is stored where the configuration file
 * keeps identities (a Kit then loads it), 0 when kova_kit_new would register
 * `uid` at the key server. */
KOVA_API kova_status kova_has_identity(const char* uid, const char* config_path, int* out);

/* Revokes `uid` at the key server, proven by its password, and removes the
 * identity's files. Free every Kit of `uid` first. */
KOVA_API kova_status kova_revoke_identity(const char* uid, const char* password,
                                          const char* config_path);

/* Seals the stored identity of `uid` under `new_password`. Free every Kit of
 * `uid` first. */
KOVA_API kova_status kova_change_password(const char* uid, const char* old_password,
                                          const char* new_password, const char* config_path);

/* ---- The Kit -------------------------------------------------------------- */

typedef struct kova_kit kova_kit;
typedef struct kova_message kova_message;

/* Whether this Kit may give its group key `key_id` (made for namespace `ns`,
 * empty for a key received from someone else) to the authenticated user
 * `uid`: nonzero admits. The strings are valid during the call only. Runs
 * on the Kit's threads, possibly several at once. */
typedef int (*kova_whitelist_fn)(void* user_data, const char* uid, const char* ns,
                                 const char* key_id);

/* Makes the Kit of `uid`: loads the configuration file, its state file,
 * the identity (registering it at the key server on first use, sealed with
 * `password`) and connects to the message service. `whitelist` may be NULL
 * (refuse every request); `user_data` is passed to it and must stay valid
 * until kova_kit_free returns. On KOVA_OK *out is the caller's; release it
 * with kova_kit_free. */
KOVA_API kova_status kova_kit_new(const char* uid, const char* password, const char* config_path,
                                  kova_whitelist_fn whitelist, void* user_data, kova_kit** out);

/* Stops traffic, wakes the calls waiting for a key (they end with
 * KOVA_ERR_INTERRUPTED) and writes the state file. Texts whose keys are held
 * still open. The handle stays valid until kova_kit_free. */
KOVA_API kova_status kova_kit_close(kova_kit* kit);

/* Closes the Kit if needed and waits for its threads: every pending
 * asynchronous call has called its completion when this returns, and no
 * callback of the Kit runs afterwards. NULL is allowed. From one of the
 * library's callbacks it returns KOVA_ERR_ILLEGAL_STATE and frees nothing. */
KOVA_API kova_status kova_kit_free(kova_kit* kit);

/* The Kit's UID (owned by the Kit, valid until kova_kit_free). */
KOVA_API kova_status kova_kit_uid(const kova_kit* kit, const char** out);

/* Protects a message for namespace `ns` under its current group key.
 * `secret` is encrypted (any bytes); `immutable` is signed and `mutable_`
 * sent as is, both in clear as JSON text: bytes that are not UTF-8 give
 * KOVA_ERR_ILLEGAL_ARGUMENT. *text_out (NUL-terminated JSON) is the
 * caller's: kova_free. KOVA_ERR_NONCE_EXPIRED after 15 messages under one
 * key: kova_kit_rekey and encrypt again. */
KOVA_API kova_status kova_kit_encrypt(kova_kit* kit, const char* ns, const uint8_t* secret,
                                      size_t secret_len, const uint8_t* immutable,
                                      size_t immutable_len, const uint8_t* mutable_,
                                      size_t mutable_len, char** text_out);

/* Opens a protected text (`text_len` bytes, no NUL needed): checks the
 * sender's signature, asks the sender for a missing key (waiting at most
 * automatic_query_timeout), refuses replays. On KOVA_OK *out is the
 * caller's: kova_message_free. */
KOVA_API kova_status kova_kit_decrypt(kova_kit* kit, const char* text, size_t text_len,
                                      kova_message** out);

/* Completion of kova_kit_encrypt_async. On KOVA_OK `text` is the protected
 * text, `error` is NULL; otherwise `text` is NULL and `error` the reason.
 * Both are valid during the call only. Runs on a Kit thread. */
typedef void (*kova_encrypt_done_fn)(void* user_data, kova_status status, const char* text,
                                     const char* error);

/* Completion of kova_kit_decrypt_async. On KOVA_OK `message` is the
 * callback's to keep (release with kova_message_free), `error` is NULL;
 * otherwise `message` is NULL and `error` the reason, valid during the call
 * only. Runs on a Kit thread. */
typedef void (*kova_decrypt_done_fn)(void* user_data, kova_status status, kova_message* message,
                                     const char* error);

/* As kova_kit_encrypt, returning at once. On KOVA_OK `done` is called
 * exactly once, on a Kit thread, at the latest while kova_kit_free runs
 * (then with KOVA_ERR_INTERRUPTED or KOVA_ERR_ILLEGAL_STATE); otherwise it
 * is never called. `user_data` must stay valid until then. */
KOVA_API kova_status kova_kit_encrypt_async(kova_kit* kit, const char* ns, const uint8_t* secret,
                                            size_t secret_len, const uint8_t* immutable,
                                            size_t immutable_len, const uint8_t* mutable_,
                                            size_t mutable_len, kova_encrypt_done_fn done,
                                            void* user_data);

/* As kova_kit_decrypt, returning at once, with the rules of
 * kova_kit_encrypt_async. A decryption waiting for a key holds no thread. */
KOVA_API kova_status kova_kit_decrypt_async(kova_kit* kit, const char* text, size_t text_len,
                                            kova_decrypt_done_fn done, void* user_data);

/* Gives namespace `ns` a new current key (and key ID); the old key still
 * opens earlier texts. */
KOVA_API kova_status kova_kit_rekey(kova_kit* kit, const char* ns);

/* The key ID of the current key of `ns` (made when there is none).
 * *out is the caller's: kova_free. */
KOVA_API kova_status kova_kit_current_key_id(kova_kit* kit, const char* ns, char** out);

/* The namespaces this Kit made keys for, sorted: *count strings in *out,
 * which is one allocation (the array and its strings): one kova_free
 * releases it. With no namespace, *out is NULL and *count 0. */
KOVA_API kova_status kova_kit_namespaces(const kova_kit* kit, char*** out, size_t* count);

/* Drops every key this Kit made for `ns` and the replay windows of those
 * keys, from memory and from the state file (in the journal before it
 * returns; KOVA_ERR_IO when that cannot be written, nothing forgotten then).
 * Texts under those keys no longer open here nor can be handed to readers;
 * the next use of `ns` makes a new key. Keys received from others stay
 * until key_retention_days has passed without their use. */
KOVA_API kova_status kova_kit_forget_namespace(kova_kit* kit, const char* ns);

/* Sends the key `key_id` to `uid` now, without being asked (the message
 * service keeps it for a user who is offline). KOVA_ERR_KEY_SHARING when the
 * whitelist refuses `uid` or this Kit may not pass the key on. */
KOVA_API kova_status kova_kit_pre_share_key(kova_kit* kit, const char* uid, const char* key_id);

/* Asks `uid` for the key `key_id` and waits until it is held, at most
 * `timeout_ms` milliseconds (0 or negative: no limit). */
KOVA_API kova_status kova_kit_query_for_key(kova_kit* kit, const char* uid, const char* key_id,
                                            int timeout_ms);

/* Forgets the nonces seen under every key (`ns` NULL) or under the current
 * key of `ns`. */
KOVA_API kova_status kova_kit_reset_replay_protector(kova_kit* kit, const char* ns);

/* Writes the Kit's keys and replay windows, sealed under `password` (used
 * directly as an AES key: 16, 24 or 32 bytes, otherwise a failure status
 * with the cipher's text). *out (*out_len bytes, NUL-terminated text) is the
 * caller's: kova_free. */
KOVA_API kova_status kova_kit_save(const kova_kit* kit, const uint8_t* password,
                                   size_t password_len, char** out, size_t* out_len);

/* Adds a state written by kova_kit_save. Nothing changes on failure. */
KOVA_API kova_status kova_kit_load(kova_kit* kit, const char* state, size_t state_len,
                                   const uint8_t* password, size_t password_len);

/* Reserved: a query of the Kit's link to the message service and a callback
 * for its changes will be added here. */

/* ---- Decrypted messages ------------------------------------------------- */

/* The parts of a decrypted message. The pointers are owned by the message
 * and valid until kova_message_free; each buffer also ends with a NUL byte
 * not counted in its length. The sender's UID is the one whose signature
 * the text carried (read from the text at the first call, which may
 * therefore fail: KOVA_ERR_OUT_OF_MEMORY). Safe to call from several
 * threads at once. */
KOVA_API kova_status kova_message_secret(const kova_message* message, const uint8_t** data,
                                         size_t* len);
KOVA_API kova_status kova_message_immutable(const kova_message* message, const uint8_t** data,
                                            size_t* len);
KOVA_API kova_status kova_message_mutable(const kova_message* message, const uint8_t** data,
                                          size_t* len);
/* The three parts at once: data[0], len[0] the secret data, [1] the
 * immutable, [2] the mutable data; as the functions above. The parts lie
 * one after the other in one block, each followed by its NUL byte
 * (data[1] == data[0] + len[0] + 1, data[2] == data[1] + len[1] + 1), so
 * they can be copied out at once. */
KOVA_API kova_status kova_message_parts(const kova_message* message, const uint8_t* data[3],
                                        size_t len[3]);
KOVA_API kova_status kova_message_sender(const kova_message* message, const char** uid);

/* Releases a message (its secret data is wiped). NULL is allowed. */
KOVA_API void kova_message_free(kova_message* message);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_KOVA_H */

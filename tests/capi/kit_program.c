/* Kova's C interface used from C, through kova/kova.h and libkova.so only,
 * against running servers:
 *   kit_program CLIENT_CONFIG
 * Prints one line per check and "ALL PASSED" at the end; exits 1 at the
 * first failure (with the status and kova_last_error()). */
#include <kova/kova.h>

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The three UIDs are fixed, and "has_identity before" expects ALICE to have no identity yet, so
   each run needs servers that have not seen these UIDs; the test wrapper starts them in a fresh
   temporary directory. */
#define ALICE "~alice-c-api-0000000000000000000000000000"
#define BOB "~bob-c-api-000000000000000000000000000000"
#define CAROL "~carol-c-api-0000000000000000000000000000"

/* Reports a failed library call with its numeric status, the status name and the calling thread's
   kova_last_error() text, then exits with status 1; the gtest wrapper expects 0 and "ALL PASSED". */
static void die(const char* what, kova_status status) {
  fprintf(stderr, "FAILED: %s: status %d (%s): %s\n", what, (int)status, kova_status_name(status),
          kova_last_error());
  exit(1);
}

/* Checks that `status` is `expected`. */
static void expect(const char* what, kova_status status, kova_status expected) {
  /* On a mismatch the expected name is printed first, then die prints the status actually
     returned. */
  if (status != expected) {
    fprintf(stderr, "expected %s\n", kova_status_name(expected));
    die(what, status);
  }
  /* An expected failure must also leave a non-empty last-error text, so a matching error status
     with an empty message still fails the run. */
  if (expected != KOVA_OK && kova_last_error()[0] == '\0') die("no last error text", status);
  printf("ok: %s -> %s\n", what, kova_status_name(status));
}

/* The counterpart of expect for plain conditions; it prints no last-error text because the
   condition need not come from a library call. */
static void check(const char* what, int condition) {
  if (!condition) {
    fprintf(stderr, "FAILED: %s\n", what);
    exit(1);
  }
  printf("ok: %s\n", what);
}

/* Alice gives her keys to Bob only. */
static atomic_int whitelist_calls;
/* Whitelist given to Alice's kit: user_data is the string passed to kova_kit_new (BOB), so Bob
   asking gives 1 and Carol asking gives 0; the namespace and key id play no part. */
static int alice_whitelist(void* user_data, const char* uid, const char* ns, const char* key_id) {
  (void)ns;
  (void)key_id;
  /* Atomic so the count stays right on whichever thread the library calls from; main only checks
     that it is above zero. */
  atomic_fetch_add(&whitelist_calls, 1);
  return strcmp(uid, (const char*)user_data) == 0;
}

static atomic_int log_lines;
/* Counts lines and drops their content; main checks at the end that at least one line arrived
   after the INFO / all-contexts conditions were set. */
static void log_sink(void* user_data, int level, int context, const char* message) {
  (void)user_data;
  (void)level;
  (void)context;
  (void)message;
  atomic_fetch_add(&log_lines, 1);
}

/* A completion slot one test thread waits on. */
struct completion {
  /* Guards finished and status, so the waiting thread sees what the callback thread wrote. */
  pthread_mutex_t lock;
  pthread_cond_t done;
  /* Set to 1 once by completion_finish; completion_wait loops on it rather than trusting a single
     wakeup. */
  int finished;
  kova_status status;
  /* Malloc'd copy made by encrypt_done; main releases it with free, not kova_free. */
  char* text;
  /* Set by decrypt_done even on failure; main owns it afterwards and frees it with
     kova_message_free. */
  kova_message* message;
  kova_kit* kit_to_free; /* freed from inside the callback: must be refused */
  /* Result of kova_kit_free called inside the callback; main expects KOVA_ERR_ILLEGAL_STATE, and
     Bob's kit is used again afterwards for the async replay. */
  kova_status free_status;
};

/* Zeroing first leaves finished at 0 and kit_to_free at NULL unless the caller sets it after init. */
static void completion_init(struct completion* c) {
  memset(c, 0, sizeof *c);
  pthread_mutex_init(&c->lock, NULL);
  pthread_cond_init(&c->done, NULL);
}

/* The loop rechecks finished under the lock, so both a wakeup without a finish and a finish that
   happens before the wait starts are handled. */
static void completion_wait(struct completion* c) {
  pthread_mutex_lock(&c->lock);
  while (!c->finished) pthread_cond_wait(&c->done, &c->lock);
  pthread_mutex_unlock(&c->lock);
}

/* Runs on the callback's thread. The free is attempted before finished is set, so free_status is
   already written when main wakes; the mutex publishes it together with status. */
static void completion_finish(struct completion* c, kova_status status) {
  if (c->kit_to_free != NULL) c->free_status = kova_kit_free(c->kit_to_free);
  pthread_mutex_lock(&c->lock);
  c->status = status;
  c->finished = 1;
  pthread_cond_signal(&c->done);
  pthread_mutex_unlock(&c->lock);
}

/* Copies the terminating NUL too (strlen + 1), so "{}" takes 3 bytes; running out of memory ends
   the program through die. */
static char* copy_text(const char* text) {
  const size_t size = strlen(text) + 1;
  char* copy = malloc(size);
  if (copy == NULL) die("out of memory", KOVA_ERR_OUT_OF_MEMORY);
  memcpy(copy, text, size);
  return copy;
}

/* On success the text is copied into the slot so main owns a plain malloc'd string; on failure
   text stays NULL and the error is printed. */
static void encrypt_done(void* user_data, kova_status status, const char* text, const char* error) {
  struct completion* c = user_data;
  if (status == KOVA_OK) {
    c->text = copy_text(text);
  } else {
    fprintf(stderr, "async encrypt: %s\n", error);
  }
  completion_finish(c, status);
}

/* The message pointer is stored whatever the status, so on a failed decrypt main receives whatever
   the library passed. */
static void decrypt_done(void* user_data, kova_status status, kova_message* message,
                         const char* error) {
  struct completion* c = user_data;
  if (status != KOVA_OK) fprintf(stderr, "async decrypt: %s\n", error);
  c->message = message;
  completion_finish(c, status);
}

/* Calls one of the kova_message_* accessors through a pointer and compares length and bytes with
   memcmp, so NUL and high bytes in the secret are compared as well. */
static void expect_part(const char* what,
                        kova_status (*part)(const kova_message*, const uint8_t**, size_t*),
                        const kova_message* message, const void* bytes, size_t len) {
  const uint8_t* data = NULL;
  size_t got = 0;
  expect(what, part(message, &data, &got), KOVA_OK);
  check(what, got == len && memcmp(data, bytes, len) == 0);
}

/* Each out variable starts NULL or zero so that later checks can show failed calls left them
   untouched. */
static void bad_arguments(kova_kit* kit, const char* config) {
  kova_kit* none = NULL;
  kova_message* message = NULL;
  char* text = NULL;
  char** names = NULL;
  size_t count = 0;
  const uint8_t* data = NULL;
  size_t len = 0;
  const char* uid = NULL;
  int flag = 0;
  /* Byte strings the library must refuse as not UTF-8: not_utf8 is used for uids and texts,
     overlong for namespaces. */
  static const char not_utf8[] = "te\xc3\x28xt";
  static const char overlong[] = "\xc0\xaf";

  expect("kit_new NULL uid", kova_kit_new(NULL, "pw", config, NULL, NULL, &none),
         KOVA_ERR_BAD_ARGUMENT);
  expect("kit_new NULL password", kova_kit_new(ALICE, NULL, config, NULL, NULL, &none),
         KOVA_ERR_BAD_ARGUMENT);
  expect("kit_new NULL config", kova_kit_new(ALICE, "pw", NULL, NULL, NULL, &none),
         KOVA_ERR_BAD_ARGUMENT);
  expect("kit_new NULL out", kova_kit_new(ALICE, "pw", config, NULL, NULL, NULL),
         KOVA_ERR_BAD_ARGUMENT);
  expect("kit_new uid not UTF-8", kova_kit_new(not_utf8, "pw", config, NULL, NULL, &none),
         KOVA_ERR_BAD_ARGUMENT);
  /* kova_kit_new wrote nothing to its out pointer in any of the failing calls above. */
  check("kit_new left out alone", none == NULL);
  expect("encrypt NULL kit", kova_kit_encrypt(NULL, "ns", NULL, 0, NULL, 0, NULL, 0, &text),
         KOVA_ERR_BAD_ARGUMENT);
  expect("encrypt NULL ns", kova_kit_encrypt(kit, NULL, NULL, 0, NULL, 0, NULL, 0, &text),
         KOVA_ERR_BAD_ARGUMENT);
  expect("encrypt ns not UTF-8", kova_kit_encrypt(kit, overlong, NULL, 0, NULL, 0, NULL, 0, &text),
         KOVA_ERR_BAD_ARGUMENT);
  /* A NULL pointer with a nonzero length is refused, while NULL with length 0, as in the calls
     above, is accepted as an empty part. */
  expect("encrypt NULL secret with a length",
         kova_kit_encrypt(kit, "ns", NULL, 3, NULL, 0, NULL, 0, &text), KOVA_ERR_BAD_ARGUMENT);
  expect("encrypt NULL immutable with a length",
         kova_kit_encrypt(kit, "ns", NULL, 0, NULL, 1, NULL, 0, &text), KOVA_ERR_BAD_ARGUMENT);
  expect("encrypt NULL mutable with a length",
         kova_kit_encrypt(kit, "ns", NULL, 0, NULL, 0, NULL, 7, &text), KOVA_ERR_BAD_ARGUMENT);
  expect("encrypt NULL out", kova_kit_encrypt(kit, "ns", NULL, 0, NULL, 0, NULL, 0, NULL),
         KOVA_ERR_BAD_ARGUMENT);
  check("encrypt left out alone", text == NULL);
  expect("decrypt NULL kit", kova_kit_decrypt(NULL, "{}", 2, &message), KOVA_ERR_BAD_ARGUMENT);
  expect("decrypt NULL text", kova_kit_decrypt(kit, NULL, 5, &message), KOVA_ERR_BAD_ARGUMENT);
  expect("decrypt text not UTF-8",
         kova_kit_decrypt(kit, not_utf8, sizeof not_utf8 - 1, &message), KOVA_ERR_BAD_ARGUMENT);
  expect("decrypt NULL out", kova_kit_decrypt(kit, "{}", 2, NULL), KOVA_ERR_BAD_ARGUMENT);
  /* Failure kinds differ: text that is not JSON gives KOVA_ERR_EXCEPTION, but JSON that is not a
     message gives KOVA_ERR_ILLEGAL_ARGUMENT. */
  expect("decrypt not JSON", kova_kit_decrypt(kit, "nope", 4, &message), KOVA_ERR_EXCEPTION);
  expect("decrypt not a message", kova_kit_decrypt(kit, "{}", 2, &message),
         KOVA_ERR_ILLEGAL_ARGUMENT);
  /* A length shorter than the text: only those bytes are read. */
  expect("decrypt short length", kova_kit_decrypt(kit, "{}garbage", 2, &message),
         KOVA_ERR_ILLEGAL_ARGUMENT);
  check("decrypt left out alone", message == NULL);
  /* Async calls check their arguments before anything is queued; decrypt_done with NULL user data
     would dereference NULL if it ran, so a refused async call must run no callback. */
  expect("encrypt_async NULL done",
         kova_kit_encrypt_async(kit, "ns", NULL, 0, NULL, 0, NULL, 0, NULL, NULL),
         KOVA_ERR_BAD_ARGUMENT);
  expect("decrypt_async NULL done", kova_kit_decrypt_async(kit, "{}", 2, NULL, NULL),
         KOVA_ERR_BAD_ARGUMENT);
  expect("decrypt_async NULL kit", kova_kit_decrypt_async(NULL, "{}", 2, decrypt_done, NULL),
         KOVA_ERR_BAD_ARGUMENT);
  expect("rekey NULL kit", kova_kit_rekey(NULL, "ns"), KOVA_ERR_BAD_ARGUMENT);
  expect("rekey NULL ns", kova_kit_rekey(kit, NULL), KOVA_ERR_BAD_ARGUMENT);
  expect("current_key_id NULL out", kova_kit_current_key_id(kit, "ns", NULL),
         KOVA_ERR_BAD_ARGUMENT);
  expect("namespaces NULL kit", kova_kit_namespaces(NULL, &names, &count), KOVA_ERR_BAD_ARGUMENT);
  expect("namespaces NULL count", kova_kit_namespaces(kit, &names, NULL), KOVA_ERR_BAD_ARGUMENT);
  expect("pre_share NULL key id", kova_kit_pre_share_key(kit, BOB, NULL), KOVA_ERR_BAD_ARGUMENT);
  /* A well-formed key id that Alice does not hold gives KOVA_ERR_KEY_SHARING rather than an
     argument error. */
  expect("pre_share unknown key", kova_kit_pre_share_key(kit, BOB, "AAAAAAAAAAA="),
         KOVA_ERR_KEY_SHARING);
  expect("query NULL uid", kova_kit_query_for_key(kit, NULL, "x", 1), KOVA_ERR_BAD_ARGUMENT);
  /* A key id that cannot be one gives KOVA_ERR_ILLEGAL_STATE, distinct from the BAD_ARGUMENT
     checks. */
  expect("query impossible key id", kova_kit_query_for_key(kit, BOB, "short", 1),
         KOVA_ERR_ILLEGAL_STATE);
  expect("save NULL out", kova_kit_save(kit, (const uint8_t*)"0123456789abcdef", 16, NULL, &len),
         KOVA_ERR_BAD_ARGUMENT);
  /* State text in a form kova_kit_load does not accept gives KOVA_ERR_IO; a good save begins
     "1\n". */
  expect("load garbage", kova_kit_load(kit, "2\nxyz", 5, (const uint8_t*)"0123456789abcdef", 16),
         KOVA_ERR_IO);
  expect("load NULL state with a length", kova_kit_load(kit, NULL, 9, NULL, 0),
         KOVA_ERR_BAD_ARGUMENT);
  expect("uid NULL out", kova_kit_uid(kit, NULL), KOVA_ERR_BAD_ARGUMENT);
  expect("uid NULL kit", kova_kit_uid(NULL, &uid), KOVA_ERR_BAD_ARGUMENT);
  expect("close NULL kit", kova_kit_close(NULL), KOVA_ERR_BAD_ARGUMENT);
  /* Freeing NULL succeeds as a no-op, while closing NULL is an argument error. */
  expect("free NULL kit", kova_kit_free(NULL), KOVA_OK);
  expect("message part NULL message", kova_message_secret(NULL, &data, &len),
         KOVA_ERR_BAD_ARGUMENT);
  expect("message parts NULL message", kova_message_parts(NULL, NULL, NULL),
         KOVA_ERR_BAD_ARGUMENT);
  expect("message sender NULL message", kova_message_sender(NULL, &uid), KOVA_ERR_BAD_ARGUMENT);
  expect("has_identity NULL out", kova_has_identity(ALICE, config, NULL), KOVA_ERR_BAD_ARGUMENT);
  expect("has_identity uid not UTF-8", kova_has_identity(not_utf8, config, &flag),
         KOVA_ERR_BAD_ARGUMENT);
  expect("revoke NULL password", kova_revoke_identity(ALICE, NULL, config), KOVA_ERR_BAD_ARGUMENT);
  expect("change_password NULL new", kova_change_password(ALICE, "a", NULL, config),
         KOVA_ERR_BAD_ARGUMENT);
  expect("encrypt_async NULL kit",
         kova_kit_encrypt_async(NULL, "ns", NULL, 0, NULL, 0, NULL, 0, encrypt_done, NULL),
         KOVA_ERR_BAD_ARGUMENT);
  expect("encrypt_async NULL secret with a length",
         kova_kit_encrypt_async(kit, "ns", NULL, 1, NULL, 0, NULL, 0, encrypt_done, NULL),
         KOVA_ERR_BAD_ARGUMENT);
  expect("decrypt_async text not UTF-8",
         kova_kit_decrypt_async(kit, not_utf8, sizeof not_utf8 - 1, decrypt_done, NULL),
         KOVA_ERR_BAD_ARGUMENT);
  expect("current_key_id NULL kit", kova_kit_current_key_id(NULL, "ns", &text),
         KOVA_ERR_BAD_ARGUMENT);
  expect("namespaces NULL out", kova_kit_namespaces(kit, NULL, &count), KOVA_ERR_BAD_ARGUMENT);
  expect("forget NULL kit", kova_kit_forget_namespace(NULL, "ns"), KOVA_ERR_BAD_ARGUMENT);
  expect("forget NULL ns", kova_kit_forget_namespace(kit, NULL), KOVA_ERR_BAD_ARGUMENT);
  expect("forget ns not UTF-8", kova_kit_forget_namespace(kit, overlong), KOVA_ERR_BAD_ARGUMENT);
  expect("pre_share NULL kit", kova_kit_pre_share_key(NULL, BOB, "x"), KOVA_ERR_BAD_ARGUMENT);
  expect("pre_share uid not UTF-8", kova_kit_pre_share_key(kit, not_utf8, "x"),
         KOVA_ERR_BAD_ARGUMENT);
  expect("query NULL kit", kova_kit_query_for_key(NULL, BOB, "x", 1), KOVA_ERR_BAD_ARGUMENT);
  expect("reset NULL kit", kova_kit_reset_replay_protector(NULL, NULL), KOVA_ERR_BAD_ARGUMENT);
  expect("reset ns not UTF-8", kova_kit_reset_replay_protector(kit, overlong),
         KOVA_ERR_BAD_ARGUMENT);
  expect("save NULL kit", kova_kit_save(NULL, (const uint8_t*)"0123456789abcdef", 16, &text, &len),
         KOVA_ERR_BAD_ARGUMENT);
  expect("save NULL password with a length", kova_kit_save(kit, NULL, 16, &text, &len),
         KOVA_ERR_BAD_ARGUMENT);
  expect("load NULL kit", kova_kit_load(NULL, "1\n", 2, NULL, 0), KOVA_ERR_BAD_ARGUMENT);
  expect("message immutable NULL out", kova_message_immutable(NULL, NULL, NULL),
         KOVA_ERR_BAD_ARGUMENT);
  expect("message mutable NULL message", kova_message_mutable(NULL, &data, &len),
         KOVA_ERR_BAD_ARGUMENT);
  expect("has_identity NULL config", kova_has_identity(ALICE, NULL, &flag), KOVA_ERR_BAD_ARGUMENT);
  expect("revoke NULL uid", kova_revoke_identity(NULL, "pw", config), KOVA_ERR_BAD_ARGUMENT);
  expect("change_password NULL uid", kova_change_password(NULL, "a", "b", config),
         KOVA_ERR_BAD_ARGUMENT);
  /* text and names went through many failing calls and are both still NULL. */
  check("no output written on failure", text == NULL && names == NULL);
  /* Both release functions must simply return on NULL. */
  kova_free(NULL);
  kova_message_free(NULL);
  /* A status value outside the enumeration is named "UNKNOWN". */
  check("status name of an unknown value", strcmp(kova_status_name((kova_status)999), "UNKNOWN") == 0);
}

/* The order is fixed: kits exist before bad_arguments, Alice's text is decrypted before the replay
   checks, and all three kits stay alive until the final frees. */
int main(int argc, char** argv) {
  /* Usage errors exit with 2, separate from the 1 used by die and check. */
  if (argc != 2) {
    fprintf(stderr, "usage: %s CLIENT_CONFIG\n", argv[0]);
    return 2;
  }
  const char* config = argv[1];
  /* Ties the linked libkova.so to the header it was compiled against. */
  check("library version is the headers' version", strcmp(kova_version(), KOVA_VERSION_STRING) == 0);
  /* The sink is set before any kit exists, so kit creation already logs through it. */
  expect("log sink", kova_set_log_sink(log_sink, NULL), KOVA_OK);
  expect("log conditions", kova_set_log_conditions(KOVA_LOG_INFO, KOVA_LOG_CONTEXT_ALL), KOVA_OK);

  /* The configuration's own failures. */
  kova_kit* kit = NULL;
  expect("missing configuration file",
         kova_kit_new(ALICE, "pw", "/nonexistent/client.config", NULL, NULL, &kit), KOVA_ERR_IO);
  /* A malformed UID is a rule failure (ILLEGAL_ARGUMENT), not the BAD_ARGUMENT used for NULL or
     non-UTF-8 input. */
  expect("invalid UID", kova_kit_new("~short", "pw", config, NULL, NULL, &kit),
         KOVA_ERR_ILLEGAL_ARGUMENT);

  /* Starts at 1 so "no identity before" proves the call wrote 0. */
  int has = 1;
  expect("has_identity before", kova_has_identity(ALICE, config, &has), KOVA_OK);
  check("no identity before", has == 0);

  kova_kit* alice = NULL;
  kova_kit* bob = NULL;
  kova_kit* carol = NULL;
  /* BOB is a string literal, so the user_data the whitelist reads stays valid for every later call
     on Alice's kit. */
  expect("Alice's Kit", kova_kit_new(ALICE, "alice pw", config, alice_whitelist, BOB, &alice),
         KOVA_OK);
  expect("Bob's Kit", kova_kit_new(BOB, "bob pw", config, NULL, NULL, &bob), KOVA_OK);
  expect("Carol's Kit", kova_kit_new(CAROL, "carol pw", config, NULL, NULL, &carol), KOVA_OK);
  /* Creating Alice's kit registered her identity under this configuration. */
  expect("has_identity after", kova_has_identity(ALICE, config, &has), KOVA_OK);
  check("identity after", has == 1);
  const char* uid = NULL;
  /* The uid pointer is borrowed from the kit and is not freed. */
  expect("uid", kova_kit_uid(alice, &uid), KOVA_OK);
  check("uid is Alice's", strcmp(uid, ALICE) == 0);

  /* The later check for exactly two namespaces shows that none of these failing calls left a
     namespace on Alice's kit. */
  bad_arguments(alice, config);

  /* Binary secret data, NUL bytes included; UTF-8 clear parts. */
  static const uint8_t secret[] = {'h', 'i', 0, 0xff, 0x80, '!'};
  /* Valid multi-byte UTF-8, so the clear parts are checked byte for byte, not only ASCII. */
  static const char immutable[] = "signed \xc3\xa9t\xc3\xa9";
  static const char mutable_[] = "free";
  char* text = NULL;
  /* Every part is passed with an explicit length; the secret's 6 bytes include a NUL byte. */
  expect("Alice encrypts",
         kova_kit_encrypt(alice, "team", secret, sizeof secret, (const uint8_t*)immutable,
                          strlen(immutable), (const uint8_t*)mutable_, strlen(mutable_), &text),
         KOVA_OK);
  check("text is JSON", text != NULL && text[0] == '{');

  kova_message* message = NULL;
  /* Bob holds none of Alice's keys, so decrypting has to fetch one, which asks Alice's whitelist. */
  expect("Bob decrypts (key fetched from Alice)",
         kova_kit_decrypt(bob, text, strlen(text), &message), KOVA_OK);
  expect_part("secret", kova_message_secret, message, secret, sizeof secret);
  expect_part("immutable", kova_message_immutable, message, immutable, strlen(immutable));
  expect_part("mutable", kova_message_mutable, message, mutable_, strlen(mutable_));
  const uint8_t* parts[3] = {NULL, NULL, NULL};
  size_t lengths[3] = {0, 0, 0};
  expect("parts", kova_message_parts(message, parts, lengths), KOVA_OK);
  /* The parts lie in one buffer, each followed by a NUL: with a 6-byte secret parts[1] is parts[0]
     + 7, parts[2] is parts[1] + strlen(immutable) + 1, and parts[2][4] is 0 after "free". */
  check("parts are the three parts",
        lengths[0] == sizeof secret && memcmp(parts[0], secret, sizeof secret) == 0 &&
            lengths[1] == strlen(immutable) && memcmp(parts[1], immutable, lengths[1]) == 0 &&
            lengths[2] == strlen(mutable_) && memcmp(parts[2], mutable_, lengths[2]) == 0 &&
            parts[1] == parts[0] + lengths[0] + 1 && parts[2] == parts[1] + lengths[1] + 1 &&
            parts[2][lengths[2]] == 0);
  const char* sender = NULL;
  expect("sender", kova_message_sender(message, &sender), KOVA_OK);
  check("sender is Alice", strcmp(sender, ALICE) == 0);
  check("Alice's whitelist was asked", atomic_load(&whitelist_calls) > 0);
  /* The text is kept so the same message can be replayed and tried by Carol. */
  kova_message_free(message);
  message = NULL;

  /* Bob decrypting the same text a second time is refused as a replay. */
  expect("replay refused", kova_kit_decrypt(bob, text, strlen(text), &message), KOVA_ERR_REPLAY);
  check("replay text", strstr(kova_last_error(), "already been used") != NULL);
  /* Carol cannot get Alice's key, since Alice's whitelist accepts Bob only. */
  expect("Carol's key refused", kova_kit_decrypt(carol, text, strlen(text), &message),
         KOVA_ERR_KEY_REFUSED);
  /* message stayed NULL through both refused decrypts. */
  check("message left alone", message == NULL);
  kova_free(text);

  /* Three bytes with no terminating NUL, so it is always passed with sizeof, never strlen. */
  static const char not_utf8[] = {'a', (char)0xfe, 'b'};
  text = NULL;
  expect("immutable data not UTF-8",
         kova_kit_encrypt(alice, "team", secret, sizeof secret, (const uint8_t*)not_utf8,
                          sizeof not_utf8, NULL, 0, &text),
         KOVA_ERR_ILLEGAL_ARGUMENT);
  /* The last-error text names the cause as well as the status. */
  check("names the cause", strstr(kova_last_error(), "not valid UTF-8") != NULL);
  /* text is still NULL from the failure above; this failure writes nothing either, so nothing
     needs freeing. */
  expect("mutable data not UTF-8",
         kova_kit_encrypt(alice, "team", NULL, 0, NULL, 0, (const uint8_t*)not_utf8,
                          sizeof not_utf8, &text),
         KOVA_ERR_ILLEGAL_ARGUMENT);

  /* Keys, namespaces, rekey, pre-sharing. */
  char* key1 = NULL;
  char* key2 = NULL;
  /* Key ids come back as library-allocated strings released with kova_free. */
  expect("current key id", kova_kit_current_key_id(alice, "team", &key1), KOVA_OK);
  expect("rekey", kova_kit_rekey(alice, "team"), KOVA_OK);
  expect("current key id after rekey", kova_kit_current_key_id(alice, "team", &key2), KOVA_OK);
  /* A rekey replaces the namespace's current key, so the two ids differ. */
  check("rekey gives a new key id", strcmp(key1, key2) != 0);
  /* Pre-sharing follows Alice's whitelist: Bob is accepted and Carol gets KOVA_ERR_KEY_SHARING. */
  expect("pre-share to Bob", kova_kit_pre_share_key(alice, BOB, key2), KOVA_OK);
  expect("pre-share to Carol refused", kova_kit_pre_share_key(alice, CAROL, key2),
         KOVA_ERR_KEY_SHARING);
  kova_free(key1);
  key1 = NULL;
  /* Asking for a key in an unused namespace creates "ops", making two namespaces. */
  expect("current key id of another namespace", kova_kit_current_key_id(alice, "ops", &key1),
         KOVA_OK);
  kova_free(key1);
  kova_free(key2);
  char** names = NULL;
  size_t count = 0;
  expect("namespaces", kova_kit_namespaces(alice, &names, &count), KOVA_OK);
  /* The list comes back sorted: "ops" before "team". */
  check("two namespaces, sorted",
        count == 2 && strcmp(names[0], "ops") == 0 && strcmp(names[1], "team") == 0);
  /* The array is released with a single kova_free call. */
  kova_free(names);
  expect("Bob's namespaces", kova_kit_namespaces(bob, &names, &count), KOVA_OK);
  /* Decrypting Alice's text added no namespace to Bob's own list, and an empty list comes back as
     NULL with count 0. */
  check("none", count == 0 && names == NULL);
  /* A forgotten namespace is gone with its keys: they can no longer be
   * handed on, and its next use makes a new one. */
  char* forgotten = NULL;
  char* fresh = NULL;
  /* Asking for its key id creates "scratch", so there are three namespaces until it is forgotten. */
  expect("key of a namespace to forget", kova_kit_current_key_id(alice, "scratch", &forgotten),
         KOVA_OK);
  expect("forget namespace", kova_kit_forget_namespace(alice, "scratch"), KOVA_OK);
  expect("namespaces after forgetting", kova_kit_namespaces(alice, &names, &count), KOVA_OK);
  check("the forgotten one is gone",
        count == 2 && strcmp(names[0], "ops") == 0 && strcmp(names[1], "team") == 0);
  kova_free(names);
  /* The forgotten key id is no longer Alice's, so pre-sharing it fails like an unknown key. */
  expect("a forgotten key is not shared", kova_kit_pre_share_key(alice, BOB, forgotten),
         KOVA_ERR_KEY_SHARING);
  expect("key after forgetting", kova_kit_current_key_id(alice, "scratch", &fresh), KOVA_OK);
  /* Using "scratch" again makes a new key, not the forgotten one. */
  check("a new key after forgetting", strcmp(forgotten, fresh) != 0);
  kova_free(forgotten);
  kova_free(fresh);
  /* Forgetting a namespace that no longer exists is still KOVA_OK. */
  expect("forget again", kova_kit_forget_namespace(alice, "scratch"), KOVA_OK);

  /* Asynchronous calls. */
  struct completion enc;
  completion_init(&enc);
  expect("encrypt_async",
         kova_kit_encrypt_async(alice, "team", secret, sizeof secret, NULL, 0, NULL, 0,
                                encrypt_done, &enc),
         KOVA_OK);
  /* Blocks until encrypt_done has stored the text and status. */
  completion_wait(&enc);
  check("encrypt_async completed", enc.status == KOVA_OK);
  struct completion dec;
  completion_init(&dec);
  /* decrypt_done will try to free Bob's kit from inside its callback. */
  dec.kit_to_free = bob;
  expect("decrypt_async",
         kova_kit_decrypt_async(bob, enc.text, strlen(enc.text), decrypt_done, &dec), KOVA_OK);
  completion_wait(&dec);
  check("decrypt_async completed", dec.status == KOVA_OK);
  /* The message handed to the callback is still readable after the callback has returned. */
  expect_part("async secret", kova_message_secret, dec.message, secret, sizeof secret);
  /* The last error text went to the callback's thread. */
  check("kit_free from a callback refused", dec.free_status == KOVA_ERR_ILLEGAL_STATE);
  kova_message_free(dec.message);
  struct completion replay;
  completion_init(&replay);
  /* Replay protection also covers the async path: enc.text was already opened by the async decrypt
     above. */
  expect("decrypt_async replay",
         kova_kit_decrypt_async(bob, enc.text, strlen(enc.text), decrypt_done, &replay), KOVA_OK);
  completion_wait(&replay);
  check("async replay completed with REPLAY", replay.status == KOVA_ERR_REPLAY);
  /* enc.text came from copy_text, so plain free releases it. */
  free(enc.text);

  /* State saved by Alice and loaded into Bob opens Alice's texts. */
  static const uint8_t state_key[16] = "0123456789abcde";
  char* state = NULL;
  size_t state_len = 0;
  /* The state is saved under a 16-byte key. */
  expect("save", kova_kit_save(alice, state_key, sizeof state_key, &state, &state_len), KOVA_OK);
  /* The state is text that begins "1\n" with no NUL inside, so strlen matches the returned length. */
  check("state text", state_len > 2 && state[0] == '1' && state[1] == '\n' &&
                          strlen(state) == state_len);
  /* A wrong key gives KOVA_ERR_EXCEPTION, not the KOVA_ERR_IO of malformed state. */
  expect("load with a wrong key", kova_kit_load(carol, state, state_len, (const uint8_t*)"fedcba9876543210", 16),
         KOVA_ERR_EXCEPTION);
  /* Carol's kit loads Alice's saved state with the right key. */
  expect("load", kova_kit_load(carol, state, state_len, state_key, sizeof state_key), KOVA_OK);
  kova_free(state);
  /* A NULL namespace is accepted here, unlike the NULL namespace arguments refused earlier. */
  expect("reset replay protector", kova_kit_reset_replay_protector(bob, NULL), KOVA_OK);
  expect("reset replay protector of a namespace", kova_kit_reset_replay_protector(bob, "team"),
         KOVA_OK);

  /* Closing does not stop a kit from encrypting, since the keys it already holds stay in the kit
     until it is freed. */
  expect("close", kova_kit_close(alice), KOVA_OK);
  expect("encrypt after close still works (keys held)",
         kova_kit_encrypt(alice, "team", NULL, 0, NULL, 0, NULL, 0, &text), KOVA_OK);
  kova_free(text);
  /* Each kit is freed once, after all calls on it, including Bob's kit whose free from the
     callback was refused. */
  expect("free Alice", kova_kit_free(alice), KOVA_OK);
  expect("free Bob", kova_kit_free(bob), KOVA_OK);
  expect("free Carol", kova_kit_free(carol), KOVA_OK);
  /* Confirms that the sink installed at start received output. */
  check("log lines reached the sink", atomic_load(&log_lines) > 0);
  /* Passing a NULL sink sends logging back to standard output. */
  expect("log sink back to standard output", kova_set_log_sink(NULL, NULL), KOVA_OK);
  printf("ALL PASSED\n");
  return 0;
}

#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "orvex/callback.h"
#include "orvex/exception.h"
#include "orvex/export.h"
#include "orvex/filter.h"
#include "orvex/link_state.h"
#include "orvex/hooks.h"
#include "orvex/inbox.h"
#include "orvex/notifier.h"
#include "orvex/values.h"

namespace orvex::outbox {

// put() refused a message because the puts still waiting for the service's
// acknowledgement fill the outbox (Outbox::MAX_UNACKED_PUTS or
// MAX_UNACKED_BYTES). Nothing was queued; put again once earlier puts are
// acknowledged (their `done` callbacks tell when).
class KOVA_EXPORT OutboxFullException : public IllegalStateException {
 public:
  explicit OutboxFullException(const std::string& message) : IllegalStateException(message) {}
};

// The message client: one persistent, authenticated TCP connection to the
// message service under a user identity (a UID) and an alias (a tag).
//
// Use: set the API keys (and "host"/"port") with setAPIKeys/setOptions,
// attach inboxes, then start with startWithTag or startWithAlias. After that
// put() sends messages to tags ("#name", hashed to a UID), UIDs ("~" + 40
// characters) or the service itself ("rest", "cloud"); messages for this UID
// reach the attached inboxes.
//
// Threads: the connection has one worker thread of its own. Inboxes, result
// callbacks and the "afterReceive"/"beforeNotify" hooks run on it;
// "afterPut"/"beforeSend" hooks of a put run on the thread that calls put.
// Inboxes and callbacks may call put() and attach or detach inboxes. Link
// failures are not reported to callers: the connection reconnects on its own
// (after 1 s, 1.1 s, 1.21 s, ..., at most one minute apart) and keeps unsent
// packets. A link silent for 45 s is pinged, one silent for 90 s replaced. Configuration and
// start are expected before messages flow and from one thread.
//
// Destroying an Outbox (or calling close()) from an inbox or callback of the
// same Outbox is not allowed; from any other thread it is safe while
// callbacks run: the destructor stops and joins the worker thread first.
//
// Limits of what can be sent: a signed packet of at most 65,407 characters
// (65,535 minus 128 that the service may add on the way, so that whatever
// put() accepts can be delivered) and at most 64 levels of nested arrays and
// objects in the command (the payload is one level below it).
//
// Acknowledged puts (option "acks": true): each put to a tag or UID asks the
// service to acknowledge it once stored, names itself with a put identifier
// ("putid": this client's random prefix and a count, unless the options
// bring one of 22 letters and digits) and stays in the outbox until
// acknowledged. After a
// reconnect the outbox sends every unacknowledged put again, in order, with
// the same identifier; the service keeps a put once whatever the number of
// copies it receives (within its repeat window of an hour), so a put
// survives a lost link or a service crash, and is not delivered twice. At
// most MAX_UNACKED_PUTS puts or MAX_UNACKED_BYTES bytes of packets wait at
// once; beyond that put() throws OutboxFullException. A service that does not
// acknowledge puts (it says so when the link binds) is used as without the
// option, with a warning in the log: a put then counts as sent once written.
// Puts to "rest" and "cloud" are answered by the service and never ask.
//
// Errors: IllegalArgumentException for invalid keys, hosts, ports, UIDs,
// tags, targets or packets beyond those limits; IllegalStateException for a
// second start or a history fetch before start; OutboxFullException (an
// IllegalStateException) when acknowledged puts fill the outbox.
class KOVA_EXPORT Outbox {
 public:
  static const std::string OPT_HOST;         // "host"
  static const std::string OPT_PORT;         // "port"
  static const std::string OPT_PUBLIC;       // "public" (not read by any operation)
  static const std::string OPT_SECRET;       // "secret" (not read by any operation)
  static const std::string OPT_USER;         // "user"
  static const std::string OPT_FROM;         // "from"
  static const std::string KEY_TO;           // "to"
  static const std::string KEY_FROM;         // "from"
  static const std::string KEY_SEQ;          // "seq"
  static const std::string KEY_SEQ_SHORT;    // "seq"
  static const std::string KEY_SEQ_MY;       // "myseq"
  static const std::string KEY_SEQ_YOUR;     // "yourseq"
  static const std::string ADDR_API;         // "api"
  static const std::string ADDR_MSG;         // "msg"
  static const std::string HISTORY_ALL;      // "0"
  static const std::string HISTORY_NONE;     // "-1"
  static const std::string TTL_DEFAULT;      // "0"
  static const std::string TTL_NONE;         // "-1"
  static const std::string TTL_INDEF;        // "-2"
  static const std::string HIST_TICKET_NO;   // "0"
  static const std::string HIST_TICKET_ALL;  // "-1"
  static const std::string API_ACTION;       // "action"
  static const std::string API_UID;          // "uid"
  static const std::string API_PARENT;       // "parent"
  static const std::string API_SUBSCRIBE;    // "unit.group"
  static const std::string API_UNSUBSCRIBE;  // "unit.break"
  static const std::string API_RESULT;       // "result"
  static const std::string API_RESPONSE;     // "response"
  static const std::string API_SUCCESS;      // "success"
  static const std::string API_FAILURE;      // "failure"
  static const std::string API_UNKNOWN;      // "unknown"
  static const std::string OPT_ACKS;         // "acks"

  // Unacknowledged puts the outbox holds at most, and the bytes of their
  // packets (a put alone may exceed the bytes when nothing else waits).
  static constexpr std::size_t MAX_UNACKED_PUTS = 4096;
  static constexpr std::size_t MAX_UNACKED_BYTES = 32 * 1024 * 1024;

  // Default options ("host": "127.0.0.1", "port": 443); nothing started.
  Outbox();
  Outbox(Outbox&&) noexcept;
  Outbox& operator=(Outbox&&) noexcept;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  // Stops the connection's worker thread, then releases history,
  // connection, notifier and hooks.
  ~Outbox();

  // Validates and stores the options present with the right type: "pblc"
  // and "prvt" (strings, 32 characters), "host" (string: IPv4/IPv6 literal
  // or host name), "port" (int, 1-65535), "lc" (bool), "acks" (bool,
  // default false: acknowledged puts, above). Keys of another type
  // are ignored. The first invalid value throws IllegalArgumentException;
  // values before it stay stored. Settings are read once, when the
  // connection is created at start.
  void setOptions(const Values& options);
  // Validates both keys (IllegalArgumentException "API keys must be 32
  // characters long. Key: K."), then stores them and `options`.
  void setAPIKeys(const std::string& publicKey, const std::string& privateKey);
  void setAPIKeys(const std::string& publicKey, const std::string& privateKey, Values options);
  // Process-wide log level and context mask.
  void setLogLevelAndContextMask(int level, int mask);

  // Starts as the UID hashed from `tag` with `tag` as alias and registers
  // the tag at the service. `callback` receives {"error": text} as a JSON
  // string value (not a record) if the registration fails, nothing otherwise.
  void startWithTag(const std::string& tag, const Callback& callback = Callback::NO_CALLBACK);
  // Starts as the UID hashed from `tag` with `alias` and subscribes the tag
  // to the alias; `callback` as for startWithTag.
  void startWithAlias(const std::string& tag, const std::string& alias,
                      const Callback& callback = Callback::NO_CALLBACK);
  // Starts bound to `uid` itself ("~" and 40 characters), which is also the
  // alias: every put carries it as "from", so peers see this UID as the
  // sender. Registers nothing at the service. Throws IllegalArgumentException
  // "UID must be 41 character long and start with a '~'. UID: U." for
  // anything else, IllegalStateException for a second start.
  void startWithUID(const std::string& uid);

  // Sends `payload` to `target` (tag, UID, "rest" or "cloud"). Sets
  // options["to"] = target, options["target"] = the hashed target, and
  // "from" (the alias) and "myseq" when options lack them. When `inbox` is
  // given it is attached (and stays attached) with a filter that accepts
  // exactly the answers carrying this put's "myseq". Before start, only logs
  // "Outbox not started." and returns. Throws IllegalArgumentException for an
  // invalid target or a packet beyond the limits above. Runs the
  // "afterPut" and "beforeSend" hooks on the calling thread; the packet is
  // written later by the worker thread (after the link comes up if it is
  // down).
  void put(const std::string& target, const Values& payload, Values options = Values(),
           const Inbox& inbox = Inbox::NO_INBOX);
  // The same, and `done` learns what became of the put, once, on the worker
  // thread (the texts are PutOutcome's, orvex/callback.h):
  //   {"result": "stored", "putid": id, "tickets": [the tickets its records
  //   got, the target's first]} when the service acknowledged it;
  //   {"result": "sent"} once written, for a put that asked no
  //   acknowledgement or went to a service that gives none;
  //   {"result": "failed", "error": text} when the service refused it or
  //   could not store it (not sent again).
  // Never called for a put still waiting when the Outbox is destroyed.
  // Throws as put() above, and OutboxFullException; `done` is not called
  // when put() throws.
  void put(const std::string& target, const Values& payload, Values options, const Inbox& inbox,
           const Callback& done);

  // The state of the link to the service (CONNECTING before start). Any
  // thread.
  LinkStatus linkStatus() const;
  // Tells `listener` every change of the link's state, on the worker
  // thread; replaces the previous listener. close() ends the telling (a call
  // under way then may still finish; destroying the Outbox waits for it).
  void setLinkListener(LinkListener listener);

  void attachInbox(const Inbox& inbox, const Filter& filter = Filter::NO_FILTER);
  void detachInbox(const Inbox& inbox, const Filter& filter = Filter::NO_FILTER);

  // Gives options a fresh "myseq" when missing; returns options["myseq"].
  std::string ensureSequenced(Values& options) const;
  // The address form of a target: a tag becomes "~" + 40 hex digits (the
  // same for every client), a UID or keyword stays. Anything else throws
  // IllegalArgumentException "Value must be either a UID or a keyword.
  // Value: V.".
  std::string hashIfTag(const std::string& name);
  // "#" + a unique number.
  static std::string createUniqueTag();

  // Starts the connection again after resign() or close() (same settings).
  void resume();
  // Stops the connection for now; unsent packets stay queued.
  void resign();
  // Stops the connection and the history. Starting again is not possible;
  // resume() restarts the connection.
  void close();

  // Follows the "ticket" of delivered messages: `callback` gets {"ticket": t}
  // for every ticket seen (worker thread); a message whose ticket is not
  // above the last one seen (or `ticket`, the one saved from an earlier run)
  // is dropped, comparing decimal tickets as numbers; fetch commands carry
  // the last ticket seen, which tells the service that everything up to it
  // has arrived. The service offers unacknowledged messages again, so with
  // history each message reaches the inboxes once, also across lost links
  // and restarts.
  void startHistory(const std::string& ticket, const Callback& callback = Callback::NO_CALLBACK);
  // As startHistory, for a client that saved where it stopped: `position` is
  // the last ticket an earlier run saw, and fetch commands carry it from the
  // first one on (not only once a delivered record has carried a ticket), so
  // the service goes on after it instead of offering again everything it
  // still holds.
  void resumeHistory(const std::string& position, const Callback& callback = Callback::NO_CALLBACK);
  // Sends one more fetch command. Throws IllegalStateException "No
  // connection!" before start.
  void fetchHistory();
  void stopHistory();

  // Unit and tag operations. Each sends one command to "rest"; `callback`
  // gets the result record on the worker thread when the answer arrives
  // (never, if none comes): {"error": text} on failure, otherwise an empty
  // Values (equal to Values()) or the fields below.
  // {"uids": [the UIDs the tag resolves to, without the tag's own]}
  void resolveTag(const std::string& tag, const Callback& callback);
  void registerTag(const std::string& tag, const Callback& callback);
  void unregisterTag(const std::string& tag, const Callback& callback);
  void subscribeTag(const std::string& tag, const std::string& parent, const Callback& callback);
  void unsubscribeTag(const std::string& tag, const std::string& parent, const Callback& callback);
  void registerForPushNotifications(const std::string& tag, const std::string& pushid, bool debug,
                                    const Callback& callback);
  // {"exists": true|false}; a failure gives {"exists": false}.
  void tagExists(const std::string& tag, const Callback& callback);
  // {"exist": [the given tags that exist, in ascending order]}. Throws
  // IllegalArgumentException for a name that is not a tag.
  void tagsExist(const std::vector<std::string>& tags, const Callback& callback);

  // The registry of hook points used by the connection.
  Hooks& hooks();
  // The inbox list.
  Notifier& notifier();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::outbox

// The tag and unit operations of the message client: each sends one command
// to the service ("rest") and turns the answer into the caller's result.
#include <map>

#include "orvex/exception.h"
#include "orvex/log.h"
#include "outbox/outbox_impl.h"
#include "outbox/util.h"
#include "outbox/wire.h"

namespace orvex::outbox {
namespace {

// Every tag and unit command in this file is put to this target.
const std::string TARGET_REST = "rest";

// An empty Values on success, {"error": text} when the answer reports a
// failure.
Values outcome(const Values& answer) {
  Values result;
  std::string status;
  if (answer.getString(Outbox::API_RESULT, status, "") && status == Outbox::API_FAILURE) {
    std::string text;
    answer.getString(Outbox::API_RESPONSE, text, Outbox::API_UNKNOWN);
    result[wire::ERROR] = text;
  }
  return result;
}

// A reply without a uids array yields an empty array rather than a null value, so callers can loop
// over it without a check.
JSONArray answerUids(const Values& answer) {
  JSONArray uids;
  if (!answer.getJSONArray(wire::RESPONSE_UIDS, uids)) uids = JSONArray(Json::arrayValue);
  return uids;
}

// Elements that are not strings never match, so a reply with numbers or nulls among its uids is
// read without error.
bool holdsString(const JSONArray& array, const std::string& text) {
  for (const auto& element : array) {
    if (element.isString() && element.asString() == text) return true;
  }
  return false;
}

Values command(const std::string& action, const std::string& uid) {
  Values c = Values::init(Outbox::API_ACTION, action);
  c[Outbox::API_UID] = uid;
  return c;
}

void logServer(int level, const std::string& line) { Log::log(level, LOG_CONTEXT_SERVER, line); }

std::string tagMessage(const std::string& tag) {
  return "Tags must be at least 2 characters long and start with a '#'. Tag: " + tag + ".";
}

}  // namespace

// The answer arrives only through the inbox, which drops the second values it is given and passes
// the payload on; no separate callback is registered, and the command goes out with an empty
// object as its second values.
void Outbox::Impl::unitCommand(const Values& unit, const std::function<void(const Values&)>& answer) {
  put(TARGET_REST, unit, Values(Json::objectValue),
      Inbox([answer](const Values& payload, const Values&) { answer(payload); }),
      Callback::NO_CALLBACK);
}

void Outbox::Impl::resolveTag(const std::string& tag, const Callback& callback) {
  logServer(LOG_LEVEL_VERBOSE, "Resolving tag: " + tag + ".");
  const std::string uid = hashIfTag(tag);
  // The hashed uid is captured so that the resolved list leaves out the tag's own uid: a reply
  // with uids [uid, "u2"] gives ["u2"]. On failure the result still carries an empty uids array
  // next to the error.
  unitCommand(command(wire::UNIT_RESOLVE, uid), [callback, uid](const Values& answer) {
    Values result = outcome(answer);
    JSONArray uids(Json::arrayValue);
    if (!result.containsKey(wire::ERROR)) {
      for (const auto& element : answerUids(answer)) {
        if (!(element.isString() && element.asString() == uid)) uids.append(element);
      }
    }
    result[wire::UIDS] = uids;
    callback(result);
  });
}

void Outbox::Impl::registerTag(const std::string& tag, const Callback& callback) {
  logServer(LOG_LEVEL_VERBOSE, "Registering tag: " + tag + ".");
  unitCommand(command(wire::UNIT_ADD, hashIfTag(tag)),
              [callback](const Values& answer) { callback(outcome(answer)); });
}

void Outbox::Impl::unregisterTag(const std::string& tag, const Callback& callback) {
  logServer(LOG_LEVEL_VERBOSE, "Unregistering tag: " + tag + ".");
  unitCommand(command(wire::UNIT_DEL, hashIfTag(tag)),
              [callback](const Values& answer) { callback(outcome(answer)); });
}

void Outbox::Impl::subscribeTag(const std::string& tag, const std::string& parent,
                                const Callback& callback) {
  logServer(LOG_LEVEL_VERBOSE, "Subscribing tag: " + tag + " -> " + parent + ".");
  // Tag and parent are each hashed only when they start with the tag mark; other names go out as
  // given.
  Values c = command(API_SUBSCRIBE, hashIfTag(tag));
  c[API_PARENT] = hashIfTag(parent);
  unitCommand(c, [callback](const Values& answer) { callback(outcome(answer)); });
}

void Outbox::Impl::unsubscribeTag(const std::string& tag, const std::string& parent,
                                  const Callback& callback) {
  logServer(LOG_LEVEL_VERBOSE, "Unsubscribing tag: " + tag + " -> " + parent + ".");
  Values c = command(API_UNSUBSCRIBE, hashIfTag(tag));
  c[API_PARENT] = hashIfTag(parent);
  unitCommand(c, [callback](const Values& answer) { callback(outcome(answer)); });
}

void Outbox::Impl::registerForPushNotifications(const std::string& tag, const std::string& pushid,
                                                bool debug, const Callback& callback) {
  logServer(LOG_LEVEL_VERBOSE, "Registering for push notifications with tag: " + tag +
                                   " and pushid: " + pushid + ".");
  Values c = command(wire::PUSH_REGISTER, hashIfTag(tag));
  c[wire::PUSH_ID] = pushid;
  // The debug flag travels as the wire's yes or no text, not as a JSON boolean.
  c[wire::DEBUG] = debug ? wire::YES : wire::NO;
  unitCommand(c, [callback](const Values& answer) { callback(outcome(answer)); });
}

void Outbox::Impl::tagsExist(const std::vector<std::string>& tags, const Callback& callback) {
  logServer(LOG_LEVEL_DEBUG, "Tags exist check.");
  // Ordered by tag, which is the order of the result.
  std::map<std::string, std::string> hashes;
  JSONArray uids(Json::arrayValue);
  // Every tag is checked before anything is sent, so one malformed tag throws on the calling
  // thread and no command goes out. A tag given twice keeps one map entry but is sent twice.
  for (const std::string& tag : tags) {
    if (!Util::isTag(tag)) throw IllegalArgumentException(tagMessage(tag));
    const std::string uid = hashIfTag(tag);
    hashes[tag] = uid;
    uids.append(uid);
  }
  Values c = Values::init(API_ACTION, wire::UNIT_EXIST);
  c[wire::UIDS] = uids;
  unitCommand(c, [callback, hashes](const Values& answer) {
    logServer(LOG_LEVEL_DEBUG, "Tags exist check - got response.");
    Values result = outcome(answer);
    if (!result.containsKey(wire::ERROR)) {
      const JSONArray found = answerUids(answer);
      JSONArray exist(Json::arrayValue);
      // Each tag whose hash appears among the returned uids is reported by its plain name; for
      // tags "#b" and "#a" both found, exist is ["#a", "#b"].
      for (const auto& [tag, uid] : hashes) {
        if (holdsString(found, uid)) exist.append(tag);
      }
      result[wire::EXIST] = exist;
    }
    callback(result);
  });
}

void Outbox::Impl::tagExists(const std::string& tag, const Callback& callback) {
  if (!Util::isTag(tag)) throw IllegalArgumentException(tagMessage(tag));
  // Only the boolean is passed on: when the check fails, "exist" is missing and the answer is
  // false with no error text.
  tagsExist({tag}, Callback([callback, tag](const Values& result) {
              JSONArray exist;
              const bool exists = result.getJSONArray(wire::EXIST, exist) && !exist.empty() &&
                                  holdsString(exist, tag);
              Values answer(Json::objectValue);
              answer[wire::EXISTS] = exists;
              callback(answer);
            }));
}

}  // namespace orvex::outbox

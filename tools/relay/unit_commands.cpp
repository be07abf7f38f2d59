/*
 * Turns the JSON unit commands of a tenant into UnitStore calls and answers them with a result
 * value. execute reads the action and turns any exception thrown by the store into a STORE_FAILED
 * answer. run validates the fields each action needs, answering the first invalid one with a
 * failure naming it, and calls the store only once they pass.
 */
#include "unit_commands.h"

#include "outbox/util.h"
#include "relay_log.h"
#include "relay_protocol.h"

namespace orvex::relay {
namespace {

using outbox::Util;

Values success() { return Values::init(wire::RESULT, wire::SUCCESS); }

Values failure(const std::string& reason) {
  Values answer = Values::init(wire::RESULT, wire::FAILURE);
  answer[wire::RESPONSE] = reason;
  return answer;
}

Values withUids(Values answer, const std::vector<std::string>& uids) {
  Json::Value list(Json::arrayValue);
  for (const auto& uid : uids) list.append(uid);
  answer[wire::RESPONSE_UIDS] = list;
  return answer;
}

// A member that must hold a UID (a hashed tag has the same form).
bool readUid(const Values& command, const char* key, std::string& uid) {
  // getString fails when the member is missing; the value must then also have the UID form, so an
  // empty one fails too.
  return command.getString(key, uid, "") && Util::isUID(uid);
}

}  // namespace

UnitCommands::UnitCommands(UnitStore& units) : units_(units) {}

Values UnitCommands::execute(const std::string& tenant, const Values& command) {
  std::string action;
  // A command without an action is answered before any store call.
  if (!command.getString(wire::ACTION, action, "")) return failure("missing action");
  try {
    return run(tenant, action, command);
  } catch (const std::exception& e) {
    logLine(Severity::kError, "unit command " + action + " failed: " + e.what());
    // The answer carries only the STORE_FAILED code; the exception text goes to the log alone.
    return failure(wire::STORE_FAILED);
  }
}

Values UnitCommands::run(const std::string& tenant, const std::string& action,
                         const Values& command) {
  if (action == wire::UNIT_EXIST) {
    JSONArray asked;
    // UNIT_EXIST is handled first because it takes a list of UIDs rather than the single uid the
    // other actions read.
    if (!command.getJSONArray(wire::UIDS, asked)) return failure("invalid uids");
    std::vector<std::string> found;
    for (Json::ArrayIndex i = 0; i < asked.size(); ++i) {
      std::string uid;
      // One bad entry fails the whole command with no partial list: a valid UID followed by an
      // invalid one answers "invalid uids".
      if (!asked.getString(static_cast<int>(i), uid, "") || !Util::isUID(uid))
        return failure("invalid uids");
      if (units_.exists(tenant, uid)) found.push_back(uid);
    }
    return withUids(success(), found);
  }

  // Unknown actions are answered before the uid is read, so an unknown action with a bad uid still
  // answers "unknown action".
  if (action != wire::UNIT_ADD && action != wire::UNIT_DEL && action != wire::UNIT_RESOLVE &&
      action != wire::UNIT_GROUP && action != wire::UNIT_BREAK && action != wire::PUSH_REGISTER) {
    return failure("unknown action");
  }
  std::string uid;
  if (!readUid(command, wire::UID, uid)) return failure("invalid uid");

  if (action == wire::UNIT_ADD) {
    units_.add(tenant, uid);
    return success();
  }
  if (action == wire::UNIT_DEL) {
    return units_.remove(tenant, uid) ? success() : failure("unknown unit");
  }
  if (action == wire::UNIT_RESOLVE) {
    // exists is also true for a uid known only as a group parent; the answer lists the uid itself
    // first, then its members, e.g. parent P with members A and B gives P, A, B.
    if (!units_.exists(tenant, uid)) return failure("unknown unit");
    std::vector<std::string> uids{uid};
    for (auto& member : units_.members(tenant, uid)) uids.push_back(std::move(member));
    return withUids(success(), uids);
  }
  if (action == wire::UNIT_GROUP || action == wire::UNIT_BREAK) {
    std::string parent;
    if (!readUid(command, wire::PARENT, parent)) return failure("invalid parent");
    // Only a direct self-link is refused here.
    if (parent == uid) return failure("a unit cannot be grouped under itself");
    if (action == wire::UNIT_GROUP) {
      units_.group(tenant, uid, parent);
      return success();
    }
    return units_.ungroup(tenant, uid, parent) ? success() : failure("not grouped");
  }
  if (action == wire::PUSH_REGISTER) {
    std::string pushId;
    if (!command.getString(wire::PUSH_ID, pushId, "") || pushId.empty() ||
        pushId.size() > MAX_PUSH_ID) {
      return failure("invalid pushid");
    }
    std::string debug;
    command.getString(wire::DEBUG, debug, "");
    // debug is true only when the member equals wire::YES exactly; a missing or any other value
    // means false.
    units_.registerPush(tenant, uid, pushId, debug == wire::YES);
    return success();
  }
  return failure("unknown action");
}

}  // namespace orvex::relay

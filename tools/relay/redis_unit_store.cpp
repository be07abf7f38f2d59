/*
 * Keeps units' registrations, their grouping and their push ids in Redis over one shared
 * Connection. Each method builds its keys with keyOf and runs one command or a pipeline, passing
 * each reply through checked() before reading it. A grouping is stored from both sides, in the
 * parent's "members" sorted set and in the member's "parents" set, so group, ungroup and remove
 * change the two together.
 */
#include <utility>

#include "redis_parts.h"

namespace orvex::relay::redis {

RedisUnitStore::RedisUnitStore(Connection& connection) : connection_(connection) {}

void RedisUnitStore::add(const std::string& tenant, const std::string& uid) {
  // NX keeps the first registration: adding a UID again leaves its stored creation time as it was.
  checked(connection_.run({"SET", keyOf(tenant, uid, "unit"), std::to_string(nowMs()), "NX"}));
}

bool RedisUnitStore::remove(const std::string& tenant, const std::string& uid) {
  // Both sides of U's grouping are read first so that the pipeline below can also take U out of
  // every parent's members and every member's parents; without that, the other units would still
  // list U.
  const auto listed =
      connection_.run(std::vector<Command>{{"SMEMBERS", keyOf(tenant, uid, "parents")},
                                           {"ZRANGE", keyOf(tenant, uid, "members"), "0", "-1"}},
                      true);
  const redisReply* parents = checked(listed[0]);
  const redisReply* members = checked(listed[1]);
  std::vector<Command> commands{{"DEL", keyOf(tenant, uid, "unit"), keyOf(tenant, uid, "members"),
                                 keyOf(tenant, uid, "memberseq"), keyOf(tenant, uid, "parents"),
                                 keyOf(tenant, uid, "push")}};
  for (std::size_t i = 0; i < parents->elements; ++i)
    commands.push_back({"ZREM", keyOf(tenant, text(parents->element[i]), "members"), uid});
  for (std::size_t i = 0; i < members->elements; ++i)
    commands.push_back({"SREM", keyOf(tenant, text(members->element[i]), "parents"), uid});
  const auto replies = connection_.run(commands);
  for (const auto& reply : replies) checked(reply);
  // The first reply is DEL's count of deleted keys, so a unit that was only grouped (no "unit"
  // key, but a "parents" set) still reports true.
  return number(replies[0].get()) > 0;
}

bool RedisUnitStore::exists(const std::string& tenant, const std::string& uid) {
  const Reply reply =
      connection_.run({"EXISTS", keyOf(tenant, uid, "unit"), keyOf(tenant, uid, "members"),
                       keyOf(tenant, uid, "parents")},
                      true);
  // EXISTS counts the keys that exist, so a UID that was never added but has members or parents
  // counts as present.
  return number(checked(reply)) > 0;
}

void RedisUnitStore::group(const std::string& tenant, const std::string& member,
                           const std::string& parent) {
  // The two sides belong to different UIDs, so they carry different hash tags and cannot share one
  // script; the parent's side runs in kGroup with its member counter, and the member's side is a
  // plain SADD.
  const auto replies = connection_.run(std::vector<Command>{
      connection_.script(
          kGroup, {keyOf(tenant, parent, "members"), keyOf(tenant, parent, "memberseq")}, {member}),
      {"SADD", keyOf(tenant, member, "parents"), parent}});
  for (const auto& reply : replies) checked(reply);
}

bool RedisUnitStore::ungroup(const std::string& tenant, const std::string& member,
                             const std::string& parent) {
  const auto replies =
      connection_.run(std::vector<Command>{{"ZREM", keyOf(tenant, parent, "members"), member},
                                           {"SREM", keyOf(tenant, member, "parents"), parent}});
  for (const auto& reply : replies) checked(reply);
  // Only ZREM's count decides the result: true when the member was listed under the parent.
  return number(replies[0].get()) > 0;
}

std::vector<std::string> RedisUnitStore::members(const std::string& tenant,
                                                 const std::string& parent) {
  // A one-parent batch, whose only list is front().
  return membersOf({{tenant, parent}}).front();
}

std::vector<std::vector<std::string>> RedisUnitStore::membersOf(
    const std::vector<Address>& parents) {
  // Most puts go to UIDs without members: one pipeline for the whole batch.
  std::vector<Command> commands;
  commands.reserve(parents.size());
  for (const auto& parent : parents)
    commands.push_back({"ZRANGE", keyOf(parent, "members"), "0", "-1"});
  // Replies come back in command order, so result[i] holds the members of parents[i].
  const auto replies = connection_.run(commands, true);
  std::vector<std::vector<std::string>> result;
  result.reserve(parents.size());
  for (const auto& reply : replies) {
    const redisReply* list = checked(reply);
    std::vector<std::string> members;
    for (std::size_t i = 0; i < list->elements; ++i) members.push_back(text(list->element[i]));
    result.push_back(std::move(members));
  }
  return result;
}

void RedisUnitStore::registerPush(const std::string& tenant, const std::string& uid,
                                  const std::string& pushId, bool debug) {
  // HSET replaces the debug flag of a push id that is already registered.
  checked(connection_.run({"HSET", keyOf(tenant, uid, "push"), pushId, debug ? "1" : "0"}));
}
}  // namespace orvex::relay::redis

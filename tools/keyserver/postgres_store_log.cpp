// The transparency log's SQL of PostgresStore (see logged_store.h for what
// an append writes).
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <utility>

#include "orvex/text.h"
#include "postgres_link.h"
#include "postgres_store.h"

namespace orvex::keyserver {
namespace {

using namespace postgres;

// SQLSTATE that logTransaction compares against a SqlError to turn a lock wait cut off by the
// server into StoreUnavailable.
constexpr const char* LOCK_NOT_AVAILABLE = "55P03";
// Held by every append until it commits: the log grows one entry at a time
// whichever node appends.
constexpr const char* LOG_LOCK = "SELECT pg_advisory_xact_lock(7294012)";
// The size is one past the highest index: entries 0 to 4 give 5, and an empty table gives a NULL
// MAX, which COALESCE turns into 0.
constexpr const char* LOG_SIZE = "SELECT COALESCE(MAX(idx) + 1, 0) FROM keyserver_log_entries";
constexpr const char* INSERT_ENTRY =
    "INSERT INTO keyserver_log_entries (idx, event, uid, crt_sha256, eck, time) "
    "VALUES ($1, $2, $3, $4, $5, $6)";
// Arrays of numbers and Base64 texts: no element needs quoting.
constexpr const char* INSERT_NODES =
    "INSERT INTO keyserver_log_nodes (level, idx, hash) "
    "SELECT * FROM unnest($1::int[], $2::bigint[], $3::text[])";
constexpr const char* READ_NODES =
    "SELECT n.level, n.idx, n.hash FROM keyserver_log_nodes n "
    "JOIN unnest($1::int[], $2::bigint[]) AS w(level, idx) ON n.level = w.level AND n.idx = w.idx";
// If the UID has several register entries, the one with the highest index is returned.
constexpr const char* FIND_LOG_INDEX =
    "SELECT idx FROM keyserver_log_entries WHERE uid = $1 AND event = 'register' "
    "ORDER BY idx DESC LIMIT 1";
// Half-open range: start 3 and end 6 read indices 3, 4 and 5, and start >= end reads nothing.
constexpr const char* READ_ENTRIES =
    "SELECT idx, event, uid, crt_sha256, eck, time FROM keyserver_log_entries "
    "WHERE idx >= $1 AND idx < $2 ORDER BY idx";
// Users with no register entry in the log, oldest registration first, with ties broken by UID so
// the order is stable.
constexpr const char* UNLOGGED_USERS =
    "SELECT uid, crt, eck FROM keyserver_users u WHERE NOT EXISTS (SELECT 1 FROM "
    "keyserver_log_entries l WHERE l.uid = u.uid AND l.event = 'register') "
    "ORDER BY registered, uid";

// Builds an unquoted PostgreSQL array literal: {"1","22"} becomes {1,22}, and no items give {}.
std::string toArray(const std::vector<std::string>& items) {
  std::string text = "{";
  for (const std::string& item : items) {
    if (text.size() > 1) text += ",";
    text += item;
  }
  return text + "}";
}

// Parses a decimal column value; text with no leading digits gives 0.
std::uint64_t toIndex(const char* text) { return std::strtoull(text, nullptr, 10); }

}  // namespace

// Returns what work returned: true commits, and false rolls back everything work wrote.
bool PostgresStore::logTransaction(const std::function<bool()>& work) {
  // BEGIN is outside the try block: if it fails, there is no transaction to roll back.
  link_->run("BEGIN", {});
  bool commit = false;
  try {
    link_->run(LOG_LOCK, {});
    // work runs while the advisory lock is held, so no other node's append can interleave with it.
    commit = work();
    link_->run(commit ? "COMMIT" : "ROLLBACK", {});
  } catch (...) {
    // Also reached when COMMIT itself throws.
    try {
      link_->run("ROLLBACK", {});
    } catch (const std::exception&) {
      // A lost link has rolled the transaction back already.
    }
    // Rethrows so that a SqlError can be inspected; any other exception leaves this block
    // unchanged.
    try {
      throw;
    } catch (const SqlError& e) {
      // Other nodes held the log's lock past the time limit: nothing was
      // written, and the client may try again.
      if (e.state() == LOCK_NOT_AVAILABLE) throw StoreUnavailable(e.what());
      throw;
    }
  }
  return commit;
}

void PostgresStore::writeAppend(const LogAppend& append) {
  link_->run(INSERT_ENTRY,
             {std::to_string(append.index), append.entry.event, append.entry.uid,
              append.certificateSha256Base64, append.entry.key, std::to_string(append.entry.time)});
  // Parallel arrays: element i of levels, indices and hashes together make up node i's row.
  std::vector<std::string> levels, indices, hashes;
  for (const LogAppend::Node& node : append.nodes) {
    levels.push_back(std::to_string(node.level));
    indices.push_back(std::to_string(node.index));
    hashes.push_back(node.hash);
  }
  // Inserts every node in one statement whatever their count; the hashes are stored as given.
  link_->run(INSERT_NODES, {toArray(levels), toArray(indices), toArray(hashes)});
}

std::vector<cryptobox::merkle::Hash> PostgresStore::nodes(
    const std::vector<cryptobox::merkle::NodeId>& ids) {
  std::vector<std::string> levels, indices;
  for (const auto& id : ids) {
    levels.push_back(std::to_string(id.level));
    indices.push_back(std::to_string(id.index));
  }
  // Fetches all requested nodes in one query; the rows come back in no particular order.
  const Result result = link_->run(READ_NODES, {toArray(levels), toArray(indices)});
  // Keyed by (level, index), so the answer can be rebuilt in the order of ids, and a repeated id
  // is served twice.
  std::map<std::pair<unsigned, std::uint64_t>, std::string> found;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    found[{static_cast<unsigned>(toIndex(PQgetvalue(result.get(), row, 0))),
           toIndex(PQgetvalue(result.get(), row, 1))}] = PQgetvalue(result.get(), row, 2);
  }
  std::vector<cryptobox::merkle::Hash> hashes;
  for (const auto& id : ids) {
    const auto at = found.find({id.level, id.index});
    // One absent node fails the whole call rather than returning a shorter list.
    if (at == found.end()) throw std::runtime_error("log node missing in " + description_);
    hashes.push_back(util::base64::decode(at->second));
  }
  return hashes;
}

std::uint64_t PostgresStore::logSize() {
  const Result result = link_->run(LOG_SIZE, {});
  return toIndex(PQgetvalue(result.get(), 0, 0));
}

std::optional<std::uint64_t> PostgresStore::logIndex(const std::string& uid) {
  const Result result = link_->run(FIND_LOG_INDEX, {uid});
  if (PQntuples(result.get()) == 0) return std::nullopt;
  return toIndex(PQgetvalue(result.get(), 0, 0));
}

std::vector<IndexedLogEntry> PostgresStore::logEntries(std::uint64_t start, std::uint64_t end) {
  const Result result = link_->run(READ_ENTRIES, {std::to_string(start), std::to_string(end)});
  std::vector<IndexedLogEntry> entries;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    // Copies each value out of the result before it is parsed.
    auto value = [&](int column) { return std::string(PQgetvalue(result.get(), row, column)); };
    // crt_sha256 is stored as Base64 and decoded here; time is parsed as a signed number.
    entries.push_back({toIndex(value(0).c_str()),
                       LogEntry{value(1), value(2), util::base64::decode(value(3)), value(4),
                                std::strtoll(value(5).c_str(), nullptr, 10)}});
  }
  return entries;
}

std::vector<LoggedUser> PostgresStore::unloggedUsers() {
  const Result users = link_->run(UNLOGGED_USERS, {});
  std::vector<LoggedUser> unlogged;
  // The columns are uid, crt and eck, in the order the LoggedUser is initialized.
  for (int row = 0; row < PQntuples(users.get()); ++row) {
    unlogged.push_back({PQgetvalue(users.get(), row, 0), PQgetvalue(users.get(), row, 1),
                        PQgetvalue(users.get(), row, 2)});
  }
  return unlogged;
}

}  // namespace orvex::keyserver

#include "postgres_store.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "postgres_link.h"

namespace orvex::keyserver {
namespace {

using namespace postgres;

struct OptionsFree {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using ConninfoOptions = std::unique_ptr<PQconninfoOption, OptionsFree>;

constexpr const char* UID_CONSTRAINT = "keyserver_users_uid";
constexpr const char* NAME_CONSTRAINT = "keyserver_users_cn";
constexpr const char* KEY_CONSTRAINT = "keyserver_users_eck";
constexpr const char* UNIQUE_VIOLATION = "23505";
constexpr const char* AUTHORITY_KEY = "authority_sha256";
constexpr const char* LOG_ORIGIN_KEY = "log_origin";
constexpr const char* LOG_KEY_KEY = "log_public_key";
// Any fixed number: nodes creating the schema at once take turns.
constexpr const char* SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(7294011)";

constexpr const char* USERS_TABLE =
    "CREATE TABLE IF NOT EXISTS keyserver_users ("
    " uid TEXT NOT NULL,"
    " cn TEXT NOT NULL,"
    " crt TEXT NOT NULL,"
    " eck TEXT NOT NULL,"
    " ecks TEXT NOT NULL,"
    " revpass_hash TEXT NOT NULL,"
    " registered BIGINT NOT NULL,"
    " CONSTRAINT keyserver_users_uid PRIMARY KEY (uid),"
    " CONSTRAINT keyserver_users_cn UNIQUE (cn),"
    " CONSTRAINT keyserver_users_eck UNIQUE (eck))";
constexpr const char* METADATA_TABLE =
    "CREATE TABLE IF NOT EXISTS keyserver_metadata ("
    " name TEXT PRIMARY KEY,"
    " value TEXT NOT NULL)";
constexpr const char* INSERT_USER =
    "INSERT INTO keyserver_users (uid, cn, crt, eck, ecks, revpass_hash, registered) "
    "VALUES ($1, $2, $3, $4, $5, $6, extract(epoch FROM now())::bigint)";
constexpr const char* IMPORT_USER =
    "INSERT INTO keyserver_users (uid, cn, crt, eck, ecks, revpass_hash, registered) "
    "VALUES ($1, $2, $3, $4, $5, $6, extract(epoch FROM now())::bigint) "
    "ON CONFLICT DO NOTHING";
constexpr const char* FIND_CONFLICT =
    "SELECT CASE"
    " WHEN EXISTS (SELECT 1 FROM keyserver_users WHERE uid = $1) THEN 1"
    " WHEN EXISTS (SELECT 1 FROM keyserver_users WHERE cn = $2) THEN 2"
    " WHEN EXISTS (SELECT 1 FROM keyserver_users WHERE eck = $3) THEN 3"
    " ELSE 0 END";
constexpr const char* FIND_USER = "SELECT crt, eck, ecks FROM keyserver_users WHERE uid = $1";
constexpr const char* FIND_REVOCATION_HASH =
    "SELECT revpass_hash FROM keyserver_users WHERE uid = $1";
constexpr const char* LOG_ENTRIES_TABLE =
    "CREATE TABLE IF NOT EXISTS keyserver_log_entries ("
    " idx BIGINT PRIMARY KEY,"
    " event TEXT NOT NULL,"
    " uid TEXT NOT NULL,"
    " crt_sha256 TEXT NOT NULL,"
    " eck TEXT NOT NULL,"
    " time BIGINT NOT NULL)";
constexpr const char* LOG_UID_INDEX =
    "CREATE INDEX IF NOT EXISTS keyserver_log_entries_uid ON keyserver_log_entries (uid, idx)";
constexpr const char* LOG_NODES_TABLE =
    "CREATE TABLE IF NOT EXISTS keyserver_log_nodes ("
    " level INT NOT NULL,"
    " idx BIGINT NOT NULL,"
    " hash TEXT NOT NULL,"
    " PRIMARY KEY (level, idx))";
constexpr const char* DELETE_LOGGED_USER =
    "DELETE FROM keyserver_users WHERE uid = $1 AND revpass_hash = $2 RETURNING crt, eck";
constexpr const char* RECORD_AUTHORITY =
    "INSERT INTO keyserver_metadata (name, value) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING";
constexpr const char* FIND_AUTHORITY = "SELECT value FROM keyserver_metadata WHERE name = $1";

}  // namespace

bool isPostgresTarget(const std::string& store) {
  return store.rfind("postgresql://", 0) == 0 || store.rfind("postgres://", 0) == 0 ||
         store.find('=') != std::string::npos;
}

void checkPostgresTarget(const std::string& target) {
  if (!isPostgresTarget(target)) {
    throw std::invalid_argument(
        "--store expects postgresql://HOST:PORT/DATABASE or a libpq connection string "
        "(\"host=... dbname=...\")");
  }
  char* error = nullptr;
  const ConninfoOptions options(PQconninfoParse(target.c_str(), &error));
  if (!options) {
    const std::string text = trimmed(error);
    PQfreemem(error);
    throw std::invalid_argument("cannot read --store: " + (text.empty() ? "out of memory" : text));
  }
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr &&
        option->val[0] != '\0') {
      throw std::invalid_argument(
          "--store must not contain a password: every local user can read the command line. "
          "Give it with --store-password-file FILE, PGPASSFILE or PGPASSWORD instead");
    }
  }
}

PostgresStore::PostgresStore(const std::string& target, const std::string& password) {
  checkPostgresTarget(target);
  link_ = std::make_unique<Link>(target, password);
  link_->open();
  description_ = link_->describe();
  try {
    link_->run("BEGIN", {});
    link_->run(SCHEMA_LOCK, {});
    link_->run(USERS_TABLE, {});
    link_->run(METADATA_TABLE, {});
    link_->run(LOG_ENTRIES_TABLE, {});
    link_->run(LOG_UID_INDEX, {});
    link_->run(LOG_NODES_TABLE, {});
    link_->run("COMMIT", {});
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot set up the tables in " + description_ + ": " + e.what());
  }
}

PostgresStore::~PostgresStore() = default;

Conflict PostgresStore::conflict(const std::string& uid, const std::string& commonName,
                                 const std::string& key) {
  const Result result = link_->run(FIND_CONFLICT, {uid, commonName, key});
  switch (std::atoi(PQgetvalue(result.get(), 0, 0))) {
    case 1:
      return Conflict::UID;
    case 2:
      return Conflict::NAME;
    case 3:
      return Conflict::KEY;
    default:
      return Conflict::NONE;
  }
}

Conflict PostgresStore::addUser(const NewUser& user) {
  try {
    link_->run(INSERT_USER, {user.uid, user.commonName, user.record.certificatePem, user.record.key,
                             user.record.keySignature, user.revocationHash});
    return Conflict::NONE;
  } catch (const SqlError& e) {
    if (e.state() != UNIQUE_VIOLATION) throw;
    if (e.constraint() == UID_CONSTRAINT) return Conflict::UID;
    if (e.constraint() == NAME_CONSTRAINT) return Conflict::NAME;
    if (e.constraint() == KEY_CONSTRAINT) return Conflict::KEY;
    throw;
  }
}

std::optional<UserRecord> PostgresStore::find(const std::string& uid) {
  const Result result = link_->run(FIND_USER, {uid});
  if (PQntuples(result.get()) == 0) return std::nullopt;
  return UserRecord{PQgetvalue(result.get(), 0, 0), PQgetvalue(result.get(), 0, 1),
                    PQgetvalue(result.get(), 0, 2)};
}

std::optional<std::string> PostgresStore::revocationHash(const std::string& uid) {
  const Result result = link_->run(FIND_REVOCATION_HASH, {uid});
  if (PQntuples(result.get()) == 0) return std::nullopt;
  return std::string(PQgetvalue(result.get(), 0, 0));
}

std::optional<LoggedUser> PostgresStore::removeUser(const std::string& uid,
                                                    const std::string& revocationHash) {
  const Result removed = link_->run(DELETE_LOGGED_USER, {uid, revocationHash});
  if (PQntuples(removed.get()) != 1) return std::nullopt;
  return LoggedUser{uid, PQgetvalue(removed.get(), 0, 0), PQgetvalue(removed.get(), 0, 1)};
}

std::string PostgresStore::recordOnce(const char* name, const std::string& value) {
  try {
    link_->run(RECORD_AUTHORITY, {name, value});
    const Result result = link_->run(FIND_AUTHORITY, {name});
    return PQntuples(result.get()) == 1 ? PQgetvalue(result.get(), 0, 0) : std::string();
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot read the " + std::string(name) + " of " + description_ +
                             ": " + e.what());
  }
}

void PostgresStore::bindAuthority(const std::string& fingerprint) {
  const std::string recorded = recordOnce(AUTHORITY_KEY, fingerprint);
  if (recorded == fingerprint) return;
  throw std::runtime_error(
      "the users in " + description_ + " were registered under another certificate authority "
      "(SHA-256 " + recorded + "), not this data directory's (SHA-256 " + fingerprint +
      "). Every key server on one database needs the same ca.pem, ca.key and server.secret: "
      "copy them from a node of that database (docs/deployment.md), or use another database");
}

void PostgresStore::bindLog(const std::string& origin, const std::string& publicKeyPem) {
  const std::string recordedOrigin = recordOnce(LOG_ORIGIN_KEY, origin);
  if (recordedOrigin != origin) {
    throw std::runtime_error("the transparency log in " + description_ + " has the origin \"" +
                             recordedOrigin + "\", not \"" + origin +
                             "\": every key server on one database needs the same --log-origin");
  }
  if (recordOnce(LOG_KEY_KEY, publicKeyPem) != publicKeyPem) {
    throw std::runtime_error(
        "the transparency log in " + description_ + " is signed with another log key: every key "
        "server on one database needs the same log key (log.key, sealed with server.secret): "
        "copy both from a node of that database (docs/deployment.md)");
  }
}

PostgresStore::Imported PostgresStore::import(const std::vector<NewUser>& users) {
  Imported imported;
  link_->run("BEGIN", {});
  try {
    for (const NewUser& user : users) {
      const Result added =
          link_->run(IMPORT_USER, {user.uid, user.commonName, user.record.certificatePem,
                                   user.record.key, user.record.keySignature, user.revocationHash});
      if (std::strcmp(PQcmdTuples(added.get()), "1") == 0) {
        ++imported.copied;
        continue;
      }
      const auto present = find(user.uid);
      if (!present || present->certificatePem != user.record.certificatePem ||
          present->key != user.record.key) {
        throw std::runtime_error("the UID " + user.uid + ", its name or its EC key is already "
                                 "registered differently in " + description_ +
                                 "; nothing was copied");
      }
      ++imported.alreadyPresent;
    }
    link_->run("COMMIT", {});
  } catch (...) {
    try {
      link_->run("ROLLBACK", {});
    } catch (const std::exception&) {
      // A lost link has rolled the transaction back already.
    }
    throw;
  }
  return imported;
}

}  // namespace orvex::keyserver

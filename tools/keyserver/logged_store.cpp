/*
 * Wraps each change to the users in logTransaction together with its log entry, so a registration
 * or revocation and its entry are committed or rolled back as one. The database-specific subclass
 * supplies the transaction and the row writes, and append places each entry at the end of the log
 * as it stands inside that transaction. insert builds its entry before the transaction opens;
 * remove builds it from what removeUser hands back.
 */
#include "logged_store.h"

namespace orvex::keyserver {

Conflict LoggedStore::insert(const NewUser& user) {
  // Read before the transaction: a certificate that cannot be read fails
  // without holding the log.
  const LogEntry entry =
      logEntryFor(LogEntry::REGISTER, user.uid, user.record.certificatePem, user.record.key);
  Conflict found = Conflict::NONE;
  logTransaction([&] {
    found = addUser(user);
    // Returning false rolls back, and the conflict is still passed to the caller; an exception
    // from addUser also rolls back and reaches the caller.
    if (found != Conflict::NONE) return false;
    append(entry);
    return true;
  });
  return found;
}

bool LoggedStore::remove(const std::string& uid, const std::string& revocationHash) {
  return logTransaction([&] {
    const std::optional<LoggedUser> removed = removeUser(uid, revocationHash);
    // Nothing removed means a rollback, and remove returns false because logTransaction reports no
    // commit.
    if (!removed) return false;
    append(logEntryFor(LogEntry::REVOKE, uid, removed->certificatePem, removed->key));
    return true;
  });
}

std::uint64_t LoggedStore::appendToLog(const std::vector<LogEntry>& entries) {
  std::uint64_t first = 0;
  logTransaction([&] {
    // The size is read inside the transaction, so the returned index is that of the first entry
    // written: with 7 entries, three new ones land at 7, 8 and 9 and 7 is returned. An empty list
    // returns the current size.
    first = logSize();
    for (const LogEntry& entry : entries) append(entry);
    return true;
  });
  return first;
}

std::size_t LoggedStore::logUnloggedUsers() {
  std::size_t count = 0;
  logTransaction([&] {
    const std::vector<LoggedUser> users = unloggedUsers();
    for (const LoggedUser& user : users)
      append(logEntryFor(LogEntry::REGISTER, user.uid, user.certificatePem, user.key));
    count = users.size();
    return true;
  });
  return count;
}

void LoggedStore::append(const LogEntry& entry) {
  // planAppend is given the current size and this store, so the place and nodes of the entry are
  // worked out from the log inside the transaction.
  writeAppend(planAppend(logSize(), entry, *this));
}

}  // namespace orvex::keyserver

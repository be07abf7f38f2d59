#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store.h"
#include "transparency_log.h"

namespace orvex::keyserver {

// What a log entry is made of, as a store keeps a user.
struct LoggedUser {
  std::string uid;
  std::string certificatePem;  // "crt"
  std::string key;             // "eck"
};

// The part of a Store that is the same on every database: which entry a
// registration and a revocation append, that the change and its entry share
// one transaction, and what an append writes (planAppend). A store supplies
// its transaction and its SQL through the protected calls; each of these
// runs inside logTransaction().
class LoggedStore : public Store {
 public:
  Conflict insert(const NewUser& user) final;
  bool remove(const std::string& uid, const std::string& revocationHash) final;
  std::uint64_t appendToLog(const std::vector<LogEntry>& entries) final;
  std::size_t logUnloggedUsers() final;

 protected:
  // Runs `work` in one write transaction that holds the log (appends are
  // serialized across every key server on the store) and commits; rolls
  // back when `work` throws or returns false. Whether it committed.
  virtual bool logTransaction(const std::function<bool()>& work) = 0;
  // Stores `user` unless it breaks a rule; the rule it breaks (nothing
  // written) or Conflict::NONE.
  virtual Conflict addUser(const NewUser& user) = 0;
  // Removes `uid` if it is registered with `revocationHash`; what its
  // "revoke" entry is made of, or nothing when it was not removed.
  virtual std::optional<LoggedUser> removeUser(const std::string& uid,
                                               const std::string& revocationHash) = 0;
  // The registered users that have no "register" entry, oldest first.
  virtual std::vector<LoggedUser> unloggedUsers() = 0;
  // Writes the rows of `append` (the entry and its nodes).
  virtual void writeAppend(const LogAppend& append) = 0;

 private:
  // Appends `entry` at the end of the log.
  void append(const LogEntry& entry);
};

}  // namespace orvex::keyserver

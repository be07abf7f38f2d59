#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvex/outbox.h"
#include "orvex/thread_annotations.h"
#include "outbox/connection.h"
#include "outbox/history.h"
#include "outbox/util.h"

namespace orvex::outbox {

// The message client behind the Outbox facade.
//
// Threads: configuration and start come from the application; put, the tag
// operations and the inbox list are used from application threads and from
// inboxes on the connection's worker thread. `mutex_` guards the options and
// the connection and history pointers; it is never held while hooks, inboxes
// or the connection run, so an inbox may put.
class Outbox::Impl {
 public:
  Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Joins the connection's worker thread before any member is released.
  ~Impl();

  void setOptions(const Values& options);
  void setAPIKeys(const std::string& publicKey, const std::string& privateKey, Values options);

  void startWithTag(const std::string& tag, const Callback& callback);
  void startWithAlias(const std::string& tag, const std::string& alias, const Callback& callback);
  void startWithUID(const std::string& uid);
  void run(const std::string& uid, const std::string& alias);
  Connection& getConnection(bool create);

  void put(const std::string& target, const Values& payload, Values options, const Inbox& inbox,
           const Callback& done);
  void attachInbox(const Inbox& inbox, const Filter& filter);
  void detachInbox(const Inbox& inbox, const Filter& filter);
  std::string ensureSequenced(Values& options) const;
  std::string hashIfTag(const std::string& name);

  void resume();
  void resign();
  void close();

  void startHistory(const std::string& ticket, const Callback& callback, bool resume);
  void fetchHistory();
  void stopHistory();

  void resolveTag(const std::string& tag, const Callback& callback);
  void registerTag(const std::string& tag, const Callback& callback);
  void unregisterTag(const std::string& tag, const Callback& callback);
  void subscribeTag(const std::string& tag, const std::string& parent, const Callback& callback);
  void unsubscribeTag(const std::string& tag, const std::string& parent, const Callback& callback);
  void registerForPushNotifications(const std::string& tag, const std::string& pushid, bool debug,
                                    const Callback& callback);
  void tagExists(const std::string& tag, const Callback& callback);
  void tagsExist(const std::vector<std::string>& tags, const Callback& callback);

  LinkStatus linkStatus();
  void setLinkListener(LinkListener listener);

  Hooks& hooks() { return hooks_; }
  Notifier& notifier() { return notifier_; }

 private:
  // Sends a unit command to "rest"; `answer` turns the service's answer
  // payload into the caller's result.
  void unitCommand(const Values& command, const std::function<void(const Values&)>& answer);
  Connection* connection();
  Values optionsCopy() const;

  std::atomic<bool> started_{false};
  Mutex listenerMutex_;
  LinkListener linkListener_ KOVA_GUARDED_BY(listenerMutex_);
  Hooks hooks_;
  Notifier notifier_;
  mutable Mutex mutex_;
  Values options_ KOVA_GUARDED_BY(mutex_);
  std::unique_ptr<Connection> connection_ KOVA_GUARDED_BY(mutex_);  // never replaced once made
  std::unique_ptr<History> history_ KOVA_GUARDED_BY(mutex_);        // never replaced once made
  // Identifiers of this client's acknowledged puts: one random prefix, then
  // a count (see Util::putId).
  const std::string putIdPrefix_ = Util::newPutIdPrefix();
  std::atomic<std::uint64_t> putCount_{0};
};

}  // namespace orvex::outbox

/*
 * Implements the Outbox facade by forwarding each public call to Outbox::Impl, which holds the
 * options, one lazily made Connection, one History and the inbox Notifier. setOptions and
 * setAPIKeys validate values and store them under mutex_. A start method turns the tag into a UID,
 * then run records user and alias, re-checks every stored setting and makes and starts the
 * connection; only then is the tag registered or subscribed. put needs a started outbox: it hashes
 * the target, fills in to, target and from, may ask for an acknowledgement with a put identifier,
 * gives the message a sequence number and attaches an answer inbox filtered on that number before
 * queueing the message on the connection.
 */
#include "orvex/outbox.h"

#include "orvex/exception.h"
#include "orvex/log.h"
#include "outbox/outbox_impl.h"
#include "outbox/util.h"
#include "outbox/wire.h"

namespace orvex::outbox {

const std::string Outbox::OPT_HOST = "host";
const std::string Outbox::OPT_PORT = "port";
const std::string Outbox::OPT_PUBLIC = "public";
const std::string Outbox::OPT_SECRET = "secret";
const std::string Outbox::OPT_USER = "user";
const std::string Outbox::OPT_FROM = "from";
const std::string Outbox::KEY_TO = wire::TO;
const std::string Outbox::KEY_FROM = wire::FROM;
const std::string Outbox::KEY_SEQ = "seq";
const std::string Outbox::KEY_SEQ_SHORT = "seq";
const std::string Outbox::KEY_SEQ_MY = wire::MYSEQ;
const std::string Outbox::KEY_SEQ_YOUR = "yourseq";
const std::string Outbox::ADDR_API = "api";
const std::string Outbox::ADDR_MSG = "msg";
const std::string Outbox::HISTORY_ALL = "0";
const std::string Outbox::HISTORY_NONE = "-1";
const std::string Outbox::TTL_DEFAULT = "0";
const std::string Outbox::TTL_NONE = "-1";
const std::string Outbox::TTL_INDEF = "-2";
const std::string Outbox::HIST_TICKET_NO = "0";
const std::string Outbox::HIST_TICKET_ALL = "-1";
const std::string Outbox::API_ACTION = wire::ACTION;
const std::string Outbox::API_UID = wire::UID;
const std::string Outbox::API_PARENT = wire::PARENT;
const std::string Outbox::API_SUBSCRIBE = wire::UNIT_GROUP;
const std::string Outbox::API_UNSUBSCRIBE = wire::UNIT_BREAK;
const std::string Outbox::API_RESULT = wire::RESULT;
const std::string Outbox::API_RESPONSE = wire::RESPONSE;
const std::string Outbox::API_SUCCESS = wire::SUCCESS;
const std::string Outbox::API_FAILURE = wire::FAILURE;
const std::string Outbox::API_UNKNOWN = "unknown";
const std::string Outbox::OPT_ACKS = "acks";

namespace {

// Option keys as they are stored in the facade's options.
const std::string OPTION_PUBLIC_KEY = "pblc";
const std::string OPTION_PRIVATE_KEY = "prvt";
// setOptions reads a boolean under "lc" from the caller's options and stores it under "lifecycle".
const std::string OPTION_LIFECYCLE_IN = "lc";
const std::string OPTION_LIFECYCLE = "lifecycle";

// The message service reached when no host is configured: the reference
// service runs on this machine.
const std::string DEFAULT_HOST = "127.0.0.1";
// Impl's constructor stores this port and DEFAULT_HOST, so getConnection finds a host and port
// even when setOptions never sets them.
constexpr int DEFAULT_PORT = 443;

// Each of these builds the text of an IllegalArgumentException and quotes the refused value.
std::string apiKeyMessage(const std::string& key) {
  return "API keys must be 32 characters long. Key: " + key + ".";
}
std::string hostMessage(const std::string& host) {
  return "Host must be an ip or internet address. Host: " + host + ".";
}
std::string portMessage(int port) {
  return "Port must be between 1 and 65535. Port: " + std::to_string(port) + ".";
}
std::string uidMessage(const std::string& uid) {
  return "UID must be 41 character long and start with a '~'. UID: " + uid + ".";
}
std::string tagMessage(const std::string& tag) {
  return "Tags must be at least 2 characters long and start with a '#'. Tag: " + tag + ".";
}

// An alias is a tag, or the bound UID itself (a client known by its UID).
bool isAlias(const std::string& alias, const std::string& uid) {
  // A UID is accepted only when it equals `uid`, so any other UID is refused as an alias.
  return Util::isTag(alias) || (Util::isUID(alias) && alias == uid);
}

// Checks every setting present in `options`, in a fixed order.
void checkStored(const Values& options) {
  // getString and getInt are used as presence tests here, so absent keys are skipped. The checks
  // run as user, from, both API keys, host, port, and the first invalid value throws.
  std::string text;
  int number = 0;
  if (options.getString(Outbox::OPT_USER, text, "") && !Util::isUID(text)) {
    throw IllegalArgumentException(uidMessage(text));
  }
  // `from` is checked against the stored user, so a UID alias must be that user's own UID; with no
  // user stored, `user` is empty.
  std::string user;
  options.getString(Outbox::OPT_USER, user, "");
  if (options.getString(Outbox::OPT_FROM, text, "") && !isAlias(text, user)) {
    throw IllegalArgumentException(tagMessage(text));
  }
  for (const std::string* key : {&OPTION_PUBLIC_KEY, &OPTION_PRIVATE_KEY}) {
    if (options.getString(*key, text, "") && !Util::isAPIkey(text)) {
      throw IllegalArgumentException(apiKeyMessage(text));
    }
  }
  if (options.getString(Outbox::OPT_HOST, text, "") && !Util::isHost(text)) {
    throw IllegalArgumentException(hostMessage(text));
  }
  if (options.getInt(Outbox::OPT_PORT, number, 0) && !Util::isPort(number)) {
    throw IllegalArgumentException(portMessage(number));
  }
}

// Hands a start's registration result to the caller: only a failure, and
// then only the error text.
Callback forwardError(const Callback& callback) {
  // The lambda captures `callback` by value, so the wrapper stays valid after the caller's
  // Callback is gone.
  return Callback([callback](const Values& result) {
    if (result.containsKey(wire::ERROR)) callback(Values(result[wire::ERROR]));
  });
}

}  // namespace

// ---------------------------------------------------------------- Impl

Outbox::Impl::Impl() {
  // setOptions later overwrites only the keys it is given, so these defaults stay unless replaced.
  options_[OPT_HOST] = DEFAULT_HOST;
  options_[OPT_PORT] = DEFAULT_PORT;
}

Outbox::Impl::~Impl() {
  // An inbox running on the worker thread may still be using this object
  // (putting, attaching): let it finish before anything is released.
  if (Connection* link = connection()) link->halt();
}

// Null before the first start. The pointer stays valid after the lock is released because
// connection_ is never replaced once made.
Connection* Outbox::Impl::connection() {
  MutexLock lock(mutex_);
  return connection_.get();
}

// Returning a copy lets callers read settings without keeping mutex_ held.
Values Outbox::Impl::optionsCopy() const {
  MutexLock lock(mutex_);
  return options_;
}

// Values are checked and stored one key at a time under mutex_. An invalid value throws after the
// keys before it are already stored. For example, valid API keys with port 70000 leave the keys
// and host stored and the port unchanged. Keys not listed here are ignored.
void Outbox::Impl::setOptions(const Values& options) {
  MutexLock lock(mutex_);
  std::string text;
  int number = 0;
  bool flag = false;
  for (const std::string* key : {&OPTION_PUBLIC_KEY, &OPTION_PRIVATE_KEY}) {
    if (options.getString(*key, text, "")) {
      if (!Util::isAPIkey(text)) throw IllegalArgumentException(apiKeyMessage(text));
      options_[*key] = text;
    }
  }
  if (options.getString(OPT_HOST, text, "")) {
    if (!Util::isHost(text)) throw IllegalArgumentException(hostMessage(text));
    options_[OPT_HOST] = text;
  }
  if (options.getInt(OPT_PORT, number, 0)) {
    if (!Util::isPort(number)) throw IllegalArgumentException(portMessage(number));
    options_[OPT_PORT] = number;
  }
  // The given flag is stored even when it is false; a missing or non-boolean value leaves the
  // stored setting alone.
  if (options.getBool(OPTION_LIFECYCLE_IN, flag, false)) options_[OPTION_LIFECYCLE] = flag;
  if (options.getBool(OPT_ACKS, flag, false)) options_[OPT_ACKS] = flag;
}

// Both keys are checked before anything is stored. The explicit arguments override any keys in
// `options`, and a non-object `options` is replaced by an empty object before it goes to
// setOptions.
void Outbox::Impl::setAPIKeys(const std::string& publicKey, const std::string& privateKey,
                              Values options) {
  Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_UNSPECIFIED, "Setting api keys.");
  if (!Util::isAPIkey(publicKey)) throw IllegalArgumentException(apiKeyMessage(publicKey));
  if (!Util::isAPIkey(privateKey)) throw IllegalArgumentException(apiKeyMessage(privateKey));
  if (!options.isObject()) options = Values(Json::objectValue);
  options[OPTION_PUBLIC_KEY] = publicKey;
  options[OPTION_PRIVATE_KEY] = privateKey;
  setOptions(options);
}

void Outbox::Impl::run(const std::string& uid, const std::string& alias) {
  // Fails early, before the options are touched, when a start has already happened.
  if (started_) throw IllegalStateException("Outbox already started.");
  if (!Util::isUID(uid)) throw IllegalArgumentException(uidMessage(uid));
  if (!isAlias(alias, uid)) throw IllegalArgumentException(tagMessage(alias));
  {
    MutexLock lock(mutex_);
    options_[OPT_USER] = uid;
    options_[OPT_FROM] = alias;
    // If this throws, user and from stay stored but started_ stays false, so a later start may try
    // again.
    checkStored(options_);
  }
  // Two concurrent starts can both pass the first check. Only the one whose exchange flips the
  // flag goes on, and the other throws.
  if (started_.exchange(true)) throw IllegalStateException("Outbox already started.");
  getConnection(true);
  Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_CONNECTION,
           "Outbox started with uid: " + uid + " and alias: " + alias + ".");
}

// Returns the existing connection whatever `create` says. With `create` false and no connection
// yet, it throws IllegalStateException. Keys, user, host and port are read only here, when the
// connection is made, so setOptions calls after that have no effect on it.
Connection& Outbox::Impl::getConnection(bool create) {
  MutexLock lock(mutex_);
  if (connection_) return *connection_;
  if (!create) throw IllegalStateException("No connection!");
  std::string publicKey;
  std::string privateKey;
  std::string user;
  std::string host;
  int port = 0;
  options_.getString(OPTION_PUBLIC_KEY, publicKey, "");
  options_.getString(OPTION_PRIVATE_KEY, privateKey, "");
  options_.getString(OPT_USER, user, "");
  options_.getString(OPT_HOST, host, "");
  options_.getInt(OPT_PORT, port, 0);
  connection_ =
      std::make_unique<Connection>(notifier_, hooks_, host, port, publicKey, privateKey, user);
  // The application's listener is copied under listenerMutex_ and called outside that lock, so it
  // may itself call setLinkListener. A null listener, as left by close(), is skipped.
  connection_->setLinkListener([this](const LinkStatus& status) {
    LinkListener listener;
    {
      MutexLock guard(listenerMutex_);
      listener = linkListener_;
    }
    if (listener) listener(status);
  });
  connection_->start();
  return *connection_;
}

LinkStatus Outbox::Impl::linkStatus() {
  Connection* link = connection();
  // Before any start this is a default LinkStatus.
  return link != nullptr ? link->linkStatus() : LinkStatus{};
}

void Outbox::Impl::setLinkListener(LinkListener listener) {
  MutexLock guard(listenerMutex_);
  linkListener_ = std::move(listener);
}

// The tag is both the source of the UID and the alias. If run throws, the tag is not registered;
// only a registration error reaches `callback`.
void Outbox::Impl::startWithTag(const std::string& tag, const Callback& callback) {
  const std::string uid = hashIfTag(tag);
  run(uid, tag);
  registerTag(tag, forwardError(callback));
}

// The UID comes from `tag`, and `alias` is both the sender alias and the parent that `tag` is
// subscribed to.
void Outbox::Impl::startWithAlias(const std::string& tag, const std::string& alias,
                                  const Callback& callback) {
  const std::string uid = hashIfTag(tag);
  run(uid, alias);
  subscribeTag(tag, alias, forwardError(callback));
}

void Outbox::Impl::startWithUID(const std::string& uid) {
  // Checked here so that a tag is refused rather than hashed.
  if (!Util::isUID(uid)) throw IllegalArgumentException(uidMessage(uid));
  run(uid, uid);
}

// A stored private key is checked even though the hash below does not use it, so an invalid key
// stops every put and tag-based start.
std::string Outbox::Impl::hashIfTag(const std::string& name) {
  std::string privateKey;
  if (optionsCopy().getString(OPTION_PRIVATE_KEY, privateKey, "") && !Util::isAPIkey(privateKey)) {
    throw IllegalArgumentException(apiKeyMessage(privateKey));
  }
  // Keyed with the empty string, not the private key, so that every client
  // maps a tag to the same UID.
  const std::string hashed = Util::hashIfTag(name, "");
  // Anything that hashes to neither a UID nor a keyword is refused here, before any message is
  // built.
  if (!Util::isUID(hashed) && !Util::isKeyword(hashed)) {
    throw IllegalArgumentException("Value must be either a UID or a keyword. Value: " + hashed +
                                   ".");
  }
  return hashed;
}

// A non-object `options` is replaced by an empty object. An existing sequence value is kept; if it
// is not a string, its JSON text is returned (for example, the number 7 gives "7") while the
// stored value stays as it was.
std::string Outbox::Impl::ensureSequenced(Values& options) const {
  if (!options.isObject()) options = Values(Json::objectValue);
  if (!options.containsKey(KEY_SEQ_MY)) options[KEY_SEQ_MY] = Util::unique();
  return options[KEY_SEQ_MY].isString() ? options[KEY_SEQ_MY].asString()
                                        : util::json::encode(Values(options[KEY_SEQ_MY]));
}

void Outbox::Impl::put(const std::string& target, const Values& payload, Values options,
                       const Inbox& inbox, const Callback& done) {
  Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_CONNECTION, "Putting message to: " + target + ".");
  // Before a start the message is dropped with only a log line, and `done` is never called.
  if (!started_) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_CONNECTION, "Outbox not started.");
    return;
  }
  const std::string hashed = hashIfTag(target);
  if (!options.isObject()) options = Values(Json::objectValue);
  // `to` keeps the name as the caller gave it; `target` carries the hashed form that is sent.
  options[KEY_TO] = target;
  options[wire::TARGET] = hashed;
  const Values settings = optionsCopy();
  // A caller-supplied `from` wins over the stored alias.
  if (!options.containsKey(KEY_FROM)) {
    std::string alias;
    if (settings.getString(OPT_FROM, alias, "")) options[KEY_FROM] = alias;
  }
  bool acks = false;
  // The service answers its own keywords; only deliveries are acknowledged.
  if (settings.getBool(OPT_ACKS, acks, false) && acks && !Util::isKeyword(hashed)) {
    options[wire::ACK_REQUEST] = wire::YES;
    std::string putId;
    if (!options.containsKey(wire::PUT_ID)) {
      // The pre-increment on the atomic counter gives concurrent puts distinct numbers, and the
      // first generated identifier uses count 1.
      options[wire::PUT_ID] = Util::putId(putIdPrefix_, ++putCount_);
    } else if (!options.getString(wire::PUT_ID, putId, "") || !Util::isPutId(putId)) {
      throw IllegalArgumentException(
          "A put identifier is " + std::to_string(Util::PUT_ID_LENGTH) +
          " letters and digits. Value: " + util::json::encode(Values(options[wire::PUT_ID])) + ".");
    }
  }
  // Runs after every other field is set. The returned value is what the answer filter below
  // compares against.
  const std::string seq = ensureSequenced(options);
  const bool withInbox = inbox != Inbox::NO_INBOX;
  Filter answers;
  if (withInbox) {
    // The filter copies `seq` and passes only replies whose metadata carry the same sequence value
    // under KEY_SEQ_MY.
    answers = Filter([seq](const Values&, const Values& metadata) {
      std::string mine;
      return metadata.getString(KEY_SEQ_MY, mine, "") && mine == seq;
    });
    // Attached before the message is queued, so an answer that arrives on the worker thread
    // already finds its inbox.
    attachInbox(inbox, answers);
  }
  try {
    getConnection(true).add(payload, options, done);
  } catch (...) {
    // Nothing was queued: the answer inbox would wait for ever. Only the
    // attachment made here goes; the application may have attached the
    // same inbox itself.
    if (withInbox) notifier_.removePair(inbox, answers);
    throw;
  }
}

void Outbox::Impl::attachInbox(const Inbox& inbox, const Filter& filter) {
  Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_LOCAL, "Attaching inbox");
  notifier_.addInbox(inbox, filter);
}

// Notifier::removeInbox also removes this inbox's attachments that were made with
// Filter::NO_FILTER, whatever `filter` is given.
void Outbox::Impl::detachInbox(const Inbox& inbox, const Filter& filter) {
  Log::log(LOG_LEVEL_VERBOSE, LOG_CONTEXT_LOCAL, "Detaching inbox.");
  notifier_.removeInbox(inbox, filter);
}

// The connection is stopped but kept, so resume() can start the same one again. Before any start
// this only logs.
void Outbox::Impl::resign() {
  Log::log(LOG_LEVEL_INFO, LOG_CONTEXT_LOCAL, "Outbox resigning temporarily");
  if (Connection* link = connection()) link->stop();
}

void Outbox::Impl::resume() {
  Log::log(LOG_LEVEL_INFO, LOG_CONTEXT_LOCAL, "Outbox resuming work");
  if (Connection* link = connection()) link->start();
}

void Outbox::Impl::close() {
  Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_LOCAL, "Closing cryptobox.");
  // The listener is cleared first, so stopping the link reports nothing to the application.
  // started_ is not reset, so a later start still throws.
  setLinkListener(nullptr);
  if (Connection* link = connection()) link->stop();
  MutexLock lock(mutex_);
  if (history_) history_->stop();
}

void Outbox::Impl::startHistory(const std::string& ticket, const Callback& callback,
                                bool resume) {
  MutexLock lock(mutex_);
  // History is made once and kept. The two functions given to it look up the connection on each
  // call and do nothing while there is none.
  if (!history_) {
    history_ = std::make_unique<History>(hooks_);
    // Records are acknowledged while the link stays up, not only when it
    // is made again. The worker that runs these is joined before this
    // object goes.
    history_->acknowledgeThrough(
        [this] {
          if (Connection* link = connection()) link->fetch();
        },
        [this](std::function<void()> task, long delayMs) {
          if (Connection* link = connection()) link->post(std::move(task), delayMs);
        });
  }
  history_->start(ticket, callback, resume);
}

// Throws IllegalStateException before the outbox has started, since no connection is made here.
void Outbox::Impl::fetchHistory() { getConnection(false).fetch(); }

void Outbox::Impl::stopHistory() {
  MutexLock lock(mutex_);
  if (history_) history_->stop();
}

// ---------------------------------------------------------------- facade

Outbox::Outbox() : impl_(std::make_unique<Impl>()) {}
// A moved-from Outbox holds no Impl, so any call on it other than destruction or assignment
// dereferences null.
Outbox::Outbox(Outbox&&) noexcept = default;
Outbox& Outbox::operator=(Outbox&&) noexcept = default;
Outbox::~Outbox() = default;

void Outbox::setOptions(const Values& options) { impl_->setOptions(options); }

void Outbox::setAPIKeys(const std::string& publicKey, const std::string& privateKey) {
  impl_->setAPIKeys(publicKey, privateKey, Values(Json::objectValue));
}

void Outbox::setAPIKeys(const std::string& publicKey, const std::string& privateKey,
                        Values options) {
  impl_->setAPIKeys(publicKey, privateKey, std::move(options));
}

// Log::setLogConditions is a static call, so the level and mask apply to all logging, not just
// this outbox.
void Outbox::setLogLevelAndContextMask(int level, int mask) { Log::setLogConditions(level, mask); }

void Outbox::startWithTag(const std::string& tag, const Callback& callback) {
  impl_->startWithTag(tag, callback);
}

void Outbox::startWithAlias(const std::string& tag, const std::string& alias,
                            const Callback& callback) {
  impl_->startWithAlias(tag, alias, callback);
}

void Outbox::startWithUID(const std::string& uid) { impl_->startWithUID(uid); }

void Outbox::put(const std::string& target, const Values& payload, Values options,
                 const Inbox& inbox) {
  // Without `done`, the message is queued with Callback::NO_CALLBACK.
  impl_->put(target, payload, std::move(options), inbox, Callback::NO_CALLBACK);
}

void Outbox::put(const std::string& target, const Values& payload, Values options,
                 const Inbox& inbox, const Callback& done) {
  impl_->put(target, payload, std::move(options), inbox, done);
}

void Outbox::attachInbox(const Inbox& inbox, const Filter& filter) {
  impl_->attachInbox(inbox, filter);
}

void Outbox::detachInbox(const Inbox& inbox, const Filter& filter) {
  impl_->detachInbox(inbox, filter);
}

std::string Outbox::ensureSequenced(Values& options) const {
  return impl_->ensureSequenced(options);
}

std::string Outbox::hashIfTag(const std::string& name) { return impl_->hashIfTag(name); }

std::string Outbox::createUniqueTag() { return Util::createUniqueTag(); }

void Outbox::resume() { impl_->resume(); }
void Outbox::resign() { impl_->resign(); }
void Outbox::close() { impl_->close(); }

LinkStatus Outbox::linkStatus() const { return impl_->linkStatus(); }

void Outbox::setLinkListener(LinkListener listener) { impl_->setLinkListener(std::move(listener)); }

void Outbox::startHistory(const std::string& ticket, const Callback& callback) {
  impl_->startHistory(ticket, callback, false);
}
// Same path as startHistory; only the resume flag differs, and `position` fills the ticket
// argument.
void Outbox::resumeHistory(const std::string& position, const Callback& callback) {
  impl_->startHistory(position, callback, true);
}
void Outbox::fetchHistory() { impl_->fetchHistory(); }
void Outbox::stopHistory() { impl_->stopHistory(); }

void Outbox::resolveTag(const std::string& tag, const Callback& callback) {
  impl_->resolveTag(tag, callback);
}
void Outbox::registerTag(const std::string& tag, const Callback& callback) {
  impl_->registerTag(tag, callback);
}
void Outbox::unregisterTag(const std::string& tag, const Callback& callback) {
  impl_->unregisterTag(tag, callback);
}
void Outbox::subscribeTag(const std::string& tag, const std::string& parent,
                          const Callback& callback) {
  impl_->subscribeTag(tag, parent, callback);
}
void Outbox::unsubscribeTag(const std::string& tag, const std::string& parent,
                            const Callback& callback) {
  impl_->unsubscribeTag(tag, parent, callback);
}
void Outbox::registerForPushNotifications(const std::string& tag, const std::string& pushid,
                                          bool debug, const Callback& callback) {
  impl_->registerForPushNotifications(tag, pushid, debug, callback);
}
void Outbox::tagExists(const std::string& tag, const Callback& callback) {
  impl_->tagExists(tag, callback);
}
void Outbox::tagsExist(const std::vector<std::string>& tags, const Callback& callback) {
  impl_->tagsExist(tags, callback);
}

Hooks& Outbox::hooks() { return impl_->hooks(); }
Notifier& Outbox::notifier() { return impl_->notifier(); }

}  // namespace orvex::outbox

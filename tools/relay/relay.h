#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "key_ring.h"
#include "link.h"
#include "link_table.h"
#include "orvex/values.h"
#include "record_members.h"
#include "router.h"
#include "shared_stores.h"
#include "store_thread.h"
#include "unit_commands.h"

namespace orvex::relay {

// How many links the relay holds, how long a link may stay unbound and how
// long a bound link may stay idle.
struct LinkLimits {
  std::size_t maxLinks = 1000;
  std::chrono::milliseconds bindTimeout{5000};
  std::chrono::milliseconds idleTimeout{300 * 1000};
};

// The message service's protocol on top of the links: checks each packet's
// API key and signature, carries out "bind", "fetch" and puts (to a UID or a
// hashed tag, or unit commands to "rest"/"cloud"), answers on the link that
// asked, and serves the one-shot HTTP form. Every record sent to a client is
// signed with that client's private API key, and everything a command
// touches belongs to the command's key pair (see Address). Runs on one
// event-loop thread, and keeps large batches of puts on a store thread of
// its own while the loop reads the next batch (see flushOpenBatch()).
//
// Links: a framed link must bind within the bind timeout, an HTTP link must
// send a request within it (again after each answer); otherwise it is
// closed. A bound link whose client sends no authentic packet for the idle
// timeout is closed. Slots are shared out by LinkTable: unbound links make
// room first, and a bind beyond maxLinks takes the slot of the heaviest
// holder's longest-idle link, or is refused ("link limit reached") and its
// link closed.
class Relay : public LinkHandler {
 public:
  // A link that has sent this many refused packets (unknown public key, bad
  // signature) is closed after its answers; fewer are answered with
  // {"error": "bad access"} and otherwise ignored.
  static constexpr int MAX_REFUSED_PACKETS = 16;

  Relay(const KeyRing& keys, RecordStore& records, UnitStore& units, LinkLimits limits);

  // Whether puts that ask for it are acknowledged once stored (the
  // default), and bind answers say so. Off, the relay behaves as one that
  // knows nothing of acknowledgements: the request is ignored.
  void setAcknowledgements(bool on) { acknowledge_ = on; }

  // The record store as the relay shares it with its store thread: what
  // else uses the store while the relay runs goes through this.
  RecordStore& records() { return stores_.records(); }

  // Takes a freshly accepted link and starts it (or turns it away).
  void adopt(const std::shared_ptr<Link>& link);
  // Closes every link (shutdown), storing and sending the puts still in the
  // open batch first.
  void closeAll();
  // Commits the puts of the open batch and hands their records out, after
  // those of a batch being kept on the store thread; when a batch could not
  // be stored, or only in part, every sender in it is told so (a put may
  // then have been kept all the same: at least once). Returns once all of
  // it is done.
  void flushPuts();

  // Open batches of at least this many puts are kept on the store thread.
  // Smaller ones are kept on the loop at once: a lone put is not made to
  // wait for a thread hand-off.
  static constexpr std::size_t STORE_THREAD_PUTS = 16;
  // A record another relay node stored, from the shared store's feed.
  void onStoredElsewhere(const Address& address, const StoredRecord& record);
  // The feed was interrupted and is back: links look for what they missed.
  void onFeedResumed();

  void onPacket(const std::shared_ptr<Link>& link, const std::string& packet) override;
  void onHttpRequest(const std::shared_ptr<Link>& link, const HttpRequest& request) override;
  void onClosed(Link& link) override;

 private:
  enum class Check { kAuthentic, kRefused, kMalformed, kTooDeep };

  // Verifies a signed packet; on kAuthentic sets `key` and `record`, and
  // `plain` to whether `record` is a put read by members_ (see
  // readCommand()).
  Check authenticate(const std::string& packet, const ApiKey*& key, Values& record, bool& plain);
  // Reads the command in `text`. A put to a UID whose text RecordMembers
  // vouches for is read by members_ alone: `record` then holds only the
  // strings the relay reads of it (its record's text stays with members_),
  // and `plain` is set. Anything else is parsed into `record` in full, its
  // nesting depth checked on the text first.
  Check readCommand(const std::string& text, Values& record, bool& plain);
  // Carries out an authentic command from a link; returns the answer to
  // send back, if there is one. `plain` as set by readCommand().
  std::optional<Values> handle(const std::shared_ptr<Link>& link, const ApiKey& key,
                               Values& command, bool plain);
  // Carries out a put of tenant `key`; deliveries are answered only when
  // `answerStored` (the HTTP form), and then only once stored. Other puts
  // wait in the open batch; `repeatKey` as for Router::put() (a put with
  // one is stored without its "ack" and "putid"). With `plain` the record
  // is the text members_ read, otherwise `command`.
  std::optional<Values> put(const ApiKey& key, Values& command, bool answerStored,
                            std::string repeatKey = std::string(), bool plain = false);
  // Whether a put from a link asks for an acknowledgement that this relay
  // gives.
  bool wantsAck(const Values& command) const;
  // Whether `command` is a put that joins the open batch.
  static bool isBatchedPut(const Values& command);
  // Arranges for flushOpenBatch() to run once the event loop has handled
  // what is ready now.
  void scheduleFlush(Link& link);
  // At the end of a turn, or of a batch kept on the store thread: a large
  // open batch goes to the store thread, unless a batch is there already
  // (its end brings this back); a small one is flushed at once.
  void flushOpenBatch(const boost::asio::any_io_executor& loop);
  // A batch taken out of the router, with the puts' senders.
  struct Flight;
  // Sends the open batch to the store thread.
  void startStoring(const boost::asio::any_io_executor& loop);
  // On the loop once the store thread has kept `flight`.
  void onStored(const std::shared_ptr<Flight>& flight, const boost::asio::any_io_executor& loop);
  // Waits for the batch on the store thread, if any, and finishes it.
  void awaitStoring();
  // Carries out the fetches put aside while a batch was being kept.
  void applyDeferredFetches();
  // Hands out a stored batch's records and answers and acknowledges its
  // puts.
  void finish(Flight& flight);
  std::optional<Values> fetch(const std::shared_ptr<Link>& link, const Values& command);
  // The HTTP form's reply to one authentic command.
  Values handleOneShot(const ApiKey& key, Values& command, bool plain);
  void sendSigned(Link& link, const ApiKey& key, const Values& record);

  const KeyRing& keys_;
  const LinkLimits limits_;
  SharedStores stores_;
  UnitCommands units_;
  Router router_;
  // Sends acknowledgement records of `entries` (JSON texts) on the link:
  // one, or as many as keep each packet well inside the frame limit.
  void sendAcks(Link& link, const ApiKey& key, const std::vector<std::string>& entries);

  // A put in the open batch, and where to say so should it not be stored
  // (and, when `ack`, that it is).
  struct PendingPut {
    std::weak_ptr<Link> link;
    const ApiKey* key;
    Values command;
    bool ack = false;
  };
  bool acknowledge_ = true;
  std::vector<PendingPut> pendingPuts_;
  bool flushScheduled_ = false;
  LinkTable links_;
  const std::string badAccessPacket_;  // framed, unsigned: the sender is unknown
  // The members of the command being carried out, when it is a plain put
  // (see readCommand()); reused, so reading a put allocates nothing here.
  RecordMembers members_;
  std::string text_;  // the decoded text members_ points into

  // A fetch with a ticket on a link already streaming, while a batch is on
  // the store thread: it only acknowledges what the client received (which
  // is stored) and moves the link's cursor ahead, and answers nothing, so
  // it waits in deferredFetches_ for the batch to end instead of the loop
  // waiting for the store. Returns whether it was put aside.
  bool deferAcknowledgement(const std::shared_ptr<Link>& link, const Values& command);
  struct DeferredFetch {
    std::weak_ptr<Link> link;
    Address address;  // the link's when it asked
    std::int64_t ticket = 0;
  };
  std::vector<DeferredFetch> deferredFetches_;

  // The batch on the store thread, until it is finished.
  std::shared_ptr<Flight> storing_;
  // Last: it ends, its job done, before anything a job uses.
  StoreThread storeThread_;
};

}  // namespace orvex::relay

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "address.h"
#include "key_ring.h"
#include "link.h"
#include "orvex/values.h"
#include "record_store.h"
#include "unit_store.h"

namespace orvex::relay {

// Stores what is put to an address and hands it to the links bound to it.
// Every record gets the next ticket of its address and is stored before it
// is sent, so that a UID without a link, or one whose link drops, gets it at
// a later fetch.
//
// Delivery is at least once and in ticket order per link (see Session): a
// record counts as received only when a client acknowledges it with a fetch
// carrying its ticket or a higher one; a fetch without a ticket starts after
// the acknowledged ticket, so whatever was sent but never acknowledged (lost
// with a link, or in a crashed client's buffer) is offered again. The
// client's history drops what it has already seen, which makes delivery
// exactly once for the application.
//
// Puts are stored in batches: the first put opens a batch, later ones join
// it, and flush() stores it (one transaction, or one pipeline to a shared
// store) and only then hands the records out, so a record is never sent
// before it is stored while a burst of puts costs one commit. The owner
// flushes at the end of each event-loop turn and before anything that reads
// the store on a client's behalf.
//
// When several relay nodes share the store, each node hands out what it
// stored itself and hears of the others' records through the store's feed
// (deliverStored()); a link takes each ticket once whichever way it comes.
//
// Runs on the relay's event-loop thread, but for store() (see there).
class Router {
 public:
  // Records read from the store per step of a link's backlog.
  static constexpr std::size_t FETCH_BATCH = 64;

  Router(RecordStore& records, UnitStore& units);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  // Stores an open batch (its records are kept, though no longer sent).
  ~Router();

  // Binds the link to `uid` in the namespace of its key pair; a link is
  // bound to at most one UID at a time. Binding again to the same UID
  // changes nothing (clients use it as a ping).
  void bind(const std::shared_ptr<Link>& link, const std::string& uid);
  // Forgets the link (called when it closes).
  void unbind(Link& link);

  // Adds a put of tenant `key` for `target` and every member grouped under
  // it to the open batch (opening one): `tail` is its record, encoded by
  // recordTail(). flush() stores a copy for each, with its "ticket", and
  // hands the copies to the recipients' streaming links. Throws
  // std::length_error, adding nothing, when a copy would not fit a packet.
  // A non-empty `repeatKey` (sender and put identifier) makes a repeat of a
  // put kept within the repeat window a no-op: nothing is kept or handed
  // out again, and flush() reports the first copy's tickets.
  void put(const ApiKey& key, std::string tail, const std::string& target,
           std::string repeatKey = std::string());
  // Whether puts wait in an open batch.
  bool batchOpen() const { return batch_.size() > 0; }
  std::size_t batchSize() const { return batch_.size(); }

  // What became of one put of a flushed batch: `stored` when every copy is
  // kept (now or, for a repeat, before); `tickets` of the kept copies, the
  // target's first.
  struct PutOutcome {
    bool stored = false;
    std::vector<std::int64_t> tickets;
  };
  struct FlushOutcome {
    bool complete = true;
    std::vector<PutOutcome> puts;  // in put order
  };
  // Stores the open batch and hands its new records out. `complete` is
  // false when some of it could not be stored (with a store of one
  // transaction: none of it); what was stored is handed out all the same.
  // The same as take(), store() and handOut() in a row.
  FlushOutcome flush();

  // A batch taken out of the router to be stored, possibly on another
  // thread while the event loop goes on reading puts into the next one.
  class Batch {
   public:
    std::size_t size() const { return puts_.size(); }

   private:
    friend class Router;
    struct Staged {
      Address target;
      std::string tail;  // see recordTail()
      std::string repeatKey;
    };
    std::vector<Staged> puts_;  // in put order
    std::vector<NewRecord> records_;    // a copy per recipient
    std::vector<std::size_t> putOf_;    // the put each record copies
    std::vector<std::size_t> copies_;   // records per put
    StoreOutcome outcome_;
    bool failed_ = false;  // nothing was stored
  };
  // Takes the open batch (empty when none is open).
  Batch take();
  // Stores `batch`: reads the groups of its targets and keeps a copy for
  // each recipient. Touches nothing of the router but its stores, so it may
  // run on another thread, provided the stores' calls are serialised and
  // nothing that changes groups or reads the stored records on a client's
  // behalf runs meanwhile.
  void store(Batch& batch) const;
  // Hands the new records of a stored batch out and says what became of
  // each put. Event-loop thread.
  FlushOutcome handOut(Batch& batch);

  // A fetch on a bound link. With `ticket`, the client holds every record up
  // to it: that is acknowledged, and a link's first fetch streams from there
  // (a later one only skips ahead). Without one, a first fetch streams from
  // the acknowledged ticket. A fetch never restarts a stream already
  // running.
  void fetch(const std::shared_ptr<Link>& link, std::optional<std::int64_t> ticket);

  // A record that another node stored for `address`: handed to the links
  // bound to it here, as a record stored by this node would be.
  void deliverStored(const Address& address, const StoredRecord& record);
  // The feed of other nodes' records was interrupted: every streaming link
  // looks in the store for what it may have missed.
  void recheckAll();

 private:
  // Sends stored records above the link's cursor while its write queue is
  // below the watermark; resumed as the queue drains.
  void pump(const std::shared_ptr<Link>& link);
  // Hands one fresh record to a link: straight out when the link is caught
  // up, otherwise through the backlog so that order holds.
  void deliver(const std::shared_ptr<Link>& link, const StoredRecord& record);
  void send(const std::shared_ptr<Link>& link, const std::string& body);
  // Whether the link's write queue takes another record of `bodySize`
  // characters: it stays below half its limit, so that deliveries never
  // make a link overflow (an empty queue always takes one).
  static bool hasRoom(const Link& link, std::size_t bodySize);

  RecordStore& records_;
  UnitStore& units_;
  Batch batch_;  // the open batch
  std::unordered_map<Address, std::vector<std::shared_ptr<Link>>, AddressHash> bound_;
};

}  // namespace orvex::relay

#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "orvex/thread_annotations.h"

namespace orvex::kova {

// An append-only file of sealed records beside the Kit's state file: what
// changed since the state file was written (a nonce accepted, a key received
// or made). Each write costs the same however many keys the Kit holds.
//
// A record on disk is its length (4 bytes, big-endian) followed by the
// sealed record: AES-GCM under the state file's key (32-byte nonce, cipher
// text, 16-byte tag), so a record that was cut short by a crash or damaged
// fails its tag and is told apart from a whole one.
//
// Group commit: append() only queues a record; commit() returns once that
// record and every one queued before it are written (and synced to disk
// when the journal is durable). Concurrent committers share one write and
// one sync. Thread-safe.
class KitJournal {
 public:
  // Records longer than this are refused on reading: no record is near it.
  static constexpr std::uint32_t MAX_RECORD_BYTES = 1u << 20;

  // Opens `path` for appending, creating it with mode 0600. `key` is the
  // sealing key (copied, wiped on destruction). Without `durable` a commit
  // hands the records to the operating system but does not wait for the
  // disk: they survive the process being killed, not the machine failing.
  // IOException when the file cannot be opened.
  KitJournal(std::string path, std::string key, bool durable);
  KitJournal(const KitJournal&) = delete;
  KitJournal& operator=(const KitJournal&) = delete;
  ~KitJournal();

  // The plaintexts of the whole records at the start of the file at `path`,
  // in order. Reading stops at the first record that is cut short, too long
  // or does not open (a crash in the middle of a write): the records before
  // it are kept. No file: none. The caller wipes the texts.
  static std::vector<std::string> read(const std::string& path, const std::string& key);

  // Seals `plaintext` and queues it; returns its sequence number.
  std::uint64_t append(const std::string& plaintext);

  // Returns once record `sequence` and all before it are written (and
  // synced when durable). IOException when the journal cannot be written;
  // after such a failure every commit fails.
  void commit(std::uint64_t sequence);

  // Runs `writeState` (which must write everything the records so far
  // describe into the state file) and then empties the file. Records queued
  // but not yet written count as committed: the state holds them.
  void compact(const std::function<void()>& writeState);

  // Bytes written to the file since it was last emptied.
  std::uint64_t size() const;

 private:
  void writeAll(const std::string& bytes);

  const std::string path_;
  std::string key_;  // wiped in the destructor
  const bool durable_;
  int fd_ = -1;

  mutable Mutex lock_;
  std::condition_variable done_;
  std::uint64_t written_ KOVA_GUARDED_BY(lock_) = 0;
  std::string pending_ KOVA_GUARDED_BY(lock_);  // framed sealed records, not written yet
  std::uint64_t appended_ KOVA_GUARDED_BY(lock_) = 0;
  std::uint64_t committed_ KOVA_GUARDED_BY(lock_) = 0;
  bool flushing_ KOVA_GUARDED_BY(lock_) = false;  // one writer at a time
  std::string failure_ KOVA_GUARDED_BY(lock_);    // why the file cannot be written
};

}  // namespace orvex::kova

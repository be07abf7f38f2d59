// The journal beside a Kit's state file: records read back in order, a torn
// or damaged tail is dropped without losing what came before, and concurrent
// committers lose nothing.
#include "kova/kit_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/temp_dir.h"

namespace orvex::kova {
namespace {

// A 32-byte key. Reading with any other 32-byte key must yield nothing.
const std::string KEY(32, 'k');

// Record i is "record i" followed by i x's, so every record has a different length. append returns
// a sequence number, and committing the last one is enough for all records to read back.
std::vector<std::string> writeRecords(const std::string& path, int count) {
  KitJournal journal(path, KEY, true);
  std::vector<std::string> written;
  std::uint64_t last = 0;
  for (int i = 0; i < count; ++i) {
    written.push_back("record " + std::to_string(i) +
                      std::string(static_cast<std::size_t>(i), 'x'));
    last = journal.append(written.back());
  }
  journal.commit(last);
  return written;
}

TEST(KitJournal, RecordsReadBackInOrderAndOnlyUnderTheirKey) {
  kova_test::TempDir dir;
  const std::string path = dir.file("state.journal");
  const auto written = writeRecords(path, 3);
  EXPECT_EQ(KitJournal::read(path, KEY), written);
  // A wrong key or a missing file both give an empty list, not an exception.
  EXPECT_TRUE(KitJournal::read(path, std::string(32, 'o')).empty());
  EXPECT_TRUE(KitJournal::read(dir.file("absent"), KEY).empty());
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The journal file is readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(KitJournal, ATornOrDamagedTailIsDroppedAndEarlierRecordsKept) {
  kova_test::TempDir dir;
  const std::string path = dir.file("state.journal");
  const auto written = writeRecords(path, 3);
  const std::string whole = kova_test::readFile(path);
  const std::vector<std::string> firstTwo(written.begin(), written.begin() + 2);
  // Each record takes 4 + 32 + payload + 16 bytes. The third record, "record 2xx" with a 10-byte
  // payload, therefore starts 62 bytes before the end.
  const std::size_t lastStart = whole.size() - (4 + 32 + written[2].size() + 16);
  std::string flipped = whole;
  // 20 bytes from the end lies inside the third record, so only that record should fail.
  flipped[whole.size() - 20] ^= 1;
  // The third record is replaced by a length of all one bits, larger than any bytes that follow
  // it.
  std::string hugeLength = whole.substr(0, lastStart) + std::string("\xff\xff\xff\xff", 4);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> expected;
  };
  // Whatever goes wrong in the tail, the two intact records before it still read back. Bytes
  // trailing a complete last record are ignored.
  const std::vector<Case> cases = {
      {"cut inside the last record", whole.substr(0, whole.size() - 1), firstTwo},
      {"cut inside the last length", whole.substr(0, lastStart + 2), firstTwo},
      {"cut right after a length", whole.substr(0, lastStart + 4), firstTwo},
      {"a byte of the last record changed", flipped, firstTwo},
      {"a length beyond any record", hugeLength, firstTwo},
      {"zeros after the records", whole + std::string(64, '\0'), written},
      {"garbage after the records", whole + "garbage that is not a record", written},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    kova_test::writeFile(path, c.bytes);
    EXPECT_EQ(KitJournal::read(path, KEY), c.expected) << c.what;
  }
}

TEST(KitJournal, ConcurrentCommitsLoseNothingAndCompactionEmptiesTheFile) {
  kova_test::TempDir dir;
  const std::string path = dir.file("state.journal");
  // 8 threads × 40 appends gives 320 records, and every one must be present.
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  {
    KitJournal journal(path, KEY, true);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&journal, t] {
        for (int i = 0; i < kEach; ++i) {
          // Each thread commits its own sequence number right after appending, so commits from
          // different threads interleave.
          journal.commit(journal.append(std::to_string(t) + ":" + std::to_string(i)));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    const auto records = KitJournal::read(path, KEY);
    EXPECT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEach));

    // Compaction: the state takes what was queued, the file starts again.
    const std::uint64_t queued = journal.append("queued before the state was written");
    bool stateWritten = false;
    // The callback has already run by the time compact returns.
    journal.compact([&] { stateWritten = true; });
    EXPECT_TRUE(stateWritten);
    journal.commit(queued);  // returns: the state holds it
    const std::uint64_t after = journal.append("after");
    journal.commit(after);
  }
  const auto records = KitJournal::read(path, KEY);
  ASSERT_FALSE(records.empty());
  // After compaction the file restarts, so the record appended last must be the final one read
  // back.
  EXPECT_EQ(records.back(), "after");
}

}  // namespace
}  // namespace orvex::kova

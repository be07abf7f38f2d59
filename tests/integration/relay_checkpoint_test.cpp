// The relay's checkpoint thread keeps the write-ahead log bounded even when
// the writer never pauses, which passive checkpoints alone cannot do.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "relay/sqlite_db.h"
#include "support/temp_dir.h"

namespace orvex::relay {
namespace {

std::uintmax_t logSize(const std::string& path) {
  std::error_code ignored;
  const std::uintmax_t size = std::filesystem::file_size(path + "-wal", ignored);
  return ignored ? 0 : size;
}

class RelayCheckpointerTest : public ::testing::Test {
 protected:
  RelayCheckpointerTest() : writer_(path_) {
    writer_.execute("CREATE TABLE rows (body BLOB)");
    insert_.emplace(writer_, "INSERT INTO rows (body) VALUES (?1)");
  }

  // One transaction with one 4 KiB row, the relay's batches in small.
  void writeRow() {
    Transaction transaction(writer_);
    {
      Statement::Scope scope(*insert_);
      insert_->bind(1, body_).run();
    }
    transaction.commit();
  }

  kova_test::TempDir dir_;
  const std::string path_ = dir_.file("store.db");
  Database writer_;
  std::optional<Statement> insert_;
  const std::string body_ = std::string(4096, 'r');
};

TEST_F(RelayCheckpointerTest, RequestedRestartEmptiesTheLogAtTheNextCommit) {
  for (int i = 0; i < 50; ++i) writeRow();
  ASSERT_GT(logSize(path_), 50u * 4096);
  writer_.requestLogRestart();
  writeRow();
  EXPECT_EQ(logSize(path_), 0u);
  writeRow();  // and the log serves on
  EXPECT_GT(logSize(path_), 0u);
}

TEST_F(RelayCheckpointerTest, LogIsEmptiedUnderWritesThatNeverPause) {
  // Passive checkpoints alone never empty a log that is written to without
  // a pause: it only grows. Past 256 pages the checkpointer has the writer
  // empty it, so it shrinks while the writes go on.
  const Checkpointer checkpointer(writer_, path_, std::chrono::milliseconds(2), 256);
  std::uintmax_t previous = 0;
  bool shrank = false;
  for (int i = 0; i < 20000 && !shrank; ++i) {
    writeRow();
    const std::uintmax_t size = logSize(path_);
    shrank = size < previous;
    previous = size;
  }
  EXPECT_TRUE(shrank);
}

}  // namespace
}  // namespace orvex::relay

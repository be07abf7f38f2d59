/*
 * Tests AtomicFile, which writes a whole file or nothing. commit replaces the target; 0600 is what
 * the default constructor gives and 0644 can be asked for. An AtomicFile destroyed without
 * committing changes nothing, commitIfAbsent keeps whatever was written first, and a missing
 * parent directory throws IOException at construction. The helpers read permission bits and count
 * directory entries, so a leftover temporary file shows up as an extra entry.
 */
#include "core/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "orvex/exception.h"
#include "support/temp_dir.h"

namespace orvex::util {
namespace {

// Returns 0 when stat fails, so a missing file fails every mode check here.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::size_t entries(const std::string& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                std::filesystem::directory_iterator()));
}

TEST(AtomicFile, ReplacesWithTheRequestedModeAndLeavesNoTemporaryFile) {
  kova_test::TempDir dir;
  const std::string path = dir.file("f");
  kova_test::writeFile(path, "old");
  AtomicFile(path).commit("new");
  EXPECT_EQ(kova_test::readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  AtomicFile(path, 0644).commit("public");
  EXPECT_EQ(modeOf(path), 0644u);
  { AtomicFile abandoned(path); }
  EXPECT_EQ(kova_test::readFile(path), "public") << "an uncommitted file changes nothing";
  // One entry means only "f" exists: neither the commits nor the abandoned writer left a temporary
  // file.
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, CommitIfAbsentKeepsTheFirstWriter) {
  kova_test::TempDir dir;
  const std::string path = dir.file("salt");
  EXPECT_TRUE(AtomicFile(path).commitIfAbsent("first"));
  EXPECT_FALSE(AtomicFile(path).commitIfAbsent("second"));
  EXPECT_EQ(kova_test::readFile(path), "first");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, MissingDirectoryIsAnIOException) {
  kova_test::TempDir dir;
  EXPECT_THROW(AtomicFile(dir.file("no/such/dir/f")), IOException);
}

}  // namespace
}  // namespace orvex::util

#pragma once

#include <sys/types.h>

#include <string>

namespace orvex::util {

// Replaces (or creates) a file so that readers and crashes see either the old
// content or the complete new one: the data goes to a temporary file beside
// the target, is synced, and is then renamed (or linked) into place.
//
//   AtomicFile file(path);          // IOException when no file can be made there
//   file.commit(data);              // IOException when writing or renaming fails
//
// A file that is never committed leaves nothing behind.
class AtomicFile {
 public:
  // Creates the temporary file with `mode` (0600 by default).
  explicit AtomicFile(std::string path, mode_t mode = 0600);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Writes `data` and renames the file over the target.
  void commit(const std::string& data);

  // Writes `data` and publishes it under the target's name only if no file
  // has that name yet (link(2) is atomic). Returns false, leaving the
  // existing file alone, when another writer got there first.
  bool commitIfAbsent(const std::string& data);

 private:
  void write(const std::string& data);

  std::string path_;
  std::string temporary_;
  int fd_ = -1;
};

}  // namespace orvex::util

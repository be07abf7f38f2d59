/*
 * Publishes file contents atomically. Data goes into a mkstemp file beside the target, which is
 * synced and closed. It is then either renamed over the target or hard-linked to the target's name
 * only when that name is absent. The destructor removes the temporary name unless commit cleared
 * it, so each object can write once.
 */
#include "core/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orvex/exception.h"

namespace orvex::util {
namespace {

std::string reason() { return std::strerror(errno); }

}  // namespace

AtomicFile::AtomicFile(std::string path, mode_t mode)
    : path_(std::move(path)), temporary_(path_ + ".tmp.XXXXXX") {
  fd_ = ::mkstemp(temporary_.data());  // created with mode 0600
  if (fd_ < 0) throw IOException("Could not create a file beside " + path_ + ": " + reason());
  // Only the permission bits are compared, and fchmod is skipped when they already equal mkstemp's
  // 0600.
  if ((mode & 07777) != 0600 && ::fchmod(fd_, mode) != 0) {
    const std::string message = "Could not set the mode of " + path_ + ": " + reason();
    ::close(fd_);
    ::unlink(temporary_.c_str());
    fd_ = -1;
    throw IOException(message);
  }
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void AtomicFile::write(const std::string& data) {
  if (fd_ < 0) throw IOException("Could not write " + path_ + ": already committed");
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    // An interrupted write is retried; a zero-byte write is treated as a failure, so the loop
    // cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw IOException("Could not write " + path_ + ": " + reason());
    done += static_cast<std::size_t>(n);
  }
  // The descriptor is closed and reset even when fsync fails, so a second write or commit throws
  // "already committed".
  const bool synced = ::fsync(fd_) == 0;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (!synced || !closed) throw IOException("Could not write " + path_ + ": " + reason());
}

void AtomicFile::commit(const std::string& data) {
  write(data);
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    throw IOException("Could not replace " + path_ + ": " + reason());
  }
  // Clearing the name keeps the destructor from unlinking the file that was just renamed into
  // place.
  temporary_.clear();
}

bool AtomicFile::commitIfAbsent(const std::string& data) {
  write(data);
  // The temporary name is kept here, so the destructor unlinks it and leaves the linked target in
  // place.
  if (::link(temporary_.c_str(), path_.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  throw IOException("Could not create " + path_ + ": " + reason());
}

}  // namespace orvex::util

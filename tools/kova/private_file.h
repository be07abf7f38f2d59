#pragma once

// Files that hold secrets: made with mode 0600 and never readable by others,
// their content wiped from memory when dropped.

#include <string>

#include "core/secret.h"

namespace kova_cli {

// A secret text, wiped when dropped (the library's own holder).
using Secret = orvex::util::SecretText;

// `length` characters from [A-Za-z0-9], drawn from the kernel's CSPRNG
// (getrandom). Throws Failure when the kernel refuses.
Secret randomToken(std::size_t length);

// Makes `path` (which must not exist) with `content` and mode 0600, so that
// it appears whole or not at all: a temporary file beside it is written,
// synced and then linked into place. Throws Failure naming the path.
void createPrivateFile(const std::string& path, const std::string& content);

// Replaces (or makes) `path` with `content` and mode 0600, atomically.
void replacePrivateFile(const std::string& path, const std::string& content);

// The content of a regular file that only its owner may read or write.
// Throws Failure when it cannot be read, or when its mode lets the group or
// others in (it is then not read at all).
Secret readPrivateFile(const std::string& path);

// Makes `path` a directory with mode 0700 when it does not exist yet; an
// existing directory is left as it is. Throws Failure.
void makePrivateDirectory(const std::string& path);

// A file descriptor, closed when dropped (a negative one is not a
// descriptor and is left alone).
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  int get() const { return fd_; }

 private:
  int fd_;
};

// An exclusive lock on `path` (made if missing), held while the object
// lives, so that two processes never manage one data directory at once.
// Throws Failure `busy` when another process holds it.
class FileLock {
 public:
  FileLock(const std::string& path, const std::string& busy);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  int fd_ = -1;
};

}  // namespace kova_cli

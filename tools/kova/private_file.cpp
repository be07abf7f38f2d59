/*
 * Writes, reads and guards files that hold secrets. A new or replaced file is first written in
 * full to a 0600 temporary beside it and synced, then linked (create) or renamed (replace) to its
 * name, and the directory is synced so the new name survives a crash; a reader sees either no file
 * or complete content. Reads refuse symbolic links, non-regular files and anything group or others
 * may access. randomToken draws alphanumeric text, and Descriptor and FileLock close their
 * descriptor when dropped.
 */
#include "private_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "command.h"

namespace kova_cli {
namespace {

constexpr const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Must equal the length of ALPHABET: 26 + 26 + 10.
constexpr unsigned ALPHABET_SIZE = 62;
// The largest multiple of the alphabet size that fits a byte: bytes at or
// above it are drawn again, so every character is equally likely.
constexpr unsigned UNBIASED_LIMIT = 256 - 256 % ALPHABET_SIZE;
constexpr mode_t PRIVATE_FILE_MODE = 0600;
constexpr mode_t PRIVATE_DIRECTORY_MODE = 0700;
constexpr mode_t OTHERS_BITS = 0077;

// Marked noreturn so callers need no value or return after it; the error code is passed in because
// errno may change before the message is built.
[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw Failure(what + " " + path + ": " + ::strerror(error));
}

// Loops because write may store fewer bytes than asked; an interrupted call is retried.
void writeAll(int fd, const std::string& content, const std::string& path) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write", path, errno);
    done += static_cast<std::size_t>(n);
  }
}

// A bare file name has an empty parent path, so the current directory is synced. An open failure
// is ignored here.
void syncDirectoryOf(const std::string& path) {
  const std::string directory = std::filesystem::path(path).parent_path().string();
  Descriptor fd(
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// A synced 0600 temporary file beside `path` holding `content`; removed
// when dropped unless it was moved into place.
class TemporaryFile {
 public:
  TemporaryFile(const std::string& path, const std::string& content) : name_(path + ".XXXXXX") {
    // mkostemp replaces the six Xs of name_ in place with a unique suffix and creates the file
    // exclusively.
    const int fd = ::mkostemp(name_.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) fail("cannot write", path, errno);
    // Closes the descriptor when the constructor ends, whether it returns or throws.
    Descriptor guard(fd);
    created_ = true;
    writeAll(fd, content, path);
    if (::fsync(fd) != 0) fail("cannot write", path, errno);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (created_) ::unlink(name_.c_str());
  }
  const std::string& name() const { return name_; }
  // Called once rename has moved the temporary name away, so the destructor does not unlink it.
  void placed() { created_ = false; }

 private:
  std::string name_;
  bool created_ = false;
};

}  // namespace

Secret randomToken(std::size_t length) {
  std::string text(length, '\0');
  unsigned char byte = 0;
  for (std::size_t i = 0; i < length;) {
    const ssize_t n = ::getrandom(&byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) throw Failure(std::string("cannot get random bytes: ") + ::strerror(errno));
    // Bytes 248 to 255 are drawn again (256 % 62 = 8); byte 100 gives 100 % 62 = 38, the letter m.
    if (byte >= UNBIASED_LIMIT) continue;
    text[i++] = ALPHABET[byte % ALPHABET_SIZE];
  }
  // The last drawn byte is cleared before returning.
  byte = 0;
  return Secret(std::move(text));
}

void createPrivateFile(const std::string& path, const std::string& content) {
  // The temporary is never marked placed, so its destructor removes the temporary name while the
  // content stays under path through the new link.
  TemporaryFile temporary(path, content);
  // link() fails when the name is taken, so an existing file is never replaced.
  if (::link(temporary.name().c_str(), path.c_str()) != 0) fail("cannot create", path, errno);
  syncDirectoryOf(path);
}

void replacePrivateFile(const std::string& path, const std::string& content) {
  TemporaryFile temporary(path, content);
  if (::rename(temporary.name().c_str(), path.c_str()) != 0) fail("cannot write", path, errno);
  temporary.placed();
  syncDirectoryOf(path);
}

Secret readPrivateFile(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last component, so the checks below apply to the
  // file itself.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) fail("cannot read", path, errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) fail("cannot read", path, errno);
  if (!S_ISREG(status.st_mode)) throw Failure(path + " is not a regular file");
  // Any group or others bit fails, e.g. mode 0640 or 0604; the error prints the mode as four octal
  // digits.
  if ((status.st_mode & OTHERS_BITS) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    throw Failure(path + " may be read by other users (mode " + mode +
                  "); make it private with: chmod 600 " + path);
  }
  Secret content;
  // Sized from fstat: a file that shrinks meanwhile stops at end of file and the buffer is cut to
  // what was read; one that grows is read only up to the old size.
  std::string buffer(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(fd.get(), buffer.data() + done, buffer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Secret wipe(std::move(buffer));
      fail("cannot read", path, errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  buffer.resize(done);
  return Secret(std::move(buffer));
}

void makePrivateDirectory(const std::string& path) {
  // An existing path is accepted and keeps its own mode; the check below rejects one that is not a
  // directory.
  if (::mkdir(path.c_str(), PRIVATE_DIRECTORY_MODE) != 0 && errno != EEXIST) {
    fail("cannot create", path, errno);
  }
  if (!std::filesystem::is_directory(path)) throw Failure(path + " is not a directory");
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileLock::FileLock(const std::string& path, const std::string& busy) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, PRIVATE_FILE_MODE);
  if (fd_ < 0) fail("cannot open", path, errno);
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, reported as the caller's busy text;
  // the lock is released when the descriptor is closed.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK) throw Failure(busy);
    fail("cannot lock", path, error);
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kova_cli

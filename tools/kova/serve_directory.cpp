/*
 * Lays out and loads the data directory of kova serve. The constructor makes the directories with
 * private modes, takes the lock, then reads each secret file, first writing it with random content
 * when it is missing, so later starts reuse the same keys. Small helpers split the relay key file
 * into views and build secret texts in one allocation, and absolutePath turns option values into
 * normalized absolute paths.
 */
#include "serve_directory.h"

#include <cctype>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "command.h"

namespace kova_cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* RELAY_KEYS_HEADER =
    "# API key pairs of the relay, one per line: PUBLIC PRIVATE\n";

// True for an empty or blank line and for one whose first non-blank character is '#': "  # note"
// is, "ab # note" is not.
bool isBlankOrComment(std::string_view line) {
  for (char c : line) {
    if (c == '#') return true;
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Views into `line` split at whitespace runs, so " ab  c " gives "ab" and "c"; they stay valid
// only while the storage behind `line` does.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    const std::size_t start = at;
    while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    if (at > start) found.push_back(line.substr(start, at - start));
  }
  return found;
}

// Drops every trailing CR and LF, so "abc" followed by CR LF gives "abc".
std::string withoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The parts one after the other, in a buffer sized once, so no partial copy
// of a secret is left behind by a reallocation.
Secret joined(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (std::string_view part : parts) text.append(part);
  return Secret(std::move(text));
}

}  // namespace

// For example "data/../srv/" from /home/u gives "/home/u/srv"; the trailing slash goes, but "/"
// stays "/".
std::string absolutePath(const std::string& option, const std::string& path) {
  for (char c : path) {
    if (std::iscntrl(static_cast<unsigned char>(c)))
      throw UsageError(option + " must not contain control characters");
  }
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) throw UsageError(option + ": " + error.message());
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// path_ is declared before identities_, so it is already set when file() is used in the
// initializer. The lock is taken right after DIR is made, before any subdirectory or secret is
// touched.
ServeDirectory::ServeDirectory(const std::string& data,
                               const std::optional<std::string>& identities)
    : path_(data), identities_(identities ? *identities : file(IDENTITIES)) {
  std::error_code error;
  fs::create_directories(fs::path(path_).parent_path(), error);
  if (error) throw Failure("cannot create " + path_ + ": " + error.message());
  makePrivateDirectory(path_);
  lock_ = std::make_unique<FileLock>(file(LOCK_FILE), path_ + " is in use by another kova serve");
  makePrivateDirectory(file(RELAY_DATA));
  makePrivateDirectory(file(KEYSERVER_DATA));
  fs::create_directories(fs::path(identities_).parent_path(), error);
  if (error) throw Failure("cannot create " + identities_ + ": " + error.message());
  makePrivateDirectory(identities_);
  loadRelayKeys();
  keyServerApiKey_ = loadToken(KEYSERVER_API_KEY_FILE);
  trustStorePassword_ = loadToken(TRUST_STORE_PASSWORD_FILE);
}

ServeDirectory::~ServeDirectory() = default;

void ServeDirectory::loadRelayKeys() {
  const std::string path = file(RELAY_KEYS_FILE);
  if (!fs::exists(path)) {
    const Secret publicKey = randomToken(SECRET_LENGTH);
    const Secret privateKey = randomToken(SECRET_LENGTH);
    createPrivateFile(
        path, joined({RELAY_KEYS_HEADER, publicKey.get(), " ", privateKey.get(), "\n"}).get());
  }
  // The first pair is the one given to clients; further pairs the operator
  // added are the relay's business. Parsed through views, so that the only
  // copy of the private key is the one kept.
  const Secret content = readPrivateFile(path);
  const std::string_view all(content.get());
  for (std::size_t begin = 0; begin < all.size();) {
    std::size_t end = all.find('\n', begin);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = all.substr(begin, end - begin);
    // Without a final newline, end is the size and begin goes one past it, which ends the loop.
    begin = end + 1;
    if (isBlankOrComment(line)) continue;
    // Text after '#' is ignored, so "PUB PRIV # mine" still gives two fields.
    const std::vector<std::string_view> fields = words(line.substr(0, line.find('#')));
    if (fields.size() != 2 || fields[0].size() != SECRET_LENGTH ||
        fields[1].size() != SECRET_LENGTH) {
      throw Failure(path + ": the first line must be a public and a private API key of " +
                    std::to_string(SECRET_LENGTH) + " characters");
    }
    relayPublicKey_ = std::string(fields[0]);
    relayPrivateKey_ = Secret(std::string(fields[1]));
    return;
  }
  throw Failure(path + " holds no API key pair");
}

// The token is read back even right after being made, so first and later starts follow one path
// and the file's mode is checked each time.
Secret ServeDirectory::loadToken(const std::string& name) {
  const std::string path = file(name);
  if (!fs::exists(path)) {
    const Secret token = randomToken(SECRET_LENGTH);
    createPrivateFile(path, joined({token.get(), "\n"}).get());
  }
  Secret token(withoutLineEnd(readPrivateFile(path).get()));
  if (token.get().empty()) throw Failure(path + " is empty");
  return token;
}

// The key server writes ca.pem on its first start, so its absence before a start marks that first
// one.
bool ServeDirectory::keyServerIsNew() const {
  return !fs::exists(file(KEYSERVER_DATA) + "/" + AUTHORITY_FILE);
}

void ServeDirectory::writeClientConfiguration(const std::string& content) const {
  replacePrivateFile(file(CLIENT_CONFIG_FILE), content);
}

}  // namespace kova_cli

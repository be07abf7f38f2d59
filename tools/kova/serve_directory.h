#pragma once

#include <memory>
#include <optional>
#include <string>

#include "private_file.h"

namespace kova_cli {

// The files of `kova serve` under its data directory DIR:
//   DIR/.lock                held while a `kova serve` runs on DIR
//   DIR/relay.keys           the relay's API key pair, "PUBLIC PRIVATE" (0600)
//   DIR/keyserver.api-key    the key server's API key (0600)
//   DIR/truststore.password  the password of the key server's trust store (0600)
//   DIR/relay/               the relay's database
//   DIR/keyserver/           the key server's authority, TLS identity, users,
//                            the trust store for clients (truststore.p12) and
//                            its transparency log's public key (log.pub)
//   DIR/identities/          users' key files and key stores (unless chosen
//                            elsewhere), mode 0700
//   DIR/client.config        the configuration for clients (0600), rewritten
//                            at each start
// The secrets are made on the first start with random values and read back
// on later starts; a secret file that others may read is refused.
class ServeDirectory {
 public:
  static constexpr const char* LOCK_FILE = ".lock";
  static constexpr const char* RELAY_KEYS_FILE = "relay.keys";
  static constexpr const char* KEYSERVER_API_KEY_FILE = "keyserver.api-key";
  static constexpr const char* TRUST_STORE_PASSWORD_FILE = "truststore.password";
  static constexpr const char* RELAY_DATA = "relay";
  static constexpr const char* KEYSERVER_DATA = "keyserver";
  static constexpr const char* IDENTITIES = "identities";
  static constexpr const char* CLIENT_CONFIG_FILE = "client.config";
  // Written by the key server into its data directory.
  static constexpr const char* TRUST_STORE_FILE = "truststore.p12";
  static constexpr const char* AUTHORITY_FILE = "ca.pem";
  // The public key of the key server's transparency log, for clients
  // (key_transparency_log_key); its checkpoints name the origin
  // HOST + LOG_ORIGIN_SUFFIX.
  static constexpr const char* LOG_PUBLIC_KEY_FILE = "log.pub";
  static constexpr const char* LOG_ORIGIN_SUFFIX = "/kova-keyserver";
  // API keys are 32 characters; the trust store's password has as many.
  static constexpr std::size_t SECRET_LENGTH = 32;

  // Makes (or opens) the data directory `data` and the identities directory
  // (`identities`, or DIR/identities), takes the lock and makes or reads the
  // secrets. Throws Failure.
  ServeDirectory(const std::string& data, const std::optional<std::string>& identities);
  ServeDirectory(const ServeDirectory&) = delete;
  ServeDirectory& operator=(const ServeDirectory&) = delete;
  ~ServeDirectory();

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& identities() const { return identities_; }

  const std::string& relayPublicKey() const { return relayPublicKey_; }
  const Secret& relayPrivateKey() const { return relayPrivateKey_; }
  const Secret& keyServerApiKey() const { return keyServerApiKey_; }
  const Secret& trustStorePassword() const { return trustStorePassword_; }

  // True until the key server has made its authority.
  bool keyServerIsNew() const;

  // Writes DIR/client.config.
  void writeClientConfiguration(const std::string& content) const;

 private:
  void loadRelayKeys();
  Secret loadToken(const std::string& name);

  std::string path_;
  std::string identities_;
  std::unique_ptr<FileLock> lock_;
  std::string relayPublicKey_;
  Secret relayPrivateKey_;
  Secret keyServerApiKey_;
  Secret trustStorePassword_;
};

// An absolute form of `path` (relative to the working directory) without
// "." and ".." parts. Throws UsageError for a path with a control
// character (a line break would break the files it is written into).
std::string absolutePath(const std::string& option, const std::string& path);

}  // namespace kova_cli

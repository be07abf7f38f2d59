#pragma once

#include <stdexcept>
#include <string>

#include "orvex/export.h"

namespace orvex {

// Root of every failure the library reports. `what()` is the message the
// exception was made with.
class KOVA_EXPORT Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message);
  ~Exception() override;
};

// Declares a class derived directly from orvex::Exception that adds nothing
// but its name.
#define ORVEX_DECLARE_EXCEPTION(Name)                                  \
  class KOVA_EXPORT Name : public ::orvex::Exception {                 \
   public:                                                             \
    explicit Name(const std::string& message) : Exception(message) {} \
  }

ORVEX_DECLARE_EXCEPTION(IOException);
ORVEX_DECLARE_EXCEPTION(IllegalStateException);
ORVEX_DECLARE_EXCEPTION(IllegalArgumentException);
ORVEX_DECLARE_EXCEPTION(BadConfigurationException);

// Failures an application handles by their cause. Each message names what
// matters (host and port, the UID, the cause) in plain words.

// The message service cannot be reached: nothing listens at the configured
// host and port, the name does not resolve, or the link broke and did not
// come back in time. "<host>:<port>: <socket error>" is in the message.
ORVEX_DECLARE_EXCEPTION(MessageServiceUnreachableException);

// The message service refused this application's API key pair ("bad
// access"): public_api_key / private_api_key do not match a pair it knows.
ORVEX_DECLARE_EXCEPTION(MessageServiceAccessException);

// The key server cannot be reached, refused the TLS handshake (for instance
// a certificate the trust store does not vouch for), or did not answer in
// time. The message names the server and the cause.
ORVEX_DECLARE_EXCEPTION(KeyServerUnreachableException);

// The key server has no user of that UID (never registered, or revoked).
ORVEX_DECLARE_EXCEPTION(UnknownUserException);

// A key, entry or element that is not there.
class KOVA_EXPORT NoSuchElementException : public Exception {
 public:
  NoSuchElementException();  // "No such element."
  explicit NoSuchElementException(const std::string& message);
};

}  // namespace orvex

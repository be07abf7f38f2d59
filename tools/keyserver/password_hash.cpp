/*
 * Hashes revocation passwords with OpenSSL's scrypt into a self-describing text, checks a password
 * against such a text, and runs that slow work on a pool of threads that share one Boost.Asio
 * io_context. make() draws a random salt, derives a key and joins the scheme, the cost parameters,
 * the salt and the hash with '$'. matches() splits a stored text and accepts it only when its
 * parameters equal the fixed ones; it then derives again with the stored salt and compares.
 * HashingThreads keeps its context running with a work guard until destruction, then stops it and
 * joins every thread.
 */
#include "password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <boost/asio/post.hpp>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "orvex/text.h"
#include "pki/openssl_util.h"

namespace orvex::keyserver {
namespace {

constexpr const char* SCHEME = "scrypt";
constexpr char SEPARATOR = '$';
// 16 MiB of memory per hash: slow for guessing, quick enough per registration.
constexpr std::uint64_t COST_N = 1 << 14;
constexpr std::uint64_t BLOCK_SIZE_R = 8;
constexpr std::uint64_t PARALLEL_P = 1;
// Cap handed to scrypt: the fixed parameters need 128 * N * r = 128 * 16384 * 8 bytes = 16 MiB,
// well under this 64 MiB limit.
constexpr std::uint64_t MAX_MEMORY = 64ull * 1024 * 1024;
constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t HASH_BYTES = 32;

// Fills a buffer of `length` bytes with scrypt's output. Any failure is reported through
// openssl::fail with std::runtime_error, including parameters whose memory need exceeds
// MAX_MEMORY, so no partial key is returned.
std::string derive(const std::string& password, const std::string& salt, std::uint64_t n,
                   std::uint64_t r, std::uint64_t p, std::size_t length) {
  std::string out(length, '\0');
  if (EVP_PBE_scrypt(password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), n, r, p,
                     MAX_MEMORY, reinterpret_cast<unsigned char*>(out.data()), out.size()) != 1) {
    openssl::fail<std::runtime_error>("cannot hash a password");
  }
  return out;
}

}  // namespace

std::string PasswordHash::make(const std::string& password) {
  std::string salt(SALT_BYTES, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) !=
      1) {
    openssl::fail<std::runtime_error>("cannot draw a salt");
  }
  const std::string hash = derive(password, salt, COST_N, BLOCK_SIZE_R, PARALLEL_P, HASH_BYTES);
  // With the fixed parameters the text reads "scrypt$16384$8$1$" followed by the Base64 salt, '$'
  // and the Base64 hash.
  return std::string(SCHEME) + SEPARATOR + std::to_string(COST_N) + SEPARATOR +
         std::to_string(BLOCK_SIZE_R) + SEPARATOR + std::to_string(PARALLEL_P) + SEPARATOR +
         util::base64::encode(salt) + SEPARATOR + util::base64::encode(hash);
}

bool PasswordHash::matches(const std::string& password, const std::string& stored) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits at every '$' and keeps empty pieces, so "a$$b" gives three parts and a text with no '$'
  // gives one; the piece after the last separator is added below.
  for (std::size_t end; (end = stored.find(SEPARATOR, start)) != std::string::npos; start = end + 1)
    parts.push_back(stored.substr(start, end - start));
  parts.push_back(stored.substr(start));
  // Only the parameters this server writes: a changed row cannot make it
  // spend unbounded memory or time.
  if (parts.size() != 6 || parts[0] != SCHEME || parts[1] != std::to_string(COST_N) ||
      parts[2] != std::to_string(BLOCK_SIZE_R) || parts[3] != std::to_string(PARALLEL_P)) {
    return false;
  }
  std::string salt;
  std::string expected;
  try {
    salt = util::base64::decode(parts[4]);
    expected = util::base64::decode(parts[5]);
  } catch (const std::exception&) {
    return false;
  }
  // The length is checked first because CRYPTO_memcmp reads exactly HASH_BYTES from both buffers.
  if (expected.size() != HASH_BYTES) return false;
  // The salt's decoded length is not checked, since scrypt takes a salt of any size.
  const std::string actual = derive(password, salt, COST_N, BLOCK_SIZE_R, PARALLEL_P, HASH_BYTES);
  return CRYPTO_memcmp(actual.data(), expected.data(), HASH_BYTES) == 0;
}

// The work guard keeps run() from returning while the queue is empty, so the threads wait for
// posted work instead of ending at once.
HashingThreads::HashingThreads(std::size_t count) : work_(context_.get_executor()) {
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), THREAD_NAME);
      context_.run();
    });
  }
}

HashingThreads::~HashingThreads() {
  // Releasing the guard alone would let run() drain the queue first. stop() makes each thread
  // return after its current handler, which is why unstarted work is dropped; join then waits for
  // those handlers.
  work_.reset();
  context_.stop();
  for (std::thread& thread : threads_) thread.join();
}

void HashingThreads::post(std::function<void()> work) {
  // An exception leaving a handler would leave context_.run(), and nothing in the thread's lambda
  // catches it, so std::thread would call std::terminate.
  boost::asio::post(context_, [work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      std::cerr << "kova-keyserver: hashing failed: " << e.what() << std::endl;
    }
  });
}

}  // namespace orvex::keyserver

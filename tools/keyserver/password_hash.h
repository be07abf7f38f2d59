#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orvex::keyserver {

// Revocation passwords are kept only as salted scrypt hashes:
// "scrypt$<N>$<r>$<p>$<salt, Base64>$<hash, Base64>".
class PasswordHash {
 public:
  // A new hash of `password` with a fresh random salt. Throws
  // std::runtime_error when OpenSSL cannot compute it. Slow on purpose
  // (tens of milliseconds, 16 MiB): never call it on the I/O thread.
  static std::string make(const std::string& password);

  // Whether `password` is the one `stored` (a make() result) was made from;
  // compared in constant time. False for a stored text of another form.
  // Slow like make(): never on the I/O thread.
  static bool matches(const std::string& password, const std::string& stored);
};

// Threads for the slow hashing, so that the I/O thread keeps serving while
// passwords are hashed. Their system name is THREAD_NAME. Dropping the
// object waits for the work that is running and drops the work not started.
class HashingThreads {
 public:
  static constexpr const char* THREAD_NAME = "kova-hash";

  explicit HashingThreads(std::size_t count);
  HashingThreads(const HashingThreads&) = delete;
  HashingThreads& operator=(const HashingThreads&) = delete;
  ~HashingThreads();

  // Runs `work` on one of the threads. Whatever it throws is reported on
  // standard error; it never ends the process.
  void post(std::function<void()> work);

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace orvex::keyserver

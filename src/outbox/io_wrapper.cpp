#include "outbox/io_wrapper.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "orvex/log.h"
#include "outbox/tcp_keepalive.h"

namespace orvex::outbox {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Connects to the first endpoint that answers, with a socket made
// close-on-exec as it is created: an application that starts another
// program must not hand it the link (the child's copy would keep the
// connection open after this client closed it). Asio's own connect opens
// sockets without the flag.
void connectCloseOnExec(asio::ip::tcp::socket& socket,
                        const asio::ip::tcp::resolver::results_type& endpoints,
                        boost::system::error_code& error) {
  error = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    const asio::ip::tcp::endpoint& endpoint = entry.endpoint();
    boost::system::error_code ignored;
    socket.close(ignored);
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      error.assign(errno, boost::system::system_category());
      continue;
    }
    socket.assign(endpoint.protocol(), fd, error);
    if (error) {
      ::close(fd);
      continue;
    }
    socket.connect(endpoint, error);
    if (!error) return;
  }
}

std::string describe(const boost::system::error_code& error) {
  return error.message() + " - Error code: " + std::to_string(error.value());
}

// Runs one piece of endpoint code on the worker thread; whatever it throws is
// logged, never allowed to end the thread (and with it the process).
template <typename F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_CONNECTION,
             std::string("Error on the I/O thread (") + what + "): " + e.what());
  } catch (...) {
    Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_CONNECTION,
             std::string("Error on the I/O thread (") + what + "): unknown exception");
  }
}

}  // namespace

class IOWrapper::Impl {
 public:
  using Done = std::function<void(std::error_code)>;

  explicit Impl(IOListener& listener)
      : listener_(listener), work_(asio::make_work_guard(io_)), worker_([this] { run(); }) {}

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() { shutdown(); }

  const std::string& lastFailure() const { return lastFailure_; }

  void shutdown() {
    if (!worker_.joinable()) return;
    work_.reset();
    io_.stop();
    worker_.join();
    // The worker has finished: the socket may now be released here.
    boost::system::error_code ignored;
    if (socket_) socket_->close(ignored);
    socket_.reset();
    queue_.clear();
  }

  void connect(std::string host, int port) {
    Log::log(LOG_LEVEL_INFO, LOG_CONTEXT_CONNECTION,
             "Connecting to " + host + ":" + std::to_string(port));
    asio::post(io_, [this, host = std::move(host), port] {
      guarded("connect", [&] { doConnect(host, port); });
    });
  }

  void write(std::string data, const Done& done) {
    auto bytes = std::make_shared<const std::string>(std::move(data));
    asio::post(io_, [this, bytes = std::move(bytes), done] {
      guarded("write", [&] {
        queue_.emplace_back(bytes, done);
        doWrite();
      });
    });
  }

  void close() { doClose(); }

  void drop() {
    // A read or write of this socket may still complete; the new generation
    // makes it stale, so only the onDrop() below reports the loss.
    ++generation_;
    doClose();
    post([this] { listener_.onDrop(); });
  }

  void post(std::function<void()> task) {
    asio::post(io_, [task = std::move(task)] { guarded("task", task); });
  }

  void post(std::function<void()> task, long delayMs) {
    // The timer is owned by its own completion, so it lives until that has
    // run (or until the loop is torn down).
    auto timer = std::make_shared<asio::system_timer>(io_);
    timer->expires_after(std::chrono::milliseconds(delayMs));
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code&) {
      guarded("delayed task", task);
    });
  }

 private:
  void run() {
    // run() returns only when stopped; it may also rethrow what a handler
    // let escape (guarded() catches endpoint code, this is the last resort),
    // after which the loop simply carries on.
    for (;;) {
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_CONNECTION,
                 std::string("Error on the I/O thread: ") + e.what());
      } catch (...) {
        Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_CONNECTION, "Error on the I/O thread.");
      }
    }
  }

  void doConnect(const std::string& host, int port) {
    doClose();
    const std::string where = host + ":" + std::to_string(port);
    socket_.emplace(io_);
    const unsigned long generation = ++generation_;
    boost::system::error_code error;
    tcp::resolver resolver(io_);
    const auto endpoints = resolver.resolve(host, std::to_string(port), error);
    if (!error) connectCloseOnExec(*socket_, endpoints, error);
    if (error) {
      lastFailure_ = "Could not connect to " + where + " (" + describe(error) + ")";
      Log::log(LOG_LEVEL_INFO, LOG_CONTEXT_CONNECTION, lastFailure_);
      doClose();
      guarded("onDrop", [&] { listener_.onDrop(); });
      return;
    }
    Log::log(LOG_LEVEL_INFO, LOG_CONTEXT_CONNECTION, "Connected to " + where);
    where_ = where;
    TcpKeepAlive::enable(*socket_);
    // Each put is one small write and each answer waits for the peer; with
    // Nagle's algorithm a put written while the previous one is not yet
    // acknowledged would wait for that acknowledgement (up to the peer's
    // delayed-ACK time) before leaving.
    boost::system::error_code ignored;
    socket_->set_option(tcp::no_delay(true), ignored);
    connected_ = true;
    guarded("onConnect", [&] { listener_.onConnect(); });
    // onConnect may have closed the link again.
    if (socket_ && generation == generation_) doRead();
  }

  void doRead() {
    if (!socket_) return;
    const unsigned long generation = generation_;
    socket_->async_read_some(
        asio::buffer(readBuffer_),
        [this, generation](const boost::system::error_code& error, std::size_t length) {
          // A completion of a socket that a newer connect has replaced says
          // nothing about the current link.
          if (generation != generation_) return;
          if (error) {
            Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_CONNECTION,
                     "Could not read from socket. (" + describe(error) + ")");
            lastFailure_ = "Lost the link to " + where_ + " (" + describe(error) + ")";
            doClose();
            post([this] { listener_.onDrop(); });
            return;
          }
          guarded("onInput",
                  [&] { listener_.onInput(readBuffer_.data(), readBuffer_.data() + length); });
          if (generation == generation_) doRead();
        });
  }

  // Starts the next queued write unless one is in flight on this socket.
  // The entry leaves the queue when its write starts and is completed by
  // that write's own completion, with its real outcome: a close() that
  // comes after the bytes went out must not report them as lost, or the
  // owner would send them twice.
  void doWrite() {
    if (!connected_ || !socket_) {
      drainQueue();
      return;
    }
    if (writing_ || queue_.empty()) return;
    writing_ = true;
    auto entry = std::make_shared<Entry>(std::move(queue_.front()));
    queue_.pop_front();
    const unsigned long generation = generation_;
    asio::async_write(
        *socket_, asio::buffer(*entry->first),
        [this, generation, entry](const boost::system::error_code& error, std::size_t) {
          const bool current = generation == generation_;
          if (current) writing_ = false;
          if (error) {
            // A write cancelled by close() or a newer connect is not a new
            // failure of the link.
            const bool linkFailed = current && socket_;
            if (linkFailed) {
              Log::log(LOG_LEVEL_INFO, LOG_CONTEXT_CONNECTION,
                       "Could not write to socket. (" + describe(error) + ")");
            }
            guarded("write completion",
                    [&] { entry->second(std::make_error_code(std::errc::connection_aborted)); });
            if (linkFailed) {
              doClose();
              post([this] { listener_.onDrop(); });
            }
            return;
          }
          guarded("write completion", [&] { entry->second(std::error_code()); });
          if (current) doWrite();
        });
  }

  void doClose() {
    connected_ = false;
    writing_ = false;  // a write in flight completes on its own
    try {
      if (socket_) {
        Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_CONNECTION, "Closing IO Wrapper socket.");
        boost::system::error_code ignored;
        socket_->cancel(ignored);
        socket_->close(ignored);
        socket_.reset();
      }
      drainQueue();
    } catch (const std::exception& e) {
      Log::log(LOG_LEVEL_DEBUG, LOG_CONTEXT_CONNECTION,
               std::string("Error while closing IO Wrapper: ") + e.what());
    }
  }

  void drainQueue() {
    // Completions may queue new writes; those wait for the next turn.
    std::deque<Entry> failed;
    failed.swap(queue_);
    for (auto& entry : failed) {
      guarded("write completion",
              [&] { entry.second(std::make_error_code(std::errc::connection_aborted)); });
    }
  }

  // Declaration order is destruction order in reverse: the context outlives
  // everything that refers to it; the thread is joined in shutdown().
  asio::io_context io_;
  IOListener& listener_;
  // All of the following are touched only on the worker thread (or in
  // shutdown(), after the worker has been joined).
  bool connected_ = false;
  std::string where_;        // HOST:PORT of the current link
  std::string lastFailure_;  // see IOWrapper::lastFailure
  std::optional<tcp::socket> socket_;
  unsigned long generation_ = 0;  // bumped with every new socket
  using Entry = std::pair<std::shared_ptr<const std::string>, Done>;
  std::deque<Entry> queue_;  // writes not yet started
  bool writing_ = false;     // a write is in flight on the current socket
  std::array<char, READ_BLOCK_SIZE> readBuffer_{};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread worker_;  // last: starts once everything above exists
};

IOWrapper::IOWrapper(IOListener& listener) : impl_(std::make_unique<Impl>(listener)) {}
IOWrapper::IOWrapper(IOWrapper&&) noexcept = default;
IOWrapper& IOWrapper::operator=(IOWrapper&&) noexcept = default;
IOWrapper::~IOWrapper() = default;

void IOWrapper::connect(std::string host, int port) { impl_->connect(std::move(host), port); }

void IOWrapper::write(std::string data, const std::function<void(std::error_code)>& done) {
  impl_->write(std::move(data), done);
}

void IOWrapper::close() { impl_->close(); }

const std::string& IOWrapper::lastFailure() const { return impl_->lastFailure(); }

void IOWrapper::drop() { impl_->drop(); }

void IOWrapper::post(std::function<void()> task) { impl_->post(std::move(task)); }

void IOWrapper::post(std::function<void()> task, long delayMs) {
  impl_->post(std::move(task), delayMs);
}

void IOWrapper::shutdown() {
  if (impl_) impl_->shutdown();
}

}  // namespace orvex::outbox

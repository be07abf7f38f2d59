/*
 * Implements FlakyProxy. An io_context running on its own thread accepts loopback connections, and
 * each accepted link gets a Session kept alive through shared_from_this by whichever of its
 * handlers is pending. The Session connects to the target port and runs two independent
 * read-then-write loops, one per direction. Each Session draws one byte budget at accept time, and
 * both directions subtract from it. The read that reaches the budget forwards only the bytes still
 * allowed, counts one cut and closes both sockets.
 */
#include "integration/flaky_proxy.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <memory>

namespace kova_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class FlakyProxy::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket client, std::size_t budget, std::atomic<int>& cuts)
      : client_(std::move(client)), server_(client_.get_executor()), budget_(budget), cuts_(cuts) {}

  void start(unsigned short targetPort) {
    server_.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), targetPort),
                          [self = shared_from_this()](const boost::system::error_code& error) {
                            if (error) {
                              self->close();
                              return;
                            }
                            // Each direction has its own buffer, so the two loops never overwrite
                            // each other's data.
                            self->forward(self->client_, self->server_, self->up_);
                            self->forward(self->server_, self->client_, self->down_);
                          });
  }

 private:
  using Buffer = std::array<char, 4096>;

  void forward(tcp::socket& from, tcp::socket& to, Buffer& buffer) {
    from.async_read_some(
        asio::buffer(buffer), [self = shared_from_this(), &from, &to, &buffer](
                                  const boost::system::error_code& error, std::size_t length) {
          if (error || self->closed_) {
            self->close();
            return;
          }
          // A read that reaches or exceeds the budget cuts the link. With budget 100 and a read of
          // 150, 100 bytes pass and the budget drops to 0. An exact read of 100 also cuts, and a
          // budget of 0 cuts on the first read with nothing passed.
          const bool cut = length >= self->budget_;
          const std::size_t passed = cut ? self->budget_ : length;
          self->budget_ -= passed;
          asio::async_write(to, asio::buffer(buffer.data(), passed),
                            [self, &from, &to, &buffer, cut](
                                const boost::system::error_code& failed, std::size_t) {
                              // Handlers run on one thread, and close() sets closed_, so a link is
                              // counted as cut at most once even when both directions hit the
                              // budget.
                              if (cut && !self->closed_) ++self->cuts_;
                              if (failed || cut || self->closed_) {
                                self->close();
                                return;
                              }
                              // Reads again only after the write completes, which keeps the buffer
                              // free for reuse.
                              self->forward(from, to, buffer);
                            });
        });
  }

  void close() {
    closed_ = true;
    // Close errors are ignored because either socket may already be closed.
    boost::system::error_code ignored;
    client_.close(ignored);
    server_.close(ignored);
  }

  tcp::socket client_;
  tcp::socket server_;
  std::size_t budget_;
  std::atomic<int>& cuts_;
  bool closed_ = false;
  Buffer up_{};
  Buffer down_{};
};

FlakyProxy::FlakyProxy(unsigned short targetPort, unsigned seed, std::size_t minBytes,
                       std::size_t maxBytes)
    : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      targetPort_(targetPort),
      port_(acceptor_.local_endpoint().port()),
      random_(seed),
      budget_(minBytes, maxBytes) {
  // The first accept is queued before run() starts, so the context has work and does not return at
  // once.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

FlakyProxy::~FlakyProxy() {
  // Links still open are closed when the context drops their handlers.
  io_.stop();
  thread_.join();
}

void FlakyProxy::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
    // An error ends the accept loop without queuing another accept.
    if (error) return;  // closed
    ++links_;
    // The budget is drawn on the I/O thread, the only user of random_.
    std::make_shared<Session>(std::move(socket), budget_(random_), cuts_)->start(targetPort_);
    accept();
  });
}

}  // namespace kova_test

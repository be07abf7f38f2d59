/*
 * Runs a background thread that subscribes to the records channel and turns each announcement from
 * another node into a StoredRecord posted onto the relay's executor. The constructor opens a wake
 * pipe and starts the thread; the destructor sets stop_, writes one byte to break any poll, and
 * joins. run() calls listen() again after each failure, pausing between attempts, and logs a cut
 * and a resumption once each. Handler callbacks always run on the executor, never on this thread.
 */
#include <poll.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "record_text.h"
#include "redis_parts.h"
#include "relay_log.h"

namespace orvex::relay::redis {

RedisFeed::RedisFeed(RedisEndpoint endpoint, std::string node,
                     boost::asio::any_io_executor executor, FeedHandler handler)
    : endpoint_(std::move(endpoint)),
      channel_(channelOf(endpoint_)),
      node_(std::move(node)),
      executor_(std::move(executor)),
      handler_(std::move(handler)) {
  // The pipe must exist before the thread starts, since run() polls its read end.
  if (::pipe(wake_) != 0) throw StoreError(std::string("pipe: ") + std::strerror(errno));
  thread_ = std::thread([this] { run(); });
}

RedisFeed::~RedisFeed() {
  // stop_ is set before the byte is written, so the thread sees it once poll wakes.
  stop_ = true;
  const char byte = 0;
  [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void RedisFeed::run() {
  bool lost = false;
  while (!stop_) {
    try {
      listen(lost);
    } catch (const std::exception& e) {
      if (stop_) break;
      if (!lost) logLine(Severity::kError, "record feed from Redis cut: " + std::string(e.what()));
      lost = true;
    }
    waitFor(RETRY_PAUSE);
  }
}

// Reads through the hiredis reader and buffers directly, instead of the blocking redisGetReply, so
// one poll can wait on both the socket and the wake pipe with no timeout.
void RedisFeed::listen(bool& lost) {
  Context context = connect(endpoint_, COMMAND_TIMEOUT);
  appendCommand(context.get(), {"SUBSCRIBE", channel_});
  bool subscribed = false;
  while (!stop_) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(context.get(), &raw) != REDIS_OK)
      throw StoreError(contextError(context.get()));
    if (raw == nullptr) {
      // Nothing complete buffered: write what is pending, wait for bytes.
      int done = 0;
      while (!done) {
        if (redisBufferWrite(context.get(), &done) != REDIS_OK)
          throw StoreError(contextError(context.get()));
      }
      pollfd fds[2] = {{context->fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // EINTR falls through to the loop, which asks the reader again. POLLHUP or POLLERR trigger a
      // read, which then reports the failure as a StoreError.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR)
        throw StoreError(std::string("poll: ") + std::strerror(errno));
      if (stop_) return;
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
          redisBufferRead(context.get()) != REDIS_OK) {
        throw StoreError(contextError(context.get()));
      }
      continue;
    }
    const Reply reply(static_cast<redisReply*>(raw));
    // Subscription replies and messages are arrays of kind, channel, payload; anything shorter is
    // skipped.
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) continue;
    const std::string kind = text(reply->element[0]);
    // Each connection posts resumed() once, on its first confirmation, so the handler can fetch
    // what was stored while no one was subscribed.
    if (kind == "subscribe" && !subscribed) {
      subscribed = true;
      if (lost) logLine(Severity::kWarning, "record feed from Redis resumed");
      lost = false;
      // Whatever was announced while nobody listened is in the store.
      boost::asio::post(executor_, [resumed = handler_.resumed] { resumed(); });
    } else if (kind == "message") {
      announce(reply->element[2]);
    }
  }
}

void RedisFeed::announce(const redisReply* payload) {
  if (payload->type != REDIS_REPLY_STRING) return;
  const std::string_view message(payload->str, payload->len);
  std::string_view parts[4];
  std::size_t at = 0;
  for (auto& part : parts) {
    const auto space = message.find(' ', at);
    // The payload is "node tenant uid ticket tail": four space-ended fields, then the tail. "n1 t
    // u 7 AB" gives ticket 7 for tenant t, uid u, with tail "AB".
    if (space == std::string_view::npos) return;
    part = message.substr(at, space - at);
    at = space + 1;
  }
  if (parts[0] == node_) return;  // handed out when it was stored
  StoredRecord record;
  auto [ptr, ec] =
      std::from_chars(parts[3].data(), parts[3].data() + parts[3].size(), record.ticket);
  // The ticket must fill its whole field and be positive; anything else is logged and dropped.
  if (ec != std::errc() || ptr != parts[3].data() + parts[3].size() || record.ticket <= 0) {
    logLine(Severity::kWarning, "skipped a malformed record announcement");
    return;
  }
  // Composed here, off the event loop.
  record.body = bodyWithTicket(record.ticket, std::string(message.substr(at)));
  Address address{std::string(parts[1]), std::string(parts[2])};
  boost::asio::post(executor_, [deliver = handler_.record, address = std::move(address),
                                record = std::move(record)] { deliver(address, record); });
}

// Polls only the wake pipe, so the destructor cuts the pause short.
void RedisFeed::waitFor(std::chrono::milliseconds pause) {
  if (stop_) return;
  pollfd fd{wake_[0], POLLIN, 0};
  ::poll(&fd, 1, static_cast<int>(pause.count()));
}
}  // namespace orvex::relay::redis

#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame_reader.h"
#include "http_form.h"
#include "relay_log.h"
#include "session.h"

namespace orvex::relay {

class Link;

// What a link hands on. All calls come from the relay's event-loop thread.
class LinkHandler {
 public:
  virtual ~LinkHandler() = default;
  // One framed packet, header removed.
  virtual void onPacket(const std::shared_ptr<Link>& link, const std::string& packet) = 0;
  // One request of the one-shot HTTP form.
  virtual void onHttpRequest(const std::shared_ptr<Link>& link, const HttpRequest& request) = 0;
  // The link has closed; called once. The handler must drop every reference
  // it keeps to the link.
  virtual void onClosed(Link& link) = 0;
};

// One accepted TCP connection. It reads in blocks, tells framed packets from
// the HTTP form by the first bytes ("0" or "GET "), cuts the stream, and
// writes through a queue with at most one write in flight, which gathers
// everything queued when it starts. A link whose
// bytes do not frame is closed; so is one whose queue would grow past the
// limit, because its reader does not keep up. TCP keepalive is on, so a peer
// that vanished without closing is noticed; a deadline set by the owner
// closes a link that has not done what it must by then, and an idle limit
// closes one whose peer has stopped sending.
class Link : public std::enable_shared_from_this<Link> {
 public:
  static constexpr std::size_t READ_BLOCK = 64 * 1024;

  Link(boost::asio::ip::tcp::socket socket, LinkHandler& handler, std::size_t queueLimit,
       std::uint64_t id);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void start();
  // Queues bytes for writing; `written` runs once they are on the wire (never
  // when the link closes first). Returns false, and closes the link, when the
  // bytes would push the queue past its limit; false also when closed.
  bool send(std::string bytes, std::function<void()> written = {});
  // Closes now; queued bytes are dropped. The reason is logged.
  void close(const std::string& reason, Severity severity = Severity::kInfo);
  // Stops reading and closes once the queue has been written.
  void closeAfterFlush(const std::string& reason);
  // Closes the link, with `reason`, unless clearDeadline() is called within
  // `after`. A new deadline replaces the previous one.
  void setDeadline(std::chrono::milliseconds after, const std::string& reason);
  void clearDeadline();
  // From now on, closes the link once `limit` has passed since its peer
  // last did something (see touch()). Only the first call counts.
  void watchIdle(std::chrono::milliseconds limit);
  // Marks the peer active now: the owner calls it for what its peer sends
  // that counts as activity.
  void touch() { lastActivity_ = std::chrono::steady_clock::now(); }
  std::chrono::steady_clock::time_point lastActivity() const { return lastActivity_; }
  // Who is at the other end, as the relay shares out its links: the IPv4
  // address, or the /64 prefix of an IPv6 address (one site's hosts).
  const std::string& addressGroup() const { return addressGroup_; }

  bool isOpen() const { return open_; }
  boost::asio::any_io_executor executor() { return socket_.get_executor(); }
  std::size_t queuedBytes() const { return queuedBytes_; }
  std::size_t queueLimit() const { return queueLimit_; }
  std::uint64_t id() const { return id_; }
  Session& session() { return session_; }

 private:
  enum class Mode { kUnknown, kFramed, kHttp };
  struct Outgoing {
    std::string bytes;
    std::function<void()> written;
  };

  void readSome();
  void onInput(const char* data, std::size_t size);
  void dispatch(const char* data, std::size_t size);
  void drainFrames();
  void drainRequests();
  void writeFront();
  void armIdleTimer(std::chrono::steady_clock::duration after);

  boost::asio::ip::tcp::socket socket_;
  LinkHandler& handler_;
  const std::size_t queueLimit_;
  const std::uint64_t id_;
  Session session_;
  std::string peer_;  // remote address, for the log
  std::string addressGroup_;
  std::string closeReason_;
  boost::asio::steady_timer deadline_;
  std::uint64_t deadlineGeneration_ = 0;  // tells a replaced deadline's expiry from the current one
  boost::asio::steady_timer idleTimer_;
  std::chrono::milliseconds idleLimit_{0};  // zero: not watched
  std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();

  std::array<char, READ_BLOCK> readBuffer_{};
  std::string sniffed_;  // first bytes while the mode is unknown
  Mode mode_ = Mode::kUnknown;
  FrameReader frames_;
  HttpRequestReader requests_;

  std::deque<Outgoing> queue_;  // the first inFlight_ entries are being written
  std::size_t inFlight_ = 0;
  std::vector<boost::asio::const_buffer> gather_;  // the write in flight, one buffer per entry
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool open_ = true;
  bool closing_ = false;  // closeAfterFlush() was called
};

}  // namespace orvex::relay

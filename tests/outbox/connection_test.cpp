#include "outbox/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "loopback_peer.h"
#include "orvex/exception.h"
#include "orvex/log.h"
#include "outbox/request.h"
#include "outbox/util.h"
#include "support/log_capture.h"
#include "support/tcp_table.h"

namespace orvex::outbox {
namespace {

using namespace std::chrono_literals;

const std::string PUBLIC_KEY = "pppppppppppppppppppppppppppppppp";
const std::string PRIVATE_KEY = "ssssssssssssssssssssssssssssssss";
const std::string UID = "~" + std::string(40, 'a');

// Thread-safe journal of what reached inboxes and hook points.
class Journal {
 public:
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  std::vector<std::string> wait(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return entries_.size() >= count; });
    return entries_;
  }
  std::vector<std::string> now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// A delivered record: the message content under "payload", metadata around.
Values delivered(const std::string& text, const std::string& seq = "1") {
  Values record = Values::init("from", "#peer");
  record["myseq"] = seq;
  record["payload"]["text"] = text;
  return record;
}

Values passOn(const Values& payload, const Values& options) {
  Values r;
  r["payload"] = payload;
  r["options"] = options;
  return r;
}

std::string framed(const Values& record, const std::string& key = PRIVATE_KEY) {
  return Util::toPacket(record, PUBLIC_KEY, key);
}

class ConnectionInput : public ::testing::Test {
 protected:
  ConnectionInput() {
    notifier_.addInbox(Inbox([this](const Values& payload, const Values& options) {
      journal_.add(payload.getString("text") + "@" + options.getString("myseq"));
    }));
  }

  // Feeds bytes on the worker thread as if the socket had read them (the
  // connection is not started, so no socket competes).
  void feed(const std::string& bytes) {
    std::promise<void> done;
    link_.post([&] {
      try {
        link_.onInput(bytes.data(), bytes.data() + bytes.size());
      } catch (const std::exception& e) {
        journal_.add(std::string("escaped: ") + e.what());
      }
      done.set_value();
    });
    done.get_future().wait();
  }

  Journal journal_;
  Notifier notifier_;
  Hooks hooks_;
  Connection link_{notifier_, hooks_, "127.0.0.1", 9, PUBLIC_KEY, PRIVATE_KEY, UID};
};

TEST_F(ConnectionInput, AssemblesPacketsFromSingleBytes) {
  const std::string packet = framed(delivered("hello"));
  for (std::size_t i = 0; i + 1 < packet.size(); ++i) {
    feed(packet.substr(i, 1));
    ASSERT_TRUE(journal_.now().empty()) << "delivered after byte " << i;
  }
  feed(packet.substr(packet.size() - 1));
  EXPECT_EQ(journal_.now(), std::vector<std::string>{"hello@1"});
}

TEST_F(ConnectionInput, ProcessesEveryPacketOfAChunk) {
  const std::string third = framed(delivered("three", "3"));
  feed(framed(delivered("one", "1")) + framed(delivered("two", "2")) + third.substr(0, 20));
  EXPECT_EQ(journal_.now(), (std::vector<std::string>{"one@1", "two@2"}));
  feed(third.substr(20));
  EXPECT_EQ(journal_.now(), (std::vector<std::string>{"one@1", "two@2", "three@3"}));
}

TEST_F(ConnectionInput, SkipsEmptyPacketsAndDropsForgedOnes) {
  kova_test::LogCapture capture;
  Log::setLogConditions(LOG_LEVEL_DEBUG, LOG_CONTEXT_ALL);
  feed("0aaaa" + framed(delivered("forged"), PUBLIC_KEY) + framed(delivered("real")));
  EXPECT_EQ(journal_.now(), std::vector<std::string>{"real@1"});
  EXPECT_TRUE(kova_test::logged(capture, "Could not decode message."));
  EXPECT_TRUE(kova_test::logged(capture, "Message service connected."));
}

TEST_F(ConnectionInput, BadAccessStopsTheInputUntilMoreArrives) {
  kova_test::LogCapture capture;
  feed(Util::putMetaInfo(Util::sign(Util::encode(Values::init("error", "bad access")), PUBLIC_KEY,
                                    "unknown key unknown key unknown ")) +
       framed(delivered("after")));
  EXPECT_TRUE(kova_test::logged(capture, "BAD ACCESS (API keys)"));
  EXPECT_TRUE(journal_.now().empty());
  feed(framed(delivered("next")));
  EXPECT_EQ(journal_.now(), (std::vector<std::string>{"after@1", "next@1"}));
}

TEST_F(ConnectionInput, RecordsWithoutContentOrWithBadJsonAreDropped) {
  kova_test::LogCapture capture;
  Values noPayload = Values::init("from", "#peer");
  Values textPayload = noPayload;
  textPayload["payload"] = "not a record";
  const std::string notJson = Util::putMetaInfo(
      Util::sign("3" + Util::base64Encode("{ broken", true), PUBLIC_KEY, PRIVATE_KEY));
  feed(framed(noPayload) + framed(textPayload) + notJson + framed(delivered("ok")));
  EXPECT_EQ(journal_.now(), std::vector<std::string>{"ok@1"});
  EXPECT_TRUE(kova_test::logged(capture, "Could not decode message. (Could not parse JSON"));
}

TEST_F(ConnectionInput, LostFramingDropsTheBufferedInput) {
  kova_test::LogCapture capture;
  feed("garbage that is no header" + framed(delivered("lost")));
  EXPECT_TRUE(journal_.now().empty());
  EXPECT_TRUE(kova_test::logged(capture, "Could not frame the input"));
}

TEST_F(ConnectionInput, HooksSeeTheRecordAndItsParts) {
  std::vector<std::string> seen;
  hooks_.afterReceive(Filter::NO_FILTER,
                      Hook([&](const Values& p, const Values& o, const Callback& next) {
                        seen.push_back("afterReceive " + o.getString("endpoint") + " " +
                                       p.getValues("payload").getString("text"));
                        next(passOn(p, o));
                      }));
  hooks_.beforeNotify(Filter::NO_FILTER,
                      Hook([&](const Values& p, const Values& o, const Callback&) {
                        // Held back: nothing reaches the inbox.
                        seen.push_back("beforeNotify " + p.getString("text") + " from " +
                                       o.getString("from") + (o.containsKey("payload") ? "!" : ""));
                      }));
  feed(framed(delivered("x")));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"afterReceive connection x", "beforeNotify x from #peer"}));
  EXPECT_TRUE(journal_.now().empty());
}

TEST_F(ConnectionInput, AFetchHookThatThrowsCostsNoInput) {
  kova_test::LogCapture capture;
  hooks_.beforeSend(Filter::NO_FILTER, Hook([](const Values&, const Values&, const Callback&) {
                      throw Exception("hook failed");
                    }));
  // The service's first bytes make the connection fetch; the hook refuses.
  feed(framed(delivered("first")) + framed(delivered("second")));
  EXPECT_EQ(journal_.now(), (std::vector<std::string>{"first@1", "second@1"}));
  EXPECT_TRUE(kova_test::logged(capture, "Could not send the fetch command: hook failed"));
  EXPECT_FALSE(kova_test::logged(capture, "Could not frame the input"));
}

TEST(Connection, RefusesPacketsTooLongForTheHeader) {
  Notifier notifier;
  Hooks hooks;
  Connection link(notifier, hooks, "127.0.0.1", 9, PUBLIC_KEY, PRIVATE_KEY, UID);
  EXPECT_THROW(link.add(Values::init("text", std::string(50000, 'x')), Values::init("to", "rest")),
               IllegalArgumentException);
  EXPECT_NO_THROW(
      link.add(Values::init("text", std::string(40000, 'x')), Values::init("to", "rest")));
}

// A record `depth` levels deep: objects {"n": ...} around an empty object.
Values nestedRecord(int depth) {
  Values record;
  Json::Value* level = &record;
  for (int i = 1; i < depth; ++i) level = &(*level)["n"];
  *level = Json::Value(Json::objectValue);
  return record;
}

// What the client sends must fit the service's copy of it: the packet
// leaves room for what the service adds, and nesting is bounded.
TEST(Connection, RefusesCommandsBeyondTheSendLimits) {
  Notifier notifier;
  Hooks hooks;
  Connection link(notifier, hooks, "127.0.0.1", 9, PUBLIC_KEY, PRIVATE_KEY, UID);
  const Values options = Values::init("to", "rest");
  // The command holds the options and the payload one level below them.
  EXPECT_NO_THROW(link.add(nestedRecord(Util::MAX_NESTING_DEPTH - 1), options));
  try {
    link.add(nestedRecord(Util::MAX_NESTING_DEPTH), options);
    ADD_FAILURE() << "a command 65 levels deep was accepted";
  } catch (const IllegalArgumentException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Message nested too deeply: at most 64 levels of arrays and objects fit.");
  }

  // The longest text whose packet still fits, found by the packet's own
  // size; one character more is refused, although the length header could
  // still hold it.
  const auto packetSize = [&](std::size_t length) {
    Values command = options;
    command["myseq"] = "1";
    command["payload"]["text"] = std::string(length, 'x');
    return Util::sign(Util::encode(command), PUBLIC_KEY, PRIVATE_KEY).size();
  };
  const auto limit = static_cast<std::size_t>(Util::MAX_SENT_PACKET_LENGTH);
  std::size_t fits = 40000;
  std::size_t tooLong = 60000;
  while (tooLong - fits > 1) {
    const std::size_t middle = (fits + tooLong) / 2;
    (packetSize(middle) <= limit ? fits : tooLong) = middle;
  }
  ASSERT_LT(packetSize(fits + 1), static_cast<std::size_t>(Util::MAX_PACKET_LENGTH));
  Values fitting = options;
  fitting["myseq"] = "1";
  EXPECT_NO_THROW(link.add(Values::init("text", std::string(fits, 'x')), fitting));
  EXPECT_THROW(link.add(Values::init("text", std::string(fits + 1, 'x')), fitting),
               IllegalArgumentException);
}

TEST(Endpoint, ReconnectDelaysGrowByATenthUpToOneMinute) {
  const std::vector<std::pair<int, long>> delays = {{0, 1000},    {1, 1100},      {2, 1210},
                                                    {10, 2593},   {42, 54763},    {43, 60000},
                                                    {500, 60000}, {100000, 60000}};
  for (const auto& [attempt, delay] : delays) {
    EXPECT_EQ(Endpoint::reconnectDelay(attempt), delay) << "attempt " << attempt;
  }
}

// A link on which the service stays silent is pinged with the bind packet
// (which the service answers), and replaced when the ping goes unanswered.
TEST(Connection, PingsASilentLinkAndReplacesADeadOne) {
  kova_test::LoopbackPeer peer;
  Notifier notifier;
  Hooks hooks;
  Connection link(notifier, hooks, "127.0.0.1", peer.port(), PUBLIC_KEY, PRIVATE_KEY, UID);
  link.setSilenceLimit(600ms);
  link.start();
  peer.accept();
  EXPECT_EQ(peer.readRecord(PRIVATE_KEY).getString("action"), "bind");
  peer.send(framed(delivered("hello")));
  EXPECT_EQ(peer.readRecord(PRIVATE_KEY).getString("action"), "fetch");
  // Answered pings keep the link, well beyond the silence limit.
  for (int round = 0; round < 4; ++round) {
    EXPECT_EQ(peer.readRecord(PRIVATE_KEY).getString("action"), "bind") << "round " << round;
    peer.send(framed(Values::init("action", "bind")));
  }
  // An unanswered one does not.
  EXPECT_EQ(peer.readRecord(PRIVATE_KEY).getString("action"), "bind");
  EXPECT_TRUE(peer.closedByPeer(3s));
  peer.accept(3s);
  EXPECT_EQ(peer.readRecord(PRIVATE_KEY).getString("action"), "bind");
  link.stop();
}

// A client that only receives still speaks: the service closes links whose
// clients stay silent, even while it delivers records to them.
TEST(Connection, SpeaksWhileItOnlyReceives) {
  kova_test::LoopbackPeer peer;
  Notifier notifier;
  Hooks hooks;
  Connection link(notifier, hooks, "127.0.0.1", peer.port(), PUBLIC_KEY, PRIVATE_KEY, UID);
  link.setSilenceLimit(600ms);
  link.start();
  peer.accept();
  EXPECT_EQ(peer.readRecord(PRIVATE_KEY).getString("action"), "bind");
  peer.send(framed(delivered("first")));
  EXPECT_EQ(peer.readRecord(PRIVATE_KEY).getString("action"), "fetch");
  // Records keep coming, 50 ms apart, so the link is never silent; the
  // bind still goes out again (every 300 ms here).
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; !peer.hasInput() && std::chrono::steady_clock::now() - start < 3s; ++i) {
    peer.send(framed(delivered("record " + std::to_string(i))));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(peer.hasInput()) << "the client said nothing while it received";
  EXPECT_EQ(peer.readRecord(PRIVATE_KEY).getString("action"), "bind");
  link.stop();
}

// The descriptor of this process's TCP socket from `localPort` to
// `remotePort` on the loopback address, or -1.
int loopbackSocket(unsigned short localPort, unsigned short remotePort) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
        local.sin_family != AF_INET) {
      continue;
    }
    if (ntohs(local.sin_port) == localPort && ntohs(peer.sin_port) == remotePort) return fd;
  }
  return -1;
}

// The live link's socket: probed by keepalive when idle, and close-on-exec,
// since a program the application starts must not inherit the link (its
// copy would keep the connection open after the client closed it).
TEST(Connection, TheSocketProbesAnIdlePeerAndIsNotInherited) {
  kova_test::LoopbackPeer peer;
  Notifier notifier;
  Hooks hooks;
  Connection link(notifier, hooks, "127.0.0.1", peer.port(), PUBLIC_KEY, PRIVATE_KEY, UID);
  link.start();
  peer.accept();
  EXPECT_EQ(peer.readRecord(PRIVATE_KEY).getString("action"), "bind");
  const auto localPort = peer.remotePort();
  const auto remotePort = static_cast<unsigned short>(peer.port());
  EXPECT_TRUE(kova_test::keepAliveArmed(localPort, remotePort, 60s));
  const int fd = loopbackSocket(localPort, remotePort);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  link.stop();
}

// The live link: bind first on every connect, fetch once the service
// answers, queued packets after the bind.
TEST(Connection, BindsFetchesAndKeepsPacketsAcrossReconnects) {
  int port = 0;
  { port = kova_test::LoopbackPeer().port(); }
  Journal journal;
  Notifier notifier;
  Hooks hooks;
  notifier.addInbox(Inbox([&](const Values& payload, const Values&) {
    journal.add("deliver " + payload.getString("text"));
  }));
  hooks.beforeSend(Filter::NO_FILTER,
                   Hook([&](const Values& p, const Values& o, const Callback& next) {
                     journal.add("send " + p.getString("action"));
                     next(passOn(p, o));
                   }));
  Connection link(notifier, hooks, "127.0.0.1", port, PUBLIC_KEY, PRIVATE_KEY, UID);
  link.start();
  // Nobody listens yet: the put waits in the queue.
  Values options = Values::init("to", "rest");
  options["action"] = "put";
  link.add(Values::init("text", "early"), options);

  kova_test::LoopbackPeer peer(port);
  peer.accept(5s);  // the next attempt comes about a second after the first
  Values bind = peer.readRecord(PRIVATE_KEY);
  EXPECT_EQ(bind.getString("action"), "bind");
  EXPECT_EQ(bind.getString("uid"), UID);
  const Values put = peer.readRecord(PRIVATE_KEY);
  EXPECT_EQ(put.getValues("payload").getString("text"), "early");
  EXPECT_TRUE(put.containsString("myseq"));

  peer.send(framed(delivered("first")));
  EXPECT_EQ(peer.readRecord(PRIVATE_KEY).getString("action"), "fetch");
  // The fetch went out before the first packet was handed on.
  EXPECT_EQ(journal.wait(3), (std::vector<std::string>{"send put", "send fetch", "deliver first"}));

  // The link drops: the client comes back at once and binds again, and the
  // bind is not queued twice.
  peer.close();
  peer.accept();
  EXPECT_EQ(peer.readRecord(PRIVATE_KEY).getString("action"), "bind");
  peer.send(framed(delivered("second")));
  EXPECT_EQ(peer.readRecord(PRIVATE_KEY).getString("action"), "fetch");
  EXPECT_EQ(journal.wait(5).back(), "deliver second");

  // stop() closes the link and no reconnect follows.
  link.stop();
  EXPECT_TRUE(peer.closedByPeer());
  EXPECT_TRUE(peer.noNewLink(1500ms));
}

// An acknowledged put stays until the service names it: after a reconnect
// the unacknowledged ones go out again right after the bind, in order and
// unchanged, ahead of what was queued later. A delivered record that looks
// like an acknowledgement (it has content) settles nothing.
TEST(Connection, ResendsUnacknowledgedPutsRightAfterTheBind) {
  int port = 0;
  { port = kova_test::LoopbackPeer().port(); }
  Journal journal;
  Notifier notifier;
  Hooks hooks;
  notifier.addInbox(Inbox([&](const Values& payload, const Values&) {
    journal.add("deliver " + payload.getString("text"));
  }));
  Connection link(notifier, hooks, "127.0.0.1", port, PUBLIC_KEY, PRIVATE_KEY, UID);
  const auto put = [&](const std::string& name) {
    Values options = Values::init("target", UID);
    options["ack"] = "yes";
    options["putid"] = name + std::string(Util::PUT_ID_LENGTH - name.size(), 'x');
    link.add(Values::init("text", name), options, Callback([&journal, name](const Values& r) {
               journal.add(name + " " + r.getString("result"));
             }));
  };
  const auto ack = [](const std::vector<std::string>& names) {
    Values record = Values::init("action", "ack");
    record["acks"] = Json::Value(Json::arrayValue);
    for (const auto& name : names) {
      Values entry =
          Values::init("putid", name + std::string(Util::PUT_ID_LENGTH - name.size(), 'x'));
      entry["result"] = "success";
      entry["tickets"].append("7");
      record["acks"].append(entry);
    }
    return record;
  };
  Values bindAnswer = Values::init("action", "bind");
  bindAnswer["result"] = "success";
  bindAnswer["ack"] = "yes";
  const auto text = [](const Values& record) {
    return record.getValues("payload").getString("text");
  };

  link.start();
  put("A");
  put("B");
  kova_test::LoopbackPeer peer(port);
  peer.accept(5s);
  EXPECT_EQ(peer.readRecord(PRIVATE_KEY).getString("action"), "bind");
  peer.readPacket();  // A
  const std::string packetB = peer.readPacket();
  peer.send(framed(bindAnswer));
  EXPECT_EQ(peer.readRecord(PRIVATE_KEY).getString("action"), "fetch");
  peer.send(framed(ack({"A"})));
  EXPECT_EQ(journal.wait(1), std::vector<std::string>{"A stored"});

  peer.close();
  put("C");
  peer.accept();
  EXPECT_EQ(peer.readRecord(PRIVATE_KEY).getString("action"), "bind");
  EXPECT_EQ(peer.readPacket(), packetB) << "B goes again, unchanged";
  Values c;
  ASSERT_TRUE(Util::fromPacket(peer.readPacket(), PRIVATE_KEY, c));
  EXPECT_EQ(text(c), "C");
  peer.send(framed(bindAnswer));
  EXPECT_EQ(peer.readRecord(PRIVATE_KEY).getString("action"), "fetch");

  // A peer's put dressed as an acknowledgement is an ordinary delivery.
  Values forged = ack({"B", "C"});
  forged["payload"]["text"] = "forged";
  peer.send(framed(forged));
  EXPECT_EQ(journal.wait(2).back(), "deliver forged");
  peer.send(framed(ack({"B", "C"})));
  EXPECT_EQ(journal.wait(4),
            (std::vector<std::string>{"A stored", "deliver forged", "B stored", "C stored"}));
  link.stop();
}

TEST(Connection, RestartSoonAfterStopMakesOneLink) {
  kova_test::LoopbackPeer peer;
  Notifier notifier;
  Hooks hooks;
  Connection link(notifier, hooks, "127.0.0.1", peer.port(), PUBLIC_KEY, PRIVATE_KEY, UID);
  link.start();
  peer.accept();
  EXPECT_EQ(peer.readRecord(PRIVATE_KEY).getString("action"), "bind");
  link.stop();
  EXPECT_TRUE(peer.closedByPeer());
  link.start();
  peer.accept();
  EXPECT_EQ(peer.readRecord(PRIVATE_KEY).getString("action"), "bind");
  // The reconnect step scheduled by the first start (due after 1 s) must
  // not open a second link over this one.
  EXPECT_TRUE(peer.noNewLink(1500ms));
}

TEST(Request, SendsGetRequestsAndReadsResponses) {
  kova_test::LoopbackPeer peer;
  Journal journal;
  Notifier notifier;
  Hooks hooks;
  notifier.addInbox(Inbox([&](const Values& payload, const Values& options) {
    journal.add(payload.getString("answer") + " " + options.getString("endpoint"));
  }));
  Request request(notifier, hooks, "127.0.0.1", peer.port(), PUBLIC_KEY, PRIVATE_KEY, "#subject");
  request.start();
  Values command = Values::init("action", "unit.exist");
  command["myseq"] = "mine";
  request.add(command);
  request.add(Values::init("action", "second"));
  peer.accept();

  const std::string head = peer.readUntil("\r\n\r\n");
  ASSERT_EQ(head.rfind("GET /packet/1", 0), 0u) << head;
  const std::string tail =
      "?format=packet HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n\r\n";
  ASSERT_EQ(head.substr(head.size() - tail.size()), tail);
  Values sent;
  ASSERT_TRUE(Util::fromPacket(head.substr(12, head.size() - tail.size() - 12), PRIVATE_KEY, sent));
  EXPECT_EQ(sent.getString("subject"), "#subject");
  EXPECT_EQ(sent.getString("myseq"), "mine");
  const std::string second = peer.readUntil("\r\n\r\n");
  Values sentSecond;
  ASSERT_TRUE(Util::fromPacket(second.substr(12, second.size() - tail.size() - 12), PRIVATE_KEY,
                               sentSecond));
  EXPECT_TRUE(sentSecond.containsString("myseq"));

  auto packet = [](const std::string& answer) {
    return Util::sign(Util::encode(Values::init("answer", answer)), PUBLIC_KEY, PRIVATE_KEY);
  };
  const std::string plain = packet("plain");
  const std::string chunkedPacket = packet("chunked");
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + [&] {
    std::string body;
    for (std::size_t at = 0; at < chunkedPacket.size(); at += 100) {
      const std::string part = chunkedPacket.substr(at, 100);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", part.size());
      body += std::string(size) + "\r\n" + part + "\r\n";
    }
    return body.substr(0, body.size() - 2);
  }() + "\r\n0\r\n\r\n";
  peer.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(plain.size()) + "\r\n\r\n" +
            plain + "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n" + chunked);
  EXPECT_EQ(journal.wait(2), (std::vector<std::string>{"plain request", "chunked request"}));

  // A response whose length cannot be read: dropped with the link, which
  // comes back.
  kova_test::LogCapture capture;
  peer.send("HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\n" + plain);
  EXPECT_TRUE(peer.closedByPeer());
  peer.accept();
  const std::string after = packet("after");
  peer.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(after.size()) + "\r\n\r\n" +
            after);
  EXPECT_EQ(journal.wait(3).back(), "after request");
  EXPECT_TRUE(kova_test::logged(capture, "Malformed Content-Length"));
}

// A signed packet carrying {"answer": text}, as the service would send it.
std::string answerPacket(const std::string& answer) {
  return Util::sign(Util::encode(Values::init("answer", answer)), PUBLIC_KEY, PRIVATE_KEY);
}

std::string withLength(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Request, ChunkedBodiesOfEveryShapeKeepTheFraming) {
  kova_test::LoopbackPeer peer;
  Journal journal;
  Notifier notifier;
  Hooks hooks;
  notifier.addInbox(Inbox(
      [&](const Values& payload, const Values&) { journal.add(payload.getString("answer")); }));
  Request request(notifier, hooks, "127.0.0.1", peer.port(), PUBLIC_KEY, PRIVATE_KEY, "#subject");
  request.start();
  peer.accept();
  const std::string one = answerPacket("after an empty chunked body");
  const std::string two = answerPacket("with extensions and a trailer");
  const std::string three = answerPacket("after a trailer");
  peer.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + withLength(one) +
            "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n" + "a;name=value\r\n" +
            two.substr(0, 10) + "\r\n" +
            [&] {
              char size[16];
              std::snprintf(size, sizeof size, "%zX", two.size() - 10);
              return std::string(size);
            }() +
            "\r\n" + two.substr(10) + "\r\n0\r\nX-Trailer: yes\r\n\r\n" + withLength(three));
  EXPECT_EQ(journal.wait(3),
            (std::vector<std::string>{"after an empty chunked body",
                                      "with extensions and a trailer", "after a trailer"}));
  request.stop();
}

// Responses that would make the input grow without end are cut off, and the
// link is replaced.
TEST(Request, ResponsesThatNeverEndAreCutOff) {
  const std::string filler(300 * 1024, 'f');
  std::string tinyChunks;
  for (int i = 0; i < 70000; ++i) tinyChunks += "1\r\nx\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a header block without its end", "HTTP/1.1 200 OK\r\nX-Filler: " + filler},
      {"neither length nor chunks, then more bytes",
       "HTTP/1.1 200 OK\r\nX-Note: none\r\n\r\n" + filler},
      {"a chunk longer than any packet",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffff\r\n" + filler},
      {"chunks that add up past any packet",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + tinyChunks},
      {"a Content-Length past any packet",
       "HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n" + filler},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    kova_test::LoopbackPeer peer;
    Journal journal;
    Notifier notifier;
    Hooks hooks;
    notifier.addInbox(Inbox(
        [&](const Values& payload, const Values&) { journal.add(payload.getString("answer")); }));
    Request request(notifier, hooks, "127.0.0.1", peer.port(), PUBLIC_KEY, PRIVATE_KEY, "#s");
    request.start();
    peer.accept();
    try {
      peer.send(bytes);
    } catch (const std::exception&) {
      // The client may drop the link before all of it is written.
    }
    EXPECT_TRUE(peer.closedByPeer(5s));
    peer.accept(5s);
    peer.send(withLength(answerPacket("served again")));
    EXPECT_EQ(journal.wait(1), std::vector<std::string>{"served again"});
    request.stop();
  }
}

}  // namespace
}  // namespace orvex::outbox

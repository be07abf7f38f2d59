/*
 * Tests IOWrapper, which does its socket work on a worker thread of its own and reports to an
 * IOListener on connect, on each block of input and on drop, and also calls a completion callback
 * for each write. Recorder is the listener: it stores each event with the thread it ran on and
 * lets the test block on a condition variable until enough events or bytes have arrived. A
 * LoopbackPeer plays the other end of the link. The tests cover write order, aborted writes on
 * close or with no link, posted and delayed tasks, log order on a failed connect, reconnecting,
 * and reading that goes on after the listener throws.
 */
#include "outbox/io_wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"
#include "orvex/log.h"
#include "support/log_capture.h"

namespace orvex::outbox {
namespace {

using namespace std::chrono_literals;

// Notes every listener call and write completion, and lets the test wait for
// them.
class Recorder final : public IOListener {
 public:
  void onConnect() override { note("connect"); }
  void onInput(const char* begin, const char* end) override {
    // Throws before taking the lock, so the failing chunk is never stored; the later test relies
    // on "boom" never appearing in the input.
    if (throwOnInput) throw std::runtime_error("listener failure");
    std::lock_guard<std::mutex> lock(mutex_);
    input_.append(begin, end);
    // Size of each onInput call, so the test can check that input arrives in blocks no larger than
    // READ_BLOCK_SIZE.
    chunks_.push_back(static_cast<std::size_t>(end - begin));
    workerThread_ = std::this_thread::get_id();
    changed_.notify_all();
  }
  void onDrop() override { note("drop"); }

  std::function<void(std::error_code)> completion(const std::string& name) {
    // Events read "name:ok" on success, "name:aborted" for connection_aborted, and "name:"
    // followed by the error message otherwise; for example "w:aborted".
    return [this, name](std::error_code error) {
      note(name + (error ? ":" + std::string(error == std::errc::connection_aborted ? "aborted"
                                                                                   : error.message())
                         : ":ok"));
    };
  }

  void note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    workerThread_ = std::this_thread::get_id();
    changed_.notify_all();
  }

  // Waits until `count` events have been noted; returns them.
  std::vector<std::string> events(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for gives up at the limit even if count was not reached; the caller then gets fewer
    // events and its assertions fail instead of hanging.
    changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
    return events_;
  }

  std::string input(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return input_.size() >= count; });
    return input_;
  }

  std::vector<std::size_t> chunks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
  }

  std::thread::id workerThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return workerThread_;
  }

  // A plain bool that the worker reads; the test clears it through post, so the write also happens
  // on the worker.
  bool throwOnInput = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::string input_;
  std::vector<std::size_t> chunks_;
  std::thread::id workerThread_;
};

TEST(IOWrapper, WriteWithoutConnectionCompletesAbortedOnTheWorker) {
  Recorder recorder;
  IOWrapper wrapper(recorder);
  wrapper.write("never sent", recorder.completion("w"));
  // With no connect, the write still completes, with connection_aborted, and it does so on the
  // worker rather than on the calling thread.
  EXPECT_EQ(recorder.events(1), std::vector<std::string>{"w:aborted"});
  EXPECT_NE(recorder.workerThread(), std::this_thread::get_id());
}

TEST(IOWrapper, WritesGoOutInOrderOneAtATime) {
  kova_test::LoopbackPeer peer;
  Recorder recorder;
  IOWrapper wrapper(recorder);
  wrapper.connect("127.0.0.1", peer.port());
  peer.accept();
  ASSERT_EQ(recorder.events(1), std::vector<std::string>{"connect"});
  // 3 MiB cannot be written in one go, so the later writes have to wait behind it. Reading big
  // plus 11 bytes ("second" is 6, "third" is 5) as one stream shows they were not interleaved.
  const std::string big(3 * 1024 * 1024, 'a');
  wrapper.write(big, recorder.completion("first"));
  wrapper.write("second", recorder.completion("second"));
  wrapper.write("third", recorder.completion("third"));
  EXPECT_EQ(peer.read(big.size() + 11), big + "secondthird");
  EXPECT_EQ(recorder.events(4),
            (std::vector<std::string>{"connect", "first:ok", "second:ok", "third:ok"}));
}

TEST(IOWrapper, CloseDrainsQueuedWritesWithConnectionAborted) {
  kova_test::LoopbackPeer peer;
  Recorder recorder;
  IOWrapper wrapper(recorder);
  wrapper.connect("127.0.0.1", peer.port());
  peer.accept();
  ASSERT_EQ(recorder.events(1).size(), 1u);
  // The peer reads nothing, so the first write cannot finish and the others
  // wait behind it.
  wrapper.write(std::string(64 * 1024 * 1024, 'x'), recorder.completion("stuck"));
  wrapper.write("queued 1", recorder.completion("queued1"));
  wrapper.write("queued 2", recorder.completion("queued2"));
  // Close is posted with a delay, so the big write and the two queued writes are all pending when
  // it runs.
  wrapper.post([&] { wrapper.close(); }, 50);
  // Five events: connect, drop, and the aborts of stuck, queued1 and queued2.
  auto events = recorder.events(5);
  ASSERT_EQ(events.size(), 5u);
  // The queued writes fail in order; the one in flight fails on its own
  // completion.
  const auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e); };
  // The order between the in-flight abort and the drop is not fixed, so only their presence is
  // checked.
  EXPECT_NE(at("stuck:aborted"), events.end());
  EXPECT_NE(at("drop"), events.end());
  EXPECT_LT(at("queued1:aborted"), at("queued2:aborted"));
  EXPECT_NE(at("queued2:aborted"), events.end());
  // A write after the close is aborted as well.
  wrapper.write("late", recorder.completion("late"));
  EXPECT_EQ(recorder.events(6).back(), "late:aborted");
}

TEST(IOWrapper, FailedConnectLogsClosesThenDrops) {
  // The peer is destroyed right away, so nothing listens on this port and the connect must fail.
  int port = 0;
  {
    kova_test::LoopbackPeer closed;
    port = closed.port();
  }
  kova_test::LogCapture capture;
  Log::setLogConditions(LOG_LEVEL_VERBOSE, LOG_CONTEXT_ALL);
  Recorder recorder;
  IOWrapper wrapper(recorder);
  wrapper.connect("127.0.0.1", port);
  // A failed connect reports only a drop, never a connect.
  EXPECT_EQ(recorder.events(1), std::vector<std::string>{"drop"});
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const std::string log = kova_test::loggedText(capture);
  // Log positions are compared so that the attempt, the failure and the closing appear in that
  // order.
  const auto attempt = log.find("Connecting to " + where);
  const auto failure = log.find("Could not connect to " + where + " (");
  const auto closing = log.find("Closing IO Wrapper socket.");
  ASSERT_NE(attempt, std::string::npos) << log;
  ASSERT_NE(failure, std::string::npos) << log;
  ASSERT_NE(closing, std::string::npos) << log;
  EXPECT_LT(attempt, failure);
  EXPECT_LT(failure, closing);
}

TEST(IOWrapper, CloseOnClosedWrapperDoesNothing) {
  kova_test::LogCapture capture;
  Log::setLogConditions(LOG_LEVEL_VERBOSE, LOG_CONTEXT_ALL);
  Recorder recorder;
  IOWrapper wrapper(recorder);
  // Close on a wrapper that never connected. Tasks run in order, so by the time "after" is noted
  // the close has finished, and the missing log line shows that it did nothing.
  wrapper.post([&] { wrapper.close(); });
  wrapper.post([&] { recorder.note("after"); });
  EXPECT_EQ(recorder.events(1), std::vector<std::string>{"after"});
  EXPECT_FALSE(kova_test::logged(capture, "Closing IO Wrapper socket."));
}

TEST(IOWrapper, TasksRunOnTheWorkerInOrder) {
  Recorder recorder;
  IOWrapper wrapper(recorder);
  std::thread::id delayedThread;
  // Even with a delay of 0 the task runs on the worker; its order against a and b is not checked,
  // only that a comes before b.
  wrapper.post([&] { delayedThread = std::this_thread::get_id(); recorder.note("delayed"); }, 0);
  wrapper.post([&] { recorder.note("a"); });
  wrapper.post([&] { recorder.note("b"); });
  const auto events = recorder.events(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(delayedThread, std::this_thread::get_id());
  EXPECT_EQ(std::find(events.begin(), events.end(), "a") < std::find(events.begin(), events.end(), "b"),
            true);
}

TEST(IOWrapper, ReadsInBlocksAndReconnectsAfterClose) {
  kova_test::LoopbackPeer peer;
  Recorder recorder;
  IOWrapper wrapper(recorder);
  wrapper.connect("127.0.0.1", peer.port());
  peer.accept();
  ASSERT_EQ(recorder.events(1).size(), 1u);
  std::string data(200 * 1024, '\0');
  // Multiplying by 7 fills the bytes with a varying pattern, zeros included, so lost or reordered
  // bytes change the result.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  peer.send(data);
  EXPECT_EQ(recorder.input(data.size()), data);
  const auto chunks = recorder.chunks();
  // 200 KiB / 16 is 12800, a bound that single-byte delivery would exceed.
  EXPECT_LT(chunks.size(), data.size() / 16);  // blocks, not single bytes
  for (std::size_t size : chunks) EXPECT_LE(size, IOWrapper::READ_BLOCK_SIZE);

  wrapper.post([&] { wrapper.close(); });
  EXPECT_EQ(recorder.events(2).back(), "drop");
  // The peer's pending read fails, which shows the client's side of the link was closed.
  EXPECT_TRUE(peer.closedByPeer());

  // The same wrapper connects again after close, this time through name resolution.
  wrapper.connect("localhost", peer.port());  // a host name this time
  peer.accept();
  EXPECT_EQ(recorder.events(3).back(), "connect");
  peer.send("again");
  // input_ keeps the earlier data, so the new bytes start at offset data.size().
  EXPECT_EQ(recorder.input(data.size() + 5).substr(data.size()), "again");
}

TEST(IOWrapper, LostLinkIsReported) {
  kova_test::LoopbackPeer peer;
  Recorder recorder;
  IOWrapper wrapper(recorder);
  wrapper.connect("127.0.0.1", peer.port());
  peer.accept();
  // A close from the far side alone must produce the drop.
  peer.close();
  EXPECT_EQ(recorder.events(2), (std::vector<std::string>{"connect", "drop"}));
}

TEST(IOWrapper, ListenerExceptionIsLoggedAndReadingGoesOn) {
  kova_test::LogCapture capture;
  Log::setLogConditions(LOG_LEVEL_ERROR, LOG_CONTEXT_ALL);
  kova_test::LoopbackPeer peer;
  Recorder recorder;
  IOWrapper wrapper(recorder);
  recorder.throwOnInput = true;
  wrapper.connect("127.0.0.1", peer.port());
  peer.accept();
  ASSERT_EQ(recorder.events(1).size(), 1u);
  peer.send("boom");
  // This delayed note gives the worker time to handle "boom" before the test goes on; events(2)
  // waits for connect plus "thrown".
  wrapper.post([&] { recorder.note("thrown"); }, 200);
  recorder.events(2);
  wrapper.post([&] { recorder.throwOnInput = false; });
  peer.send("fine");
  // Only "fine" is stored, because "boom" was thrown away before being appended.
  EXPECT_EQ(recorder.input(4), "fine");
  EXPECT_TRUE(kova_test::logged(capture, "listener failure"));
}

TEST(IOWrapper, DestructionWithPendingWorkIsClean) {
  kova_test::LoopbackPeer peer;
  Recorder recorder;
  {
    IOWrapper wrapper(recorder);
    wrapper.connect("127.0.0.1", peer.port());
    peer.accept();
    // A task far in the future and a 32 MiB write are both pending when the wrapper is destroyed
    // at the end of this scope.
    wrapper.post([&] { recorder.note("never"); }, 60000);
    wrapper.write(std::string(32 * 1024 * 1024, 'x'), recorder.completion("dropped"));
  }
  // After a short wait, any events that did arrive must not include the delayed task.
  for (const auto& event : recorder.events(1, 50ms)) EXPECT_NE(event, "never");
}

}  // namespace
}  // namespace orvex::outbox

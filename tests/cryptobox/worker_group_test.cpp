#include "cryptobox/worker_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace orvex::cryptobox {
namespace {

using Submitted = WorkerGroup::Submitted;
using namespace std::chrono_literals;

// Holds tasks until opened.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool awaitWaiting(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(WorkerGroup, RunsAtMostItsThreadsAndQueuesAFewMore) {
  WorkerGroup group(2, 1);
  Gate gate;
  std::atomic<int> done{0};
  const auto task = [&] {
    gate.pass();
    ++done;
  };
  EXPECT_EQ(group.submit(task), Submitted::kRunning);
  EXPECT_EQ(group.submit(task), Submitted::kRunning);
  EXPECT_EQ(group.submit(task), Submitted::kQueued);
  EXPECT_EQ(group.submit(task), Submitted::kFull);
  ASSERT_TRUE(gate.awaitWaiting(2));
  EXPECT_EQ(group.running(), 2u);
  EXPECT_EQ(group.queued(), 1u);
  gate.open();
  // The queued task runs once a thread is free.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (done < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(done, 3);
  group.close();
  EXPECT_EQ(group.running(), 0u);
  EXPECT_EQ(group.submit(task), Submitted::kClosed);
}

TEST(WorkerGroup, FinishedThreadsAreReusedAndFailuresStayOnTheirThread) {
  WorkerGroup group(1, 0);
  kova_test::LogCapture capture;
  for (int i = 0; i < 20; ++i) {
    // With one thread and no queue, each submit needs the previous task's
    // thread to have ended.
    while (group.submit([] { throw std::runtime_error("boom"); }) == Submitted::kFull) {
      std::this_thread::yield();
    }
  }
  group.close();
  EXPECT_TRUE(capture.contains("Failure on a session-layer thread. (boom)"));
}

// Polls until `condition` holds (false after 10 s): for states of the group
// that no task can announce, such as a thread having gone idle.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(WorkerGroup, KeepsIdleThreadsForTheNextTasksAndLetsTheOthersEnd) {
  WorkerGroup group(3, 0, 1);
  std::mutex mutex;
  std::vector<std::thread::id> ran;  // guarded by mutex
  const auto record = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    ran.push_back(std::this_thread::get_id());
  };
  const auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return ran.size();
  };
  ASSERT_EQ(group.submit(record), Submitted::kRunning);
  ASSERT_TRUE(eventually([&] { return group.idle() == 1; }));
  // No queue, yet the idle thread takes the task, and runs it itself.
  ASSERT_EQ(group.submit(record), Submitted::kRunning);
  ASSERT_TRUE(eventually([&] { return count() == 2 && group.idle() == 1; }));
  EXPECT_EQ(ran[0], ran[1]);
  EXPECT_EQ(group.running(), 0u);

  // Three at once need three threads; once they are done one stays.
  Gate gate;
  const auto held = [&] {
    gate.pass();
    record();
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(group.submit(held), Submitted::kRunning);
  ASSERT_TRUE(gate.awaitWaiting(3));
  EXPECT_EQ(group.running(), 3u);
  EXPECT_EQ(group.idle(), 0u);
  EXPECT_EQ(group.submit(held), Submitted::kFull);
  gate.open();
  ASSERT_TRUE(eventually([&] { return count() == 5 && group.running() == 0; }));
  EXPECT_EQ(group.idle(), 1u);

  group.close();  // wakes and joins the idle thread
  EXPECT_EQ(group.idle(), 0u);
  EXPECT_EQ(group.running(), 0u);
  EXPECT_EQ(group.submit(record), Submitted::kClosed);
}

TEST(WorkerGroup, ATaskHandedToAnIdleThreadTakesNoPlaceInTheQueue) {
  WorkerGroup group(1, 1, 1);
  ASSERT_EQ(group.submit([] {}), Submitted::kRunning);
  ASSERT_TRUE(eventually([&] { return group.idle() == 1; }));
  Gate gate;
  std::atomic<int> done{0};
  // Back to back: the idle thread may not have taken the first task yet
  // when the second comes, which still has its one place in the queue.
  EXPECT_EQ(group.submit([&] {
    gate.pass();
    ++done;
  }),
            Submitted::kRunning);
  EXPECT_EQ(group.submit([&] { ++done; }), Submitted::kQueued);
  EXPECT_EQ(group.submit([&] { ++done; }), Submitted::kFull);
  gate.open();
  ASSERT_TRUE(eventually([&] { return done == 2; }));
  group.close();
}

TEST(WorkerGroup, CloseDropsQueuedTasksAndJoinsRunningOnes) {
  WorkerGroup group(1, 4);
  Gate gate;
  std::atomic<bool> ran{false};
  std::atomic<int> dropped{0};
  EXPECT_EQ(group.submit([&] {
    gate.pass();
    ran = true;
  }),
            Submitted::kRunning);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(group.submit([] { FAIL() << "a dropped task ran"; }, [&] { ++dropped; }),
              Submitted::kQueued);
  }
  ASSERT_TRUE(gate.awaitWaiting(1));
  // Opened once close() has dropped the queue, so no queued task can start.
  std::thread opener([&] {
    while (dropped < 3) std::this_thread::yield();
    gate.open();
  });
  group.close();  // returns only after the running task ended
  EXPECT_TRUE(ran);
  EXPECT_EQ(dropped, 3);
  opener.join();
  group.close();  // idempotent
}

}  // namespace
}  // namespace orvex::cryptobox

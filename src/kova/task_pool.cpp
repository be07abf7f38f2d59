#include "kova/task_pool.h"

#include <boost/asio/post.hpp>
#include <exception>

#include "orvex/exception.h"
#include "orvex/log.h"

namespace orvex::kova {

TaskPool::TaskPool(std::size_t threads) : pool_(threads) {}

TaskPool::~TaskPool() { join(); }

void TaskPool::post(std::function<void()> task) {
  std::lock_guard<std::mutex> guard(lock_);
  if (joining_) throw IllegalStateException("Task pool has been joined.");
  boost::asio::post(pool_, [task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL, std::string("Kit task failed: ") + e.what());
    } catch (...) {
      Log::log(LOG_LEVEL_ERROR, LOG_CONTEXT_LOCAL, "Kit task failed.");
    }
  });
}

void TaskPool::join() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    joining_ = true;
  }
  pool_.join();
}

}  // namespace orvex::kova

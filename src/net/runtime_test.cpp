#include "net/runtime.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace orbivane::net {
namespace {

TEST(Runtime, OneContextForEveryCallerServedByItsOwnThreads) {
  std::vector<boost::asio::io_context*> seen(8);
  std::vector<std::thread> callers;
  for (auto& s : seen) callers.emplace_back([&s] { s = &runtime(); });
  for (auto& t : callers) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_GE(runtime_threads(), 2u);
  EXPECT_LE(runtime_threads(), 4u);

  // Handlers run off the calling thread, and several at a time: each one waits
  // until all have started, which ends only when that many threads serve it.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    unsigned started = 0;
    std::set<std::thread::id> ids;
  };
  const unsigned n = runtime_threads();
  auto shared = std::make_shared<Shared>();  // handlers may outlive this scope by a moment
  for (unsigned i = 0; i < n; ++i) {
    boost::asio::post(runtime(), [shared, n] {
      std::unique_lock lock(shared->mu);
      shared->ids.insert(std::this_thread::get_id());
      ++shared->started;
      shared->cv.notify_all();
      shared->cv.wait(lock, [&] { return shared->started >= n; });
    });
  }
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->started >= n; });
  EXPECT_EQ(shared->ids.size(), n);
  EXPECT_EQ(shared->ids.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace orbivane::net

/*
 * Tests the Bridge with no page or network: raw messages go in through handle(), and an Inbox
 * plays the page by collecting what the bridge sends back. An answer may come from another thread,
 * so tests that expect one from handle() first call waitFor() or destroy the bridge, which waits
 * for its calls. A Gate holds operations inside a call, so that the limit, overlap and closing can
 * be observed while calls are running. It is declared before the Bridge and so destroyed after it.
 */
#include "shell/bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orbivane::shell {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

// Messages that reached one page, from any thread.
class Inbox {
 public:
  // The returned function keeps a pointer to this Inbox, so the Inbox must outlive each call that
  // may still send through it.
  SendFn sender() {
    return [this](std::string m) {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(m));
      cv_.notify_all();
    };
  }
  // True once n messages are in.
  bool waitFor(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    // The predicate is tested before waiting, so messages that came in earlier count, and a
    // timeout returns whether n was reached.
    return cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// Lets calls run until released; counts those inside.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    // The result is ignored: after 20 seconds the call goes on even without open(), so a test that
    // failed early can still destroy its bridge. waitInside() gives up sooner, after 10.
    cv_.wait_for(lock, 20s, [&] { return open_; });
  }
  bool waitInside(int n) {
    std::unique_lock lock(mu_);
    // inside_ is never lowered, so this counts the calls that have entered so far, including those
    // already let through.
    return cv_.wait_for(lock, 10s, [&] { return inside_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

// One operation for each way a call can end: a value, an error result and an exception. Echo
// returns its argument array, which lets a test see that missing or null args arrive as [].
void addTestOps(Bridge& b) {
  b.add("Echo", [](const Args& args) -> base::Result<json::Value> { return json::Value(args); });
  b.add("Fail", [](const Args&) -> base::Result<json::Value> { return base::fail(std::string("坏了")); });
  b.add("Throw", [](const Args&) -> base::Result<json::Value> { throw std::runtime_error("boom"); });
}

TEST(Bridge, AnswersEachMessageAsTheProtocolSays) {
  struct Case {
    std::string name;
    std::string message;
    std::optional<std::string> reply;  // nullopt: dropped without an answer
  };
  // The id decides between an error and silence: with a positive whole id, a bad op or args is
  // answered under that id; without one the message is dropped. The oversized case has a valid id,
  // but its text alone fills kMaxMessage, so it is dropped too.
  const std::vector<Case> cases = {
      {"call with arguments", R"({"id":1,"op":"Echo","args":[1,"a",true]})",
       R"({"id":1,"result":[1,"a",true]})"},
      {"arguments missing", R"({"id":2,"op":"Echo"})", R"({"id":2,"result":[]})"},
      {"arguments null", R"({"id":3,"op":"Echo","args":null})", R"({"id":3,"result":[]})"},
      {"large id", R"({"id":9007199254740991,"op":"Echo"})", R"({"id":9007199254740991,"result":[]})"},
      {"markup stays escaped", R"({"id":4,"op":"Echo","args":["<img src=x>&"]})",
       R"({"id":4,"result":["\u003cimg src=x\u003e\u0026"]})"},
      {"failing op", R"({"id":5,"op":"Fail","args":[]})", R"({"id":5,"error":"坏了"})"},
      {"throwing op", R"({"id":6,"op":"Throw"})", R"({"id":6,"error":"操作失败：boom"})"},
      {"unknown op", R"({"id":7,"op":"Nope"})", R"({"id":7,"error":"未知操作: Nope"})"},
      {"op not a string", R"({"id":8,"op":5})", R"({"id":8,"error":"界面调用格式不对：缺少操作名"})"},
      {"op missing", R"({"id":9})", R"({"id":9,"error":"界面调用格式不对：缺少操作名"})"},
      {"op empty", R"({"id":9,"op":""})", R"({"id":9,"error":"界面调用格式不对：缺少操作名"})"},
      {"args an object", R"({"id":10,"op":"Echo","args":{}})",
       R"({"id":10,"error":"界面调用格式不对：参数应为数组"})"},
      {"args a string", R"({"id":11,"op":"Echo","args":"x"})",
       R"({"id":11,"error":"界面调用格式不对：参数应为数组"})"},
      {"id zero", R"({"id":0,"op":"Echo"})", std::nullopt},
      {"id negative", R"({"id":-1,"op":"Echo"})", std::nullopt},
      {"id fractional", R"({"id":1.5,"op":"Echo"})", std::nullopt},
      {"id a string", R"({"id":"1","op":"Echo"})", std::nullopt},
      {"id null", R"({"id":null,"op":"Echo"})", std::nullopt},
      {"not JSON", "GetState", std::nullopt},
      {"empty", "", std::nullopt},
      {"array", R"([1,"Echo"])", std::nullopt},
      {"truncated", R"({"id":1,"op":"Echo")", std::nullopt},
      {"oversized", R"({"id":12,"op":"Echo","args":[")" + std::string(Bridge::kMaxMessage, 'x') + R"("]})",
       std::nullopt},
      {"mark is not a call", R"({"mark":"ready"})", std::nullopt},
      {"mark not a string", R"({"mark":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the inner block because calls may still send into it while the bridge is
    // being destroyed.
    Inbox inbox;
    {
      Bridge b;
      addTestOps(b);
      b.handle(c.message, inbox.sender());
    }  // the bridge waits for its calls
    const auto got = inbox.all();
    if (c.reply) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], *c.reply);
    } else {
      EXPECT_TRUE(got.empty()) << got.front();
    }
  }
}

TEST(Bridge, MarksGoToTheMarkHandlerOnly) {
  Bridge b;
  addTestOps(b);
  std::vector<std::string> marks;
  // marks has no lock and is read right after handle(), so the test relies on the handler having
  // run by the time handle() returns.
  b.onMark([&](std::string_view m) { marks.emplace_back(m); });
  Inbox inbox;
  b.handle(R"({"mark":"ready"})", inbox.sender());
  b.handle(R"({"mark":""})", inbox.sender());
  EXPECT_EQ(marks, (std::vector<std::string>{"ready", ""}));
  EXPECT_TRUE(inbox.all().empty());
}

TEST(Bridge, CallRunsOnTheCallersThread) {
  Bridge b;
  addTestOps(b);
  // Names are matched by case. call() hands the result straight back, without an id or a reply
  // text around it.
  EXPECT_TRUE(b.has("Echo"));
  EXPECT_FALSE(b.has("echo"));
  auto r = b.call("Echo", Args{json::Value("x")});
  ASSERT_TRUE(r);
  EXPECT_EQ(json::serialize(*r), R"(["x"])");
  auto missing = b.call("Missing", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "未知操作: Missing");
}

TEST(Bridge, RefusesCallsBeyondTheLimitAndTakesThemAgainOnceOneEnds) {
  Gate gate;
  Bridge b;
  addTestOps(b);
  b.add("Wait", [&](const Args&) -> base::Result<json::Value> {
    gate.pass();
    return json::Value(true);
  });
  Inbox slow, over;
  for (std::size_t i = 1; i <= Bridge::kMaxCalls; ++i)
    b.handle(fmt::format(R"({{"id":{},"op":"Wait"}})", i), slow.sender());
  // None of these calls can leave before the gate opens, so passing here takes kMaxCalls calls
  // inside at once.
  ASSERT_TRUE(gate.waitInside(static_cast<int>(Bridge::kMaxCalls)));

  b.handle(R"({"id":100,"op":"Echo"})", over.sender());
  ASSERT_TRUE(over.waitFor(1));
  EXPECT_EQ(over.all()[0], R"({"id":100,"error":"界面调用过多，请稍后再试"})");
  EXPECT_TRUE(slow.all().empty());

  gate.open();
  ASSERT_TRUE(slow.waitFor(Bridge::kMaxCalls));
  // Every slot is free again.
  Inbox after;
  for (int i = 0; i < 3; ++i) b.handle(fmt::format(R"({{"id":{},"op":"Echo"}})", 200 + i), after.sender());
  ASSERT_TRUE(after.waitFor(3));
  for (const auto& m : after.all()) EXPECT_NE(m.find("\"result\":[]"), std::string::npos) << m;
}

TEST(Bridge, ASlowCallDoesNotHoldUpAnother) {
  Gate gate;
  Bridge b;
  addTestOps(b);
  b.add("Wait", [&](const Args&) -> base::Result<json::Value> {
    gate.pass();
    return json::Value("late");
  });
  Inbox inbox;
  b.handle(R"({"id":1,"op":"Wait"})", inbox.sender());
  ASSERT_TRUE(gate.waitInside(1));
  b.handle(R"({"id":2,"op":"Echo","args":["now"]})", inbox.sender());
  ASSERT_TRUE(inbox.waitFor(1));
  // The first message has id 2 although id 1 was sent first: id 1 is still held at the gate.
  EXPECT_EQ(inbox.all()[0], R"({"id":2,"result":["now"]})");
  gate.open();
  ASSERT_TRUE(inbox.waitFor(2));
  EXPECT_EQ(inbox.all()[1], R"({"id":1,"result":"late"})");
}

// What the operations use may end after close(): it waits for the running calls and
// refuses the later ones.
TEST(Bridge, CloseWaitsForRunningCallsAndRefusesLaterOnes) {
  Gate gate;
  Bridge b;
  std::atomic<bool> finished{false};
  b.add("Wait", [&](const Args&) -> base::Result<json::Value> {
    gate.pass();
    finished = true;
    return json::Value(true);
  });
  Inbox inbox;
  b.handle(R"({"id":1,"op":"Wait"})", inbox.sender());
  ASSERT_TRUE(gate.waitInside(1));
  // Opens the gate only after close() has had 100 ms to start; a close() that did not wait would
  // return while finished is still false.
  std::jthread opener([&] {
    std::this_thread::sleep_for(100ms);
    gate.open();
  });
  b.close();
  EXPECT_TRUE(finished);
  // The gate is open by now, so a call that was accepted would answer with a result; the error
  // shows it was refused.
  b.handle(R"({"id":2,"op":"Wait"})", inbox.sender());
  ASSERT_TRUE(inbox.waitFor(2));
  EXPECT_THAT(inbox.all(), ::testing::UnorderedElementsAre(R"({"id":1,"result":true})",
                                                           R"({"id":2,"error":"程序正在退出"})"));
}

TEST(Bridge, EventsReachEverySubscribedPageUntilItsHandleIsReset) {
  Bridge b;
  Inbox one, two;
  auto a = b.subscribe(one.sender());
  auto c = b.subscribe(two.sender());
  b.emit("state", json::Object{{"bound", true}, {"alias", "<b>"}});
  const std::string first = R"({"event":"state","data":{"bound":true,"alias":"\u003cb\u003e"}})";
  // Read without waiting: emit() has to have called each sender before it returns.
  EXPECT_EQ(one.all(), std::vector<std::string>{first});
  EXPECT_EQ(two.all(), std::vector<std::string>{first});

  a.reset();
  b.emit("toast", json::Value("你好"));
  EXPECT_EQ(one.all().size(), 1u);
  EXPECT_EQ(two.all(), (std::vector<std::string>{first, R"({"event":"toast","data":"你好"})"}));
}

TEST(Bridge, APageMayLeaveFromInsideItsOwnSend) {
  Bridge b;
  Inbox other;
  std::shared_ptr<void> self;
  int calls = 0;
  self = b.subscribe([&](std::string) {
    ++calls;
    self.reset();  // takes the bridge's lock: must not be held around send
  });
  auto keep = b.subscribe(other.sender());
  b.emit("session", json::Array{});
  b.emit("session", json::Array{});
  // Two events were sent, but the first send ended the subscription, so the second reaches only
  // other.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(other.all().size(), 2u);
}

}  // namespace
}  // namespace orbivane::shell

#include "shell/bridge.hpp"

#include <exception>
#include <utility>
#include <vector>

namespace orbivane::shell {

namespace json = base::json;

namespace {

constexpr std::string_view kTooMany = "界面调用过多，请稍后再试";
constexpr std::string_view kClosed = "程序正在退出";
constexpr std::string_view kBadOp = "界面调用格式不对：缺少操作名";
constexpr std::string_view kBadArgs = "界面调用格式不对：参数应为数组";

std::string answer(std::uint64_t id, json::Value result) {
  return json::serialize(json::Object{{"id", id}, {"result", std::move(result)}});
}

std::string refusal(std::uint64_t id, std::string_view text) {
  return json::serialize(json::Object{{"id", id}, {"error", text}});
}

// Unsubscribes when the last copy of the page's handle goes.
class Subscription {
 public:
  explicit Subscription(std::function<void()> leave) : leave_(std::move(leave)) {}
  ~Subscription() { leave_(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  std::function<void()> leave_;
};

}  // namespace

Bridge::~Bridge() {
  waitIdle();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_all();
  }
  workers_.clear();  // joins
}

void Bridge::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  waitIdle();
}

void Bridge::waitIdle() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return running_ == 0; });
}

void Bridge::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopped
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

void Bridge::add(std::string op, Operation fn) { ops_.insert_or_assign(std::move(op), std::move(fn)); }

bool Bridge::has(std::string_view op) const { return ops_.find(op) != ops_.end(); }

base::Result<json::Value> Bridge::call(std::string_view op, const Args& args) const {
  const auto it = ops_.find(op);
  if (it == ops_.end()) return base::fail(base::errorf("未知操作: {}", op));
  // An operation that throws is a failed call, not a dead program.
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    return base::fail(base::errorf("操作失败：{}", e.what()));
  } catch (...) {
    return base::fail(std::string("操作失败"));
  }
}

std::shared_ptr<void> Bridge::subscribe(SendFn send) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++nextPage_;
    pages_.emplace(id, std::move(send));
  }
  return std::make_shared<Subscription>([this, id] {
    std::lock_guard lock(mu_);
    pages_.erase(id);
  });
}

void Bridge::emit(std::string_view event, const json::Value& data) {
  const std::string text = json::serialize(json::Object{{"event", event}, {"data", data}});
  // Sent outside the lock: a transport may unsubscribe (or emit) from inside send. A
  // page that unsubscribes meanwhile may still get this one message.
  std::vector<SendFn> pages;
  {
    std::lock_guard lock(mu_);
    pages.reserve(pages_.size());
    for (const auto& [id, send] : pages_) pages.push_back(send);
  }
  for (const SendFn& send : pages) send(text);
}

void Bridge::onMark(std::function<void(std::string_view mark)> fn) {
  std::lock_guard lock(mu_);
  mark_ = std::move(fn);
}

void Bridge::handle(std::string_view message, SendFn reply) {
  if (message.size() > kMaxMessage) return;
  auto parsed = json::parse(message);
  if (!parsed) return;
  const json::Value& m = *parsed;
  if (m.as_object() == nullptr) return;

  const json::Value* id_value = m.find("id");
  if (id_value == nullptr) {
    const json::Value* mark = m.find("mark");
    if (mark == nullptr || mark->as_string() == nullptr) return;
    std::function<void(std::string_view)> fn;
    {
      std::lock_guard lock(mu_);
      fn = mark_;
    }
    if (fn) fn(*mark->as_string());
    return;
  }
  // Without an id that the page can match, an answer would reach no one.
  const auto id = id_value->as_integer<std::uint64_t>();
  if (!id || *id == 0) return;

  const json::Value* op = m.find("op");
  if (op == nullptr || op->as_string() == nullptr || op->as_string()->empty())
    return reply(refusal(*id, kBadOp));
  Args args;
  if (const json::Value* a = m.find("args"); a != nullptr && !a->is_null()) {
    if (a->as_array() == nullptr) return reply(refusal(*id, kBadArgs));
    args = *a->as_array();
  }
  const std::string name = *op->as_string();
  if (!has(name)) return reply(refusal(*id, fmt::format("未知操作: {}", name)));

  bool full = false, closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    full = running_ >= kMaxCalls;
    if (!full && !closed) ++running_;
  }
  if (closed) return reply(refusal(*id, kClosed));
  if (full) return reply(refusal(*id, kTooMany));
  auto job = [this, id = *id, name, args = std::move(args), reply] {
    auto result = call(name, args);
    {
      std::lock_guard lock(mu_);
      --running_;
      done_.notify_all();
    }
    // Counted out before the answer goes, so a page that sends its next call on the
    // answer finds the slot free.
    reply(result ? answer(id, std::move(*result)) : refusal(id, result.error().text()));
  };
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // With every worker there, one is just finishing and takes it.
  if (idle_ < jobs_.size() && workers_.size() < kMaxCalls) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
      // No thread to be had: the same answer as a full house.
      jobs_.pop_back();
      --running_;
      done_.notify_all();
      reply(refusal(*id, kTooMany));
      return;
    }
  }
  wake_.notify_one();
}

}  // namespace orbivane::shell

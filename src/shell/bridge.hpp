// The page's way into the program: named operations it may call and events pushed to
// every open page. Transport free: the window (WebKitGTK) and the browser (a loopback
// WebSocket) both carry the same text messages and hand them to handle().
//
// Messages, one JSON object each:
//   page → program  {"id":7,"op":"GetState","args":[]}
//   program → page  {"id":7,"result":…}   or   {"id":7,"error":"text the page shows"}
//                   {"event":"state","data":…}
//                   (events: "state", "session", "toast")
//   page → program  {"mark":"ready"}       the page has rendered its first state
//
// Thread rules: add() before any transport starts; everything else from any thread.
// Each call runs on a worker thread of its own while it runs (workers are kept for the
// next calls), so a slow one (a login) never holds up the others; at most kMaxCalls run
// at once, a call beyond that is answered with an error.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orbivane::shell {

using Args = base::json::Array;
// One operation: its arguments in the page's order → its result, or an error whose
// text the page shows.
using Operation = std::function<base::Result<base::json::Value>(const Args& args)>;
// Sends one message text to one page; called from any thread.
using SendFn = std::function<void(std::string message)>;

class Bridge {
 public:
  static constexpr std::size_t kMaxCalls = 32;
  // Largest message a page may send.
  static constexpr std::size_t kMaxMessage = std::size_t{1} << 20;

  Bridge() = default;
  // Waits for the calls still running; their answers go nowhere.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void add(std::string op, Operation fn);
  bool has(std::string_view op) const;
  // Runs op on the calling thread; an unknown op is the error "未知操作: <op>".
  base::Result<base::json::Value> call(std::string_view op, const Args& args) const;

  // A page that is open: it receives every event until the returned handle is reset.
  [[nodiscard]] std::shared_ptr<void> subscribe(SendFn send);
  // Sends {"event":event,"data":data} to every subscribed page.
  void emit(std::string_view event, const base::json::Value& data);

  // One message from a page: a call runs on a worker and its answer goes to reply; a
  // mark goes to the mark handler. A message that is not valid is answered with an error
  // when it carries an id, and dropped otherwise.
  void handle(std::string_view message, SendFn reply);
  // Receives the page's marks ("ready"), on the transport's thread.
  void onMark(std::function<void(std::string_view mark)> fn);

  // Answers every later call with an error and waits for the running ones, so that
  // what the operations use may end after it. Events are still sent. Not from a call.
  void close();

 private:
  std::map<std::string, Operation, std::less<>> ops_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, SendFn> pages_;
  std::uint64_t nextPage_ = 0;
  std::size_t running_ = 0;
  bool closed_ = false;
  std::function<void(std::string_view)> mark_;

  // The workers: one per call running, kept idle for the next ones.
  void work();
  void waitIdle();
  // A plain condition variable and flag, not a stop token: MinGW's GCC 12 builds stop
  // callbacks on an atomic wait that can miss its wake-up.
  std::condition_variable wake_;  // a job came, or stopping_; under mu_
  bool stopping_ = false;         // under mu_
  std::condition_variable done_;       // running_ went down; under mu_
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  std::vector<std::jthread> workers_;  // last: they end before what they use
};

}  // namespace orbivane::shell

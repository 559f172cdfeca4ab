/*
 * Runs the outgoing remote sessions, each an entry in items_ from connect until its viewer call
 * returns. connect spawns open, which hands control to the viewer; once the window is ready, a
 * second task, connectAndRun, connects, runs the session and closes the window. Closing from
 * either side cancels the entry's stop context, which both tasks watch. mu_ guards the map, the id
 * counter and lastFailure_, while each entry's own mu guards its state, window and session; the
 * two are not held together. After a change, emit is called with both released.
 */
#include "app/session_manager.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace orbivane::app {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kFailureShown = 3s;
constexpr base::Duration kUploadLimit = 30min;

// The viewer window of this desktop.
class desktopWindow final : public viewer {
 public:
  explicit desktopWindow(std::shared_ptr<ui::Window> w) : w_(std::move(w)) {}
  void Present(const codec::Picture& picture) override { w_->Present(picture); }
  void SetTitle(std::string_view text) override { w_->SetTitle(text); }
  void Focus() override { w_->Focus(); }
  void Close() override { w_->Close(); }

 private:
  std::shared_ptr<ui::Window> w_;
};

// The session's pictures go to the window (once it exists).
class windowPresenter final : public client::Presenter {
 public:
  explicit windowPresenter(std::shared_ptr<viewer> v) : v_(std::move(v)) {}
  void Present(const codec::Picture& picture) override { v_->Present(picture); }
  void SetTitle(std::string_view text) override { v_->SetTitle(text); }

 private:
  std::shared_ptr<viewer> v_;
};

}  // namespace

// Adapts ui::Window::Run to the viewer interface: the window is wrapped in a desktopWindow before
// ready sees it, so the session code does not depend on the window type.
openViewerFn desktopViewer() {
  return [](std::string_view title, ui::InputSink* sink, std::function<void(std::shared_ptr<viewer>)> ready) {
    return ui::Window::Run(title, sink, [ready = std::move(ready)](std::shared_ptr<ui::Window> w) {
      ready(std::make_shared<desktopWindow>(std::move(w)));
    });
  };
}

std::string sessionDuration(base::Duration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Covers a start time in the future as well, which a system clock set back can cause. Minutes
  // are not carried into hours: 3725 seconds gives 62:05.
  if (secs <= 0) return "00:00";
  return fmt::format("{:02d}:{:02d}", secs / 60, secs % 60);
}

// Lets a code be typed with separators: "123 456-789" becomes "123456789". Text without ASCII
// digits gives an empty string, which Connect refuses.
std::string digitsOf(std::string_view code) {
  std::string out;
  for (char c : code)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

// One connection attempt: its window, its controller session, its state.
struct sessionManager::remoteSession final : ui::InputSink {
  // Written in connect before the entry is shared and not changed afterwards, so the tasks read
  // them without mu.
  std::string id, code, alias;
  base::TimePoint started;

  mutable std::mutex mu;
  // snapshot compares this text to decide whether the session has ended, so the strings passed to
  // setState must match the ones there.
  std::string state = "连接中";
  std::shared_ptr<viewer> win;
  std::shared_ptr<client::Session> sess;
  // Made with the entry, so that a close before the window exists still stops it.
  base::Context stop = base::Context::background();

  // The window's input, on its thread.
  void SendInput(const proto::InputEvent& e) override {
    // The pointer is copied under the lock and used outside it, so a slow Send does not block the
    // other users of mu. Input that arrives before the session exists is dropped.
    std::shared_ptr<client::Session> s;
    {
      std::lock_guard lock(mu);
      s = sess;
    }
    if (s) s->Send(e);
  }

  void setState(std::string st) {
    std::lock_guard lock(mu);
    state = std::move(st);
  }
  std::shared_ptr<viewer> window() const {
    std::lock_guard lock(mu);
    return win;
  }
  // Stops its session and closes its window (outside the lock: both call back).
  void end() {
    std::shared_ptr<viewer> w;
    {
      std::lock_guard lock(mu);
      w = win;
    }
    // Cancelled before the window closes, so connectAndRun sees a deliberate stop and does not
    // report a lost connection.
    stop.cancel();
    if (w) w->Close();
  }

  SessionInfo snapshot() const {
    std::lock_guard lock(mu);
    SessionInfo info;
    info.ID = id;
    info.Code = code;
    info.Alias = alias;
    info.State = state;
    const bool ended = state == "已断开" || state == "连接失败";
    info.Duration = ended ? "00:00" : sessionDuration(base::system_clock().now() - started);
    if (sess) {
      info.Privacy = sess->Privacy();
      info.Recording = sess->Record().first;
      auto [count, total, err] = sess->VirtualDisplay();
      info.VDScreens = count;
      info.VDTotal = total;
      info.OS = sess->RemoteOS();
    }
    return info;
  }
};

// The tasks capture this, so they must all have finished before the members go; closeAll comes
// first so that the join does not wait for sessions that are still running.
sessionManager::~sessionManager() {
  closeAll();
  tasks_.JoinAll();
}

void sessionManager::spawn(std::function<void()> fn) { tasks_.Spawn(std::move(fn)); }

base::Result<std::string> sessionManager::Connect(std::string_view code, std::string_view password) {
  const std::string digits = digitsOf(code);
  if (digits.empty() || password.empty()) return base::fail("请输入对方设备码和连接密码");
  return connect(digits, password);
}

// Returns the id at once, before any window or connection exists. How the attempt goes shows later
// in the entry's state and in lastFailure_.
std::string sessionManager::connect(const std::string& code, std::string_view password) {
  auto s = std::make_shared<remoteSession>();
  {
    std::lock_guard lock(mu_);
    s->id = fmt::format("s{}", ++seq_);
    s->code = code;
    s->alias = code;
    s->started = base::system_clock().now();
    s->stop = env_.RunContext().with_cancel();
    // Entered before the task starts, so CloseSession can find the id as soon as the caller has
    // it.
    items_[s->id] = s;
  }
  emit();
  // Copied now because s is moved into the task below.
  const std::string id = s->id;
  spawn(
      [this, s = std::move(s), pw = std::string(password)]() mutable { open(std::move(s), std::move(pw)); });
  return id;
}

void sessionManager::open(std::shared_ptr<remoteSession> s, std::string password) {
  const base::Context ctx = s->stop;
  if (ctx.done()) {  // closed before its window was opened
    remove(s->id);
    return;
  }
  // The callback holds this frame's locals by reference, so it must run before OpenViewer returns.
  // The viewer also gets the entry as a bare input sink, which s keeps alive for the length of the
  // call.
  auto r = env_.OpenViewer("Orbivane - 正在连接 " + s->code, s.get(), [&](std::shared_ptr<viewer> w) {
    {
      std::lock_guard lock(s->mu);
      s->win = w;
    }
    if (ctx.done()) {  // closed while the window was being made
      w->Close();
      return;
    }
    w->SetTitle("正在连接 " + s->code + " …");
    // The network work gets its own task and its own copies, so the callback returns at once and
    // the work can outlast this frame.
    spawn([this, s, password, ctx] { connectAndRun(s, password, ctx); });
  });
  if (!r) {
    if (env_.Logger) env_.Logger->Printf("打开远程窗口失败: {}", r.error());
    std::lock_guard lock(mu_);
    lastFailure_ = "打开远程窗口失败: " + r.error().text();
  }
  // Reached however the viewer call ended, also when it failed; the cancel stops a connect or run
  // still under way in the other task.
  ctx.cancel();
  remove(s->id);
}

void sessionManager::connectAndRun(std::shared_ptr<remoteSession> s, std::string password,
                                   base::Context ctx) {
  const config cfg = env_.Config();
  client::Controller c{
      .API = newRESTClient(cfg.Server),
      .Base = cfg.Server,
      .ClientUID = api::NewClientUID(),
      .Logger = env_.Quiet ? nullptr : std::make_shared<logging::Logger>(env_.Sink, "[会话] "),
      .Dial = env_.Dial,
      .OpenClipboard = env_.Clipboard};
  const std::shared_ptr<viewer> win = s->window();
  auto presenter = std::make_shared<windowPresenter>(win);
  std::shared_ptr<client::Session> sess = c.NewSession(presenter.get());
  {
    // Published before Connect, so snapshot and sessionOf can already reach the session while it
    // is being set up.
    std::lock_guard lock(s->mu);
    s->sess = sess;
  }
  if (auto r = sess->Connect(ctx, s->code, password); !r) {
    if (env_.Logger) env_.Logger->Printf("连接 {} 失败: {}", s->code, r.error());
    s->setState("连接失败");
    {
      std::lock_guard lock(mu_);
      lastFailure_ = r.error().text();
    }
    win->SetTitle("连接失败 - " + r.error().text());
    emit();
    (void)ctx.wait_for(kFailureShown);
    win->Close();
    return;
  }
  s->setState("已连接");
  emit();
  auto r = sess->Run(ctx);
  sess->Close();
  s->setState("已断开");
  emit();
  // An error after a cancel is the result of a deliberate close, so it is neither logged nor kept
  // as a failure.
  if (!r && !ctx.done()) {
    // The host went away: the window says why before it goes, as a failed connect does.
    if (env_.Logger) env_.Logger->Printf("会话 {} 结束: {}", s->code, r.error());
    {
      std::lock_guard lock(mu_);
      lastFailure_ = "会话已断开: " + r.error().text();
    }
    win->SetTitle("会话已断开 - " + r.error().text());
    (void)ctx.wait_for(kFailureShown);
  }
  win->Close();
}

std::shared_ptr<sessionManager::remoteSession> sessionManager::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

// Erases first and wakes afterwards, so waitUntilEmpty finds the new count when it checks again.
// An id that is already gone does no harm.
void sessionManager::remove(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    items_.erase(id);
  }
  changed_.notify_all();
  emit();
}

// False means either that the id is unknown or that its window has not been made yet.
bool sessionManager::FocusSession(const std::string& id) {
  auto s = get(id);
  if (!s) return false;
  auto w = s->window();
  if (!w) return false;
  w->Focus();
  return true;
}

bool sessionManager::CloseSession(const std::string& id) {
  auto s = get(id);
  if (!s) return false;
  s->end();
  s->setState("已断开");
  emit();
  return true;
}

// Tells an entry that is gone from one whose session object has not been created, so the user
// knows whether waiting helps. The shared pointer keeps the session alive even if the entry is
// removed meanwhile.
base::Result<std::shared_ptr<client::Session>> sessionManager::sessionOf(const std::string& id) const {
  auto s = get(id);
  if (!s) return base::fail("会话已结束");
  std::lock_guard lock(s->mu);
  if (!s->sess) return base::fail("会话还在建立中，请稍后再试");
  return s->sess;
}

// The common path of the switches below: find the session, run call on it, and show done only if
// that succeeded. On failure the error goes back to the caller without a toast.
template <class F>
base::Result<void> sessionManager::command(const std::string& id, F call, std::string_view done) const {
  auto sess = sessionOf(id);
  if (!sess) return base::fail(std::move(sess.error()));
  if (auto r = call(**sess); !r) return r;
  toast(done);
  return {};
}

base::Result<void> sessionManager::TogglePrivacy(const std::string& id, bool on) {
  return command(
      id, [on](client::Session& s) { return s.SetPrivacy(on); },
      on ? "已开启隐私屏：对方屏幕被遮挡，不显示操作内容" : "已关闭隐私屏");
}

base::Result<void> sessionManager::ToggleRecord(const std::string& id, bool on) {
  std::string done = "已停止录制，文件已保存到对方电脑";
  if (on) {
    // The folder as the host's own system writes it.
    auto sess = sessionOf(id);
    // If the session is not found this is simply false; command looks it up again and returns the
    // error, so the text chosen here is not shown.
    const bool windows = sess && (*sess)->RemoteOS() == "windows";
    done = windows ? "已开始录制：文件保存在对方电脑的「视频\\Orbivane」目录"
                   : "已开始录制：文件保存在对方电脑的「视频/Orbivane」目录";
  }
  return command(id, [on](client::Session& s) { return s.SetRecord(on); }, done);
}

base::Result<void> sessionManager::VirtualDisplay(const std::string& id, bool add) {
  return command(
      id, [add](client::Session& s) { return add ? s.AddVirtualDisplay() : s.RemoveVirtualDisplay(); },
      add ? "正在为对方接入一块虚拟屏…" : "正在移除对方的虚拟屏…");
}

// Returns the file name once the upload has been handed to a task; its outcome comes later as a
// toast. An empty path sends nothing and gives an empty name, but only after the session has been
// found.
base::Result<std::string> sessionManager::SendFile(const std::string& id, const std::filesystem::path& path) {
  auto sess = sessionOf(id);
  if (!sess) return base::fail(std::move(sess.error()));
  if (path.empty()) return std::string();
  const std::string name = path.filename().string();
  // Derived from the run context and not from the session's stop, with a limit of 30 minutes.
  const base::Context ctx = env_.RunContext().with_timeout(kUploadLimit);
  spawn([this, sess = *sess, path, name, ctx] {
    if (auto r = sess->SendFile(ctx, path); !r) {
      toast("发送失败：" + r.error().text());
    } else {
      toast("已发送 " + name);
    }
  });
  return name;
}

std::vector<SessionInfo> sessionManager::list() const {
  // The entries are copied under mu_ and read after it is released, because snapshot takes each
  // entry's own lock and calls into its session.
  std::vector<std::shared_ptr<remoteSession>> entries;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : items_) entries.push_back(s);
  }
  std::vector<SessionInfo> out;
  out.reserve(entries.size());
  for (const auto& s : entries) out.push_back(s->snapshot());
  // In the order they were opened: s2 before s10.
  std::ranges::sort(out, {}, [](const SessionInfo& i) { return i.ID.size() < 2 ? 0 : std::atoi(i.ID.c_str() + 1); });
  return out;
}

bool sessionManager::anyActive() const {
  std::lock_guard lock(mu_);
  return !items_.empty();
}

// Only asks the sessions to stop; the entries leave the map later, when each open task finishes.
void sessionManager::closeAll() {
  std::vector<std::shared_ptr<remoteSession>> entries;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : items_) entries.push_back(s);
  }
  for (const auto& s : entries) s->end();
}

std::optional<std::string> sessionManager::waitUntilEmpty(const base::Context& ctx) {
  // Taking mu_ before the notify keeps a cancel from slipping in between the waiter's check and
  // its sleep, where the wake-up would be lost.
  auto wake = ctx.on_cancel([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return items_.empty() || ctx.done(); });
  // The latest failure recorded by any session, not necessarily the last one to end.
  return lastFailure_;
}

}  // namespace orbivane::app

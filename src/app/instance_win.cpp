/*
 * Lets one run per configuration folder hold the lock file open unshared and answer later runs
 * over a named pipe. Claim either keeps the file handle and starts a thread in serve, or finds it
 * taken, sends the holder one request line and parses one reply line. Pipe reads, writes and the
 * wait for a client are overlapped and go through finish, which ends them on a timeout or on the
 * stop event. The destructor sets that event and joins the thread.
 */
#include "app/instance.hpp"
#include "base/win32.hpp"

#include <windows.h>

#include <fmt/xchar.h>

#include <functional>
#include <thread>

namespace orbivane::app {

namespace {

constexpr DWORD kAnswerWaitMs = 3000;

struct handle {
  HANDLE v = INVALID_HANDLE_VALUE;
  handle() = default;
  // CreateEventW reports failure as null, CreateFileW as INVALID_HANDLE_VALUE; folding both into
  // one value lets ok and reset test just that.
  explicit handle(HANDLE x) : v(x == nullptr ? INVALID_HANDLE_VALUE : x) {}
  handle(handle&& o) noexcept : v(std::exchange(o.v, INVALID_HANDLE_VALUE)) {}
  handle& operator=(handle&& o) noexcept {
    if (this != &o) {
      reset();
      v = std::exchange(o.v, INVALID_HANDLE_VALUE);
    }
    return *this;
  }
  ~handle() { reset(); }
  void reset() {
    if (v != INVALID_HANDLE_VALUE) ::CloseHandle(v);
    v = INVALID_HANDLE_VALUE;
  }
  bool ok() const { return v != INVALID_HANDLE_VALUE; }
};

std::string lastError() { return base::win32::message(::GetLastError()); }

// The pipe's name for the folder and the user: a local pipe is seen by every session
// of the machine, and the user's name keeps two users' runs apart.
std::wstring pipeFor(const std::filesystem::path& dir) {
  const auto key = std::filesystem::weakly_canonical(dir).wstring();
  const auto hash = std::hash<std::wstring>{}(key);
  wchar_t user[257] = L"";
  DWORD n = 257;
  if (!::GetUserNameW(user, &n)) user[0] = L'\0';
  return fmt::format(L"\\\\.\\pipe\\orbivane-{}-{:016x}", user, hash);
}

std::string kindName(RunKind k) { return k == RunKind::kDesktop ? "desktop" : "headless"; }

// One overlapped call, waited for at most ms (or until stop is set).
bool finish(HANDLE h, OVERLAPPED& ov, BOOL started, DWORD& got, DWORD ms, HANDLE stop = nullptr) {
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
  HANDLE waits[2] = {ov.hEvent, stop};
  const DWORD w = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, ms);
  // On a timeout or stop the call is cancelled and then waited out: ov and the buffer belong to
  // the callers, and the system could still write to them after an early return.
  if (w != WAIT_OBJECT_0) {
    ::CancelIoEx(h, &ov);
    ::GetOverlappedResult(h, &ov, &got, TRUE);
    return false;
  }
  return ::GetOverlappedResult(h, &ov, &got, FALSE) != 0;
}

std::string readLine(HANDLE pipe, DWORD waitMs) {
  std::string line;
  char buf[512];
  handle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  while (line.size() < 4096) {
    OVERLAPPED ov{};
    ov.hEvent = ev.v;
    DWORD got = 0;
    const BOOL started = ::ReadFile(pipe, buf, sizeof buf, &got, &ov);
    if (!finish(pipe, ov, started, got, waitMs) || got == 0) break;
    line.append(buf, got);
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
  }
  return line;
}

void writeAll(HANDLE pipe, std::string_view text) {
  handle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED ov{};
  ov.hEvent = ev.v;
  DWORD put = 0;
  const BOOL started = ::WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &put, &ov);
  (void)finish(pipe, ov, started, put, kAnswerWaitMs);
}

handle newPipe(const std::wstring& name, bool first) {
  // Remote clients are refused: only this machine's runs ask.
  DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  // Creation fails if a pipe of this name already exists, so this run does not become a further
  // instance of another process's pipe.
  if (first) open |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  return handle(::CreateNamedPipeW(name.c_str(), open, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
}

}  // namespace

// thread must stay the last member: destruction runs backwards and joins it while the pipe, the
// event and raise still exist. lock is released after the pipe has closed.
struct Instance::Held {
  handle lock;
  handle pipe;
  handle stop;
  std::wstring name;
  RunKind kind = RunKind::kDesktop;
  std::function<std::string()> raise;
  std::jthread thread;

  void serve() {
    handle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    for (;;) {
      OVERLAPPED ov{};
      ov.hEvent = ev.v;
      ::ResetEvent(ev.v);
      DWORD ignored = 0;
      const BOOL started = ::ConnectNamedPipe(pipe.v, &ov);
      // A client may connect between the pipe's creation or last disconnect and this call. That is
      // a success reported as a failure, with no completion to wait for, so finish is skipped.
      const bool early = !started && ::GetLastError() == ERROR_PIPE_CONNECTED;
      if (!early && !finish(pipe.v, ov, started, ignored, INFINITE, stop.v)) {
        if (::WaitForSingleObject(stop.v, 0) == WAIT_OBJECT_0) return;
        ::DisconnectNamedPipe(pipe.v);
        continue;
      }
      const std::string ask = readLine(pipe.v, 1000);
      std::string detail;
      if (ask == "raise" && kind == RunKind::kDesktop && raise) detail = raise();
      // The flush below waits until the client has read the reply, as disconnecting throws away
      // unread bytes.
      writeAll(pipe.v, kindName(kind) + (detail.empty() ? "" : " " + detail) + "\n");
      ::FlushFileBuffers(pipe.v);
      ::DisconnectNamedPipe(pipe.v);
      // The early path above does not look at stop, so it is tested here too; otherwise
      // back-to-back clients could keep the thread alive.
      if (::WaitForSingleObject(stop.v, 0) == WAIT_OBJECT_0) return;
    }
  }
};

Instance::Instance(std::unique_ptr<Held> held) : held_(std::move(held)) {}

Instance::~Instance() {
  if (held_->stop.ok()) ::SetEvent(held_->stop.v);
  if (held_->thread.joinable()) held_->thread.join();
}

base::Result<std::variant<std::unique_ptr<Instance>, OtherRun>> Instance::Claim(
    const std::filesystem::path& dir, RunKind kind, std::function<std::string()> raise) {
  const auto lockPath = dir / "instance.lock";
  // Opened without sharing: a second open fails while the first run lives, and the
  // system lets go of it when the process ends, however it ends.
  handle lock(::CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  const std::wstring name = pipeFor(dir);
  if (!lock.ok()) {
    if (::GetLastError() != ERROR_SHARING_VIOLATION)
      return base::fail(fmt::format("打开 {} 失败: {}", lockPath.string(), lastError()));
    // Another run holds it: ask what it is.
    if (!::WaitNamedPipeW(name.c_str(), kAnswerWaitMs))
      return OtherRun{.kind = RunKind::kHeadless, .detail = {}, .answered = false};  // never a second agent
    handle conn(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr));
    // Another run may have taken the single pipe instance since the wait above; that counts as no
    // answer.
    if (!conn.ok()) return OtherRun{.kind = RunKind::kHeadless, .detail = {}, .answered = false};
    writeAll(conn.v, kind == RunKind::kDesktop ? "raise\n" : "ask\n");
    const std::string line = readLine(conn.v, kAnswerWaitMs);
    OtherRun other;
    // "headless" gives answered = true with an empty detail; a line cut off as "desk" gives
    // answered = false and kHeadless.
    other.answered = line.starts_with("desktop") || line.starts_with("headless");
    other.kind = line.starts_with("desktop") ? RunKind::kDesktop : RunKind::kHeadless;
    if (auto sp = line.find(' '); sp != std::string::npos) other.detail = line.substr(sp + 1);
    return other;
  }

  auto held = std::make_unique<Held>();
  held->lock = std::move(lock);
  held->kind = kind;
  held->raise = std::move(raise);
  held->name = name;
  held->pipe = newPipe(name, true);
  // Manual reset matters: the wait in finish would clear an auto-reset event, and the test in
  // serve that follows would then miss the stop.
  held->stop = handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Without the pipe the lock alone still keeps a second run out; only raising is lost.
  if (!held->pipe.ok() || !held->stop.ok()) return std::unique_ptr<Instance>(new Instance(std::move(held)));
  // h survives the move of held, since only the pointer moves.
  Held* h = held.get();
  held->thread = std::jthread([h] { h->serve(); });
  return std::unique_ptr<Instance>(new Instance(std::move(held)));
}

}  // namespace orbivane::app

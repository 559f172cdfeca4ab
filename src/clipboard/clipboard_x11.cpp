// X11 backend: the CLIPBOARD selection, served and read by one thread with a display
// connection of its own. Callers hand the thread jobs and wait for its answer, bounded;
// the thread wakes on the X socket, on an eventfd that the callers poke, or on the
// nearest deadline (a read that takes too long, a requestor that stopped reading).
//
// Two unmapped InputOnly windows: the owner window holds the selection and the text we
// put; the reader window receives other programs' answers. After a read that timed
// out the reader window is replaced, so a late answer cannot mix into the next read.
#include "clipboard/clipboard.hpp"

#include "clipboard/selection.hpp"
#include "x11/connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace orbivane::clipboard {

namespace {

using Clock = std::chrono::steady_clock;
using detail::Charset;
using detail::TextAssembler;

constexpr const char* kBusy = "剪贴板被占用";
constexpr const char* kOpenFailed = "打开剪贴板失败（可能被其它程序占用）";
constexpr const char* kWriteFailed = "写入剪贴板失败";
constexpr const char* kInvalidArgument = "invalid argument";

// One request may carry the server's (extended) request size; pieces stay at 256 KiB
// so that a long text never ties the server or a requestor to one huge property.
constexpr std::size_t kMaxChunk = 256 * 1024;
// Bytes fetched per XGetWindowProperty while reading (a multiple of 4).
constexpr long kReadPiece = 256 * 1024;
constexpr std::size_t kMaxTransfers = 16;
constexpr auto kTransferIdle = std::chrono::seconds(5);
// The server answers our own property change at once; this only guards a stuck one.
constexpr auto kStampWait = std::chrono::seconds(1);
// How long a caller waits for the thread beyond the thread's own bounds.
constexpr auto kCallMargin = std::chrono::seconds(1);
// Jobs waiting at once; more means the thread is stuck, and callers fail at once.
constexpr std::size_t kMaxJobs = 64;

// One call of a caller, answered once by the thread.
struct Job {
  bool read = false;                // GetText; otherwise a write
  std::optional<std::string> text;  // the write's text; none: a clipboard without text
  const char* unavailable = kBusy;  // the error when the display cannot be reached
  std::promise<base::Result<std::string>> done;
};
using JobPtr = std::shared_ptr<Job>;

// What the callers share with the thread.
struct Inbox {
  int wake = -1;  // eventfd polled by the thread

  std::mutex mu;  // guards the fields below
  std::deque<JobPtr> jobs;
  bool stop = false;

  ~Inbox() {
    if (wake >= 0) ::close(wake);
  }

  // A full counter (EAGAIN) means a wake is pending anyway.
  void poke() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
  }
};

struct XFreer {
  void operator()(unsigned char* p) const {
    if (p != nullptr) XFree(p);
  }
};

int millisUntil(Clock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// The clipboard thread's state; only that thread touches it once Run started.
class Server {
 public:
  Server(std::unique_ptr<x11::Connection> conn, std::shared_ptr<Inbox> inbox)
      : conn_(std::move(conn)), dpy_(conn_->get()), inbox_(std::move(inbox)) {}

  base::Result<void> Init() {
    const std::pair<const char*, Atom*> atoms[] = {
        {"CLIPBOARD", &clipboard_}, {"TARGETS", &targets_}, {"TIMESTAMP", &timestamp_},
        {"UTF8_STRING", &utf8_},    {"TEXT", &text_atom_},  {"text/plain;charset=utf-8", &plain_utf8_},
        {"text/plain", &plain_},    {"INCR", &incr_},       {"ORBIVANE_SELECTION", &prop_},
        {"ORBIVANE_STAMP", &stamp_}};
    std::vector<char*> names;
    std::vector<Atom> got(std::size(atoms));
    for (const auto& [name, _] : atoms) names.push_back(const_cast<char*>(name));
    conn_->clear();
    XInternAtoms(dpy_, names.data(), static_cast<int>(names.size()), False, got.data());
    for (std::size_t i = 0; i < got.size(); ++i) *atoms[i].second = got[i];
    owner_ = makeWindow();
    reader_ = makeWindow();
    long units = XExtendedMaxRequestSize(dpy_);
    if (units == 0) units = XMaxRequestSize(dpy_);
    const std::size_t request = static_cast<std::size_t>(units) * 4;
    chunk_ = std::min(kMaxChunk, request > 1024 ? request - 512 : 512);
    transfers_.emplace(detail::Transfers::Limits{chunk_, kMaxTransfers, kTransferIdle});
    if (auto err = conn_->sync()) return base::fail(base::errorf("创建剪贴板窗口失败: {}", *err));
    return {};
  }

  // Until the inbox says stop.
  void Run() {
    for (;;) {
      while (!conn_->lost() && XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        onEvent(ev);
      }
      std::deque<JobPtr> jobs;
      bool stop = false;
      {
        std::lock_guard lock(inbox_->mu);
        jobs.swap(inbox_->jobs);
        stop = inbox_->stop;
      }
      for (const JobPtr& job : jobs) {
        if (stop || conn_->lost()) {
          job->done.set_value(base::fail(job->unavailable));
        } else if (job->read) {
          read(job);
        } else {
          job->done.set_value(write(*job));
        }
      }
      if (stop) {
        if (reading_) finishRead(base::fail(kBusy));
        // Closed on this thread: after a lost server Xlib may still hold the display
        // for the call of ours that the loss broke, and another thread would wait forever.
        conn_.reset();
        dpy_ = nullptr;
        return;
      }
      if (conn_->lost() && reading_) finishRead(base::fail(kBusy));
      const auto now = Clock::now();
      if (reading_ && now >= std::min(reading_->idle, reading_->total)) readTimedOut();
      if (!conn_->lost()) {
        for (const detail::XId requestor : transfers_->Expire(now))
          XSelectInput(dpy_, requestor, NoEventMask);
        if (XPending(dpy_) > 0) continue;  // the jobs' replies read events in
      }
      wait();
    }
  }

 private:
  struct Reading {
    Atom target = None;     // UTF8_STRING, then STRING when that is refused
    Atom incr_prop = None;  // set once the owner answered with an incremental transfer
    std::optional<TextAssembler> text;
    bool unwanted = false;  // the answer is no text (a picture under a text's name)
    Clock::time_point idle, total;
    std::vector<JobPtr> waiters;  // GetText calls that share this read

    // The rest of the answer is read only to reach its end.
    bool draining() const { return unwanted || (text && text->full()); }
  };

  // The result of reading one property of the reader window (then deleted).
  struct Prop {
    bool ok = false;
    Atom type = None;
    std::size_t size = 0;  // bytes
  };

  Window makeWindow() {
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    return XCreateWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, 0, InputOnly, nullptr, CWEventMask,
                         &attrs);
  }

  // Sleeps until the server, a caller or the nearest deadline wakes us.
  void wait() {
    std::optional<Clock::time_point> until = transfers_->Deadline();
    if (reading_) {
      const auto t = std::min(reading_->idle, reading_->total);
      until = until ? std::min(*until, t) : t;
    }
    pollfd fds[2] = {{inbox_->wake, POLLIN, 0}, {-1, POLLIN, 0}};
    if (!conn_->lost()) {
      XFlush(dpy_);
      fds[1].fd = ConnectionNumber(dpy_);
    }
    if (poll(fds, 2, until ? millisUntil(*until) : -1) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      std::uint64_t n = 0;
      [[maybe_unused]] const ssize_t r = ::read(inbox_->wake, &n, sizeof n);
    }
  }

  void onEvent(const XEvent& ev) {
    switch (ev.type) {
      case SelectionRequest: onRequest(ev.xselectionrequest); break;
      case SelectionNotify: onNotify(ev.xselection); break;
      case PropertyNotify: onProperty(ev.xproperty); break;
      case SelectionClear:
        // A clear can trail a later take of our own: believe the server.
        if (ev.xselectionclear.selection == clipboard_ && XGetSelectionOwner(dpy_, clipboard_) != owner_) {
          owned_ = false;
          text_.reset();
          latin1_.reset();
          read_.reset();
        }
        break;
      default: break;
    }
  }

  // ---- serving our text ----

  void onRequest(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy_;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    const Atom property = r.property != None ? r.property : r.target;  // an old client's way
    const bool ours = owned_ && r.owner == owner_ && r.selection == clipboard_ &&
                      (r.time == CurrentTime || r.time >= own_time_);
    if (ours && serve(r.requestor, r.target, property)) reply.property = property;
    XEvent out{};
    out.xselection = reply;
    XSendEvent(dpy_, r.requestor, False, NoEventMask, &out);
  }

  bool serve(Window requestor, Atom target, Atom property) {
    if (target == targets_) {
      std::vector<long> list = {static_cast<long>(targets_), static_cast<long>(timestamp_)};
      if (text_) {
        for (const Atom a : {utf8_, plain_utf8_, text_atom_, plain_, static_cast<Atom>(XA_STRING)})
          list.push_back(static_cast<long>(a));
      }
      XChangeProperty(dpy_, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == timestamp_) {
      const long t = static_cast<long>(own_time_);
      XChangeProperty(dpy_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&t), 1);
      return true;
    }
    if (!text_) return false;
    if (target == utf8_ || target == text_atom_ || target == plain_utf8_ || target == plain_)
      return send(requestor, property, target == text_atom_ ? utf8_ : target, text_);
    if (target == XA_STRING) {
      if (!latin1_) latin1_ = std::make_shared<const std::string>(detail::ToLatin1(*text_));
      return send(requestor, property, XA_STRING, latin1_);
    }
    return false;
  }

  bool send(Window requestor, Atom property, Atom type, const std::shared_ptr<const std::string>& data) {
    if (data->size() <= chunk_) {
      XChangeProperty(dpy_, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
      return true;
    }
    const auto now = Clock::now();
    for (const detail::XId r : transfers_->Expire(now)) XSelectInput(dpy_, r, NoEventMask);
    if (!transfers_->Start(requestor, property, type, data, now)) return false;
    // Its deletions of the property pace the transfer.
    XSelectInput(dpy_, requestor, PropertyChangeMask);
    const long size = static_cast<long>(data->size());
    XChangeProperty(dpy_, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    return true;
  }

  // ---- taking the clipboard ----

  base::Result<std::string> write(Job& job) {
    const std::optional<Time> t = serverTime();
    if (!t) return base::fail(conn_->lost() ? job.unavailable : kWriteFailed);
    XSetSelectionOwner(dpy_, clipboard_, owner_, *t);
    if (XGetSelectionOwner(dpy_, clipboard_) != owner_)
      return base::fail(conn_->lost() ? job.unavailable : kWriteFailed);
    owned_ = true;
    own_time_ = *t;
    text_ = job.text ? std::make_shared<const std::string>(std::move(*job.text)) : nullptr;
    latin1_.reset();
    read_.reset();
    if (text_ && text_->size() > kMaxUnits) {  // fewer bytes never hold more units
      TextAssembler cut(Charset::kUtf8, kMaxUnits);
      cut.Add(*text_);
      if (cut.full()) read_ = std::move(cut).Finish();
    }
    return std::string();
  }

  static Bool isStamp(Display*, XEvent* ev, XPointer self) {
    const auto* s = reinterpret_cast<const Server*>(self);
    return ev->type == PropertyNotify && ev->xproperty.window == s->owner_ && ev->xproperty.atom == s->stamp_;
  }

  // A real server time for taking the selection: the stamp of an empty append to a
  // property of our own window.
  std::optional<Time> serverTime() {
    XChangeProperty(dpy_, owner_, stamp_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy_);
    const auto deadline = Clock::now() + kStampWait;
    XEvent ev;
    while (!conn_->lost()) {
      if (XCheckIfEvent(dpy_, &ev, &isStamp, reinterpret_cast<XPointer>(this))) return ev.xproperty.time;
      if (Clock::now() >= deadline) break;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, millisUntil(deadline));
    }
    return std::nullopt;
  }

  // ---- reading another program's text ----

  void read(const JobPtr& job) {
    const Window owner = XGetSelectionOwner(dpy_, clipboard_);
    if (conn_->lost()) {
      job->done.set_value(base::fail(job->unavailable));
    } else if (owner == owner_) {
      job->done.set_value(read_ ? *read_ : text_ ? *text_ : std::string());
    } else if (owner == None) {
      job->done.set_value(std::string());
    } else if (reading_) {
      reading_->waiters.push_back(job);
    } else {
      const auto now = Clock::now();
      reading_.emplace();
      reading_->target = utf8_;
      reading_->idle = now + kReadWait;
      reading_->total = now + kReadLimit;
      reading_->waiters.push_back(job);
      XConvertSelection(dpy_, clipboard_, utf8_, prop_, reader_, CurrentTime);
    }
  }

  void finishRead(const base::Result<std::string>& result) {
    for (const JobPtr& job : reading_->waiters) job->done.set_value(result);
    reading_.reset();
  }

  void finishText() { finishRead(reading_->text ? std::move(*reading_->text).Finish() : std::string()); }

  void readTimedOut() {
    if (reading_->draining()) {
      finishText();  // only the unwanted rest was still coming
    } else {
      finishRead(base::fail(kBusy));
    }
    XDestroyWindow(dpy_, reader_);
    reader_ = makeWindow();
  }

  void onNotify(const XSelectionEvent& n) {
    if (!reading_ || reading_->incr_prop != None || n.requestor != reader_ || n.selection != clipboard_ ||
        n.target != reading_->target)
      return;
    if (n.property == None) {  // refused
      if (reading_->target == utf8_) {
        reading_->target = XA_STRING;
        reading_->idle = Clock::now() + kReadWait;
        XConvertSelection(dpy_, clipboard_, XA_STRING, prop_, reader_, CurrentTime);
      } else {
        finishRead(std::string());  // no text, perhaps only a picture
      }
      return;
    }
    const Prop p = readProperty(n.property);
    if (!p.ok) {
      finishRead(base::fail(kBusy));
    } else if (p.type == incr_) {
      // Deleting the property (done) asks for the first piece.
      reading_->incr_prop = n.property;
      reading_->idle = Clock::now() + kReadWait;
    } else {
      finishText();
    }
  }

  void onProperty(const XPropertyEvent& e) {
    if (e.window == reader_) {
      if (reading_ && reading_->incr_prop == e.atom && e.state == PropertyNewValue) {
        const Prop p = readProperty(e.atom);
        if (!p.ok) {
          finishRead(base::fail(kBusy));
        } else if (p.size == 0) {
          finishText();  // the empty piece ends the transfer
        } else {
          reading_->idle = Clock::now() + kReadWait;
        }
      }
      return;
    }
    if (e.window == owner_ || e.state != PropertyDelete) return;
    const auto piece = transfers_->Next(e.window, e.atom, Clock::now());
    if (!piece) return;
    XChangeProperty(dpy_, e.window, e.atom, piece->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(piece->bytes.data()),
                    static_cast<int>(piece->bytes.size()));
    if (piece->last && !transfers_->Has(e.window)) XSelectInput(dpy_, e.window, NoEventMask);
  }

  // Some owners answer every target with what they hold, whatever it is.
  bool isText(Atom type) const {
    return type == utf8_ || type == XA_STRING || type == text_atom_ || type == plain_utf8_ || type == plain_;
  }

  // Reads a property of the reader window into the read's text (until it is full; the
  // rest is only measured) and deletes it.
  Prop readProperty(Atom property) {
    Reading& r = *reading_;
    Prop p;
    std::size_t offset = 0;  // bytes
    for (;;) {
      const bool draining = r.draining();
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* raw = nullptr;
      if (XGetWindowProperty(dpy_, reader_, property, static_cast<long>(offset / 4),
                             draining ? 0 : kReadPiece / 4, False, AnyPropertyType, &type, &format, &items,
                             &after, &raw) != Success)
        return p;
      const std::unique_ptr<unsigned char, XFreer> data(raw);
      p.type = type;
      if (type == None) break;  // no such property: an empty answer
      if (type != incr_ && !draining) {
        if (format != 8 || !isText(type)) {
          r.unwanted = true;
        } else {
          if (!r.text) r.text.emplace(type == XA_STRING ? Charset::kLatin1 : Charset::kUtf8, kMaxUnits);
          r.text->Add(std::string_view(reinterpret_cast<const char*>(raw), items));
        }
      }
      offset += items * static_cast<unsigned long>(format / 8);
      p.size = offset + after;
      if (after == 0 || r.draining()) break;
    }
    XDeleteProperty(dpy_, reader_, property);
    p.ok = !conn_->lost();
    return p;
  }

  std::unique_ptr<x11::Connection> conn_;
  Display* dpy_;
  std::shared_ptr<Inbox> inbox_;

  Atom clipboard_ = None, targets_ = None, timestamp_ = None, utf8_ = None, text_atom_ = None;
  Atom plain_utf8_ = None, plain_ = None, incr_ = None, prop_ = None, stamp_ = None;
  Window owner_ = None, reader_ = None;
  std::size_t chunk_ = 0;

  bool owned_ = false;
  Time own_time_ = CurrentTime;
  std::shared_ptr<const std::string> text_;    // what we serve; none: a clipboard without text
  std::shared_ptr<const std::string> latin1_;  // text_ as STRING, made on first request
  std::optional<std::string> read_;            // text_ cut for GetText, when it is longer
  std::optional<detail::Transfers> transfers_;
  std::optional<Reading> reading_;
};

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(std::unique_ptr<Server> server, std::shared_ptr<Inbox> inbox)
      : inbox_(std::move(inbox)), server_(std::move(server)), thread_([s = server_.get()] { s->Run(); }) {}

  ~X11Clipboard() override {
    {
      std::lock_guard lock(inbox_->mu);
      inbox_->stop = true;
    }
    inbox_->poke();
    thread_.join();
  }

  base::Result<std::string> GetText() override {
    auto job = std::make_shared<Job>();
    job->read = true;
    return call(std::move(job), kReadLimit + kCallMargin);
  }

  base::Result<void> SetText(std::string_view text) override {
    if (text.find('\0') != std::string_view::npos) return base::fail(kInvalidArgument);
    auto job = std::make_shared<Job>();
    job->text = detail::Repaired(text);
    if (auto r = call(std::move(job), kStampWait + kCallMargin); !r) return base::fail(r.error());
    return {};
  }

  base::Result<void> SetClipboard(std::string_view text) override {
    const bool invalid = text.find('\0') != std::string_view::npos;
    auto job = std::make_shared<Job>();
    if (!invalid) job->text = detail::Repaired(text);  // otherwise: emptied, then the error
    job->unavailable = kOpenFailed;
    const auto r = call(std::move(job), kStampWait + kCallMargin);
    if (!r && (!invalid || r.error().text() == kOpenFailed)) return base::fail(r.error());
    if (invalid) return base::fail(kInvalidArgument);
    return {};
  }

 private:
  base::Result<std::string> call(JobPtr job, base::Duration limit) {
    auto answer = job->done.get_future();
    const char* unavailable = job->unavailable;
    {
      std::lock_guard lock(inbox_->mu);
      if (inbox_->jobs.size() >= kMaxJobs) return base::fail(unavailable);
      inbox_->jobs.push_back(std::move(job));
    }
    inbox_->poke();
    if (answer.wait_for(limit) != std::future_status::ready) return base::fail(unavailable);
    return answer.get();
  }

  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<Clipboard>> Open() {
  auto conn = x11::connect();
  if (!conn) return base::fail(base::wrapf(conn.error(), "打开剪贴板失败: {}"));
  auto inbox = std::make_shared<Inbox>();
  inbox->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (inbox->wake < 0)
    return base::fail(base::wrapf(base::sys_error("eventfd", errno), "打开剪贴板失败: {}"));
  auto server = std::make_unique<Server>(std::move(*conn), inbox);
  if (auto r = server->Init(); !r) return base::fail(r.error());
  return std::make_unique<X11Clipboard>(std::move(server), std::move(inbox));
}

}  // namespace orbivane::clipboard

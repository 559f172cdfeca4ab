/*
 * Runs the server under test as a child process and talks to it over loopback, by HTTP and by
 * WebSocket. The ServerProcess constructor picks a database, forks the server on a port the kernel
 * chooses and returns once the server has printed that port; the API helpers then send requests
 * there and throw on an unexpected answer. WsClient offers blocking calls on top of asynchronous
 * operations, which run on a network thread of its own. Ids and tokens build on each other: login
 * gives the access token that binds a device and issues its token, and that token creates the
 * device's password.
 */
#include "tests/support/server_process.hpp"

#include "tests/support/process.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

// The server inherits this environment unchanged through execve.
extern char** environ;

namespace orbivane::testing {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Puts the status and the answer's body in the message, so a failed test shows the server's own
// reason.
std::runtime_error failure(const std::string& what, const HttpResponse& r) {
  return std::runtime_error(what + ": HTTP " + std::to_string(r.status) + " " + r.body);
}

// Returns a reference into v, so v must outlive its use; body serves only the error message.
const base::json::Value& member(const base::json::Value& v, std::string_view key, const std::string& body) {
  const base::json::Value* m = v.find(key);
  if (m == nullptr) throw std::runtime_error("answer has no \"" + std::string(key) + "\": " + body);
  return *m;
}

// Returns a copy, which is why callers may pass a temporary such as r.json() for v.
std::string text(const base::json::Value& v, std::string_view key, const std::string& body) {
  const std::string* s = member(v, key, body).as_string();
  if (s == nullptr) throw std::runtime_error("\"" + std::string(key) + "\" is not a text: " + body);
  return *s;
}

std::int64_t integer(const base::json::Value& v, std::string_view key, const std::string& body) {
  auto i = member(v, key, body).as_integer<std::int64_t>();
  if (!i) throw std::runtime_error("\"" + std::string(key) + "\" is not an integer: " + body);
  return *i;
}

// Quotes and escapes s, so the request bodies put together by hand below stay valid JSON even with
// a quote or backslash in a password.
std::string jsonText(std::string_view s) { return base::json::serialize(base::json::Value(s)); }

// Waits for the child's end at most `limit`; true when it ended (status filled in).
bool waitExit(pid_t pid, std::chrono::milliseconds limit, int& status) {
  // A pidfd turns readable when its process ends, which lets poll wait for a child with a time
  // limit; waitpid has none.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(limit.count()));
    close(pidfd);
    // The child is left unreaped here, so the caller can still signal it and wait again.
    if (n <= 0) return false;
  }
  return waitpid(pid, &status, 0) == pid;
}

}  // namespace

std::filesystem::path orbivane_server_binary() { return ORBIVANE_SERVER_BINARY; }

base::json::Value HttpResponse::json() const {
  auto v = base::json::parse(body);
  if (!v) throw std::runtime_error("answer is not JSON (" + v.error().text() + "): " + body);
  return std::move(*v);
}

// Makes one connection per request and runs each asynchronous step to its end before the next.
// Throws when the connection, the write or the read fails; any HTTP status, 404 or 500 included,
// comes back as a normal result.
HttpResponse http_request(int port, std::string_view method, std::string_view target, std::string_view token,
                          std::string_view body, std::chrono::milliseconds limit, const std::string& from,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  // Set once, so connect, write and read share this limit. Beast applies it to asynchronous
  // operations only, hence the async calls on a single thread.
  stream.expires_after(limit);
  error_code ec;
  auto done = [&](error_code e, auto&&...) { ec = e; };
  const std::string where = std::string(method) + " " + std::string(target);
  stream.socket().open(tcp::v4(), ec);
  if (!ec) stream.socket().bind(tcp::endpoint(net::ip::make_address_v4(from), 0), ec);
  if (ec) throw std::runtime_error(where + ": bind " + from + ": " + ec.message());

  stream.async_connect(
      tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)), done);
  ioc.run();
  if (ec) throw std::runtime_error(where + ": connect: " + ec.message());

  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::user_agent, "orbivane-test");
  req.set(http::field::content_type, "application/json");
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + std::string(token));
  // insert adds and does not replace: an Authorization header given here together with a token is
  // sent as a second one.
  for (const auto& [name, value] : headers) req.insert(name, value);
  req.body() = std::string(body);
  req.keep_alive(false);
  // Derives Content-Length from the body, so it has to follow the body's assignment.
  req.prepare_payload();
  // An io_context that ran out of work is stopped, and run() would return at once without this
  // restart.
  ioc.restart();
  http::async_write(stream, req, done);
  ioc.run();
  if (ec) throw std::runtime_error(where + ": write: " + ec.message());

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Raises Beast's own limit to 64 << 20 = 67108864 bytes; a longer answer ends as a read error.
  parser.body_limit(64 << 20);
  ioc.restart();
  http::async_read(stream, buf, parser, done);
  ioc.run();
  if (ec) throw std::runtime_error(where + ": read: " + ec.message());
  auto& res = parser.get();
  return HttpResponse{static_cast<int>(res.result_int()), std::string(res[http::field::content_type]),
                      std::string(res[http::field::retry_after]), std::move(res.body())};
}

// ---- WsClient ----

struct WsClient::Impl {
  // The order of the members matters: the thread starts inside its initializer and uses ioc at
  // once, so it comes last, after everything it may touch.
  net::io_context ioc;
  // Keeps run() from returning while no operation is pending, which would end the network thread
  // between two calls.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer in;
  std::thread thread{[this] { ioc.run(); }};

  // The socket is closed on the network thread, which ends operations still pending there. Then
  // run() may return for lack of work, and the join makes sure that the thread is gone before the
  // members are destroyed.
  ~Impl() {
    net::post(ioc, [this] {
      error_code ec;
      beast::get_lowest_layer(ws).socket().close(ec);
    });
    work.reset();
    thread.join();
  }

  // Starts op on the network thread and waits for its completion, at most limit.
  template <class Op>
  error_code await(std::chrono::milliseconds limit, Op op) {
    // Handlers may be copied and a promise may not, so they share it through a pointer.
    auto done = std::make_shared<std::promise<error_code>>();
    auto result = done->get_future();
    net::post(ioc,
              [this, op, done]() mutable { op([done](error_code ec, auto&&...) { done->set_value(ec); }); });
    if (result.wait_for(limit) == std::future_status::timeout) {
      // Closing the socket makes the late operation finish with an error. A timeout therefore
      // costs the connection: later calls on it fail.
      net::post(ioc, [this] {
        error_code ec;
        beast::get_lowest_layer(ws).socket().close(ec);
      });
      // The operation may still use buffers and variables of the caller, so it must have finished
      // before this returns. The result is timed_out even if it succeeded at the last moment.
      result.wait();
      return net::error::timed_out;
    }
    return result.get();
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
WsClient::~WsClient() = default;

// Returns 101 for an open connection, the HTTP status when the server refuses the upgrade, and 0
// when the TCP connection can't be made.
int WsClient::connect(int port, const std::string& target, const std::string& token,
                      std::chrono::milliseconds limit) {
  auto& ws = impl_->ws;
  const tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  if (impl_->await(limit, [&](auto h) { beast::get_lowest_layer(ws).socket().async_connect(ep, h); }))
    return 0;
  error_code nodelay;
  // Small messages go out at once instead of being held back to be joined. Failure is ignored, as
  // the connection works without it.
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), nodelay);
  // Runs while the handshake request is being built, so it has to be set before async_handshake;
  // the token is captured by value.
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    req.set(http::field::authorization, "Bearer " + token);
    req.set(http::field::user_agent, "orbivane-test");
  }));
  // Each message is sent as a single frame, however long it is.
  ws.auto_fragment(false);
  // A client masks what it sends, piece by piece through this buffer; 262144 bytes keep the number
  // of pieces for large messages low.
  ws.write_buffer_bytes(256 * 1024);
  ws.read_message_max(64 << 20);
  websocket::response_type res;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const error_code ec = impl_->await(limit, [&](auto h) { ws.async_handshake(res, host, target, h); });
  if (!ec) return 101;
  // A refusal such as 401 is returned as it stands. A 101 whose handshake failed all the same
  // turns into 0, so 101 always means an open connection.
  return res.result_int() != 0 && res.result_int() != 101 ? static_cast<int>(res.result_int()) : 0;
}

// Waits for one whole message. r.data points into the client's buffer and holds only until the
// next read, which clears it, so a caller that needs it longer must copy it.
WsClient::Read WsClient::read(std::chrono::milliseconds limit) {
  auto& ws = impl_->ws;
  impl_->in.clear();
  const error_code ec = impl_->await(limit, [&](auto h) { ws.async_read(impl_->in, h); });
  Read r;
  if (!ec) {
    r.got = Got::kMessage;
    r.data = std::string_view(static_cast<const char*>(impl_->in.cdata().data()), impl_->in.size());
    r.text = ws.got_text();
  } else if (ec == websocket::error::closed) {
    // The peer closed in the proper way, and close_code is the code it gave. A connection that
    // just breaks off ends up in kError.
    r.got = Got::kClosed;
    r.close_code = ws.reason().code;
  } else if (ec == net::error::timed_out) {
    // This comes from await, which has closed the socket by now, so a timed-out read can't be
    // tried again on this client.
    r.got = Got::kTimeout;
  } else {
    r.got = Got::kError;
    r.error = ec.message();
  }
  return r;
}

// True when the whole message was handed to the connection. An error code counts as true when set,
// hence the negation.
bool WsClient::write(std::string_view data, bool binary, std::chrono::milliseconds limit) {
  auto& ws = impl_->ws;
  return !impl_->await(limit, [&, binary](auto h) {
    // Set on the network thread right before the write, since it decides the type of the message
    // that starts next.
    ws.binary(binary);
    ws.async_write(net::buffer(data.data(), data.size()), h);
  });
}

// Sends a pong that no ping asked for. The protocol allows control frames 125 bytes of payload, so
// a 200-byte payload is cut to its first 125.
bool WsClient::pong(std::string_view payload, std::chrono::milliseconds limit) {
  auto& ws = impl_->ws;
  return !impl_->await(limit, [&](auto h) {
    ws.async_pong(websocket::ping_data(payload.data(), std::min<std::size_t>(payload.size(), 125)), h);
  });
}

// Sends a normal close and waits for the peer's own. The outcome is dropped because the connection
// is finished either way.
void WsClient::close(std::chrono::milliseconds limit) {
  auto& ws = impl_->ws;
  (void)impl_->await(limit, [&](auto h) { ws.async_close(websocket::close_code::normal, h); });
}

// The values go into the query as they are, without percent-encoding, so pass only characters that
// a URL allows there. The same holds for the controller's target.
std::string relay_host_target(const std::string& session_id) {
  return "/api/v1/ws/relay?role=host&session_id=" + session_id;
}

std::string relay_controller_target(const std::string& session_id, std::int64_t device_id,
                                    const std::string& client_uid) {
  return "/api/v1/ws/relay?role=controller&session_id=" + session_id +
         "&device_id=" + std::to_string(device_id) + "&client_uid=" + client_uid;
}

// ---- ServerProcess ----

ServerProcess::ServerProcess(std::vector<std::string> extra_flags)
    : ServerProcess(Options{.flags = std::move(extra_flags)}) {}

// A database named in options wins, then PostgreSQL if the environment asks for it, else a SQLite
// file in this object's own folder. db_ reads pg_ and dir_, so both must be initialized before it.
ServerProcess::ServerProcess(Options options)
    : pg_(postgres_wanted() && options.db.empty() ? std::make_unique<TestDatabase>() : nullptr),
      db_(!options.db.empty() ? options.db
          : pg_               ? pg_->uri()
                              : (dir_.path() / "server.db").string()),
      log_path_(dir_.path() / "server.log"),
      host_(options.host) {
  // The prefix comes before the server's path, so a wrapper program can run the server; its first
  // entry must then be a path, as execve doesn't search PATH.
  std::vector<std::string> argv = options.prefix;
  // Tests end with sessions still open; their server need not give them long.
  for (const std::string& a :
       {orbivane_server_binary().string(), std::string("-listen"), host_ + ":0", std::string("-db"),
        db_, std::string("-shutdown-grace"), std::string("1s")})
    argv.push_back(a);
  // Extra flags follow the fixed ones. The port in -listen is 0, so servers of tests running side
  // by side don't collide.
  argv.insert(argv.end(), options.flags.begin(), options.flags.end());

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Everything that allocates memory is done before the fork: in the child, another thread's lock
  // on the heap might never be released.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Must be read before the fork, for the child to compare with.
  const pid_t parent = getpid();
  // A file that couldn't be opened is handled like a failed fork. The death signal set in the
  // child fires when the forking thread ends, so create a ServerProcess on a thread that outlives
  // the server.
  pid_ = log_fd >= 0 && null_fd >= 0 ? fork() : -1;
  if (pid_ == 0) {
    // Only async-signal-safe calls until exec. A test that crashes takes its server
    // with it instead of leaving it running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal will come; the changed parent pid
    // gives that away.
    if (getppid() != parent) _exit(127);
    dup2(null_fd, 0);
    dup2(out[1], 1);
    dup2(log_fd, 2);
    execve(args[0], args.data(), environ);
    // Reached only when execve fails. _exit leaves the exit handlers and unwritten stdio buffers
    // copied from the parent alone.
    _exit(127);
  }
  // Saved now because the close calls may overwrite errno.
  const int err = errno;
  if (log_fd >= 0) close(log_fd);
  if (null_fd >= 0) close(null_fd);
  // With this end closed, a server that dies during startup ends the read loop at once instead of
  // after 20 seconds.
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(err));
  }
  out_fd_ = out[0];

  // The first line on standard output says where it listens.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  const std::string kPrefix = "listening on " + host_ + ":";
  if (line.starts_with(kPrefix) && line.find('\n') != std::string::npos)
    port_ = std::atoi(line.c_str() + kPrefix.size());
  if (port_ <= 0) {
    // A constructor that throws gets no destructor call, so the server has to be stopped here. It
    // also means that the log is complete when the message quotes it.
    stop();
    throw std::runtime_error("orbivane-server did not start; it said: " + line + log());
  }
}

// The server is stopped before the members go, among them its database and its folder. out_fd_
// stays open until then, so that anything more the server prints doesn't hit a closed pipe.
ServerProcess::~ServerProcess() {
  stop();
  if (out_fd_ >= 0) close(out_fd_);
}

std::string ServerProcess::base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }
std::string ServerProcess::ws_url() const { return "ws://" + host_ + ":" + std::to_string(port_); }

std::string ServerProcess::log() const { return read_text(log_path_); }

// Asks with SIGTERM and kills after 10 seconds; -1 stands for a kill or any death by signal. Later
// calls return the first result without signalling, since the pid may be in use again.
int ServerProcess::stop() {
  if (stopped_ || pid_ <= 0) return exit_code_;
  stopped_ = true;
  int status = 0;
  kill(pid_, SIGTERM);
  if (!waitExit(pid_, 10s, status)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    return exit_code_ = -1;
  }
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_code_;
}

// Waits without sending a signal, for a server that should end by itself. When the time runs out
// it returns -1 and leaves stopped_ false, so stop() still works afterwards.
int ServerProcess::wait_exit(std::chrono::milliseconds limit) {
  if (stopped_ || pid_ <= 0) return exit_code_;
  int status = 0;
  if (!waitExit(pid_, limit, status)) return -1;
  stopped_ = true;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_code_;
}

// Runs the server's own "user add" command on the same database while the server is running,
// rather than going through its HTTP API.
void ServerProcess::add_user(const std::string& email, const std::string& password, bool verified) const {
  std::vector<std::string> argv = {
      orbivane_server_binary().string(), "user", "add", email, password, "-db", db_};
  if (!verified) argv.emplace_back("--unverified");
  const ProcessResult r = run_process(argv, 30s);
  if (r.exit_code != 0) throw std::runtime_error("user add " + email + " failed: " + r.out + r.err);
}

// Leaves the status to the caller, so tests can also look at refusals; the helpers below throw
// unless it is 200.
HttpResponse ServerProcess::request(std::string_view method, std::string_view target, std::string_view token,
                                    std::string_view body) const {
  return http_request(port_, method, target, token, body);
}

std::string ServerProcess::login(const std::string& email, const std::string& password) const {
  const auto r = request("POST", "/api/v1/auth/login", "",
                         "{\"email\":" + jsonText(email) + ",\"password\":" + jsonText(password) + "}");
  if (r.status != 200) throw failure("login " + email, r);
  return text(r.json(), "access_token", r.body);
}

// The uid in the result is the one the server answered with, not the argument.
BoundDevice ServerProcess::bind_device(const std::string& access_token, const std::string& device_uid,
                                       const std::string& alias) const {
  const auto r = request("POST", "/api/v1/devices", access_token,
                         "{\"alias\":" + jsonText(alias) + ",\"device_uid\":" + jsonText(device_uid) +
                             ",\"os\":\"linux\",\"os_version\":\"Linux 6.1.0\"}");
  if (r.status != 200) throw failure("bind " + device_uid, r);
  const auto v = r.json();
  return BoundDevice{integer(v, "id", r.body), text(v, "device_code", r.body), text(v, "device_uid", r.body)};
}

std::string ServerProcess::issue_device_token(const std::string& access_token, std::int64_t device_id) const {
  const auto r = request("POST", "/api/v1/devices/" + std::to_string(device_id) + "/token", access_token,
                         R"({"label":"test"})");
  if (r.status != 200) throw failure("device token", r);
  return text(r.json(), "token", r.body);
}

// Needs the device's own token from issue_device_token, not the account's access token.
std::string ServerProcess::create_self_password(const std::string& device_token) const {
  const auto r = request("POST", "/api/v1/devices/self/password", device_token);
  if (r.status != 200) throw failure("self password", r);
  return text(r.json(), "password", r.body);
}

// Sends no token: the device code and its password are what identifies the caller.
ResolvedSession ServerProcess::resolve(const std::string& code, const std::string& password,
                                       const std::string& client_uid) const {
  const auto r = request("POST", "/api/v1/connect/resolve", "",
                         "{\"client_uid\":" + jsonText(client_uid) + ",\"device_code\":" + jsonText(code) +
                             ",\"password\":" + jsonText(password) + "}");
  if (r.status != 200) throw failure("resolve " + code, r);
  ResolvedSession s;
  s.json = r.json();
  s.session_id = text(s.json, "session_id", r.body);
  s.token = text(s.json, "token", r.body);
  // The key is optional and p2p_key keeps its default without it, while a missing session_id,
  // token or device throws.
  if (const auto* k = s.json.find("p2p_key"); k != nullptr && k->as_string() != nullptr)
    s.p2p_key = *k->as_string();
  s.device_id = integer(member(s.json, "device", r.body), "id", r.body);
  // The member has to be there, but a value other than a boolean counts as false.
  const bool* notified = member(s.json, "agent_notified", r.body).as_bool();
  s.agent_notified = notified != nullptr && *notified;
  return s;
}

// Goes through the whole chain from account to device password, so a test gets a device that is
// ready to use. Two calls with the same email and password give two bindings under one account.
TestDevice ServerProcess::make_device(const std::string& email, const std::string& device_uid,
                                      const std::string& password) const {
  TestDevice d;
  d.email = email;
  // Tries to log in by a plain request because login() would throw; any status but 200 leads to
  // the account being created.
  const auto probe = request("POST", "/api/v1/auth/login", "",
                             "{\"email\":" + jsonText(email) + ",\"password\":" + jsonText(password) + "}");
  if (probe.status == 200) {
    d.access_token = text(probe.json(), "access_token", probe.body);
  } else {
    add_user(email, password);
    d.access_token = login(email, password);
  }
  const BoundDevice b = bind_device(d.access_token, device_uid);
  d.id = b.id;
  d.code = b.code;
  d.uid = b.uid;
  d.token = issue_device_token(d.access_token, d.id);
  d.password = create_self_password(d.token);
  return d;
}

}  // namespace orbivane::testing

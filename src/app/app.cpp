/*
 * Ties the device's login, its host agent, the outgoing sessions and the user interface together.
 * start() stores the callbacks and launches the agent and two one-second loops; login and logout
 * replace or stop the agent, and each change is reported through emitState(). mu_ guards the
 * configuration and the displayed state, agentMu_ the running agent, eventsMu_ the callbacks.
 * Where agentMu_ and mu_ are held together, agentMu_ comes first. agentGen_ numbers the agents, so
 * that a late report from a stopped one can be told apart and dropped.
 */
#include "app/app.hpp"
#include "app/platform.hpp"
#include "app/session_manager.hpp"

#include "base/text.hpp"
#include "base/utf.hpp"
#include "buildinfo/buildinfo.hpp"

#include <chrono>
#include <cstdlib>

namespace orbivane::app {

using namespace std::chrono_literals;

namespace {

// One budget for the three requests of a login together, not for each.
constexpr base::Duration kLoginTimeout = 30s;
constexpr base::Duration kPasswordTimeout = 15s;
constexpr base::Duration kRenameTimeout = 8s;
constexpr std::size_t kMaxAlias = 40;  // code points

// An empty member takes the platform's own.
Services withDefaults(Services s) {
  Services d = platformServices();
  // Members are filled one by one, so a caller can replace a single service and keep the rest.
  // Later code calls services such as ChooseFile without testing for an empty function.
  if (!s.SetClipboard) s.SetClipboard = std::move(d.SetClipboard);
  if (!s.SessionClipboard) s.SessionClipboard = std::move(d.SessionClipboard);
  if (!s.Open) s.Open = std::move(d.Open);
  if (!s.ChooseFile) s.ChooseFile = std::move(d.ChooseFile);
  if (!s.AutostartStatus) s.AutostartStatus = std::move(d.AutostartStatus);
  if (!s.AutostartInstall) s.AutostartInstall = std::move(d.AutostartInstall);
  if (!s.AutostartRemove) s.AutostartRemove = std::move(d.AutostartRemove);
  if (!s.Diagnose) s.Diagnose = std::move(d.Diagnose);
  if (!s.Executable) s.Executable = std::move(d.Executable);
  return s;
}

// Collects a report in memory.
class textWriter final : public base::Writer {
 public:
  base::Result<std::size_t> Write(std::string_view bytes) override {
    // Locked so that a diagnosis may write from several threads.
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return bytes.size();
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

std::string trimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  // Text of blanks alone gives an empty string; past this point the search from the end must
  // succeed. For "  a b " first is 2 and last is 4, so 3 characters are kept.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

std::string withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  return std::string(s);
}

api::Client newRESTClient(std::string_view server) {
  return api::Client{.Base = withoutTrailingSlashes(server),
                     .HTTP = api::HTTPClient(api::HTTPOptions{.Timeout = api::kRequestTimeout}),
                     .Device = std::string(api::kUserAgent)};
}

App::App(config cfg, std::filesystem::path cfgPath, std::shared_ptr<logging::Logger> logger,
         std::shared_ptr<base::Writer> sink, std::string logDir, bool quiet, Services services)
    : cfgPath_(std::move(cfgPath)),
      logger_(std::move(logger)),
      sink_(std::move(sink)),
      logDir_(std::move(logDir)),
      quiet_(quiet),
      services_(withDefaults(std::move(services))),
      cfg_(std::move(cfg)) {
  // Reads cfg_, so it has to wait until the members are initialized.
  client_ = newClient();
  bound_ = !cfg_.DeviceToken.empty();
  // The manager reaches back into the App through these functions only. Config hands out a copy
  // made under mu_, so a session never holds a reference into cfg_. The event functions do nothing
  // until start() has set started_.
  sessions_ = std::make_unique<sessionManager>(sessionEnv{
      .Config =
          [this] {
            std::shared_lock lock(mu_);
            return cfg_;
          },
      .Logger = logger_,
      .Sink = sink_,
      .Quiet = quiet_,
      .RunContext = [this] { return runContext(); },
      .EmitSessions = [this] { emitSessions(); },
      .Toast = [this](std::string_view text) { toast(text); },
      .Clipboard = services_.SessionClipboard,
  });
}

App::~App() {
  // The order matters. Cancelling first ends the run context through appLink_, and with it the two
  // loops; then the sessions close and the agent is joined; the background tasks are joined last,
  // while the members they use still exist.
  appCtx_.cancel();
  sessions_->closeAll();
  std::unique_ptr<runningAgent> agent;
  {
    std::lock_guard lock(agentMu_);
    agent = std::move(agent_);
  }
  if (agent) agent->ctx.cancel();
  agent.reset();  // joins its thread
  tasks_.JoinAll();
}

// Reads cfg_.Server without locking: the caller holds mu_, as loginWith() does, or is the
// constructor.
api::Client App::newClient() const { return newRESTClient(cfg_.Server); }

// Returns a copy, so callers can derive deadlines from it without holding eventsMu_.
base::Context App::runContext() {
  std::lock_guard lock(eventsMu_);
  return runCtx_;
}

// The destructor joins these tasks, which is why fn may capture this.
void App::spawn(std::function<void()> fn) { tasks_.Spawn(std::move(fn)); }

void App::start(Events events, const base::Context& runCtx) {
  // Everything the App runs from now on ends with the run context or with the App.
  const base::Context ctx = runCtx.with_cancel();
  {
    // Set before the agent or a loop starts, so that their first reports already find the
    // callbacks.
    std::lock_guard lock(eventsMu_);
    events_ = std::move(events);
    started_ = true;
    runCtx_ = ctx;
    appLink_ = appCtx_.on_cancel([ctx] { ctx.cancel(); });
  }
  refreshAutostart();
  bool bound = false, asked = false;
  {
    std::shared_lock lock(mu_);
    bound = !cfg_.DeviceToken.empty();
    asked = passwordAsked_;
  }
  if (bound) {
    startAgent();
    // A command-line login just asked for one; a second would void the first at once.
    if (!asked) spawn([this] { (void)refreshPassword(); });
  }
  spawn([this, ctx] { pollLoop(ctx); });
  spawn([this, ctx] { sessionTicker(ctx); });
}

void App::sessionTicker(const base::Context& ctx) {
  while (!ctx.wait_for(1s)) {
    // Without an active session the tick sends no event.
    if (sessions_->anyActive()) emitSessions();
  }
}

void App::emitSessions() {
  std::function<void(const std::vector<SessionInfo>&)> onSessions;
  {
    std::lock_guard lock(eventsMu_);
    if (!started_) return;
    // Copied and then called without the lock: a callback may lead to toast() or runContext(),
    // which take eventsMu_ again.
    onSessions = events_.OnSessions;
  }
  if (onSessions) onSessions(sessions_->list());
}

base::Result<std::string> App::Connect(std::string_view code, std::string_view password) {
  return sessions_->Connect(code, password);
}
bool App::FocusSession(const std::string& id) { return sessions_->FocusSession(id); }
bool App::CloseSession(const std::string& id) { return sessions_->CloseSession(id); }
base::Result<void> App::TogglePrivacy(const std::string& id, bool on) {
  return sessions_->TogglePrivacy(id, on);
}
base::Result<void> App::ToggleRecord(const std::string& id, bool on) {
  return sessions_->ToggleRecord(id, on);
}
base::Result<void> App::VirtualDisplay(const std::string& id, bool add) {
  return sessions_->VirtualDisplay(id, add);
}
base::Result<std::string> App::SendFile(const std::string& id, const std::filesystem::path& path) {
  return sessions_->SendFile(id, path);
}

base::Result<std::string> App::SendFile(const std::string& id) {
  // The session must exist before the dialog is shown, and still exist after it.
  if (auto r = sessions_->SendFile(id, {}); !r) return r;
  auto chosen = services_.ChooseFile("选择要发送给对方的文件");
  if (!chosen) return base::fail(std::move(chosen.error()));
  // A dialog closed without a choice is no error: the result is a success with an empty string.
  if (!*chosen) return std::string();
  return sessions_->SendFile(id, **chosen);
}

void App::pollLoop(const base::Context& ctx) {
  while (!ctx.wait_for(1s)) {
    std::string code;
    std::uint64_t gen = 0;
    {
      std::lock_guard lock(agentMu_);
      if (agent_) {
        // The code and its generation are read under one lock, so they belong to the same agent.
        code = agent_->agent->DeviceCode();
        gen = agent_->gen;
      }
    }
    // While the agent has no code yet, the one shown stays as it is.
    if (code.empty()) continue;
    bool changed = false;
    {
      std::unique_lock lock(mu_);
      // A logout between the two locks stopped that agent: its code is void.
      if (gen != agentGen_) continue;
      changed = code != deviceC_;
      deviceC_ = code;
    }
    // Outside mu_, because emitState() takes it again through GetState(), and only on a change, so
    // the interface is not called every second.
    if (changed) emitState();
  }
}

State App::GetState() const {
  State s;
  {
    std::shared_lock lock(mu_);
    // One lock for all of these, so that the snapshot does not mix values from before and after a
    // login.
    s.Bound = bound_;
    s.DeviceCode = deviceC_;
    s.DeviceName = cfg_.Alias.empty() ? hostname() : cfg_.Alias;
    s.TempPassword = tempPass_;
    s.Status = statusMsg_;
    s.SessionState = stateKey_;
    s.Email = cfg_.Email;
    s.Server = cfg_.Server;
    s.Autostart = autostartOn_;
  }
  s.Version = std::string(buildinfo::Version);
  s.OS = osVersion();
  // Outside mu_, as the session manager can itself ask for mu_ through its Config function.
  s.Sessions = sessions_->list();
  return s;
}

// Must not be called with mu_ held, since GetState() locks it.
void App::emitState() {
  std::function<void(const State&)> onState;
  {
    std::lock_guard lock(eventsMu_);
    if (!started_) return;
    onState = events_.OnState;
  }
  if (onState) onState(GetState());
}

void App::setStatus(std::string_view word, std::string_view detail) {
  {
    std::unique_lock lock(mu_);
    statusMsg_ = detail.empty() ? std::string(word) : fmt::format("{} — {}", word, detail);
    // The key changes only for these three words; any other word updates the text and leaves the
    // key, so it keeps "busy", online or offline from before.
    if (word == host::Agent::kSession) {
      stateKey_ = "busy";
    } else if (word == host::Agent::kOnline || word == host::Agent::kOffline) {
      stateKey_ = word;
    }
  }
  emitState();
  // The sink runs under tipMu_, so once SetTipSink() returns, the previous sink is no longer
  // running. A sink must therefore not call SetTipSink() itself.
  std::lock_guard lock(tipMu_);
  if (tipSink_) tipSink_("Orbivane\n" + trayStatus());
}

void App::SetTipSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(tipMu_);
  tipSink_ = std::move(sink);
}

// Read when updater() builds an Updater; one that exists already keeps its old arguments.
void App::SetRestart(std::vector<std::string> args) { restartArgs_ = std::move(args); }

void App::toast(std::string_view text) {
  std::function<void(std::string_view)> sink;
  {
    std::lock_guard lock(eventsMu_);
    if (started_) sink = events_.OnToast;
  }
  if (sink) sink(text);
}

// The caller holds updaterMu_, and the reference is valid only while it does: a changed server
// address replaces the object.
update::Updater& App::updater() {
  std::string server;
  {
    std::shared_lock lock(mu_);
    server = cfg_.Server;
  }
  if (!updater_ || updaterServer_ != server) {
    updater_.reset();
    auto exe = services_.Executable();
    update::Setup setup{.server = server,
                        .exe = exe ? *exe : std::filesystem::path(),
                        .args = restartArgs_,
                        .publisherKey = std::string(update::BuiltInPublisherKey())};
    updater_ = std::make_unique<update::Updater>(
        std::move(setup), update::Hooks{.toast = [this](std::string_view text) { toast(text); },
                                        .quit = [this] { runContext().cancel(); }});
    updaterServer_ = std::move(server);
  }
  return *updater_;
}

update::UpdateInfo App::CheckUpdate() {
  std::lock_guard lock(updaterMu_);
  return updater().Check();
}

base::Result<std::string> App::ApplyUpdate() {
  // Shares the mutex with CheckUpdate(), so a check and an installation never overlap or swap the
  // updater under each other.
  std::lock_guard lock(updaterMu_);
  return updater().Apply();
}

std::string App::trayStatus() const {
  std::shared_lock lock(mu_);
  if (!deviceC_.empty()) return fmt::format("{}\n设备码 {}", statusMsg_, deviceC_);
  return statusMsg_;
}

std::string App::humanErr(const base::Error& err) {
  // A known code gets its own wording, then comes the server's message, then the plain error text.
  // Callers keep the original error as the cause, so nothing is lost by the translation.
  if (const api::APIError* e = base::find<api::APIError>(err)) {
    if (e->Code == "email_not_verified") return "邮箱未验证";
    if (e->Code == "invalid_credentials") return "邮箱或密码不正确";
    if (e->Code == "device_limit") return "设备数量已达套餐上限，请先在管理台解绑旧设备";
    if (!e->Message.empty()) return e->Message;
  }
  return err.text();
}

base::Result<void> App::loginWith(std::string_view emailIn, std::string_view password,
                                  std::string_view alias) {
  // Only the address is trimmed; blanks in a password count.
  const std::string email = trimBlanks(emailIn);
  if (email.empty() || password.empty()) return base::fail("邮箱和密码不能为空");
  std::string uid;
  api::Client client;
  {
    std::unique_lock lock(mu_);
    // Made once and then kept, even if this login fails, so a second attempt binds under the same
    // identifier.
    if (cfg_.DeviceUID.empty()) cfg_.DeviceUID = newDeviceUID();
    uid = cfg_.DeviceUID;
    // Rebuilt because Login() may just have changed the server. The local copy lets the requests
    // run without mu_.
    client_ = newClient();
    client = client_;
  }
  const base::Context parent = runContext();
  // If the login itself takes 20 s, binding and token share the remaining 10 s.
  const base::Context ctx = parent.with_timeout(kLoginTimeout);

  auto auth = client.Login(ctx, email, password);
  if (!auth)
    return base::fail(base::Error(fmt::format("登录失败：{}", humanErr(auth.error())), auth.error()));
  const std::string bindAlias = alias.empty() ? hostname() : std::string(alias);
  auto device = client.BindDevice(ctx, auth->AccessToken, uid, bindAlias, osVersion());
  if (!device)
    return base::fail(base::Error(fmt::format("绑定设备失败：{}", humanErr(device.error())), device.error()));
  auto token = client.IssueDeviceToken(ctx, auth->AccessToken, device->ID, std::string(kClientName));
  if (!token)
    return base::fail(
        base::Error(fmt::format("领取设备令牌失败：{}", humanErr(token.error())), token.error()));

  config snapshot, before;
  bool wasBound = false;
  {
    std::unique_lock lock(mu_);
    // Taken under the same lock as the changes, so the way back is exactly the state they
    // replaced.
    before = cfg_;
    wasBound = bound_;
    cfg_.Email = auth->User.Email;
    cfg_.DeviceToken = token->Token;
    cfg_.DeviceID = device->ID;
    // The server's answer decides the name, which may differ from the one asked for.
    cfg_.Alias = device->Alias;
    bound_ = true;
    snapshot = cfg_;
  }
  if (auto r = saveConfig(cfgPath_, snapshot); !r) {
    // Unsaved, the binding would be lost at the next start: keep the one before.
    std::unique_lock lock(mu_);
    // The identifier and the server are not part of the binding and keep their current values
    // through the rollback.
    before.DeviceUID = cfg_.DeviceUID;
    before.Server = cfg_.Server;
    cfg_ = before;
    bound_ = wasBound;
    return base::fail(base::wrapf(r.error(), "保存本机配置失败：{}"));
  }
  if (logger_) logger_->Printf("已绑定设备 #{}「{}」", device->ID, device->Alias);
  // An agent still on the old token would keep serving the old binding.
  stopAgent();
  {
    std::unique_lock lock(mu_);
    // These belonged to the previous binding and must not be shown beside the new one.
    deviceC_.clear();
    tempPass_.clear();
    // Tells a later start() that a password is already on its way.
    passwordAsked_ = true;
  }
  // Works only because the old agent was stopped above: startAgent() returns at once while agent_
  // is set.
  startAgent();
  spawn([this] { (void)refreshPassword(); });
  return {};
}

std::pair<State, base::Result<void>> App::Login(std::string_view server, std::string_view email,
                                                std::string_view password) {
  if (!server.empty()) {
    // An empty address keeps the configured one. A new one stays in cfg_ even when the login
    // fails.
    std::unique_lock lock(mu_);
    cfg_.Server = withoutTrailingSlashes(server);
  }
  auto r = loginWith(email, password, "");
  // The state is read after the login attempt, so it shows the outcome.
  return {GetState(), std::move(r)};
}

base::Result<std::string> App::refreshPassword() {
  // Held across the request. A new password voids the one before, so overlapping calls could
  // otherwise store a void one last.
  std::lock_guard one(passwordMu_);
  std::string token;
  api::Client client;
  {
    std::shared_lock lock(mu_);
    token = cfg_.DeviceToken;
    client = client_;
  }
  if (token.empty()) return base::fail("尚未登录");
  const base::Context parent = runContext();
  auto pw = client.CreateSelfPassword(parent.with_timeout(kPasswordTimeout), token);
  if (!pw) {
    if (logger_) logger_->Printf("创建临时密码失败: {}", pw.error());
    return base::fail(base::Error(fmt::format("创建临时密码失败：{}", humanErr(pw.error())), pw.error()));
  }
  {
    std::unique_lock lock(mu_);
    tempPass_ = pw->Value;
  }
  emitState();
  return pw->Value;
}

void App::startAgent() {
  std::lock_guard agentLock(agentMu_);
  // A second call is harmless: the running agent stays.
  if (agent_) return;
  config cfg;
  std::uint64_t gen = 0;
  {
    std::unique_lock lock(mu_);
    cfg = cfg_;
    // Each agent gets its own number. Say this one is 3: when stopAgent() raises the counter to 4,
    // a report carrying 3 no longer matches.
    gen = ++agentGen_;
  }
  auto run = std::make_unique<runningAgent>();
  run->gen = gen;
  run->agent = std::make_unique<host::Agent>();
  host::Agent& agent = *run->agent;
  agent.Base = cfg.Server;
  agent.DeviceToken = cfg.DeviceToken;
  // Borrowed: desktop_ must outlive the agent.
  agent.Desktop = desktop_.get();
  if (!quiet_) agent.Logger = std::make_shared<logging::Logger>(sink_, "[会话] ");
  agent.OnState = [this, gen](std::string_view word, std::string_view text) {
    // In quiet mode a session leaves neither a status nor the "busy" key.
    if (quiet_ && word == host::Agent::kSession) return;
    {
      // Released before setStatus(), which needs mu_ exclusively.
      std::shared_lock lock(mu_);
      if (gen != agentGen_) return;  // stopped by logout
    }
    setStatus(word, text);
  };
  // A developer setting for comparing the codecs: ORBIVANE_CODEC=jpeg sends tiles.
  if (const char* codec = std::getenv("ORBIVANE_CODEC"); codec != nullptr && *codec != '\0')
    agent.Prepare = [c = std::string(codec)](host::HostOptions& o) { o.Codec = c; };
  // Runs after the settings above, so it can override them.
  if (PrepareAgent) PrepareAgent(agent);
  const base::Context parent = runContext();
  // A context of its own lets stopAgent() end this agent without touching the loops.
  run->ctx = parent.with_cancel();
  // The thread uses a plain pointer to the agent, so it must be joined before the agent is
  // destroyed.
  run->thread = std::jthread([a = run->agent.get(), ctx = run->ctx] { (void)a->Run(ctx); });
  // agentMu_ has been held throughout, so pollLoop() never sees an agent half set up.
  agent_ = std::move(run);
}

// Joins the agent's thread with no lock held, because OnState takes mu_ and would otherwise wait
// for the very caller that waits for it. For the same reason it must not be called from the
// agent's own thread, on which OnState callbacks run. Without an agent only the counter moves.
void App::stopAgent() {
  {
    std::unique_lock lock(mu_);
    ++agentGen_;  // later reports of the old agent are ignored
  }
  std::unique_ptr<runningAgent> old;
  {
    std::lock_guard lock(agentMu_);
    old = std::move(agent_);
  }
  if (old) old->ctx.cancel();
  old.reset();  // waits for it to end
}

base::Result<bool> App::Logout() {
  std::error_code removeErr;
  const bool existed = std::filesystem::exists(cfgPath_, removeErr);
  // Sets removeErr afresh, so below it tells of the removal. A file that does not exist is no
  // error.
  std::filesystem::remove(cfgPath_, removeErr);
  {
    std::unique_lock lock(mu_);
    bound_ = false;
    // Server, alias and device identifier stay in memory, so a new login in the same run reuses
    // them.
    cfg_.DeviceToken.clear();
    cfg_.Email.clear();
    deviceC_.clear();
    tempPass_.clear();
    statusMsg_ = "已退出登录";
    stateKey_ = "offline";
    ++agentGen_;  // in this same step, so that no late report or code of the old agent returns
  }
  stopAgent();
  emitState();
  // The logout in memory has taken effect by now; the error only says that the saved login is
  // still on disk.
  if (existed && removeErr) {
    if (logger_) logger_->Printf("删除本机配置失败: {}", removeErr.message());
    return base::fail(fmt::format("已退出登录，但删除本机配置失败：{}（下次启动仍会自动登录）", removeErr.message()));
  }
  return true;
}

bool App::CopyDeviceCode() {
  std::string code;
  {
    std::shared_lock lock(mu_);
    code = deviceC_;
  }
  // Without a code the clipboard keeps what it has.
  if (code.empty()) return false;
  return services_.SetClipboard(code).has_value();
}

bool App::CopyDeviceInfo() {
  std::string text;
  {
    std::shared_lock lock(mu_);
    text = fmt::format("设备码：{}\n连接密码：{}", deviceC_, tempPass_);
  }
  return services_.SetClipboard(text).has_value();
}

std::pair<State, base::Result<void>> App::SetAlias(std::string_view nameIn) {
  const std::string name = trimBlanks(nameIn);
  if (name.empty()) return {GetState(), base::fail("设备名不能为空")};
  // Counts code points, not bytes: 14 Chinese characters take 42 bytes in UTF-8 and still fit.
  if (base::count_runes(name) > kMaxAlias) return {GetState(), base::fail("设备名最长 40 个字符")};
  std::string token;
  config snapshot;
  {
    std::unique_lock lock(mu_);
    cfg_.Alias = name;
    token = cfg_.DeviceToken;
    snapshot = cfg_;
  }
  if (auto r = saveConfig(cfgPath_, snapshot); !r) return {GetState(), base::fail(std::move(r.error()))};
  // The local name is already saved. Telling the server is extra, needs a binding, and a failure
  // there is only logged.
  if (!token.empty()) {
    api::Client client;
    {
      std::shared_lock lock(mu_);
      client = client_;
    }
    const base::Context ctx = runContext().with_timeout(kRenameTimeout);
    // Everything is captured by value because SetAlias() returns without waiting. The 8 seconds
    // run from the creation of ctx, not from the start of the task.
    spawn([this, client, token, name, ctx] {
      if (auto r = client.RenameSelf(ctx, token, name); !r && logger_)
        logger_->Printf("同步设备名到服务端失败: {}", r.error());
    });
  }
  emitState();
  return {GetState(), {}};
}

void App::refreshAutostart() {
  auto st = services_.AutostartStatus();
  // When the status cannot be read, the last known value stays.
  if (!st) return;
  std::unique_lock lock(mu_);
  autostartOn_ = st->first;
}

base::Result<bool> App::ToggleAutostart() {
  // Asks the system instead of using autostartOn_, since the entry may have been changed outside
  // the program.
  auto st = services_.AutostartStatus();
  if (!st) return base::fail(std::move(st.error()));
  const bool was = st->first;
  if (was) {
    if (auto r = services_.AutostartRemove(); !r) return base::fail(std::move(r.error()));
  } else {
    auto exe = services_.Executable();
    if (!exe) return base::fail(std::move(exe.error()));
    if (auto r = services_.AutostartInstall(*exe, {"-tray", "-silent"}); !r) return base::fail(std::move(r.error()));
  }
  refreshAutostart();
  // The new setting, not the success of the call; failures have returned above.
  return !was;
}

DiagResult App::RunDiag() {
  std::string server;
  {
    std::shared_lock lock(mu_);
    server = cfg_.Server;
  }
  textWriter out;
  auto r = services_.Diagnose(out, server, cfgPath_, logDir_);
  // The report is returned even after a failure, with the error text beside it.
  return DiagResult{out.text(), r ? std::string() : r.error().text()};
}

bool App::OpenLogs() {
  // False means that there is no log directory; the opener's own result is not looked at.
  if (logDir_.empty()) return false;
  (void)services_.Open(logDir_);
  return true;
}

bool App::OpenWebsite() {
  std::string server;
  {
    std::shared_lock lock(mu_);
    server = cfg_.Server;
  }
  // The address comes from the configuration: only a web address may reach the opener.
  const bool web = server.starts_with("http://") || server.starts_with("https://");
  if (!web || server.find_first_of(" \t\r\n") != std::string::npos) return false;
  return services_.Open(server).has_value();
}

}  // namespace orbivane::app

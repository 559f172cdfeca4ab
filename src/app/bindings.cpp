/*
 * Connects the page to the App in both directions through the shell's bridge. Inbound, each named
 * operation checks the arguments it reads, calls one App method and turns the outcome into a JSON
 * value or an error. Outbound, the App's event callbacks convert their data to JSON and emit it
 * under an event name. The operations hold the App by reference and the callbacks hold the bridge
 * by reference, so both objects must outlive the last call made through them.
 */
#include "app/bindings.hpp"

#include <fmt/core.h>

namespace orbivane::app {

namespace {

namespace json = base::json;
using Value = json::Value;

base::Result<std::string> textArg(const shell::Args& args, std::size_t i) {
  // The size test comes first, so a short argument list never gets indexed. Positions in the
  // message count from one: a bad value at i = 0 is reported as argument 1.
  if (i >= args.size() || args[i].as_string() == nullptr) return base::fail(fmt::format("第 {} 个参数应为文本", i + 1));
  return *args[i].as_string();
}

base::Result<bool> boolArg(const shell::Args& args, std::size_t i) {
  if (i >= args.size() || args[i].as_bool() == nullptr) return base::fail(fmt::format("第 {} 个参数应为真假值", i + 1));
  return *args[i].as_bool();
}

// Turns an App result into an operation's answer: an error passes through unchanged, a value
// becomes JSON.
template <class T>
base::Result<Value> answer(base::Result<T> r) {
  if (!r) return base::fail(std::move(r.error()));
  return json::to_value(*r);
}

// Success without a value still has to answer something, so it gives a default-constructed Value.
base::Result<Value> answer(base::Result<void> r) {
  if (!r) return base::fail(std::move(r.error()));
  return Value();
}

// An operation on one session: the id, then an on/off value.
template <class F>
shell::Operation sessionToggle(F call) {
  // The callable is captured by copy because the returned operation runs long after
  // sessionToggle's own parameter is gone.
  return [call](const shell::Args& a) -> base::Result<Value> {
    auto id = textArg(a, 0);
    if (!id) return base::fail(std::move(id.error()));
    auto on = boolArg(a, 1);
    if (!on) return base::fail(std::move(on.error()));
    return answer(call(*id, *on));
  };
}

}  // namespace

void bindOperations(App& app, shell::Bridge& b) {
  b.add("GetState", [&app](const shell::Args&) -> base::Result<Value> { return json::to_value(app.GetState()); });
  b.add("Login", [&app](const shell::Args& a) -> base::Result<Value> {
    auto server = textArg(a, 0), email = textArg(a, 1), password = textArg(a, 2);
    // One message covers all three arguments, replacing the positional errors from textArg.
    if (!server || !email || !password) return base::fail("登录参数不完整");
    auto [state, r] = app.Login(*server, *email, *password);
    // App::Login hands back a state even on failure, but the answer carries either the error or
    // the state, so that state is dropped here.
    if (!r) return base::fail(std::move(r.error()));
    return json::to_value(state);
  });
  b.add("RefreshPassword", [&app](const shell::Args&) { return answer(app.RefreshPassword()); });
  // A false from the App is a successful answer holding false, not an error, so the caller has to
  // look at the value.
  b.add("CopyDeviceCode", [&app](const shell::Args&) -> base::Result<Value> { return Value(app.CopyDeviceCode()); });
  b.add("CopyDeviceInfo", [&app](const shell::Args&) -> base::Result<Value> { return Value(app.CopyDeviceInfo()); });
  b.add("SetAlias", [&app](const shell::Args& a) -> base::Result<Value> {
    auto name = textArg(a, 0);
    if (!name) return base::fail(std::move(name.error()));
    auto [state, r] = app.SetAlias(*name);
    if (!r) return base::fail(std::move(r.error()));
    return json::to_value(state);
  });
  b.add("ToggleAutostart", [&app](const shell::Args&) { return answer(app.ToggleAutostart()); });
  b.add("RunDiag", [&app](const shell::Args&) -> base::Result<Value> { return json::to_value(app.RunDiag()); });
  b.add("OpenLogs", [&app](const shell::Args&) -> base::Result<Value> { return Value(app.OpenLogs()); });
  b.add("OpenWebsite", [&app](const shell::Args&) -> base::Result<Value> { return Value(app.OpenWebsite()); });
  b.add("Logout", [&app](const shell::Args&) { return answer(app.Logout()); });
  b.add("CheckUpdate", [&app](const shell::Args&) -> base::Result<Value> { return json::to_value(app.CheckUpdate()); });
  b.add("ApplyUpdate", [&app](const shell::Args&) { return answer(app.ApplyUpdate()); });

  b.add("Connect", [&app](const shell::Args& a) -> base::Result<Value> {
    auto code = textArg(a, 0), password = textArg(a, 1);
    // This catches only missing or non-text arguments; an empty string passes on to App::Connect.
    if (!code || !password) return base::fail("请输入对方设备码和连接密码");
    return answer(app.Connect(*code, *password));
  });
  b.add("FocusSession", [&app](const shell::Args& a) -> base::Result<Value> {
    auto id = textArg(a, 0);
    if (!id) return base::fail(std::move(id.error()));
    return Value(app.FocusSession(*id));
  });
  b.add("CloseSession", [&app](const shell::Args& a) -> base::Result<Value> {
    auto id = textArg(a, 0);
    if (!id) return base::fail(std::move(id.error()));
    return Value(app.CloseSession(*id));
  });
  b.add("TogglePrivacy", sessionToggle([&app](const std::string& id, bool on) { return app.TogglePrivacy(id, on); }));
  b.add("ToggleRecord", sessionToggle([&app](const std::string& id, bool on) { return app.ToggleRecord(id, on); }));
  // The boolean arrives as add, so it picks a direction for the call rather than setting a mode.
  b.add("VirtualDisplay", sessionToggle([&app](const std::string& id, bool add) { return app.VirtualDisplay(id, add); }));
  b.add("SendFile", [&app](const shell::Args& a) -> base::Result<Value> {
    auto id = textArg(a, 0);
    if (!id) return base::fail(std::move(id.error()));
    // No path is read from the page: this overload asks with the file dialog, and choosing nothing
    // is a success with an empty name.
    return answer(app.SendFile(*id));
  });
}

Events pageEvents(shell::Bridge& b) {
  Events e;
  e.OnState = [&b](const State& s) { b.emit("state", json::to_value(s)); };
  // Every emission carries the whole list, even though the event's name is singular.
  e.OnSessions = [&b](const std::vector<SessionInfo>& list) { b.emit("session", json::to_value(list)); };
  e.OnToast = [&b](std::string_view text) { b.emit("toast", Value(text)); };
  return e;
}

}  // namespace orbivane::app

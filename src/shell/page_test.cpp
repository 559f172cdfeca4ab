// The page in headless Chromium, driven by Playwright (frontend/test/page.mjs), through
// the real browser transport and bridge. The program's side is a fake App: it records
// the page's calls, answers them as the script says, and pushes states, session lists
// and toasts through Bridge::emit when the script asks it to.
#include "shell/browser.hpp"

#include "tests/support/env.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <thread>

namespace orbivane::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = base::json;

void setMember(json::Value& obj, std::string_view key, json::Value v) {
  json::Object* o = obj.as_object();
  if (o == nullptr) return;
  for (auto& [k, val] : *o) {
    if (k == key) {
      val = std::move(v);
      return;
    }
  }
  o->emplace_back(std::string(key), std::move(v));
}

// The program's operations as the page knows them, played from a script.
class FakeApp {
 public:
  static constexpr std::string_view kOps[] = {
      "GetState",     "Login",           "RefreshPassword", "CopyDeviceCode", "CopyDeviceInfo",
      "SetAlias",     "ToggleAutostart", "RunDiag",         "OpenLogs",       "OpenWebsite",
      "Logout",       "Connect",         "FocusSession",    "CloseSession",   "TogglePrivacy",
      "ToggleRecord", "VirtualDisplay",  "SendFile",        "CheckUpdate",    "ApplyUpdate"};

  explicit FakeApp(Bridge& bridge) : bridge_(bridge) {
    state_ = json::Object{{"bound", false},      {"device_code", ""},  {"device_name", ""},
                          {"temp_password", ""}, {"status", "启动中"}, {"session_state", "offline"},
                          {"email", ""},         {"server", ""},       {"version", "1.13.0"},
                          {"os", "Linux 6.1.0"}, {"autostart", false}, {"sessions", json::Array{}}};
    for (std::string_view op : kOps) {
      bridge.add(std::string(op), [this, op = std::string(op)](const Args& args) { return play(op, args); });
    }
    // Test.Emit(event, data): pushes an event to every page; a state (or a session
    // list) also becomes what GetState answers from then on, as in the program.
    bridge.add("Test.Emit", [this](const Args& args) -> base::Result<json::Value> {
      const std::string* event = args.size() == 2 ? args[0].as_string() : nullptr;
      if (event == nullptr) return base::fail(std::string("Test.Emit(event, data)"));
      {
        std::lock_guard lock(mu_);
        if (*event == "state") state_ = args[1];
        if (*event == "session") setMember(state_, "sessions", args[1]);
      }
      bridge_.emit(*event, args[1]);
      return json::Value(true);
    });
    // Test.State(state): what GetState answers, without telling the page.
    bridge.add("Test.State", [this](const Args& args) -> base::Result<json::Value> {
      std::lock_guard lock(mu_);
      state_ = args.at(0);
      return json::Value(true);
    });
    // Test.Script(op, answer...): the next calls' answers, each {"result":…} or
    // {"error":"…"}, with "delay" (ms) to answer late and "keep" to make a result the
    // state GetState answers.
    bridge.add("Test.Script", [this](const Args& args) -> base::Result<json::Value> {
      const std::string* op = args.empty() ? nullptr : args[0].as_string();
      if (op == nullptr) return base::fail(std::string("Test.Script(op, answer...)"));
      std::lock_guard lock(mu_);
      for (std::size_t i = 1; i < args.size(); ++i) scripts_[*op].push_back(args[i]);
      return json::Value(true);
    });
    // Test.Calls(): the calls since the last look, each [op, args...].
    bridge.add("Test.Calls", [this](const Args&) -> base::Result<json::Value> {
      std::lock_guard lock(mu_);
      json::Array out;
      out.swap(calls_);
      return json::Value(std::move(out));
    });
    bridge.add("Test.Marks", [this](const Args&) -> base::Result<json::Value> {
      std::lock_guard lock(mu_);
      return json::Value(static_cast<std::int64_t>(marks_));
    });
    bridge.onMark([this](std::string_view mark) {
      std::lock_guard lock(mu_);
      if (mark == "ready") ++marks_;
    });
  }

  int marks() {
    std::lock_guard lock(mu_);
    return marks_;
  }

 private:
  base::Result<json::Value> play(const std::string& op, const Args& args) {
    json::Value answer;
    {
      std::lock_guard lock(mu_);
      if (op != "GetState") {
        json::Array call{json::Value(op)};
        call.insert(call.end(), args.begin(), args.end());
        calls_.emplace_back(std::move(call));
      }
      auto it = scripts_.find(op);
      if (it != scripts_.end() && !it->second.empty()) {
        answer = std::move(it->second.front());
        it->second.pop_front();
      } else if (op == "GetState") {
        return state_;
      } else {
        return json::Value();
      }
    }
    if (const json::Value* delay = answer.find("delay")) {
      // A slow operation (a login, a request to the server) as the page meets it.
      std::this_thread::sleep_for(std::chrono::milliseconds(
          std::clamp<std::int64_t>(delay->as_integer<std::int64_t>().value_or(0), 0, 5000)));
    }
    if (const json::Value* err = answer.find("error"); err != nullptr && err->as_string() != nullptr)
      return base::fail(*err->as_string());
    const json::Value* result = answer.find("result");
    json::Value out = result ? *result : json::Value();
    if (const json::Value* keep = answer.find("keep");
        keep != nullptr && keep->as_bool() && *keep->as_bool()) {
      std::lock_guard lock(mu_);
      state_ = out;
    }
    return out;
  }

  Bridge& bridge_;
  std::mutex mu_;
  json::Value state_;
  std::map<std::string, std::deque<json::Value>> scripts_;
  json::Array calls_;
  int marks_ = 0;
};

TEST(Page, RendersAndCallsThroughTheBrowserBridgeInChromium) {
  const fs::path dir = ORBIVANE_FRONTEND_TEST_DIR;
  const auto tools = testing::browser_tools(dir);
  ASSERT_TRUE(tools) << tools.error();

  Bridge bridge;
  FakeApp app(bridge);
  auto server = BrowserBridge::Start("127.0.0.1:0", bridge);
  ASSERT_TRUE(server) << server.error().text();

  testing::TempDir home;
  const char* shots = std::getenv("ORBIVANE_SCREENSHOTS");
  testing::ChildProcess page({tools->node.string(), (dir / "page.mjs").string()},
                             {{"HOME", home.path().string()},
                              {"ORBIVANE_PAGE_URL", (*server)->Url()},
                              {"ORBIVANE_CHROMIUM", tools->chromium.string()},
                              {"ORBIVANE_SCREENSHOTS", shots ? shots : ""}});
  ASSERT_EQ(page.wait(90s), 0) << page.output();
  // The first load and the one after logging out each said they were ready.
  EXPECT_GE(app.marks(), 2) << page.output();
}

}  // namespace
}  // namespace orbivane::shell

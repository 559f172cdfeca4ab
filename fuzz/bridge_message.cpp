// A page's message to the bridge: never crashes, and every answer is one JSON object
// with the page's positive id and either a result or an error text.
#include "shell/bridge.hpp"

#include <cstdlib>
#include <mutex>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = orbivane::base::json;
  using orbivane::shell::Args;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::mutex mu;
  std::vector<std::string> replies;
  {
    orbivane::shell::Bridge bridge;
    bridge.add("Echo",
               [](const Args& args) -> orbivane::base::Result<json::Value> { return json::Value(args); });
    bridge.add("Fail", [](const Args&) -> orbivane::base::Result<json::Value> {
      return orbivane::base::fail(std::string("失败"));
    });
    bridge.onMark([](std::string_view) {});
    bridge.handle(text, [&](std::string m) {
      std::lock_guard lock(mu);
      replies.push_back(std::move(m));
    });
  }  // waits for the call's worker
  if (replies.size() > 1) std::abort();
  for (const std::string& r : replies) {
    auto v = json::parse(r);
    if (!v || v->as_object() == nullptr) std::abort();
    const json::Value* id = v->find("id");
    if (id == nullptr || id->as_integer<std::uint64_t>().value_or(0) == 0) std::abort();
    const json::Value* err = v->find("error");
    if ((v->find("result") != nullptr) == (err != nullptr)) std::abort();
    if (err != nullptr && err->as_string() == nullptr) std::abort();
  }
  return 0;
}

// Placeholder until the bridge lands.
#include "shell/bridge.hpp"
namespace orbivane::shell {
Bridge::~Bridge() = default;
void Bridge::add(std::string op, Operation fn) { ops_[std::move(op)] = std::move(fn); }
bool Bridge::has(std::string_view op) const { return ops_.find(op) != ops_.end(); }
base::Result<base::json::Value> Bridge::call(std::string_view op, const Args& args) const {
  auto it = ops_.find(op);
  if (it == ops_.end()) return base::fail("未知操作: " + std::string(op));
  return it->second(args);
}
std::shared_ptr<void> Bridge::subscribe(SendFn) { return nullptr; }
void Bridge::emit(std::string_view, const base::json::Value&) {}
void Bridge::handle(std::string_view, SendFn) {}
void Bridge::onMark(std::function<void(std::string_view)> fn) { mark_ = std::move(fn); }
void Bridge::close() {}
}  // namespace orbivane::shell

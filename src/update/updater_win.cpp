// Self-update on Windows (a signed download replacing the program) arrives with the
// Windows maintenance modes: until then the program reports itself up to date.
#include "update/update.hpp"

namespace orbivane::update {

struct Updater::Impl {};

Updater::Updater(Setup, Hooks) : impl_(std::make_unique<Impl>()) {}
Updater::~Updater() = default;

UpdateInfo Updater::Check() { return UpdateInfo{false, std::string(kCurrent), "", ""}; }

base::Result<std::string> Updater::Apply() { return base::fail("此版本尚未提供在线更新"); }

}  // namespace orbivane::update

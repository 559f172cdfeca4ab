#include "app/config.hpp"

#include "base/file.hpp"

namespace orbivane::app {

base::Result<std::filesystem::path> configPath() {
  auto dir = base::user_config_dir();
  if (!dir) return base::fail(dir.error());
  const auto folder = *dir / "Orbivane";
  if (auto r = base::make_dirs(folder, 0700); !r) return base::fail(r.error());
  return folder / "agent.json";
}

}  // namespace orbivane::app

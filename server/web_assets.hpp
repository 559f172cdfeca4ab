// The management page's files (server/web), built into the program.
#pragma once

#include <string_view>

namespace orbivane::server {

struct WebAsset {
  std::string_view path;  // "/" for index.html, else "/<file name>"
  std::string_view content_type;
  std::string_view body;
};

// nullptr for a path that is not one of the page's files.
const WebAsset* FindWebAsset(std::string_view path);

}  // namespace orbivane::server

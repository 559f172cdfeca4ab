// The page's files (frontend/), built into the program.
#pragma once

#include <string_view>

namespace orbivane::shell {

struct PageFile {
  std::string_view path;  // "/" for index.html, else "/<file name>"
  std::string_view content_type;
  std::string_view body;
};

// nullptr for a path that is not one of the page's files.
const PageFile* FindPageFile(std::string_view path);

}  // namespace orbivane::shell

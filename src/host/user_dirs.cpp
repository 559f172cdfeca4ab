#include "host/user_dirs.hpp"

namespace orbivane::host {

namespace {

// The value of one `key="…"` line, or nothing when the line is another one or unusable.
std::optional<std::string> userDirsValue(std::string_view line, std::string_view key, std::string_view home) {
  auto skipBlanks = [&line] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skipBlanks();
  if (key.empty() || !line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  skipBlanks();
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  skipBlanks();
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);

  std::string value;
  bool fromHome = false;
  for (std::string_view var : {"$HOME", "${HOME}"}) {
    if (line.starts_with(var) &&
        (line.size() == var.size() || line[var.size()] == '/' || line[var.size()] == '"')) {
      if (home.empty()) return std::nullopt;
      value = home;
      while (value.size() > 1 && value.back() == '/') value.pop_back();
      if (value == "/") value.clear();  // "/" + "/Downloads" must not give "//Downloads"
      line.remove_prefix(var.size());
      fromHome = true;
      break;
    }
  }

  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      closed = true;
      break;
    }
    // Inside double quotes the shell gives a backslash meaning only before these.
    if (c == '\\' && i + 1 < line.size() &&
        std::string_view("$`\"\\").find(line[i + 1]) != std::string_view::npos) {
      c = line[++i];
    } else if (c == '$' || c == '`') {
      return std::nullopt;  // another expansion, which we cannot do
    }
    if (c == '\0') return std::nullopt;
    value += c;
  }
  if (!closed) return std::nullopt;
  if (fromHome && value.empty()) value = "/";
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  if (!value.starts_with('/')) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> parseUserDirs(std::string_view text, std::string_view key, std::string_view home) {
  std::optional<std::string> found;
  // The file is sourced by shells: the last assignment wins.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (auto v = userDirsValue(line, key, home)) found = std::move(v);
  }
  return found;
}

}  // namespace orbivane::host

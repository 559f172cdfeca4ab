/*
 * Converts between argument lists and the text of a desktop entry, and puts such text on disk.
 * Writing runs QuoteExec, then EscapeValue, then ReplaceEntryFile; reading runs ParseEntry,
 * EntryValue and SplitExec. ParseEntry leaves values escaped and EntryValue unescapes them, so
 * that layer is undone exactly once. Malformed input comes back as an error result, with the line
 * number where ParseEntry finds it.
 */
#include "autostart/desktop_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orbivane::autostart {

namespace {

// Any of these forces quotes around an argument. The percent sign is not among them because it is
// doubled instead, quoted or not.
constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";
// Shared by both directions: QuoteExec puts a backslash before these, and SplitExec accepts a
// backslash before nothing else. All four are in kReserved too, so an unquoted argument never
// contains one.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool needsQuotes(std::string_view arg) {
  // Without quotes an empty argument would vanish between the blanks.
  if (arg.empty()) return true;
  for (const char c : arg) {
    // The cast keeps UTF-8 bytes from 0x80 up from being negative where char is signed, which
    // would make them look like control characters.
    if (kReserved.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return true;
    }
  }
  return false;
}

// %% back to %; other field codes are the launcher's business and stay.
base::Result<std::string> decodePercents(std::string_view arg) {
  std::string out;
  out.reserve(arg.size());
  for (std::size_t i = 0; i < arg.size(); ++i) {
    if (arg[i] != '%') {
      out += arg[i];
      continue;
    }
    if (i + 1 >= arg.size()) return base::fail("Exec 以单独的 % 结尾");
    if (arg[i + 1] == '%') {
      out += '%';
    } else {
      // Copies both characters, so %u stays %u, while 50%% becomes 50%.
      out += arg.substr(i, 2);
    }
    ++i;
  }
  return out;
}

// Owns a descriptor and, until released, the temporary file's name.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Cleans up on every early return of ReplaceEntryFile: closes the descriptor if still open and
  // deletes the file unless its name was released.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int close() {
    const int r = ::close(fd_);
    // Forgotten even when close reports an error, so the destructor cannot close a number that has
    // since been given to another file.
    fd_ = -1;
    return r;
  }
  void release() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

// Only a blank in first place needs \s, since it shields those after it: " a b" becomes "\sa b".
std::string EscapeValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (const char c = text[i]) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ': out += i == 0 ? "\\s" : " "; break;  // a leading blank would be trimmed away
      default: out += c;
    }
  }
  return out;
}

// Never fails: an unknown escape such as \q and a backslash at the very end are kept as written.
std::string UnescapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 >= value.size()) {
      out += value[i];
      continue;
    }
    switch (const char c = value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\'; out += c;
    }
  }
  return out;
}

// Example: {"/opt/my app", "50%"} becomes "/opt/my app" 50%%, the first quoted for its blank, the
// second only with its percent doubled.
std::string QuoteExec(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& arg : argv) {
    // Works for an empty first argument too, since that has already written a pair of quotes.
    if (!out.empty()) out += ' ';
    const bool quoted = needsQuotes(arg);
    if (quoted) out += '"';
    for (const char c : arg) {
      if (c == '%') {
        out += "%%";
        continue;
      }
      if (quoted && kEscapedInQuotes.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    if (quoted) out += '"';
  }
  return out;
}

// Reverses QuoteExec: quotes and backslashes first, then doubled percents, one argument at a time.
// Blank input gives an empty list, while a pair of quotes gives one empty argument.
base::Result<std::vector<std::string>> SplitExec(std::string_view exec) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (true) {
    while (i < exec.size() && isBlank(exec[i])) ++i;
    if (i >= exec.size()) break;
    std::string raw;
    if (exec[i] == '"') {
      ++i;
      bool closed = false;
      while (i < exec.size()) {
        const char c = exec[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          if (i >= exec.size() || kEscapedInQuotes.find(exec[i]) == std::string_view::npos) {
            return base::fail("Exec 的引号内有无效的反斜杠");
          }
          raw += exec[i++];
          continue;
        }
        raw += c;
      }
      if (!closed) return base::fail("Exec 的引号没有结束");
      // Refuses "a"b, where text follows the closing quote directly.
      if (i < exec.size() && !isBlank(exec[i])) return base::fail("Exec 的引号后缺少空格");
    } else {
      while (i < exec.size() && !isBlank(exec[i])) {
        if (exec[i] == '"') return base::fail("Exec 的参数中间有引号");
        raw += exec[i++];
      }
    }
    // Program arguments are C strings, so a NUL would cut this one short.
    if (raw.find('\0') != std::string::npos) return base::fail("Exec 含有 NUL 字符");
    auto arg = decodePercents(raw);
    if (!arg) return base::fail(arg.error());
    args.push_back(std::move(*arg));
  }
  return args;
}

// A header that appears twice continues the same group, and a repeated key keeps its last value.
// Any line that is not blank, a comment, a header or a key with a value fails the whole parse.
base::Result<EntryGroups> ParseEntry(std::string_view text) {
  EntryGroups groups;
  // Null until the first header, which is how a key line before any group is caught.
  std::map<std::string, std::string, std::less<>>* current = nullptr;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack its newline; the rest then becomes empty and the loop ends.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('\0') != std::string_view::npos)
      return base::fail(base::errorf("第 {} 行含有 NUL 字符", lineNo));
    const std::string_view trimmed = trimBlanks(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (trimmed.front() == '[') {
      if (trimmed.size() < 2 || trimmed.back() != ']') {
        return base::fail(base::errorf("第 {} 行的组名无效", lineNo));
      }
      const std::string_view name = trimmed.substr(1, trimmed.size() - 2);
      if (name.empty() || name.find_first_of("[]") != std::string_view::npos) {
        return base::fail(base::errorf("第 {} 行的组名无效", lineNo));
      }
      current = &groups[std::string(name)];
      continue;
    }
    // Splits at the first equals sign, so Exec=/opt/o -x=1 gives the key Exec and the value /opt/o
    // -x=1.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return base::fail(base::errorf("第 {} 行不是 键=值", lineNo));
    const std::string_view key = trimBlanks(line.substr(0, eq));
    if (key.empty()) return base::fail(base::errorf("第 {} 行缺少键名", lineNo));
    if (current == nullptr) return base::fail(base::errorf("第 {} 行在任何组之前", lineNo));
    // Taken from the untrimmed line: blanks after the equals sign are dropped, but those at the
    // end belong to the value.
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    (*current)[std::string(key)] = std::string(value);
  }
  return groups;
}

// A missing group and a missing key both give nullopt; a key with nothing after the equals sign
// gives an empty string.
std::optional<std::string> EntryValue(const EntryGroups& groups, std::string_view group,
                                      std::string_view key) {
  const auto g = groups.find(group);
  if (g == groups.end()) return std::nullopt;
  const auto v = g->second.find(key);
  if (v == g->second.end()) return std::nullopt;
  return UnescapeValue(v->second);
}

// Writes a temporary file beside the target and renames it over, so a reader sees the old entry or
// the new one, never a part. It has to be in the same folder because rename cannot cross file
// systems; that folder must already exist.
base::Result<void> ReplaceEntryFile(const std::filesystem::path& path, std::string_view text) {
  std::string pattern = path.string() + ".XXXXXX";
  // Replaces the X's in pattern with the name it chose, so pattern is the real path from here on.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return base::fail(base::sys_error("create", pattern, errno));
  TempFile temp(fd, pattern);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(temp.fd(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sys_error("write", temp.path(), errno));
    }
    // One write may take only part of the text, so the loop goes on from what was accepted.
    done += static_cast<std::size_t>(n);
  }
  // The file was created readable by its owner only; fchmod sets the mode exactly, whatever the
  // umask.
  if (::fchmod(temp.fd(), 0644) != 0) return base::fail(base::sys_error("chmod", temp.path(), errno));
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(temp.fd()) != 0) return base::fail(base::sys_error("fsync", temp.path(), errno));
  // Closed before the rename because close can still report a failed write, and the old entry is
  // then untouched.
  if (temp.close() != 0) return base::fail(base::sys_error("close", temp.path(), errno));
  if (::rename(temp.path().c_str(), path.c_str()) != 0) {
    return base::fail(base::sys_error("rename", path.string(), errno));
  }
  // The temporary name no longer exists after the rename, so the destructor must not try to delete
  // it.
  temp.release();
  return {};
}

}  // namespace orbivane::autostart

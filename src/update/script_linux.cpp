/*
 * Builds the text of the shell script that finishes an update; nothing here touches the disk or
 * starts a process. UpdateScript fills a fixed template from a ScriptPlan, and its caller has to
 * store and start the result. Paths and arguments go through ShellQuote first, so a blank or quote
 * in them stays inside one shell word.
 */
#include "update/update.hpp"

#include "base/text.hpp"

#include <fmt/core.h>

namespace orbivane::update {

std::string ShellQuote(std::string_view text) { return base::shell_quote(text); }

std::string UpdateScript(const ScriptPlan& plan) {
  std::string args;
  // Each argument brings its own leading space because the template puts nothing between "$exe"
  // and the list: a and b c become  'a' 'b c', and an empty list adds nothing.
  for (const auto& a : plan.args) {
    args += ' ';
    args += ShellQuote(a);
  }
  // Lies in the private folder, so the script's rm -rf of that folder also removes the backup
  // after a success.
  const std::string old = (plan.folder / "orbivane-old").string();
  // The old program stays reachable through a hard link until the new one has been
  // checked, so a failed replacement can be undone.
  return fmt::format(
      R"sh(#!/bin/sh
# Orbivane update: replaces the program once the running one has ended.
pid={}
exe={}
new={}
dir={}
self={}
old={}
log="$dir/update.log"
note() {{
  printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" >>"$log"
}}
i=0
while kill -0 "$pid" 2>/dev/null; do
  if [ "$i" -ge 600 ]; then
    note "进程 $pid 60 秒内没有结束，没有更新"
    rm -f "$new" "$self"
    exit 1
  fi
  i=$((i + 1))
  sleep 0.1
done
ok=0
want=$(cksum <"$new")
ln -f "$exe" "$old" 2>>"$log" || note "无法保留旧程序的备份"
if mv -f "$new" "$exe" 2>>"$log"; then
  if [ -f "$exe" ] && [ -x "$exe" ] && [ "$(cksum <"$exe")" = "$want" ]; then
    ok=1
  else
    note "替换后的程序校验不符，恢复旧程序"
    [ -f "$old" ] && mv -f "$old" "$exe" 2>>"$log"
  fi
else
  note "替换程序失败，保留旧程序"
fi
"$exe"{} &
if [ "$ok" = 1 ]; then
  rm -rf "$dir"
else
  note "更新没有完成"
  rm -f "$new" "$old" "$self"
fi
exit 0
)sh",
      plan.pid, ShellQuote(plan.exe.string()), ShellQuote(plan.download.string()),
      ShellQuote(plan.folder.string()), ShellQuote(plan.script.string()), ShellQuote(old), args);
}

}  // namespace orbivane::update

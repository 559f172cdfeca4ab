// The shape of command-line options shared by our programs: one or two dashes, the
// name, and optionally "=value"; switches take the usual spellings of true and false.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

namespace orbivane::base {

struct FlagArg {
  std::string_view name;
  std::optional<std::string_view> value;  // after "=", when given
};

enum class FlagProblem {
  kNotAFlag,   // no leading dash (or a lone "-"): a stray argument
  kBadSyntax,  // "---x", "-=v", "--"
};

// Splits "-name", "--name", "-name=value" or "--name=value"; the views point into arg.
std::expected<FlagArg, FlagProblem> split_flag(std::string_view arg);

// 1, t, T, true, TRUE, True and their false counterparts; nothing for anything else.
std::optional<bool> parse_flag_bool(std::string_view v);

}  // namespace orbivane::base

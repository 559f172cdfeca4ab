/*
 * Cuts one command-line argument into a name and an optional value, and reads the spellings of a
 * switch.
 */
#include "base/flags.hpp"

namespace orbivane::base {

std::expected<FlagArg, FlagProblem> split_flag(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return std::unexpected(FlagProblem::kNotAFlag);
  const std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
  if (body.empty() || body[0] == '-' || body[0] == '=') return std::unexpected(FlagProblem::kBadSyntax);
  // Only the first '=' splits: "-a=b=c" gives the value "b=c", and "-a=" an empty value rather
  // than nullopt.
  if (auto eq = body.find('='); eq != std::string_view::npos)
    return FlagArg{body.substr(0, eq), body.substr(eq + 1)};
  return FlagArg{body, std::nullopt};
}

std::optional<bool> parse_flag_bool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace orbivane::base

// Reading a /metrics page in the Prometheus text format in tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace orbivane::testing {

// The samples of a page by name with labels ("name{a=\"b\"}"); a line that is
// neither a sample nor a HELP or TYPE comment fails the calling test.
inline std::map<std::string, double> ParseMetricsPage(const std::string& page) {
  static const std::regex comment(R"(# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .+)");
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*(\{[a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*"(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*")*\})?) (-?[0-9.e+-]+|\+Inf))");
  std::map<std::string, double> out;
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, comment)) continue;
    if (!std::regex_match(line, m, sample)) {
      ADD_FAILURE() << "not a line of the text format: " << line;
      continue;
    }
    EXPECT_FALSE(out.contains(m[1])) << "twice: " << m[1];
    out[m[1]] = std::stod(m[6]);
  }
  EXPECT_TRUE(page.empty() || page.ends_with("\n"));
  return out;
}

}  // namespace orbivane::testing

// One running program per user and configuration. The first run holds a lock beside
// the configuration file and answers on a local socket; a later run learns from it
// what runs there and asks a desktop run to bring its window to the front.
//
// Thread rules: Claim on any thread; the raise action runs on the instance's own
// listening thread, which ends with the object.
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace orbivane::app {

enum class RunKind { kDesktop, kHeadless };

// What another run of the same configuration answered.
struct OtherRun {
  RunKind kind = RunKind::kDesktop;
  std::string detail;  // the desktop run's page address in a browser run; else empty
  bool answered = true;  // false: it holds the lock but did not answer (starting, or stuck)
};

class Instance {
 public:
  // Held while the object lives.
  struct Held;
  // The lock for the configuration folder dir, or the run that holds it already.
  // raise: what a desktop run does when a later one starts; it returns the detail to
  // hand back (the page address of a browser run, else empty).
  static base::Result<std::variant<std::unique_ptr<Instance>, OtherRun>> Claim(
      const std::filesystem::path& dir, RunKind kind, std::function<std::string()> raise);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

 private:
  explicit Instance(std::unique_ptr<Held> held);
  std::unique_ptr<Held> held_;
};

}  // namespace orbivane::app

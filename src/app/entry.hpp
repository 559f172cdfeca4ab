// The program's entry: parse the command line, then run one mode or the normal run.
#pragma once

#include "base/context.hpp"
#include "base/io.hpp"

#include <functional>
#include <memory>
#include <span>
#include <string>

namespace orbivane::app {

// Watches for the process being asked to stop; watching ends with the object.
class TerminationWatch {
 public:
  virtual ~TerminationWatch() = default;
  // The context a request to stop cancels (also one that came before this call).
  virtual void cancels(base::Context ctx) = 0;
};

// The process around the entry; tests pass their own.
struct Process {
  std::shared_ptr<base::Writer> out;
  std::shared_ptr<base::Writer> err;
  // Lets the terminal go: standard streams to nowhere from now on.
  std::function<void()> freeConsole;
  // Takes SIGINT and SIGTERM from now on. Called before the run starts any thread, so
  // that the signals reach the watch and not another thread.
  std::function<std::unique_ptr<TerminationWatch>()> watchTermination = {};
  // -silent: called first, before any thread starts. Leaves the terminal's process
  // group (the real one forks: the parent relays what the run writes until freeConsole,
  // then ends with 0, or with the run's exit code when it ended before).
  std::function<void()> detach = {};
  // Before a desktop run starts any thread: what the window's toolkit needs of the
  // process environment.
  std::function<void()> prepareDesktop = {};

  static Process Real();
};

// Runs the program with the arguments after the program name; returns the exit code
// (0 after a mode or a normal run, 1 after a fatal error, 2 for a bad command line).
int Main(std::span<const std::string> args, const Process& proc);

// Writes message and a line end to the error stream; the exit code to end with.
int fatal(const Process& proc, std::string_view message);

}  // namespace orbivane::app

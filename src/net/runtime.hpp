// The process's network runtime: every socket of the program does its I/O here.
// Included only by the .cpp files of network modules; headers that session code
// includes stay free of Asio.
#pragma once

#include <boost/asio/io_context.hpp>

namespace orbivane::net {

// One io_context served by two threads of its own, started on first use
// (thread-safe) and never stopped: its threads serve until the process ends.
// Handlers must not block; blocking facades wait on the caller's thread instead.
boost::asio::io_context& runtime();

// The number of threads serving the runtime.
unsigned runtime_threads();

}  // namespace orbivane::net

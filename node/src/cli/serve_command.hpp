// `vondrel-node serve`: runs a node until SIGTERM or SIGINT.
#pragma once

#include "cli/cli.hpp"

namespace vondrel {

// Starts the node described by `command`. Prints "listening on ADDR:PORT"
// on standard output once it accepts connections. On SIGTERM or SIGINT it
// stops accepting, ends the listen streams, finishes the requests and
// commits under way, closes the database and returns 0. Returns 2 for a bad
// configuration and 1 when the node cannot start.
int run_serve(const ServeCommand& command);

}  // namespace vondrel

// The start-up's readiness signal: whoever starts the service may hand it the write end of a pipe
// and name its descriptor in AMBERLODE_READY_FD; once the listener is bound the service writes
// one byte there and closes it, so the starter need not poll. A value that names no open pipe
// above the standard streams is ignored and the descriptor, if any, left alone.
// Call from the start-up's main routine; nothing here is shared.
#pragma once

#include <optional>
#include <string_view>

namespace amberlode {

inline constexpr std::string_view kReadyFdVariable = "AMBERLODE_READY_FD";

// The descriptor AMBERLODE_READY_FD names when its value is a plain decimal number above 2 naming
// an open pipe, now marked close-on-exec; nothing otherwise.
std::optional<int> take_ready_fd_from_env();

// Writes the one byte and closes `fd`. A reader that has gone away costs nothing (no SIGPIPE).
void signal_ready(int fd);

}  // namespace amberlode

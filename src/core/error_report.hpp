#pragma once

// How a program reports the error that ended it, for people reading standard error:
//
//   Error: Failed to open the store
//
//   Caused by:
//       connection refused
//
// With two or more causes each is numbered ("    0: ", "    1: ", right-aligned to five
// places); the lines of a cause that spans several lines are indented to line up with its
// first line. An error without causes is its message alone. Pure and thread-safe.

#include <exception>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace quorvane::core {

// The rendering of a chain of messages, outermost first (the first is the top message, the
// rest its causes); the empty text for an empty chain.
std::string render_error_chain(const std::vector<std::string>& chain);

// The rendering of an exception: of its context chain when it is a quorvane::Error, else of
// its what() alone.
std::string render_error(const std::exception& error);

// "Error: " + render_error(error) + "\n": the report a program writes to standard error
// before it exits with status 1.
std::string error_report(const std::exception& error);

// Runs `handler`; returns 0 when it returns, 1 when it throws, after writing one error line
// with the error's message (its context chain joined) to `err`: a command's exit status.
int exit_status_of(std::ostream& err, const std::function<void()>& handler);

}  // namespace quorvane::core

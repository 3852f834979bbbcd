// The way a program ends on a fatal error: the reason on standard error and
// exit status 101, without unwinding under threads that may still run.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace vl {

inline constexpr int kFatalStatus = 101;

// Flushes standard output, writes `line` and a newline to standard error and
// ends the program with kFatalStatus.
[[noreturn]] void fatal_exit(std::string_view line);

// Writes `line` and a newline to standard error in one write, so that lines
// of threads failing at once never interleave; a failed write is dropped.
void write_error_line(std::string_view line);

// "<label>: <what>" for a std::exception, and `label` alone for anything
// else (or no failure at all).
std::string failure_text(std::string_view label, const std::exception_ptr& failure);

// Called inside a catch block: writes the failure_text of the failure being
// handled, through write_error_line.
void write_failure_line(std::string_view label);

// Makes a failure that escapes a task on any thread end the program through
// fatal_exit, never with an abort: the line is `prefix` followed by the
// failure's message ("fatal error" when it has none).
void exit_fatally_on_terminate(std::string_view prefix = {});

}  // namespace vl

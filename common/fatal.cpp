/*
 * Ends the program on fatal errors and writes failure lines to standard error.
 * exit_fatally_on_terminate stores a prefix and installs on_terminate, which turns the escaping
 * exception into a line for fatal_exit, while failure_text feeds write_error_line without exiting.
 */
#include "common/fatal.h"

#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace vl {
namespace {

std::string& terminate_prefix() {
  static std::string prefix;
  return prefix;
}

void on_terminate() {
  std::string message = "fatal error";
  // With no current exception, or one not derived from std::exception, the message stays "fatal
  // error".
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  fatal_exit(terminate_prefix() + message);
}

}  // namespace

void fatal_exit(std::string_view line) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
  // _Exit skips atexit handlers and static destructors that other threads may still use, so the
  // streams are flushed by hand first.
  std::_Exit(kFatalStatus);
}

void write_error_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    // A write interrupted by a signal is retried, and a partial write goes on with the remaining
    // bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string failure_text(std::string_view label, const std::exception_ptr& failure) {
  std::string text(label);
  if (!failure) return text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {
  }
  return text;
}

void write_failure_line(std::string_view label) { write_error_line(failure_text(label, std::current_exception())); }

void exit_fatally_on_terminate(std::string_view prefix) {
  terminate_prefix() = prefix;
  std::set_terminate(on_terminate);
}

}  // namespace vl

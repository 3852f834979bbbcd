/*
 * Test helpers for inspecting log output. StdoutCapture redirects file descriptor 1 into an
 * anonymous temporary file from construction until take() or destruction, then returns everything
 * written in between. init_plain_logging sets the environment before initialising logging, and
 * lines_without_time splits captured text into lines with their leading timestamps removed.
 */
#include "stdout_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/log.h"

namespace vl::test {

StdoutCapture::StdoutCapture() {
  // Pending stdio output is flushed first, so text written before the capture does not end up in
  // the file.
  std::fflush(stdout);
  char path[] = "/tmp/vl_stdout_XXXXXX";
  file_fd_ = mkstemp(path);
  if (file_fd_ < 0) throw std::runtime_error("mkstemp");
  // Unlinking at once leaves the file reachable only through the descriptor, so it disappears when
  // closed.
  unlink(path);
  saved_fd_ = dup(STDOUT_FILENO);
  dup2(file_fd_, STDOUT_FILENO);
}

// Restores stdout if the test never called take; a later take returns empty because saved_fd_ is
// then -1.
StdoutCapture::~StdoutCapture() { take(); }

std::string StdoutCapture::take() {
  std::string out;
  if (saved_fd_ < 0) return out;
  // The flush comes before restoring, so buffered writes reach the file rather than the real
  // stdout.
  std::fflush(stdout);
  dup2(saved_fd_, STDOUT_FILENO);
  close(saved_fd_);
  saved_fd_ = -1;
  // Writing through the redirected descriptor moved the shared file offset to the end, so reading
  // has to start again from zero.
  lseek(file_fd_, 0, SEEK_SET);
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(file_fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(file_fd_);
  file_fd_ = -1;
  return out;
}

void init_plain_logging(const char* filter) {
  // Both variables are in place before vl::log::init runs; a null filter removes VL_LOG instead of
  // leaving an earlier value.
  setenv("NO_COLOR", "1", 1);
  if (filter) {
    setenv("VL_LOG", filter, 1);
  } else {
    unsetenv("VL_LOG");
  }
  vl::log::init();
}

std::vector<std::string> lines_without_time(const std::string& captured) {
  // Matches a UTC timestamp with six fractional digits and the single space after it, anchored at
  // the start of the line.
  static const std::regex timestamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z )");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A trailing newline ends the loop without adding an empty last line; a line without a timestamp
  // fails the expectation but is kept whole.
  while (start < captured.size()) {
    std::size_t end = captured.find('\n', start);
    if (end == std::string::npos) end = captured.size();
    const std::string line = captured.substr(start, end - start);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, timestamp)) << "no timestamp in: " << line;
    lines.push_back(m.empty() ? line : line.substr(static_cast<std::size_t>(m.length(0))));
    start = end + 1;
  }
  return lines;
}

}  // namespace vl::test

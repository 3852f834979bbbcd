/*
 * Points file descriptor 1 at an unlinked temporary file for the life of a StdoutCapture. take()
 * restores it and reads the file from the start, so_far() reads it while capture continues, and
 * the destructor calls take() so descriptor 1 is always put back.
 */
#include "tests/support/stdout_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/log.h"

namespace vl::test {

StdoutCapture::StdoutCapture() {
  // Flushes first so text buffered before capture goes to the real output, not into the file.
  std::fflush(stdout);
  char path[] = "/tmp/vl_stdout_XXXXXX";
  file_fd_ = mkstemp(path);
  if (file_fd_ < 0) throw std::runtime_error("mkstemp");
  // Unlinked at once; the file lives only through file_fd_.
  unlink(path);
  saved_fd_ = dup(STDOUT_FILENO);
  dup2(file_fd_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() { take(); }

std::string StdoutCapture::take() {
  std::string out;
  // A second call, including the destructor's after an explicit take(), returns an empty string.
  if (saved_fd_ < 0) return out;
  std::fflush(stdout);
  dup2(saved_fd_, STDOUT_FILENO);
  close(saved_fd_);
  saved_fd_ = -1;
  lseek(file_fd_, 0, SEEK_SET);
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(file_fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(file_fd_);
  file_fd_ = -1;
  return out;
}

std::string StdoutCapture::so_far() const {
  std::string out;
  if (file_fd_ < 0) return out;
  std::fflush(stdout);
  char buf[4096];
  ssize_t n = 0;
  // pread leaves the offset alone: that offset is shared with descriptor 1, and moving it would
  // make later writes land over earlier ones.
  for (off_t at = 0; (n = pread(file_fd_, buf, sizeof buf, at)) > 0; at += n)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

void init_plain_logging(const char* filter) {
  // Both variables are set before vl::log::init() runs, so they are in place when it starts.
  setenv("NO_COLOR", "1", 1);
  if (filter) {
    setenv("VL_LOG", filter, 1);
  } else {
    unsetenv("VL_LOG");
  }
  vl::log::init();
}

}  // namespace vl::test

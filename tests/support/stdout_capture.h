// Captures what the process writes to its standard output file descriptor
// (where log lines go) between construction and take().
#pragma once

#include <string>
#include <vector>

namespace vl::test {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Restores standard output and returns everything written meanwhile.
  std::string take();
  // Everything written so far, standard output still captured: for a test
  // that waits for a line while the program goes on writing.
  std::string so_far() const;

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
};

// Installs the log sink without colour and with the given filter (nullptr:
// the variable unset, so the default "info").
void init_plain_logging(const char* filter = nullptr);

}  // namespace vl::test

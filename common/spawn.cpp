/*
 * Reports a task's failure: an essential task ends the program through fatal_exit, any other
 * writes one error line.
 */
#include "common/spawn.h"

#include <string>

#include "common/fatal.h"

namespace vl::detail {

void on_task_failure(TaskKind kind, std::string_view name, std::exception_ptr failure) {
  const std::string text = failure_text(std::string(name) + " failed", failure);
  if (kind == TaskKind::essential) fatal_exit(text);
  write_error_line(text);
}

}  // namespace vl::detail

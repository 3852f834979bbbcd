#include "common/spawn.h"

#include <string>

#include "common/fatal.h"

namespace vl::detail {

void on_task_failure(TaskKind kind, std::string_view name, std::exception_ptr failure) {
  std::string text = std::string(name) + " failed";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {
  }
  if (kind == TaskKind::essential) fatal_exit(text);
  write_error_line(text);
}

}  // namespace vl::detail

// Starting a coroutine task with a say over what its failure does. A bare
// co_spawn(..., detached) throws a task's exception away, so a broken task
// would vanish without a word; every task of both programs starts here instead.
//
//   vl::spawn(strand, serve_connection(...), vl::TaskKind::connection, "connection");
//   vl::spawn(io, transaction_task(...), vl::TaskKind::essential, "transaction task");
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>

namespace vl {

enum class TaskKind {
  // One of the program's own long-lived tasks: without it the program cannot
  // do its work, so its failure ends the program (status 101, the failure's
  // text on standard error).
  essential,
  // A task that serves one connection or stream: its failure ends that task
  // only, and its text goes to standard error; everything else keeps serving.
  connection,
};

namespace detail {

// What the failure of the task named `name` does under `kind`; returns only
// for TaskKind::connection.
void on_task_failure(TaskKind kind, std::string_view name, std::exception_ptr failure);

struct TaskCompletion {
  TaskKind kind;
  std::string_view name;

  template <typename... Value>
  void operator()(std::exception_ptr failure, Value&&...) const {
    if (failure) on_task_failure(kind, name, failure);
  }
};

}  // namespace detail

// `name` must outlive the task (a string literal, say): it is read only when
// the task fails. The text written is "<name> failed: <what>".
template <typename Executor, typename Awaitable>
void spawn(Executor&& executor, Awaitable&& task, TaskKind kind, std::string_view name) {
  boost::asio::co_spawn(std::forward<Executor>(executor), std::forward<Awaitable>(task),
                        detail::TaskCompletion{kind, name});
}

}  // namespace vl

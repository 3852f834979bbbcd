// What check_co_await.cmake lets pass.
awaitable<void> allowed() {
  const bool sent = co_await a();
  if (!sent) {}
  if (auto r = co_await a(); !r) {}
  auto woken = co_await (x || y);
  // if (co_await a()) in a comment is no code.
  verify_co_await_count();
}

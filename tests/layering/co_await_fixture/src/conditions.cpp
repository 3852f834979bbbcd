// What check_co_await.cmake must refuse, one per pattern; its selftest expects
// exactly this many findings.
awaitable<void> refused() {
  if (co_await a()) {}
  if (!co_await a()) {}
  while ( !co_await a()) {}
  if (x &&
      co_await a()) {}
  if (x || !co_await a()) {}
}

# Fails on a co_await that is itself an if or while condition, or a part of one
# after && or ||. g++ 12 miscompiles such a condition: a coroutine like
#
#   awaitable<void> f() { if (!co_await g()) ++n; }
#
# crashes at -O0 and -O2 alike, with or without the sanitizers, whenever no
# local of the coroutine is in scope yet (clang is fine). Whether a given site
# is safe depends on what precedes it, so none is allowed: the result is named
# first, in a declaration before the if or in its init-statement
# (`if (auto r = co_await f(); !r)`), which g++ 12 handles.
# Run: cmake -DROOT=<tree> -P check_co_await.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P check_co_await.cmake")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

file(GLOB_RECURSE sources RELATIVE "${ROOT}"
  "${ROOT}/common/*.h" "${ROOT}/common/*.cpp"
  "${ROOT}/src/*.h" "${ROOT}/src/*.cpp"
  "${ROOT}/vl-api/*.h" "${ROOT}/vl-api/*.cpp"
  "${ROOT}/tests/*.h" "${ROOT}/tests/*.cpp"
  "${ROOT}/bench/*.h" "${ROOT}/bench/*.cpp"
  "${ROOT}/fuzz/*.h" "${ROOT}/fuzz/*.cpp")
list(FILTER sources EXCLUDE REGEX "^tests/layering/")
list(SORT sources)
if(NOT sources)
  # A wrong root must not pass as a clean tree.
  message(FATAL_ERROR "no sources under ${ROOT}")
endif()

set(ws "[ \t\r\n]*")
# `if (co_await`, `if (!co_await`, `while ((co_await`, and `&& co_await`,
# `|| !co_await` anywhere (conditions span lines).
set(in_condition "(^|[^A-Za-z0-9_])(if|while)${ws}\\(${ws}[!(]*${ws}co_await[^A-Za-z0-9_]")
set(after_logic "(&&|\\|\\|)${ws}[!(]*${ws}co_await[^A-Za-z0-9_]")

set(count 0)
foreach(file IN LISTS sources)
  file(READ "${ROOT}/${file}" text)
  if(NOT text MATCHES "co_await")
    continue()
  endif()
  # Comments may speak of the rule itself.
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  foreach(pattern IN ITEMS "${in_condition}" "${after_logic}")
    string(REGEX MATCHALL "${pattern}" found "${text}")
    foreach(hit IN LISTS found)
      string(REGEX REPLACE "[ \t\r\n]+" " " hit "${hit}")
      message(SEND_ERROR "${file}: co_await in a condition: '${hit}'; name the result first")
      math(EXPR count "${count} + 1")
    endforeach()
  endforeach()
endforeach()

if(count GREATER 0)
  message(FATAL_ERROR "${count} co_await(s) in if or while conditions (see tests/layering/check_co_await.cmake)")
endif()

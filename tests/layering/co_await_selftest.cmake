# check_co_await.cmake against a fixture: it must find the five refused
# conditions and nothing in the allowed file.
cmake_minimum_required(VERSION 3.25)
execute_process(
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_CURRENT_LIST_DIR}/co_await_fixture -P ${CMAKE_CURRENT_LIST_DIR}/check_co_await.cmake
  RESULT_VARIABLE result
  ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "the checker passed the fixture's refused conditions")
endif()
string(REGEX MATCHALL "co_await in a condition" findings "${output}")
list(LENGTH findings count)
if(NOT count EQUAL 5)
  message(FATAL_ERROR "expected 5 findings, got ${count}:\n${output}")
endif()
if(output MATCHES "allowed.cpp")
  message(FATAL_ERROR "the checker refused an allowed form:\n${output}")
endif()

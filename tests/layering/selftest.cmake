# The checker against a small tree whose files are the cases: each forbidden
# include must be reported, exactly as fixture/expected.txt lists, and the
# allowed ones in the same files must not be.
cmake_minimum_required(VERSION 3.25)
set(here "${CMAKE_CURRENT_LIST_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -DROOT=${here}/fixture -P ${here}/check_layering.cmake
  RESULT_VARIABLE status ERROR_VARIABLE output OUTPUT_VARIABLE stdout)
if(status EQUAL 0)
  message(FATAL_ERROR "the checker passed a tree with forbidden includes:\n${output}")
endif()
string(REGEX MATCHALL "[^\n]+: [^\n]+" reported "${output}")
list(FILTER reported EXCLUDE REGEX "^CMake Error")
file(STRINGS "${here}/fixture/expected.txt" expected)
if(NOT reported STREQUAL expected)
  string(REPLACE ";" "\n" reported "${reported}")
  string(REPLACE ";" "\n" expected "${expected}")
  message(FATAL_ERROR "reported:\n${reported}\nexpected:\n${expected}")
endif()
message("layering self-test: the checker reports exactly the expected includes")

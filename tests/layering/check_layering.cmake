# Reads every #include of the programs' sources and fails when a layer
# includes one it may not use. Run: cmake -DROOT=<tree> -P check_layering.cmake
#
# A file belongs to the layer of its longest matching folder prefix; a folder
# not listed falls to the layer of its parent, so a new folder under src/
# starts out as restricted as the ledger core.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P check_layering.cmake")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

# folder prefix | layer
set(VL_LAYER_OF
  "common|common"
  "common/http|http"
  "src|ledger"
  "src/core|records"
  "src/error.h|records"
  "src/error.cpp|records"
  "src/lineage|lineage"
  "src/network|network"
  "src/rpc|rpc"
  "src/bin/vl-node|vl-node"
  "vl-api|vl-api"
  "vl-api/src/config|vl-api-config"
  "vl-api/src/db|vl-api-db"
  "vl-api/src/client|vl-api-client"
  "vl-api/src/request|vl-api-request"
  "vl-api/src/handlers|vl-api-handlers"
)

# layer | the layers it may include. The records (blocks, transactions,
# receipts, accounts, the error type) are shared by the ledger and the network,
# which hands the ledger its blocks through queues, never by calling it.
set(VL_MAY_USE
  "common|common"
  "http|common http"
  "records|common records"
  "ledger|common records ledger"
  "lineage|common lineage"
  "network|common records network"
  "rpc|common http records ledger rpc"
  "vl-node|common http records ledger lineage network rpc vl-node"
  "vl-api|common http vl-api vl-api-config vl-api-db vl-api-client vl-api-request vl-api-handlers"
  "vl-api-config|common vl-api-config"
  "vl-api-db|common vl-api-db"
  "vl-api-client|common http vl-api-config vl-api-client"
  "vl-api-request|common http vl-api-config vl-api-db vl-api-client vl-api-request"
  "vl-api-handlers|common http vl-api-config vl-api-db vl-api-client vl-api-request vl-api-handlers"
)

# Outside libraries kept behind one layer's walls: include prefix | folders
# that may include it.
set(VL_WALLED
  "rocksdb/|src/storage"
  "sqlite3.h|vl-api/src/db"
  "curl/|vl-api/src/client"
  "boost/|common/asio_compiled.cpp common/beast_compiled.cpp common/http common/runtime.cpp common/spawn.h common/async src/network src/bin/vl-node vl-api/src/client/loop_client.cpp vl-api/src/client/loop_slots.cpp"
)

# Where quoted includes are looked up after the including file's own folder,
# in the order the targets' include directories give.
set(VL_INCLUDE_ROOTS "" "src" "src/bin/vl-node" "vl-api/src")

function(vl_lookup table key out)
  set(found "")
  set(best -1)
  foreach(row IN LISTS ${table})
    string(FIND "${row}" "|" bar)
    string(SUBSTRING "${row}" 0 ${bar} prefix)
    math(EXPR start "${bar} + 1")
    string(SUBSTRING "${row}" ${start} -1 value)
    string(LENGTH "${prefix}" len)
    if(key STREQUAL prefix OR key MATCHES "^${prefix}/")
      if(len GREATER best)
        set(best ${len})
        set(found "${value}")
      endif()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The project path (relative to ROOT) that a quoted include names, or empty
# when it names none (a generated header is placed by its first folder).
function(vl_resolve file include out)
  get_filename_component(dir "${file}" DIRECTORY)
  set(candidates "${dir}/${include}")
  foreach(root IN LISTS VL_INCLUDE_ROOTS)
    if(root STREQUAL "")
      list(APPEND candidates "${include}")
    else()
      list(APPEND candidates "${root}/${include}")
    endif()
  endforeach()
  foreach(candidate IN LISTS candidates)
    string(REGEX REPLACE "^/" "" candidate "${candidate}")
    if(EXISTS "${ROOT}/${candidate}" AND NOT IS_DIRECTORY "${ROOT}/${candidate}")
      cmake_path(SET normal NORMALIZE "${candidate}")
      set(${out} "${normal}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  string(REGEX MATCH "^[^/]+" first "${include}")
  if(first AND IS_DIRECTORY "${ROOT}/src/${first}")
    set(${out} "src/${include}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE sources RELATIVE "${ROOT}"
  "${ROOT}/common/*.h" "${ROOT}/common/*.cpp"
  "${ROOT}/src/*.h" "${ROOT}/src/*.cpp"
  "${ROOT}/vl-api/*.h" "${ROOT}/vl-api/*.cpp")
list(SORT sources)
if(NOT sources)
  # A wrong root must not pass as a clean tree.
  message(FATAL_ERROR "no sources under ${ROOT}")
endif()

set(violations "")
foreach(file IN LISTS sources)
  vl_lookup(VL_LAYER_OF "${file}" layer)
  if(layer STREQUAL "")
    continue()
  endif()
  vl_lookup(VL_MAY_USE "${layer}" allowed)
  string(REPLACE " " ";" allowed "${allowed}")
  file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "include[ \t]*([<\"])([^>\"]+)" _ "${line}")
    set(delimiter "${CMAKE_MATCH_1}")
    set(include "${CMAKE_MATCH_2}")
    foreach(row IN LISTS VL_WALLED)
      string(REPLACE "|" ";" parts "${row}")
      list(GET parts 0 walled)
      list(GET parts 1 owners)
      string(FIND "${include}" "${walled}" at)
      if(NOT at EQUAL 0)
        continue()
      endif()
      set(inside FALSE)
      string(REPLACE " " ";" owner_list "${owners}")
      foreach(owner IN LISTS owner_list)
        if(file STREQUAL owner OR file MATCHES "^${owner}/")
          set(inside TRUE)
        endif()
      endforeach()
      if(NOT inside)
        list(APPEND violations "${file}: <${include}> may only be included under ${owners}")
      endif()
    endforeach()
    if(NOT delimiter STREQUAL "\"")
      continue()
    endif()
    vl_resolve("${file}" "${include}" target)
    if(target STREQUAL "")
      continue()
    endif()
    vl_lookup(VL_LAYER_OF "${target}" used)
    if(used STREQUAL "" OR used IN_LIST allowed)
      continue()
    endif()
    list(APPEND violations "${file}: \"${include}\" is in layer ${used}, which layer ${layer} may not use")
  endforeach()
endforeach()

if(violations)
  list(LENGTH violations count)
  string(REPLACE ";" "\n" text "${violations}")
  message("${text}")
  message(FATAL_ERROR "${count} forbidden include(s); the table is in tests/layering/check_layering.cmake")
endif()
list(LENGTH sources count)
message("layering: ${count} files checked, no forbidden include")

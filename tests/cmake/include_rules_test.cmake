# deckwarden_refuse_includes on a tree of its own: which includes it refuses, that it names
# file and line of each, that a clean tree configures, and that an edit after a good configure
# is caught at the next build.
#   cmake -DMODULE=cmake/include_rules.cmake -DWORK=DIR -DGENERATOR=NAME -P include_rules_test.cmake

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/pure/sub")
file(WRITE "${WORK}/CMakeLists.txt" "cmake_minimum_required(VERSION 3.25)
project(rules NONE)
include(\"${MODULE}\")
add_subdirectory(pure)
")
file(WRITE "${WORK}/pure/CMakeLists.txt" [=[
deckwarden_refuse_includes(HEADERS "mqtt/[^\">]*" "osc/(osc|receiver|sender)\\.h"
                           WHY "pure is free of the sockets")
]=])

set(clean [=[// What is allowed: the codec, a path that only ends like a refused one, a mention.
#include "osc/codec.h"
#include "mymqtt/session.h"
#include "osc/sender.hpp"
// #include "mqtt/session.h" is what the service does
]=])

function(configure expectSuccess)
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${WORK}" -B "${WORK}/build" -G "${GENERATOR}"
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(out "${out}${err}" PARENT_SCOPE)
  check("${result}" "${expectSuccess}" "configure")
endfunction()

function(build expectSuccess)
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${WORK}/build"
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(out "${out}${err}" PARENT_SCOPE)
  check("${result}" "${expectSuccess}" "build")
endfunction()

function(check result expectSuccess what)
  if(expectSuccess AND NOT result EQUAL 0)
    message(FATAL_ERROR "the ${what} failed on a clean tree:\n${out}")
  elseif(NOT expectSuccess AND result EQUAL 0)
    message(FATAL_ERROR "the ${what} passed a refused include:\n${out}")
  endif()
endfunction()

function(expect text)
  string(FIND "${out}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing \"${text}\" in:\n${out}")
  endif()
endfunction()

function(expectNo text)
  string(FIND "${out}" "${text}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "unexpected \"${text}\" in:\n${out}")
  endif()
endfunction()

# Refused in quotes and in angle brackets, indented, on the first line, and the same include
# twice in one file; every one named, the allowed ones not.
file(WRITE "${WORK}/pure/a.h" "${clean}#include \"osc/receiver.h\"\n  #  include <mqtt/session.h>\n")
file(WRITE "${WORK}/pure/sub/b.cpp" "#include \"osc/sender.h\"\n\n#include \"osc/osc.h\"\n#include \"osc/sender.h\"\n")
configure(FALSE)
expect("Includes refused in pure/: pure is free of the sockets")
expect("pure/a.h:6: includes \"osc/receiver.h\"")
expect("pure/a.h:7: includes \"mqtt/session.h\"")
expect("pure/sub/b.cpp:1: includes \"osc/sender.h\"")
expect("pure/sub/b.cpp:3: includes \"osc/osc.h\"")
expect("pure/sub/b.cpp:4: includes \"osc/sender.h\"")
foreach(allowed "osc/codec.h" "mymqtt" "sender.hpp" ":5:")
  expectNo("${allowed}")
endforeach()

# Clean: it configures and builds.
file(WRITE "${WORK}/pure/a.h" "${clean}")
file(WRITE "${WORK}/pure/sub/b.cpp" "#include \"osc/codec.h\"\n")
configure(TRUE)
build(TRUE)

# An include added after the configure fails the next build; so does a new file.
file(APPEND "${WORK}/pure/sub/b.cpp" "#include \"osc/receiver.h\"\n")
build(FALSE)
expect("pure/sub/b.cpp:2: includes \"osc/receiver.h\"")
file(WRITE "${WORK}/pure/sub/b.cpp" "#include \"osc/codec.h\"\n")
build(TRUE)
file(WRITE "${WORK}/pure/c.hpp" "#include <mqtt/session.h>\n")
build(FALSE)
expect("pure/c.hpp:1: includes \"mqtt/session.h\"")

file(REMOVE_RECURSE "${WORK}")

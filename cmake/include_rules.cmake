# Includes a library must not make, checked when the build is configured. The link lines say
# which libraries may be used at all; within one it may use, a pure library still keeps to
# its pure part (console and monitor link osc for the codec, never for its sockets).

# deckwarden_refuse_includes(HEADERS regex... [DIRECTORY dir] [WHY text])
#
# Fails the configure step (after the rest is checked) when a header or source under
# DIRECTORY (by default the calling CMakeLists.txt's) includes a header whose path, as written
# between the quotes or angle brackets, matches one of HEADERS; the message names each such file and line. Every file
# checked becomes a dependency of the configure step, so that an edit is checked at the next
# build and not only at the next fresh configure.
function(deckwarden_refuse_includes)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "DIRECTORY;WHY" "HEADERS")
  if(NOT arg_DIRECTORY)
    set(arg_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  string(JOIN "|" headers ${arg_HEADERS})
  set(include "\n[ \t]*#[ \t]*include[ \t]*[<\"](${headers})[>\"]")
  file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS
       "${arg_DIRECTORY}/*.h" "${arg_DIRECTORY}/*.hpp" "${arg_DIRECTORY}/*.cpp")
  list(SORT files)
  set(found "")
  foreach(file IN LISTS files)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    file(RELATIVE_PATH shown "${CMAKE_SOURCE_DIR}" "${file}")
    file(READ "${file}" rest)
    # A line break before the first line, so that every include line starts with one.
    string(PREPEND rest "\n")
    set(line 0)  # the line that ends with the first character of rest
    while(rest MATCHES "${include}")
      set(match "${CMAKE_MATCH_0}")
      set(header "${CMAKE_MATCH_1}")
      string(FIND "${rest}" "${match}" at)
      string(SUBSTRING "${rest}" 0 ${at} before)
      string(REGEX MATCHALL "\n" breaks "${before}")
      list(LENGTH breaks count)
      math(EXPR line "${line} + ${count} + 1")
      string(APPEND found "\n${shown}:${line}: includes \"${header}\"")
      string(LENGTH "${match}" length)
      math(EXPR next "${at} + ${length}")
      string(SUBSTRING "${rest}" ${next} -1 rest)
    endwhile()
  endforeach()
  if(found)
    file(RELATIVE_PATH where "${CMAKE_SOURCE_DIR}" "${arg_DIRECTORY}")
    message(SEND_ERROR "Includes refused in ${where}/: ${arg_WHY}${found}")
  endif()
endfunction()

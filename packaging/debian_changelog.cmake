# Writes the Debian package's changelog, gzip -9n compressed, from the
# upstream CHANGELOG.md: each "## VERSION (YYYY-MM-DD)" section becomes an
# entry of that version and day, each "- " item a "  * " line, its
# indented lines following. The newest section must be the project's
# version.
#
# INPUT: CHANGELOG.md; OUTPUT: the changelog.gz to write; VERSION: the
# project version; PACKAGE: the package name; MAINTAINER: "name <address>".
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${INPUT}" lines ENCODING UTF-8)
set(text "")
set(entry "")
set(first_version "")
# close_entry: appends the entry being read, with its trailer, to text.
macro(close_entry)
  if(NOT entry STREQUAL "")
    execute_process(COMMAND date -u -R -d "${day} 00:00:00 UTC"
                    OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    string(APPEND text "${entry}\n -- ${MAINTAINER}  ${stamp}\n\n")
    set(entry "")
  endif()
endmacro()
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) \\(([0-9]+-[0-9]+-[0-9]+)\\)$")
    close_entry()
    set(day "${CMAKE_MATCH_2}")
    if(first_version STREQUAL "")
      set(first_version "${CMAKE_MATCH_1}")
    endif()
    set(entry "${PACKAGE} (${CMAKE_MATCH_1}) unstable; urgency=medium\n\n")
  elseif(line MATCHES "^- (.*)$")
    string(APPEND entry "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  (.+)$" AND NOT entry STREQUAL "")
    string(APPEND entry "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
close_entry()
if(NOT first_version STREQUAL VERSION)
  message(FATAL_ERROR "${INPUT}: the newest section is ${first_version}, not ${VERSION}")
endif()
string(REGEX REPLACE "\n\n$" "\n" text "${text}")
get_filename_component(plain "${OUTPUT}" NAME_WLE)
get_filename_component(folder "${OUTPUT}" DIRECTORY)
file(WRITE "${folder}/${plain}" "${text}")
execute_process(COMMAND gzip -9nf "${folder}/${plain}" COMMAND_ERROR_IS_FATAL ANY)

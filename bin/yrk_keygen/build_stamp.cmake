# Writes the build record: build line, build date, build host, an empty
# text and the release version. With SOURCE_DATE_EPOCH set, the date
# comes from it (string(TIMESTAMP) reads it), so builds are reproducible.
#
# OUTPUT: the C++ source to write; VERSION: the release version;
# COMPILER: the compiler and its version; HOST_HEX: the build host name
# as hex digits, two a byte, so that any name reaches this script exactly.
# Without HOST_HEX the record names the machine, or, with SOURCE_DATE_EPOCH
# set, "reproducible": a build that asks to be reproducible is so on any
# host without being told the name to write.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED HOST_HEX)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(host "reproducible")
  else()
    cmake_host_system_information(RESULT host QUERY HOSTNAME)
  endif()
  string(HEX "${host}" HOST_HEX)
endif()

if(NOT HOST_HEX MATCHES "^([0-9a-f][0-9a-f])*$")
  message(FATAL_ERROR "HOST_HEX is not hex digits: ${HOST_HEX}")
endif()

# Turns bytes, given as hex digits, into the body of a C++ string literal
# that holds exactly these bytes: printable ASCII stays as it is; a quote,
# a backslash, a question mark (compilers warn of "??" trigraphs) and
# every other byte become a three-digit octal escape, which no following
# digit can extend.
function(string_literal_body out hex)
  set(body "")
  string(LENGTH "${hex}" length)
  set(at 0)
  while(at LESS length)
    string(SUBSTRING "${hex}" ${at} 2 byte)
    math(EXPR code "0x${byte}")
    if(code GREATER_EQUAL 32 AND code LESS 127 AND NOT code EQUAL 34
       AND NOT code EQUAL 63 AND NOT code EQUAL 92)
      string(ASCII ${code} char)
    else()
      math(EXPR high "${code} / 64")
      math(EXPR middle "${code} / 8 % 8")
      math(EXPR low "${code} % 8")
      set(char "\\${high}${middle}${low}")
    endif()
    string(APPEND body "${char}")
    math(EXPR at "${at} + 2")
  endwhile()
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

# Every date field comes from one reading of the clock, so a build across
# a second or a day boundary cannot mix two dates. The day of the month is
# padded with a space, not a zero.
string(TIMESTAMP stamp "%a %b %d %H:%M:%S UTC %Y" UTC)
string(REGEX REPLACE "^([^ ]+ [^ ]+) 0" "\\1  " build_date "${stamp}")

string(HEX "${build_date} on " line_start)
string(HEX " (CMake ${CMAKE_VERSION}, ${COMPILER})" line_end)
string_literal_body(line_literal "${line_start}${HOST_HEX}${line_end}")
string(HEX "${build_date}" date_hex)
string_literal_body(date_literal "${date_hex}")
string_literal_body(host_literal "${HOST_HEX}")
string(HEX "${VERSION}" version_hex)
string_literal_body(version_literal "${version_hex}")

set(text "// Written by the build; do not edit.
// Kept in the binary although nothing reads it.
extern const char *const build_stamp[5];
[[gnu::used]] const char *const build_stamp[5] = {
	\"${line_literal}\",
	\"${date_literal}\",
	\"${host_literal}\",
	\"\",
	\"${version_literal}\",
};
")
# Rewritten only when it changes, so a rebuild within the same second
# compiles nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old_text)
endif()
if(NOT "${old_text}" STREQUAL "${text}")
  file(WRITE "${OUTPUT}" "${text}")
endif()

# Checks the build record on host names and compiler texts that would break
# a naively written C++ string: quotes, backslashes, ';', '$', control bytes
# and bytes beyond ASCII. Each case writes the record with build_stamp.cmake,
# compiles it with a small program that prints every text as hex digits,
# and compares the bytes with the texts the record must hold.
#
# SCRIPT: build_stamp.cmake; PRINTER: the printing program; CXX: the C++
# compiler; WORK: a scratch folder, emptied first.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
set(case_number 0)

# print_record(<printed> <compiler> [-D HOST_HEX=...]): writes a record in a
# folder of its own, with SOURCE_DATE_EPOCH as the caller left it, compiles it and
# sets <printed> to every text as hex digits, one a line, or to "" after
# reporting why not.
function(print_record printed compiler)
  math(EXPR case_number "${case_number} + 1")
  set(case_number ${case_number} PARENT_SCOPE)
  set(${printed} "" PARENT_SCOPE)
  set(dir "${WORK}/case_${case_number}")
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -D "OUTPUT=${dir}/build_stamp.cpp"
                          -D VERSION=1.2.3 "-D COMPILER=${compiler}" ${ARGN}
                          -P "${SCRIPT}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "case ${case_number}: writing the record failed: ${status}")
    return()
  endif()
  execute_process(COMMAND "${CXX}" -std=c++20 -Wall -Wextra -Wpedantic -Werror
                          "${PRINTER}" "${dir}/build_stamp.cpp" -o "${dir}/print"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "case ${case_number}: the record does not compile: ${status}")
    return()
  endif()
  execute_process(COMMAND "${dir}/print" OUTPUT_VARIABLE out RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "case ${case_number}: the record's printer failed: ${status}")
    return()
  endif()
  set(${printed} "${out}" PARENT_SCOPE)
endfunction()

function(expect_record host compiler epoch expected_date)
  string(HEX "${host}" host_hex)
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  print_record(printed "${compiler}" -D HOST_HEX=${host_hex})
  set(case_number ${case_number} PARENT_SCOPE)

  string(HEX "${expected_date} on ${host} (CMake ${CMAKE_VERSION}, ${compiler})" line_hex)
  string(HEX "${expected_date}" date_hex)
  string(HEX "1.2.3" version_hex)
  set(expected "${line_hex}\n${date_hex}\n${host_hex}\n\n${version_hex}\n")
  if(NOT "${printed}" STREQUAL "${expected}")
    message(SEND_ERROR "case ${case_number}: the record holds (as hex, one text a line)\n"
                       "${printed}instead of\n${expected}")
  endif()
endfunction()

# expect_default_host(<epoch or "unset"> <host>): with no host given, the
# record names <host>, in its host text and in its build line.
function(expect_default_host epoch host)
  if(epoch STREQUAL "unset")
    unset(ENV{SOURCE_DATE_EPOCH})
  else()
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  endif()
  print_record(printed "GNU 12")
  set(case_number ${case_number} PARENT_SCOPE)
  string(REPLACE "\n" ";" texts "${printed}")
  list(LENGTH texts count)
  string(HEX "${host}" host_hex)
  string(HEX " on ${host} (CMake " in_line_hex)
  if(count LESS 3)
    message(SEND_ERROR "case ${case_number}: no host text in the record: ${printed}")
    return()
  endif()
  list(GET texts 0 line_hex)
  list(GET texts 2 printed_host_hex)
  string(FIND "${line_hex}" "${in_line_hex}" at)
  if(NOT printed_host_hex STREQUAL host_hex OR at EQUAL -1)
    message(SEND_ERROR "case ${case_number}: with no host given and SOURCE_DATE_EPOCH "
                       "${epoch}, the record does not name ${host} (as hex, "
                       "${host_hex}):\n${printed}")
  endif()
endfunction()

string(ASCII 127 delete)
string(ASCII 255 byte_ff)
#             host                            compiler               SOURCE_DATE_EPOCH
#                                                                       date
expect_record("a\"b\\c;d $x"                  "GNU 12.2.0"           1700000000
              "Tue Nov 14 22:13:20 UTC 2023")
expect_record("ends in a backslash\\"          "Clang \"14\" \\n;x"   1699000000
              "Fri Nov  3 08:26:40 UTC 2023")
expect_record("line\nfeed\n123\ttab${delete}"  "GNU 12"               0
              "Thu Jan  1 00:00:00 UTC 1970")
expect_record("hôte-${byte_ff}-\\0\\x41"       "GNU 12"               4102444799
              "Thu Dec 31 23:59:59 UTC 2099")
expect_record("$<1:x> \${x} ??= @`%s"          "GNU 12"               1700000000
              "Tue Nov 14 22:13:20 UTC 2023")
expect_record(""                               "GNU 12"               1700000000
              "Tue Nov 14 22:13:20 UTC 2023")

# No host given: a build that sets SOURCE_DATE_EPOCH names no machine, one
# that does not names the machine it ran on.
expect_default_host(1700000000 "reproducible")
cmake_host_system_information(RESULT this_host QUERY HOSTNAME)
expect_default_host(unset "${this_host}")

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

function(expect_record host compiler epoch expected_date)
  math(EXPR case_number "${case_number} + 1")
  set(case_number ${case_number} PARENT_SCOPE)
  set(dir "${WORK}/case_${case_number}")
  file(MAKE_DIRECTORY "${dir}")
  string(HEX "${host}" host_hex)

  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  execute_process(COMMAND "${CMAKE_COMMAND}" -D "OUTPUT=${dir}/build_stamp.cpp"
                          -D VERSION=1.2.3 "-D COMPILER=${compiler}"
                          -D HOST_HEX=${host_hex} -P "${SCRIPT}"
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
  execute_process(COMMAND "${dir}/print" OUTPUT_VARIABLE printed RESULT_VARIABLE status)

  string(HEX "${expected_date} on ${host} (CMake ${CMAKE_VERSION}, ${compiler})" line_hex)
  string(HEX "${expected_date}" date_hex)
  string(HEX "1.2.3" version_hex)
  set(expected "${line_hex}\n${date_hex}\n${host_hex}\n\n${version_hex}\n")
  if(NOT status EQUAL 0 OR NOT "${printed}" STREQUAL "${expected}")
    message(SEND_ERROR "case ${case_number}: the record holds (as hex, one text a line)\n"
                       "${printed}instead of\n${expected}")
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

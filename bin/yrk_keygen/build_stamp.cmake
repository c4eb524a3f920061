# Writes the build record: build line, build date, build host, an empty
# text and the release version. With SOURCE_DATE_EPOCH set, the date
# comes from it (string(TIMESTAMP) reads it), so builds are reproducible.
string(TIMESTAMP day "%d" UTC)
string(REGEX REPLACE "^0" " " day "${day}")
string(TIMESTAMP weekday_month "%a %b" UTC)
string(TIMESTAMP time_year "%H:%M:%S UTC %Y" UTC)
set(build_date "${weekday_month} ${day} ${time_year}")
cmake_host_system_information(RESULT build_host QUERY HOSTNAME)
set(build_line "${build_date} on ${build_host} (CMake ${CMAKE_VERSION}, ${COMPILER})")

set(text "// Written by the build; do not edit.
// Kept in the binary although nothing reads it.
extern const char *const build_stamp[5];
[[gnu::used]] const char *const build_stamp[5] = {
	\"${build_line}\",
	\"${build_date}\",
	\"${build_host}\",
	\"\",
	\"${VERSION}\",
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

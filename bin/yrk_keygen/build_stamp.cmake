# Writes the build record: build line, build date, build host, an empty
# text and the release version. With SOURCE_DATE_EPOCH set, the date
# comes from it (string(TIMESTAMP) reads it), so builds are reproducible.
# Every date field comes from one reading of the clock, so a build across
# a second or a day boundary cannot mix two dates. The day of the month is
# padded with a space, not a zero.
string(TIMESTAMP stamp "%a %b %d %H:%M:%S UTC %Y" UTC)
string(REGEX REPLACE "^([^ ]+ [^ ]+) 0" "\\1  " build_date "${stamp}")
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

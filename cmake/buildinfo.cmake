# Run at build time: writes the revision and build time into OUT, touching the file
# only when its text changes. Honours SOURCE_DATE_EPOCH (string(TIMESTAMP) does).
execute_process(
  COMMAND git -C "${SRC}" rev-parse --short=7 HEAD
  OUTPUT_VARIABLE revision
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT revision MATCHES "^[0-9a-f]+$")
  set(revision "0000000")
endif()
string(SUBSTRING "${revision}" 0 7 revision)
string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)
set(text "// Generated at build time.\n#include \"buildinfo/buildinfo.hpp\"\n\nnamespace orbivane::buildinfo::generated {\nconst char kRevision[] = \"${revision}\";\nconst char kBuildTime[] = \"${built}\";\n}  // namespace orbivane::buildinfo::generated\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()

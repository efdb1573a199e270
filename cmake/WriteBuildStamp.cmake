# Run as a script at build time: writes OUTPUT, the definitions of
# varnel::BuildInfo's commit and build time, for the sources in SOURCE_DIR.
# VERSION is the project version, checked against the one in the source.

set(commit "0000000000")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --verify HEAD
    OUTPUT_VARIABLE head
    RESULT_VARIABLE result
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(result EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${head}" 0 10 commit)
  endif()
endif()

# Honours SOURCE_DATE_EPOCH, for reproducible builds.
string(TIMESTAMP built_at "%Y-%m-%dT%H:%M:%SZ" UTC)

set(text "// Generated on every build by cmake/WriteBuildStamp.cmake.
#include \"varnel/measurement/host/build_info.hpp\"

namespace varnel {

static_assert(BuildInfo::Version == \"${VERSION}\", \"the node version differs from the project version\");

std::string_view BuildInfo::Commit() noexcept { return \"${commit}\"; }
std::string_view BuildInfo::BuiltAt() noexcept { return \"${built_at}\"; }

}  // namespace varnel
")

set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()

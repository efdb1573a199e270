# Each library is the set of sources in its folder; a library whose folder
# holds no sources yet is simply not created, and dependents skip it.

# g++ 12 pairs the aligned allocation of Asio's coroutine frames with their
# sized delete and reports a mismatch that is not there (GCC PR 109224);
# whether it does depends on inlining, so it comes and goes with unrelated
# edits and build types.
set(VARNEL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers -Wno-mismatched-new-delete)

# Boost.Asio and Beast: coroutines, no deprecated names, one separately compiled copy.
set(VARNEL_DEFINITIONS
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_JSON_NO_LIB
  BOOST_URL_NO_LIB)

function(varnel_present_targets out)
  set(result)
  foreach(t IN LISTS ARGN)
    if(TARGET ${t})
      list(APPEND result ${t})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# varnel_library(<target> <folder under src/> DEPS <targets...> LIBS <external...>)
function(varnel_library target folder)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${target} PRIVATE ${VARNEL_WARNINGS})
  target_compile_definitions(${target} PUBLIC ${VARNEL_DEFINITIONS})
  varnel_present_targets(deps ${ARG_DEPS})
  target_link_libraries(${target} PUBLIC ${deps} ${ARG_LIBS})
endfunction()

# varnel_test(<target> <folder under tests/> DEPS <targets...>)
function(varnel_test target folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/tests/${folder}/*.cpp")
  if(NOT sources)
    return()
  endif()
  varnel_present_targets(deps ${ARG_DEPS})
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${VARNEL_WARNINGS})
  target_link_libraries(${target} PRIVATE ${deps} varnel_test_support GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VARNEL_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

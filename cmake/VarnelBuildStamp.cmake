# The build's commit and time, stamped into one generated source file of a
# library on every build. A custom target is always out of date, so the
# stamp runs each time; it rewrites the file only when the text differs, and
# Ninja's restat then leaves the object alone when nothing changed.

set(VARNEL_BUILD_STAMP_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/WriteBuildStamp.cmake")

# varnel_build_stamp(<library target>)
function(varnel_build_stamp target)
  set(output "${CMAKE_CURRENT_BINARY_DIR}/generated/${target}_build_stamp.cpp")
  add_custom_target(${target}_build_stamp
    COMMAND "${CMAKE_COMMAND}"
      "-DOUTPUT=${output}"
      "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}"
      "-DVERSION=${PROJECT_VERSION}"
      -P "${VARNEL_BUILD_STAMP_SCRIPT}"
    BYPRODUCTS "${output}"
    COMMENT "Stamping the build commit and time"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
  add_dependencies(${target} ${target}_build_stamp)
endfunction()

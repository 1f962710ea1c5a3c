# tl_debian_source(PACKAGE OUT_VAR): the unpacked Debian source of PACKAGE at
# the version cmake/debian-sources.txt pins, fetched into the cache by
# scripts/debsrc when it is not there yet.
function(tl_debian_source package out_var)
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian-sources.txt _lines REGEX "^${package}=")
  if(NOT _lines)
    message(FATAL_ERROR "cmake/debian-sources.txt pins no version of ${package}")
  endif()
  list(GET _lines 0 _spec)
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/debsrc ${_spec}
    OUTPUT_VARIABLE _dir
    RESULT_VARIABLE _rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0 OR NOT IS_DIRECTORY "${_dir}")
    message(FATAL_ERROR "cannot get the source of ${_spec} (scripts/debsrc failed)")
  endif()
  set(${out_var} "${_dir}" PARENT_SCOPE)
endfunction()

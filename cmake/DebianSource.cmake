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

# tl_patched_debian_source(PACKAGE PATCH_DIR OUT_VAR): a copy of PACKAGE's
# Debian source in the build tree with our own patches (PATCH_DIR/*.patch,
# applied in order) on top of Debian's. The copy is made again only when
# the source or a patch changes.
function(tl_patched_debian_source package patch_dir out_var)
  tl_debian_source(${package} _source)
  file(GLOB _patches CONFIGURE_DEPENDS ${patch_dir}/*.patch)
  list(SORT _patches)
  set(_key "${_source}")
  foreach(_patch ${_patches})
    file(SHA256 ${_patch} _hash)
    string(APPEND _key ";${_hash}")
  endforeach()
  string(SHA256 _key "${_key}")
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/${package}-patched)
  if(NOT EXISTS ${_dir}/.stamp-${_key})
    file(REMOVE_RECURSE ${_dir})
    file(COPY ${_source}/ DESTINATION ${_dir} PATTERN debian EXCLUDE PATTERN .pc EXCLUDE)
    foreach(_patch ${_patches})
      execute_process(COMMAND patch -p1 --batch --forward --quiet -d ${_dir} -i ${_patch}
                      RESULT_VARIABLE _rc)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "${_patch} does not apply to ${_source}")
      endif()
    endforeach()
    # file(COPY) keeps the source's times: a file a patch no longer changes
    # would look older than its object file and not be compiled again.
    file(GLOB_RECURSE _copied ${_dir}/*)
    file(TOUCH_NOCREATE ${_copied})
    file(TOUCH ${_dir}/.stamp-${_key})
  endif()
  set(${out_var} ${_dir} PARENT_SCOPE)
endfunction()

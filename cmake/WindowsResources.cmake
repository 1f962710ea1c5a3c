# tl_windows_resources(TARGET): the executable's icon and version
# information, as a resource script in the build tree compiled into TARGET.
#
# The icon is drawn by the program's own icon code (src/icon), built for the
# build machine as a small tool, since the cross-built program cannot run
# here; it is the same file "tessaline writeicon" writes.
function(tl_windows_resources target)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR})
  set(rc_file ${_dir}/${target}.rc)
  set(_tool ${_dir}/write_program_icon)
  set(_ico ${_dir}/tessaline.ico)

  find_program(TL_HOST_CXX NAMES c++ g++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  # The build machine's libpng, whatever pkg-config path the cross-build set.
  execute_process(
    COMMAND env -u PKG_CONFIG_PATH -u PKG_CONFIG_LIBDIR -u PKG_CONFIG_SYSROOT_DIR
            pkg-config --cflags --libs libpng
    OUTPUT_VARIABLE _png OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "the build machine's libpng is needed for the icon (libpng-dev)")
  endif()
  separate_arguments(_png UNIX_COMMAND "${_png}")

  set(_sources ${PROJECT_SOURCE_DIR}/tools/write_program_icon.cpp
               ${PROJECT_SOURCE_DIR}/src/icon/gem_icon.cpp
               ${PROJECT_SOURCE_DIR}/src/icon/png_writer.cpp)
  add_custom_command(
    OUTPUT ${_tool}
    COMMAND ${TL_HOST_CXX} -std=c++20 -O2 -I${PROJECT_SOURCE_DIR}/src ${_sources} ${_png}
            -o ${_tool}
    DEPENDS ${_sources} ${PROJECT_SOURCE_DIR}/src/icon/gem_icon.h
            ${PROJECT_SOURCE_DIR}/src/icon/png_writer.h
    COMMENT "Building the icon tool for the build machine" VERBATIM)
  add_custom_command(
    OUTPUT ${_ico}
    COMMAND ${_tool} ${_ico}
    DEPENDS ${_tool}
    COMMENT "Drawing tessaline.ico" VERBATIM)

  # VERSIONINFO wants four numbers; "0.3.2" or "0.3.2-rc1" gives 0,3,2,0.
  string(REGEX MATCHALL "[0-9]+" _parts "${TESSALINE_VERSION}")
  list(APPEND _parts 0 0 0 0)
  list(SUBLIST _parts 0 4 _parts)
  string(JOIN "," TL_RC_VERSION_COMMAS ${_parts})
  set(TL_RC_ICON ${_ico})
  configure_file(${PROJECT_SOURCE_DIR}/src/tessaline.rc.in ${rc_file} @ONLY)
  set_source_files_properties(${rc_file} PROPERTIES OBJECT_DEPENDS ${_ico})
  target_sources(${target} PRIVATE ${rc_file} ${_ico})
endfunction()

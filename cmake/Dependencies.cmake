find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(WIN32)
  # Cross-build: header-only libraries come from the build machine's include
  # tree through a staging folder, so no Linux header leaks into the build.
  set(_stage ${CMAKE_BINARY_DIR}/host-include)
  file(MAKE_DIRECTORY ${_stage})
  foreach(_dir fmt boost)
    if(NOT EXISTS ${_stage}/${_dir})
      file(CREATE_LINK /usr/include/${_dir} ${_stage}/${_dir} SYMBOLIC)
    endif()
  endforeach()
  add_library(tl_headeronly INTERFACE)
  target_include_directories(tl_headeronly SYSTEM INTERFACE ${_stage})
  target_compile_definitions(tl_headeronly INTERFACE FMT_HEADER_ONLY=1 _WIN32_WINNT=0x0A00 UNICODE _UNICODE)
else()
  find_package(Boost 1.81 REQUIRED)
  pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
  add_library(tl_headeronly INTERFACE)
  target_link_libraries(tl_headeronly INTERFACE Boost::headers PkgConfig::FMT)
endif()
target_compile_definitions(tl_headeronly INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_JSON_NO_LIB BOOST_URL_NO_LIB BOOST_ALL_NO_LIB)

if(WIN32)
  # Compiled libraries: static mingw-w64 builds of Debian's sources, in a
  # prefix outside the checkout that scripts/windows-deps makes once (a
  # quarter of an hour on two cores) and finds again afterwards.
  set(TESSALINE_WINDOWS_PREFIX "" CACHE PATH
      "prefix of the static mingw-w64 libraries (empty: scripts/windows-deps builds or finds it)")
  if(TESSALINE_WINDOWS_PREFIX)
    set(_prefix ${TESSALINE_WINDOWS_PREFIX})
  else()
    set(_deps ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps)
    execute_process(COMMAND ${_deps} --prefix OUTPUT_VARIABLE _prefix
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    if(NOT EXISTS ${_prefix}/.complete)
      message(STATUS "Building the Windows libraries into ${_prefix} (scripts/windows-deps)")
    endif()
    execute_process(COMMAND ${_deps} OUTPUT_VARIABLE _prefix RESULT_VARIABLE _rc
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "scripts/windows-deps failed (its log is above)")
    endif()
  endif()
  if(NOT EXISTS ${_prefix}/lib/pkgconfig/gnutls.pc)
    message(FATAL_ERROR "${_prefix} holds no Windows libraries")
  endif()
  # A new prefix (new pins, compiler or script): forget the libraries found
  # in the old one.
  if(NOT "${_prefix}" STREQUAL "${_TL_WINDOWS_PREFIX_FOUND}")
    get_property(_vars DIRECTORY PROPERTY CACHE_VARIABLES)
    foreach(_var IN LISTS _vars)
      if(_var MATCHES "^(pkgcfg_lib_|__pkg_config_checked_|__pkg_config_arguments_)(GNUTLS|NETTLE|CURL|NGHTTP2|PNG|NGTCP2|NGHTTP3)")
        unset(${_var} CACHE)
      endif()
    endforeach()
    set(_TL_WINDOWS_PREFIX_FOUND ${_prefix} CACHE INTERNAL "")
  endif()

  # Only the prefix's .pc files, never the build machine's; static link
  # flags, which carry each library's own dependencies (nettle under GnuTLS,
  # ws2_32 and crypt32 under GnuTLS and curl, zlib under curl and libpng).
  set(ENV{PKG_CONFIG_LIBDIR} ${_prefix}/lib/pkgconfig)
  unset(ENV{PKG_CONFIG_PATH})
  set(PKG_CONFIG_ARGN --static)
  list(APPEND CMAKE_FIND_ROOT_PATH ${_prefix})
  # libz.a from Debian's mingw-w64 zlib, not its import library libz.dll.a.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  pkg_check_modules(GNUTLS REQUIRED NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH IMPORTED_TARGET gnutls)
  pkg_check_modules(NETTLE REQUIRED NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH IMPORTED_TARGET hogweed nettle)
  pkg_check_modules(CURL REQUIRED NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH IMPORTED_TARGET libcurl)
  pkg_check_modules(NGHTTP2 REQUIRED NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH IMPORTED_TARGET libnghttp2)
  pkg_check_modules(PNG REQUIRED NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH IMPORTED_TARGET libpng)
  # The crypto library uses ngtcp2 and GnuTLS, and its .pc says neither:
  # it goes first, and the target brings GnuTLS along.
  pkg_check_modules(NGTCP2 REQUIRED NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH IMPORTED_TARGET
                    libngtcp2_crypto_gnutls libngtcp2)
  target_link_libraries(PkgConfig::NGTCP2 INTERFACE PkgConfig::GNUTLS)
  pkg_check_modules(NGHTTP3 REQUIRED NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH IMPORTED_TARGET libnghttp3)
  unset(PKG_CONFIG_ARGN)
  # Without these the headers declare every function dllimport.
  target_compile_definitions(PkgConfig::CURL INTERFACE CURL_STATICLIB)
  target_compile_definitions(PkgConfig::NGHTTP2 INTERFACE NGHTTP2_STATICLIB)
  target_compile_definitions(PkgConfig::NGTCP2 INTERFACE NGTCP2_STATICLIB)
  target_compile_definitions(PkgConfig::NGHTTP3 INTERFACE NGHTTP3_STATICLIB)
else()
  pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
  pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle hogweed)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
  pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
  pkg_check_modules(NGHTTP3 REQUIRED IMPORTED_TARGET libnghttp3)
endif()

# tl_module(NAME DIR DEPS...): one static library per source folder, from
# every .cpp below it (an interface library when the folder has headers
# only). DEPS are exactly the modules and packages its sources include;
# scripts/check-modules keeps it so.
function(tl_module name dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# tl_test(NAME DIR DEPS...): one GoogleTest binary per test folder.
# Under TSan only the suites named in TL_TSAN_SUITES exist.
function(tl_test name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _srcs OR (TESSALINE_TSAN AND NOT name IN_LIST TL_TSAN_SUITES))
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} tl_test_support GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
  set_property(GLOBAL APPEND PROPERTY TL_UNIT_TESTS ${name})
endfunction()

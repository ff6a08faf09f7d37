# Each module is the set of .cpp files in its folder; the platform twin that does not
# belong to this build (*_windows.cpp or *_posix.cpp) is left out, so no file needs #ifdefs.
function(quelmaris_platform_filter out_var)
  set(files ${ARGN})
  if(WIN32)
    list(FILTER files EXCLUDE REGEX "_posix(_test)?\\.cpp$")
  else()
    list(FILTER files EXCLUDE REGEX "_windows(_test)?\\.cpp$")
  endif()
  set(${out_var} ${files} PARENT_SCOPE)
endfunction()

# quelmaris_module(name DEPS <targets...>) builds the library quelmaris_<name> from src/<name>.
function(quelmaris_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  quelmaris_platform_filter(sources ${sources})
  add_library(quelmaris_${name} STATIC ${sources})
  target_include_directories(quelmaris_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quelmaris_${name} PUBLIC ${M_DEPS})
endfunction()

# quelmaris_module_tests(name DEPS <targets...>) builds <name>_tests from tests/<name>/*_test.cpp.
function(quelmaris_module_tests name)
  cmake_parse_arguments(M "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  quelmaris_platform_filter(sources ${sources})
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_tests PRIVATE ${M_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(M_LABELS)
    set(labels LABELS ${M_LABELS})
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ${labels})
endfunction()

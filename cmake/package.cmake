# pellora_package(NAME [DEPS target...] [LABELS label...])
#
# One package is one folder under src/ and one static library, pellora_NAME,
# made of the folder's .cpp files except *_test.cpp. The package's tests, the
# *_test.cpp files, become one GoogleTest binary, pellora_NAME_test, run by
# CTest. A package links only what it names in DEPS, so the layering is
# written down here and has no cycles.
function(pellora_package name)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(tests ${sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")

  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(pellora_${name} STATIC ${sources})
  target_include_directories(pellora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(pellora_${name} PUBLIC ${PKG_DEPS})

  if(tests)
    add_executable(pellora_${name}_test ${tests})
    target_link_libraries(pellora_${name}_test PRIVATE pellora_${name} ${PKG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(pellora_${name}_test PRIVATE
      PELLORA_TESTDATA="${PELLORA_TESTDATA}"
      PELLORA_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    add_test(NAME ${name} COMMAND pellora_${name}_test)
    set_tests_properties(${name} PROPERTIES LABELS "${PKG_LABELS}" TIMEOUT 600)
  endif()
endfunction()

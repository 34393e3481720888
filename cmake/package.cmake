# pellora_package(NAME [DEPS target...] [LABELS label...])
#
# One package is one folder under src/ and one static library, pellora_NAME,
# made of the folder's .cpp files except *_test.cpp and fuzz_*.cpp. The
# package's tests, the *_test.cpp files, become one GoogleTest binary,
# pellora_NAME_test, run by CTest; its fuzz targets, the fuzz_*.cpp files, go
# into the fuzz driver (test/fuzz), linked with the package's library. A
# package links only what it names in DEPS, so the layering is written down
# here and has no cycles.
#
# Every test binary (every target named pellora_*_test, wherever it is
# declared) uses one precompiled GoogleTest/GoogleMock header, built once
# (pellora_test_pch) and reused by all of them: see pellora_use_test_pch_in.
function(pellora_package name)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(tests ${sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  pellora_take_fuzz_targets(sources pellora_${name})

  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(pellora_${name} STATIC ${sources})
  target_include_directories(pellora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(pellora_${name} PUBLIC ${PKG_DEPS})
  pellora_use_pch(pellora_${name})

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

# The precompiled headers: one of the standard and JSON headers
# (cmake/pch.h) for the package libraries and the executable, and one of the
# same with GoogleTest and GoogleMock for the test binaries (a test batch
# compiled about 30 % quicker with the JSON and standard headers in it).
# GCC takes a precompiled header only where the options match, and where
# every macro defined before it has the same value or is unknown to it:
# PELLORA_TESTDATA, the same for every test binary, is defined here too;
# the per-binary ones (PELLORA_SOURCE_DIR, ...) are not known to the header.
# Like the test objects, whose definitions name the clone's folder, the
# test header is compiled again in a clone in another folder.
option(PELLORA_PCH "precompiled headers" ON)

# Under AddressSanitizer the tests' own code (the test binaries' sources and
# their precompiled header) is compiled without the undefined-behaviour
# checks, while every library under test keeps both sanitizers; the tests
# still run with both runtimes. GoogleTest's expanded assertions are most of
# a test batch's code: without those checks a batch of daemon tests compiles
# in two thirds of the processor time and three quarters of the memory.
# A test binary that compiles the program's own sources (the fuzz driver's
# entry points, the command files) sets the target property
# PELLORA_PRODUCT_SOURCES: it keeps both checks, and so goes without the
# test header there, which is compiled with the tests' options.
#
# The end-to-end harnesses (target property PELLORA_HARNESS) go further: they
# start the real pellora executable, which is built with every check, and
# talk to it over sockets, so their own code checks nothing of the program.
# Under AddressSanitizer their sources are compiled with neither check (a
# third quicker) and with a precompiled header of those options; they still
# link the instrumented libraries and the runtime. Not under ThreadSanitizer,
# where uninstrumented code hides synchronisation and gives false reports.
#
# Under either sanitizer the tests' own code is compiled at -O0 (the
# libraries under test stay at -Og): it mostly waits on the code it tests,
# and a batch of daemon tests compiled in two thirds of the processor time.
set(PELLORA_TEST_CODE_OPTIONS "")
set(PELLORA_HARNESS_CODE_OPTIONS "")
if(PELLORA_SANITIZE STREQUAL "address")
  set(PELLORA_TEST_CODE_OPTIONS -fno-sanitize=undefined -O0)
  set(PELLORA_HARNESS_CODE_OPTIONS -fno-sanitize=address -fno-sanitize=undefined -O0)
elseif(PELLORA_SANITIZE STREQUAL "thread")
  set(PELLORA_TEST_CODE_OPTIONS -O0)
endif()
if(PELLORA_PCH)
  add_library(pellora_lib_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  target_precompile_headers(pellora_lib_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.h)
  target_compile_options(pellora_lib_pch PRIVATE -fpch-preprocess -pthread)
  set_target_properties(pellora_lib_pch PROPERTIES UNITY_BUILD OFF)

  # The compiler cache sees the precompiled header through -fpch-preprocess.
  # -pthread (which defines _REENTRANT) comes with RE2's flags in some test
  # binaries, so every user of the header and the header itself get it.
  function(pellora_add_test_pch name)
    add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)
    target_compile_definitions(${name} PRIVATE PELLORA_TESTDATA="${PELLORA_TESTDATA}")
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${PROJECT_SOURCE_DIR}/cmake/pch.h)
    target_compile_options(${name} PRIVATE -fpch-preprocess -pthread ${ARGN})
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endfunction()
  pellora_add_test_pch(pellora_test_pch ${PELLORA_TEST_CODE_OPTIONS})
  if(PELLORA_HARNESS_CODE_OPTIONS)
    pellora_add_test_pch(pellora_harness_pch ${PELLORA_HARNESS_CODE_OPTIONS})
  endif()
endif()

# A test binary that starts PROGRAM (another target of this build) needs it
# built by the time the test is, not before the test's own sources compile:
# the dependency is on the link step alone, so those compiles run beside
# the libraries (a target dependency held them back until PROGRAM and the
# libraries it links were built, late in the build).
function(pellora_test_runs target program)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
endfunction()

function(pellora_use_pch target)
  if(PELLORA_PCH)
    target_precompile_headers(${target} REUSE_FROM pellora_lib_pch)
    target_compile_options(${target} PRIVATE -fpch-preprocess -pthread)
  endif()
endfunction()

function(pellora_use_test_pch target)
  if(PELLORA_PCH)
    target_precompile_headers(${target} REUSE_FROM pellora_test_pch)
    target_compile_options(${target} PRIVATE -fpch-preprocess -pthread)
  endif()
endfunction()

# Gives the test PCH and the test code's options to every pellora_*_test
# target of DIR and its subdirectories; the top-level CMakeLists.txt calls
# it once, at the end.
function(pellora_use_test_pch_in dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    # A target that compiles nothing (pellora_e2e_test when the harness is
    # built elsewhere) takes no options.
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(no_pch ${target} PELLORA_NO_TEST_PCH)
    get_target_property(product_sources ${target} PELLORA_PRODUCT_SOURCES)
    get_target_property(harness ${target} PELLORA_HARNESS)
    if(target MATCHES "^pellora_.*_test$" AND NOT harness)
      set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${PELLORA_TEST_UNITY_BATCH})
    endif()
    if(harness AND PELLORA_HARNESS_CODE_OPTIONS)
      target_compile_options(${target} PRIVATE ${PELLORA_HARNESS_CODE_OPTIONS})
      if(PELLORA_PCH)
        target_precompile_headers(${target} REUSE_FROM pellora_harness_pch)
        target_compile_options(${target} PRIVATE -fpch-preprocess -pthread)
      endif()
    elseif(target MATCHES "^pellora_.*_test$")
      if(product_sources AND PELLORA_TEST_CODE_OPTIONS)
        set(no_pch ON)
      elseif(NOT product_sources)
        target_compile_options(${target} PRIVATE ${PELLORA_TEST_CODE_OPTIONS})
      endif()
      if(NOT no_pch)
        pellora_use_test_pch(${target})
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    pellora_use_test_pch_in(${subdir})
  endforeach()
endfunction()

# Moves the fuzz_*.cpp files out of the list SOURCES_VAR into the fuzz
# driver's sources, and notes the library they are linked with.
function(pellora_take_fuzz_targets sources_var library)
  set(sources ${${sources_var}})
  set(fuzz ${sources})
  list(FILTER fuzz INCLUDE REGEX "/fuzz_[^/]*\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/fuzz_[^/]*\\.cpp$")
  if(fuzz)
    set_property(GLOBAL APPEND PROPERTY PELLORA_FUZZ_SOURCES ${fuzz})
    set_property(GLOBAL APPEND PROPERTY PELLORA_FUZZ_LIBRARIES ${library})
  endif()
  set(${sources_var} ${sources} PARENT_SCOPE)
endfunction()

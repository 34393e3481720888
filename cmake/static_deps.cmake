# The third-party libraries, found once for every package, and linked so that
# a short-lived role starts as fast as a bare process: what Debian ships as a
# static archive is linked from it, libstdc++ and libgcc too, fmt's compiled
# part is built here (Debian has no archive of it), and libcurl is not linked
# at all: net::Client loads it on the first outbound request (see
# src/net/curl_api.h), so only its headers are used at build time.
#
# The imported targets keep their usual names (PkgConfig::RE2, fmt::fmt,
# OpenSSL::Crypto, ...), so the packages name them as before.

pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Boost 1.81 REQUIRED)

# pellora_link_archive(TARGET FILE [LIBS...]): `TARGET` links the static
# archive `FILE` (found in the library path) and then LIBS, whatever the
# package lookup found. Set on the target, not in the cache, so a build
# folder configured before keeps no shared library.
function(pellora_link_archive target file)
  string(MAKE_C_IDENTIFIER "${file}" var)
  find_library(PELLORA_ARCHIVE_${var} NAMES ${file} REQUIRED NO_CACHE)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${PELLORA_ARCHIVE_${var}} ${ARGN})
  else()
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${PELLORA_ARCHIVE_${var}})
    foreach(config RELEASE DEBUG RELWITHDEBINFO MINSIZEREL)
      get_target_property(located ${target} IMPORTED_LOCATION_${config})
      if(located)
        set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${config} ${PELLORA_ARCHIVE_${var}})
      endif()
    endforeach()
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
  endif()
endfunction()

pellora_link_archive(PkgConfig::UTF8PROC libutf8proc.a)
pellora_link_archive(PkgConfig::RE2 libre2.a Threads::Threads)
pellora_link_archive(OpenSSL::Crypto libcrypto.a Threads::Threads ${CMAKE_DL_LIBS})
pellora_link_archive(OpenSSL::SSL libssl.a)

# fmt: its compiled part as a library of ours, under fmt's own target name.
find_path(PELLORA_FMT_INCLUDE_DIR fmt/format-inl.h REQUIRED)
add_library(pellora_fmt STATIC ${PROJECT_SOURCE_DIR}/cmake/fmt.cpp)
target_include_directories(pellora_fmt SYSTEM PUBLIC ${PELLORA_FMT_INCLUDE_DIR})
set_target_properties(pellora_fmt PROPERTIES UNITY_BUILD OFF)
add_library(fmt::fmt ALIAS pellora_fmt)

# libcurl: headers only (types and constants); the library is loaded at run
# time with dlopen.
find_path(PELLORA_CURL_INCLUDE_DIR curl/curl.h REQUIRED)
add_library(pellora_curl_headers INTERFACE)
target_include_directories(pellora_curl_headers SYSTEM INTERFACE ${PELLORA_CURL_INCLUDE_DIR})
target_link_libraries(pellora_curl_headers INTERFACE ${CMAKE_DL_LIBS})

# The C++ runtime, linked into every executable under src/. The sanitizer
# builds keep the shared one: their runtimes intercept the allocation and
# exception functions that a static libstdc++ would hide from them.
if(PELLORA_SANITIZE STREQUAL "")
  add_link_options(-static-libstdc++ -static-libgcc)
endif()

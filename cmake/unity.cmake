# Files kept out of the unity batches, each compiled on its own, with the
# name it would clash with. A file leaves this list once its clash is gone.
# set_source_files_properties(DIRECTORY ...) reaches the folder's targets
# from here, so the packages' own CMakeLists.txt stay as they are.
if(NOT CMAKE_UNITY_BUILD)
  return()
endif()

function(pellora_no_unity dir)
  set_source_files_properties(${ARGN} DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Its own TempDir and Get clash with net::nettest's, which the server and
# WebSocket tests use.
pellora_no_unity(src/net ${PROJECT_SOURCE_DIR}/src/net/client_test.cpp)

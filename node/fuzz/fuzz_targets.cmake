# The node's fuzz targets, shared by the libFuzzer build (libfuzzer/) and the
# corpus replay of the normal build (CMakeLists.txt). Each target NAME is
# NAME_fuzzer.cpp, defining LLVMFuzzerTestOneInput, with its seeds in
# corpus/NAME/ and, if there is one, a libFuzzer dictionary in
# dictionaries/NAME.dict.
set(VONDREL_FUZZ_TARGETS
  request        # a request off the socket: HTTP parser, routing, token, record id, answers
  parts_body     # a store request's body
  token          # bearer tokens
  config_file    # the config file, and the same settings as options
  text_encoding  # percent decoding, UTF-8 check, JSON strings, base64
)
set(VONDREL_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

# Adds NAME_fuzzer${suffix} for every target, linked with the remaining
# arguments (the fuzzing engine or the replay driver).
function(vondrel_add_fuzz_targets suffix)
  add_library(vondrel_fuzz_support${suffix} STATIC
    ${VONDREL_FUZZ_DIR}/fuzz_secret.cpp
    ${VONDREL_FUZZ_DIR}/parts_body_checks.cpp)
  target_include_directories(vondrel_fuzz_support${suffix} PUBLIC ${VONDREL_FUZZ_DIR})
  target_link_libraries(vondrel_fuzz_support${suffix} PUBLIC vondrel_node_core)
  target_compile_options(vondrel_fuzz_support${suffix} PRIVATE -Wall -Wextra)
  foreach(name IN LISTS VONDREL_FUZZ_TARGETS)
    add_executable(${name}_fuzzer${suffix} ${VONDREL_FUZZ_DIR}/${name}_fuzzer.cpp)
    target_compile_options(${name}_fuzzer${suffix} PRIVATE -Wall -Wextra)
    target_link_libraries(${name}_fuzzer${suffix} PRIVATE vondrel_fuzz_support${suffix} ${ARGN})
  endforeach()
endfunction()

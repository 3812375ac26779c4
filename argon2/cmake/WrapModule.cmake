# Build step: writes the page's Argon2 script with the WebAssembly module
# inside it as base64.
#   cmake -DWASM=... -DTEMPLATE=... -DOUTPUT=... -P WrapModule.cmake
execute_process(COMMAND base64 -w0 ${WASM} OUTPUT_VARIABLE ARGON2_WASM_BASE64
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR ARGON2_WASM_BASE64 STREQUAL "")
  message(FATAL_ERROR "could not encode ${WASM}")
endif()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)

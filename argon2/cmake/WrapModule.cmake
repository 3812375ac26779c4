# Build step: writes the page's Argon2 script with its WebAssembly modules
# inside it as base64.
#   cmake -DWASM=... -DSIMD_WASM=... -DTEMPLATE=... -DOUTPUT=... -P WrapModule.cmake
function(encode_module file variable)
  execute_process(COMMAND base64 -w0 ${file} OUTPUT_VARIABLE _text RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR _text STREQUAL "")
    message(FATAL_ERROR "could not encode ${file}")
  endif()
  set(${variable} "${_text}" PARENT_SCOPE)
endfunction()
encode_module(${WASM} ARGON2_WASM_BASE64)
encode_module(${SIMD_WASM} ARGON2_SIMD_WASM_BASE64)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)

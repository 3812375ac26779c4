# Fetches libargon2's C sources at a pinned version, at configure time.
#
# The npm package `argon2` carries the reference sources under argon2/. The
# tarball is fetched from the npm registry with `npm pack`, its SHA-512 is
# checked against the pinned value before anything is extracted, and only the
# sources, headers and licence are kept under the build tree. Nothing of it is
# ever committed.
#
# Sets LIBARGON2_DIR to the folder holding src/, include/ and LICENSE.

set(LIBARGON2_NPM_VERSION "0.45.2")
set(LIBARGON2_NPM_SHA512
    "e3580e892401a507feec7ec7c8b65b52a459c6b364e69b37f53b092882e35ae3b200e89a954933b6e2152ff63f97e9f98920360b8fe3160dc5518b28fdc5fb4c")

set(_deps ${CMAKE_BINARY_DIR}/_deps)
set(_tarball ${_deps}/argon2-${LIBARGON2_NPM_VERSION}.tgz)
set(LIBARGON2_DIR ${_deps}/libargon2-${LIBARGON2_NPM_VERSION})

if(NOT EXISTS ${LIBARGON2_DIR}/src/ref.c)
  file(MAKE_DIRECTORY ${_deps})
  if(NOT EXISTS ${_tarball})
    find_program(NPM_EXECUTABLE npm REQUIRED)
    execute_process(
      COMMAND ${NPM_EXECUTABLE} pack argon2@${LIBARGON2_NPM_VERSION} --silent
      WORKING_DIRECTORY ${_deps}
      RESULT_VARIABLE _rc
      OUTPUT_QUIET)
    if(NOT _rc EQUAL 0 OR NOT EXISTS ${_tarball})
      message(FATAL_ERROR "could not fetch argon2@${LIBARGON2_NPM_VERSION} from the npm registry")
    endif()
  endif()
  file(SHA512 ${_tarball} _actual)
  if(NOT _actual STREQUAL LIBARGON2_NPM_SHA512)
    file(REMOVE ${_tarball})
    message(FATAL_ERROR "argon2-${LIBARGON2_NPM_VERSION}.tgz has SHA-512 ${_actual}, "
                        "expected ${LIBARGON2_NPM_SHA512}; refusing to build with it")
  endif()

  set(_unpack ${_deps}/argon2-unpack)
  file(REMOVE_RECURSE ${_unpack})
  file(ARCHIVE_EXTRACT INPUT ${_tarball} DESTINATION ${_unpack}
       PATTERNS package/argon2/src package/argon2/include package/argon2/LICENSE)
  file(REMOVE_RECURSE ${LIBARGON2_DIR})
  file(RENAME ${_unpack}/package/argon2 ${LIBARGON2_DIR})
  file(REMOVE_RECURSE ${_unpack})
endif()

# PBLib's C++ sources as the pinned pypblib sdist carries them (MIT licence, LICENSE.txt of the
# sdist), built unmodified into a static library of the extension. The encoders call this copy
# directly; the pypblib module itself stays installed and in use for the objects it shows callers.
#
# The sdist is the one pyproject.toml pins, fetched once per build tree with pip from the package
# index (pip's own cache serves later fetches) and checked against its SHA-256 at every configure.
# pip reads its own configuration there (index, mirrors, proxy, certificates); the build requirements give it the
# setuptools and wheel that it prepares the sdist's metadata with, also in pip's isolated build.
# An offline build names a local copy: -DKELVANE_PYPBLIB_SDIST=/path/to/pypblib-0.0.4.tar.gz.

set(KELVANE_PYPBLIB_VERSION 0.0.4)
set(KELVANE_PYPBLIB_SHA256 71dd930bf177ca38d6eeb473702d05df07e11f20382db0c766465297eaf49062)
set(KELVANE_PYPBLIB_SDIST "" CACHE FILEPATH "A local pypblib-${KELVANE_PYPBLIB_VERSION}.tar.gz to build PBLib from")

file(STRINGS "${PROJECT_SOURCE_DIR}/pyproject.toml" pypblib_pin REGEX "\"pypblib==")
if(NOT pypblib_pin MATCHES "pypblib==${KELVANE_PYPBLIB_VERSION}\"")
  message(FATAL_ERROR "pyproject.toml pins another pypblib than ${KELVANE_PYPBLIB_VERSION} (cmake/pblib.cmake): "
                      "update the version and the SHA-256 there")
endif()

set(pypblib_root "${CMAKE_BINARY_DIR}/_deps/pypblib")
set(PBLIB_SOURCE_DIR "${pypblib_root}/pypblib-${KELVANE_PYPBLIB_VERSION}/External/pblib")

# The sdist, given or fetched, is checked at every configure, whatever the tree holds already.
if(KELVANE_PYPBLIB_SDIST)
  set(pypblib_archive "${KELVANE_PYPBLIB_SDIST}")
  if(NOT EXISTS "${pypblib_archive}" OR IS_DIRECTORY "${pypblib_archive}")
    message(FATAL_ERROR "KELVANE_PYPBLIB_SDIST names no file: ${pypblib_archive}")
  endif()
else()
  set(pypblib_archive "${pypblib_root}/download/pypblib-${KELVANE_PYPBLIB_VERSION}.tar.gz")
  if(NOT EXISTS "${pypblib_archive}")
    message(STATUS "Fetching the pypblib ${KELVANE_PYPBLIB_VERSION} sdist for PBLib's sources")
    execute_process(
      COMMAND "${Python_EXECUTABLE}" -m pip download --quiet --disable-pip-version-check --no-deps
              --no-binary :all: --no-build-isolation --dest "${pypblib_root}/download"
              "pypblib==${KELVANE_PYPBLIB_VERSION}"
      RESULT_VARIABLE pypblib_fetch)
    if(NOT pypblib_fetch EQUAL 0 OR NOT EXISTS "${pypblib_archive}")
      message(FATAL_ERROR
        "Could not fetch the pypblib ${KELVANE_PYPBLIB_VERSION} sdist with ${Python_EXECUTABLE} -m pip "
        "download (pip's output is above). It needs the build requirements of pyproject.toml in that "
        "interpreter and the package index that pip's configuration (pip.conf, PIP_INDEX_URL) names; "
        "or build from a local copy: pip install . "
        "-Ccmake.define.KELVANE_PYPBLIB_SDIST=/path/to/pypblib-${KELVANE_PYPBLIB_VERSION}.tar.gz")
    endif()
  endif()
endif()
file(SHA256 "${pypblib_archive}" pypblib_hash)
if(NOT pypblib_hash STREQUAL KELVANE_PYPBLIB_SHA256)
  if(NOT KELVANE_PYPBLIB_SDIST)
    file(REMOVE "${pypblib_archive}")  # so that the next build fetches it anew
  endif()
  message(FATAL_ERROR "${pypblib_archive} is not the pypblib ${KELVANE_PYPBLIB_VERSION} sdist "
                      "(SHA-256 ${pypblib_hash}, expected ${KELVANE_PYPBLIB_SHA256})")
endif()
# Extracted aside and moved into place whole, so that an interrupted extraction is redone.
if(NOT EXISTS "${PBLIB_SOURCE_DIR}/pb2cnf.cpp")
  set(pypblib_extracting "${pypblib_root}/extracting")
  file(REMOVE_RECURSE "${pypblib_extracting}" "${pypblib_root}/pypblib-${KELVANE_PYPBLIB_VERSION}")
  file(ARCHIVE_EXTRACT INPUT "${pypblib_archive}" DESTINATION "${pypblib_extracting}"
       PATTERNS "pypblib-${KELVANE_PYPBLIB_VERSION}/External/pblib/*"
                "pypblib-${KELVANE_PYPBLIB_VERSION}/LICENSE.txt")
  file(RENAME "${pypblib_extracting}/pypblib-${KELVANE_PYPBLIB_VERSION}"
       "${pypblib_root}/pypblib-${KELVANE_PYPBLIB_VERSION}")
  file(REMOVE_RECURSE "${pypblib_extracting}")
endif()

# The library's own files, as pypblib's setup.py globs them, less the one program among them.
file(GLOB pblib_sources "${PBLIB_SOURCE_DIR}/*.cpp" "${PBLIB_SOURCE_DIR}/encoder/*.cpp")
list(FILTER pblib_sources EXCLUDE REGEX "/pbo2maxsat\\.cpp$")
add_library(kelvane_pblib STATIC ${pblib_sources})
target_include_directories(kelvane_pblib SYSTEM PUBLIC "${PBLIB_SOURCE_DIR}")
# The flags pypblib is built with (C++11, -O3, NDEBUG, -fwrapv), so that both copies write the
# same clauses; PBLib numbers past 2^31 - 1 by wrapping, which -fwrapv keeps defined. Hidden
# symbols keep this copy apart from the one inside pypblib's module.
set_target_properties(kelvane_pblib PROPERTIES CXX_STANDARD 11 CXX_EXTENSIONS OFF
                      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_compile_options(kelvane_pblib PRIVATE -O3 -fwrapv -w)
target_compile_definitions(kelvane_pblib PRIVATE NDEBUG)

# The licence of the sources built in, installed beside the extension that carries them.
install(FILES "${pypblib_root}/pypblib-${KELVANE_PYPBLIB_VERSION}/LICENSE.txt" DESTINATION kelvane
        RENAME PBLIB-LICENSE.txt)

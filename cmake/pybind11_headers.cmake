# pip's isolated build installs pybind11 into a new temporary directory each time, whose headers
# are new files. They are included through a copy of fixed path in the build tree instead, whose
# files are rewritten only when their contents change: the compiler's command lines then stay the
# same from one such build to the next (so ccache's results of one serve the next, and those of a
# build in the interpreter's own environment), and so do the headers' times, so that a build tree
# that an isolated build used before compiles only what changed.
if(NOT TARGET pybind11::pybind11_headers)
  return()
endif()
get_target_property(pybind11_include_dirs pybind11::pybind11_headers INTERFACE_INCLUDE_DIRECTORIES)
if(NOT pybind11_include_dirs STREQUAL pybind11_INCLUDE_DIR OR NOT IS_DIRECTORY "${pybind11_INCLUDE_DIR}")
  return()
endif()

set(pybind11_include_copy "${CMAKE_BINARY_DIR}/_deps/pybind11-include")
if(IS_SYMLINK "${pybind11_include_copy}")
  file(REMOVE "${pybind11_include_copy}")  # a link, as earlier builds made it
endif()
file(GLOB_RECURSE pybind11_headers RELATIVE "${pybind11_INCLUDE_DIR}" "${pybind11_INCLUDE_DIR}/pybind11/*")
file(GLOB_RECURSE pybind11_copied RELATIVE "${pybind11_include_copy}" "${pybind11_include_copy}/*")
foreach(header IN LISTS pybind11_copied)
  if(NOT header IN_LIST pybind11_headers)
    file(REMOVE "${pybind11_include_copy}/${header}")
  endif()
endforeach()
foreach(header IN LISTS pybind11_headers)
  get_filename_component(header_dir "${pybind11_include_copy}/${header}" DIRECTORY)
  file(MAKE_DIRECTORY "${header_dir}")
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.21)
    file(COPY_FILE "${pybind11_INCLUDE_DIR}/${header}" "${pybind11_include_copy}/${header}" ONLY_IF_DIFFERENT)
  else()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${pybind11_INCLUDE_DIR}/${header}"
                            "${pybind11_include_copy}/${header}")
  endif()
endforeach()
set_property(TARGET pybind11::pybind11_headers PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${pybind11_include_copy}")

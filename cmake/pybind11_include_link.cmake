# pip's isolated build installs pybind11 into a new temporary directory each time. Its headers are
# included through a link of fixed path in the build tree instead, so that the compiler's command
# lines and ccache's results of one such build serve the next (and those of a build in the
# interpreter's own environment).
if(NOT CCACHE_PROGRAM OR NOT TARGET pybind11::pybind11_headers)
  return()
endif()
get_target_property(pybind11_include_dirs pybind11::pybind11_headers INTERFACE_INCLUDE_DIRECTORIES)
if(NOT pybind11_include_dirs STREQUAL pybind11_INCLUDE_DIR OR NOT IS_DIRECTORY "${pybind11_INCLUDE_DIR}")
  return()
endif()

set(pybind11_include_link "${CMAKE_BINARY_DIR}/_deps/pybind11-include")
set(pybind11_linked_dir "")
if(IS_SYMLINK "${pybind11_include_link}")
  file(READ_SYMLINK "${pybind11_include_link}" pybind11_linked_dir)
endif()
if(NOT pybind11_linked_dir STREQUAL pybind11_INCLUDE_DIR)
  file(REMOVE "${pybind11_include_link}")
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/_deps")
  file(CREATE_LINK "${pybind11_INCLUDE_DIR}" "${pybind11_include_link}" SYMBOLIC RESULT pybind11_link_result)
  if(NOT pybind11_link_result EQUAL 0)
    return()
  endif()
endif()
set_property(TARGET pybind11::pybind11_headers PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${pybind11_include_link}")

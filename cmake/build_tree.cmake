# One package build at a time in a build tree. Two builds in one clone (pip's isolated builds from
# two venvs, say) configure the same build/<wheel tag>/: the later configure would rewrite the
# install script under the earlier build, which would then install part of its package into the
# other build's wheel folder. So the configure of a scikit-build-core build claims the tree for the
# process that runs it (the build backend), the install step gives it back, and a configure that
# finds the tree claimed by another live build waits for it. The install step also checks that the
# package it made is whole.
#
# Included as a script by the install step too (kelvane_finish_package), so it defines functions
# and the wait limit only.

set(KELVANE_BUILD_TREE_WAIT_SECONDS 1800)

# The parent of a process and its start time (clock ticks since boot), which with the pid names the
# process even after the pid is reused. Both empty when the process is gone or has ended unreaped.
function(kelvane_process pid out_parent out_start)
  set(parent "")
  set(start "")
  if(EXISTS "/proc/${pid}/stat")
    file(STRINGS "/proc/${pid}/stat" stat LIMIT_COUNT 1)
    # The fields after the command name, which ends at the last ") ".
    string(REGEX REPLACE "^.*\\) " "" fields "${stat}")
    string(REPLACE " " ";" fields "${fields}")
    list(LENGTH fields count)
    list(GET fields 0 state)
    if(count GREATER 19 AND NOT state MATCHES "^[ZX]$")
      list(GET fields 1 parent)
      list(GET fields 19 start)
    endif()
  endif()
  set(${out_parent} "${parent}" PARENT_SCOPE)
  set(${out_start} "${start}" PARENT_SCOPE)
endfunction()

# "pid start" of each ancestor of this cmake process, its parent first.
function(kelvane_ancestors out)
  file(STRINGS "/proc/self/stat" self_stat LIMIT_COUNT 1)
  string(REGEX MATCH "^[0-9]+" self "${self_stat}")
  kelvane_process(${self} pid start)
  set(ancestors "")
  while(pid AND pid GREATER 1)
    kelvane_process(${pid} parent start)
    if(NOT start)
      break()
    endif()
    list(APPEND ancestors "${pid} ${start}")
    set(pid "${parent}")
  endwhile()
  set(${out} "${ancestors}" PARENT_SCOPE)
endfunction()

# The build that holds the tree, as "pid start", when it is alive and not this one (nor one of its
# own steps); empty otherwise.
function(kelvane_other_owner owner_file ancestors out)
  set(other "")
  if(EXISTS "${owner_file}")
    file(STRINGS "${owner_file}" owner LIMIT_COUNT 1)
    if(owner MATCHES "^([0-9]+) ([0-9]+)$")
      set(owner_pid "${CMAKE_MATCH_1}")
      set(owner_start "${CMAKE_MATCH_2}")
      kelvane_process(${owner_pid} parent start)
      if(start STREQUAL owner_start AND NOT owner IN_LIST ancestors)
        set(other "${owner}")
      endif()
    endif()
  endif()
  set(${out} "${other}" PARENT_SCOPE)
endfunction()

# Claims CMAKE_BINARY_DIR for the process that started this configure (the build backend), waiting
# while another live build holds it.
function(kelvane_claim_build_tree)
  if(NOT EXISTS "/proc/self/stat")
    return()
  endif()
  set(owner_file "${CMAKE_BINARY_DIR}/.kelvane-build-owner")
  # scikit-build-core clears a tree's cache and CMakeFiles/ (the objects of the top directory's
  # targets) before it configures, whenever this file names another isolated environment than its
  # own: a second isolated build would clear them under the first while that one compiles. Without
  # it the tree is kept; the paths into an earlier environment that the cache holds are found
  # anew at each configure (pybind11_DIR, CMakeLists.txt).
  file(REMOVE "${CMAKE_BINARY_DIR}/.skbuild-info.json")
  kelvane_ancestors(ancestors)
  if(NOT ancestors)
    return()
  endif()
  list(GET ancestors 0 parent)
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}")
  string(TIMESTAMP started "%s")
  set(announced FALSE)
  while(TRUE)
    file(LOCK "${owner_file}.lock" GUARD FUNCTION)
    kelvane_other_owner("${owner_file}" "${ancestors}" other)
    if(NOT other)
      # Kept when one of our own steps re-runs this configure (ninja after an edit).
      kelvane_other_owner("${owner_file}" "" any_owner)
      if(NOT any_owner)
        file(WRITE "${owner_file}" "${parent}\n")
      endif()
      file(LOCK "${owner_file}.lock" RELEASE)
      return()
    endif()
    file(LOCK "${owner_file}.lock" RELEASE)
    string(REGEX MATCH "^[0-9]+" other_pid "${other}")
    string(TIMESTAMP now "%s")
    math(EXPR waited "${now} - ${started}")
    if(waited GREATER KELVANE_BUILD_TREE_WAIT_SECONDS)
      message(FATAL_ERROR "Another build of this clone (process ${other_pid}) has been using ${CMAKE_BINARY_DIR} "
                          "for more than ${KELVANE_BUILD_TREE_WAIT_SECONDS} seconds; this build stops. "
                          "Build again once that one has ended.")
    endif()
    if(NOT announced)
      message(STATUS "Waiting for another build of this clone (process ${other_pid}) that uses ${CMAKE_BINARY_DIR}")
      set(announced TRUE)
    endif()
    execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 2)
  endwhile()
endfunction()

# The install step's end: stops when another build configured the tree since this build did (its
# install script would then be the other's), checks that every file of the package is there, and
# gives the tree back. configured_prefix is the prefix this tree was configured for; the arguments
# after it are the package's files, as paths below the prefix or absolute.
function(kelvane_finish_package build_dir configured_prefix)
  set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  if(NOT configured_prefix STREQUAL CMAKE_INSTALL_PREFIX)
    message(FATAL_ERROR "Another build configured ${build_dir} while this one ran (it installs into "
                        "${configured_prefix}), so this build's package would be incomplete: build again.")
  endif()
  set(missing "")
  foreach(file IN LISTS ARGN)
    if(NOT IS_ABSOLUTE "${file}")
      set(file "${prefix}/${file}")
    else()
      set(file "$ENV{DESTDIR}${file}")
    endif()
    if(NOT EXISTS "${file}")
      list(APPEND missing "${file}")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " missing)
    message(FATAL_ERROR "The package is incomplete; these files were not installed:\n  ${missing}")
  endif()

  set(owner_file "${build_dir}/.kelvane-build-owner")
  if(EXISTS "/proc/self/stat" AND EXISTS "${owner_file}")
    kelvane_ancestors(ancestors)
    file(LOCK "${owner_file}.lock" GUARD FUNCTION)
    file(STRINGS "${owner_file}" owner LIMIT_COUNT 1)
    if(owner IN_LIST ancestors)
      file(REMOVE "${owner_file}")
    endif()
  endif()
endfunction()

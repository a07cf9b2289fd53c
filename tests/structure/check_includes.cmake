# Fails when a file of the language's libraries includes a header from a
# folder its library may not use. The compiler already refuses a header that
# is outside a library's include directories; this also catches what it
# lets through: relative paths ("../vm/vm.h"), and headers, which are only
# compiled as part of whoever includes them.
#
#   cmake -DRULES=<build>/include_rules.txt -DROOT=<source tree> -P check_includes.cmake
#
# Each line of RULES is target|folder|used folders|file names (the lists
# comma-separated), as osk_rules writes them.
cmake_minimum_required(VERSION 3.20)
if(NOT RULES OR NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DRULES=<file> -DROOT=<dir> -P check_includes.cmake")
endif()

file(STRINGS "${RULES}" rules)
set(failures 0)
foreach(rule IN LISTS rules)
  if(rule STREQUAL "")
    continue()
  endif()
  string(REPLACE "|" ";" parts "${rule}")
  list(GET parts 0 target)
  list(GET parts 1 folder)
  list(GET parts 2 uses)
  list(GET parts 3 files)
  string(REPLACE "," ";" uses "${uses}")
  string(REPLACE "," ";" files "${files}")
  set(allowed "${ROOT}/${folder}")
  foreach(u IN LISTS uses)
    list(APPEND allowed "${ROOT}/${u}")
  endforeach()
  foreach(name IN LISTS files)
    set(path "${ROOT}/${folder}/${name}")
    file(STRINGS "${path}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
      set(found "")
      foreach(dir IN LISTS allowed)
        get_filename_component(candidate "${dir}/${header}" ABSOLUTE)
        get_filename_component(where "${candidate}" DIRECTORY)
        # Only a header that lies directly in an allowed folder counts: a
        # path that climbs out of the folder is no way around its rules.
        if(EXISTS "${candidate}" AND where IN_LIST allowed)
          set(found "${candidate}")
          break()
        endif()
      endforeach()
      if(NOT found)
        message(SEND_ERROR "${folder}/${name} (${target}) includes \"${header}\", which is not in the folders it may use: ${folder} ${uses}")
        math(EXPR failures "${failures} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} include(s) break the library layering")
endif()
message(STATUS "includes follow the library layering")

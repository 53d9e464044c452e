# Warning and sanitizer flags live here once; every target goes through these helpers.
set(VARNEL_WARNINGS
  -Wall -Wextra -Wpedantic -Wcast-qual -Wformat=2 -Wmissing-declarations
  -Wnon-virtual-dtor -Wpointer-arith -Wundef -Wvla -Wwrite-strings)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VARNEL_WARNINGS -Wshadow=compatible-local)
  # GCC takes a source included into a unity batch for a header, and warns of
  # a coroutine frame holding a type of that source's anonymous namespace as
  # if other sources could see the frame; none can.
  if(CMAKE_UNITY_BUILD)
    list(APPEND VARNEL_WARNINGS -Wno-subobject-linkage)
  endif()
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # The locking annotations are checked wherever clang compiles the tree.
  list(APPEND VARNEL_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()
if(VARNEL_WERROR)
  list(APPEND VARNEL_WARNINGS -Werror)
endif()

if(VARNEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  # Every test starts its executable afresh; a position-dependent one skips
  # the million relocations a sanitized binary of this size makes at start.
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
  add_compile_definitions(VARNEL_SANITIZED=1)
endif()

# Layering the compiler enforces: a target sees the headers of the folders it
# owns and of the targets it links, nothing else. Each target gets an include
# folder of its own in the build tree that holds a link per owned folder under
# its path from the source root, so root-relative includes
# ("Shared/Replica/ReplicaStore.h") keep working only where they are declared.
# A library's folder is public (whatever links it sees it); an executable's is
# private.
#
# varnel_expose(target DIRS dir...): adds folders (relative to the current
# source folder or absolute) to target's include folder. A test or benchmark
# declares the tests/ helper folders it includes this way (or with HELPERS).
function(varnel_expose target)
  cmake_parse_arguments(ARG "" "" "DIRS" ${ARGN})
  set(root "${PROJECT_BINARY_DIR}/include/${target}")
  get_property(started GLOBAL PROPERTY VARNEL_EXPOSED_${target})
  if(NOT started)
    # Links of an earlier configure may name folders no longer declared.
    file(REMOVE_RECURSE "${root}")
    file(MAKE_DIRECTORY "${root}")
    set_property(GLOBAL PROPERTY VARNEL_EXPOSED_${target} TRUE)
  endif()
  set(rels "")
  foreach(dir IN LISTS ARG_DIRS)
    get_filename_component(abs "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
    if(rel STREQUAL "" OR rel MATCHES "^\\.\\.")
      message(FATAL_ERROR "${target}: ${dir} is not a folder below the source root")
    endif()
    list(APPEND rels "${rel}")
  endforeach()
  # A parent's link already shows its subfolders; linking a subfolder first
  # would make the parent a real folder and hide its other files.
  list(SORT rels)
  list(REMOVE_DUPLICATES rels)
  foreach(rel IN LISTS rels)
    set(covered FALSE)
    set(prefix "${rel}")
    while(NOT covered AND prefix MATCHES "/")
      get_filename_component(prefix "${prefix}" DIRECTORY)
      if(IS_SYMLINK "${root}/${prefix}")
        set(covered TRUE)
      endif()
    endwhile()
    if(covered OR IS_SYMLINK "${root}/${rel}")
      continue()
    endif()
    if(EXISTS "${root}/${rel}")
      message(FATAL_ERROR "${target}: expose ${rel} before its subfolders")
    endif()
    get_filename_component(parent "${root}/${rel}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${rel}" "${root}/${rel}" SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE "${root}")
  else()
    target_include_directories(${target} PUBLIC "${root}")
  endif()
endfunction()

# varnel_target_defaults(target [DIRS dir...]): the warning flags, and the
# target's own folders in its include folder (the current source folder when
# no DIRS are given).
function(varnel_target_defaults target)
  cmake_parse_arguments(ARG "" "" "DIRS" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  target_compile_options(${target} PRIVATE ${VARNEL_WARNINGS})
  varnel_expose(${target} DIRS ${ARG_DIRS})
endfunction()

# varnel_library(name DIR dir [DEPS libs...]): a static library of every .cc in
# dir. It exposes dir's headers to whatever links it, and sees only its own and
# those of the libraries in DEPS (and what they link): every library whose
# header it includes belongs in DEPS.
function(varnel_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${ARG_DIR}/*.cc")
  add_library(${name} STATIC ${srcs})
  varnel_target_defaults(${name} DIRS ${ARG_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# varnel_test_dir(name DIR dir [DEPS libs...] [HELPERS dirs...] [EXTRA_SOURCES files...]
#                 [TIMEOUT seconds]): one GoogleTest executable of every *_test.cc in
# dir. It sees dir, the tests/ helper folders in HELPERS and the libraries in
# DEPS. Each test case gets a timeout (120 s unless given; twice that in the
# sanitizer build) so a hang fails one test, not CI.
function(varnel_test_dir name)
  cmake_parse_arguments(ARG "" "DIR;TIMEOUT" "DEPS;EXTRA_SOURCES;HELPERS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${ARG_DIR}/*_test.cc")
  if(NOT srcs)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # The sanitizers make a test several times slower, more so on two cores
  # with other tests beside it; the timeout ends a hang, it does not judge
  # speed.
  if(VARNEL_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 2")
  endif()
  add_executable(${name} ${srcs} ${ARG_EXTRA_SOURCES})
  varnel_target_defaults(${name} DIRS ${ARG_DIR} ${ARG_HELPERS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  varnel_copy_info_json(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

function(varnel_copy_info_json target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VARNEL_INFO_JSON}
            $<TARGET_FILE_DIR:${target}>/Info.json)
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt.
function(varnel_add_subdirs)
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${entry}" AND EXISTS "${entry}/CMakeLists.txt")
      add_subdirectory("${entry}")
    endif()
  endforeach()
endfunction()

# Warning and sanitizer flags live here once; every target goes through these helpers.
set(VARNEL_WARNINGS
  -Wall -Wextra -Wpedantic -Wcast-qual -Wformat=2 -Wmissing-declarations
  -Wnon-virtual-dtor -Wpointer-arith -Wundef -Wvla -Wwrite-strings)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VARNEL_WARNINGS -Wshadow=compatible-local)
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
  add_compile_definitions(VARNEL_SANITIZED=1)
endif()

function(varnel_target_defaults target)
  target_compile_options(${target} PRIVATE ${VARNEL_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# varnel_library(name DIR dir [DEPS libs...]): a static library of every .cc in dir.
function(varnel_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${ARG_DIR}/*.cc")
  add_library(${name} STATIC ${srcs})
  varnel_target_defaults(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# varnel_test_dir(name DIR dir [DEPS libs...]): one GoogleTest executable of every
# *_test.cc in dir. Each test case gets a timeout so a hang fails one test, not CI.
function(varnel_test_dir name)
  cmake_parse_arguments(ARG "" "DIR;TIMEOUT" "DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${ARG_DIR}/*_test.cc")
  if(NOT srcs)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${srcs} ${ARG_EXTRA_SOURCES})
  varnel_target_defaults(${name})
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

# `cmake --build build --target varnel-release`: the release archive, a
# gzip-compressed tar of the application folder's files at its top level (the
# form the updater unpacks and a user unpacks anywhere), with the release's
# Info.json in place of the build tree's development copy. Expects
# VARNEL_APP_DIR (the build's application folder), VARNEL_INSTALL_INFO_JSON,
# VARNEL_APP_MANIFEST_NAME and OUTPUT.
file(READ "${VARNEL_APP_DIR}/${VARNEL_APP_MANIFEST_NAME}" manifest)
string(JSON count LENGTH "${manifest}" files)
get_filename_component(output "${OUTPUT}" ABSOLUTE)
set(staging "${output}.contents")
file(REMOVE_RECURSE "${staging}")
file(MAKE_DIRECTORY "${staging}")
set(names "${VARNEL_APP_MANIFEST_NAME}")
file(COPY "${VARNEL_APP_DIR}/${VARNEL_APP_MANIFEST_NAME}" DESTINATION "${staging}")
math(EXPR last "${count} - 1")
foreach(index RANGE ${last})
  string(JSON name GET "${manifest}" files ${index})
  list(APPEND names "${name}")
  if(name STREQUAL "Info.json")
    file(COPY "${VARNEL_INSTALL_INFO_JSON}" DESTINATION "${staging}")
  elseif(EXISTS "${VARNEL_APP_DIR}/${name}")
    file(COPY "${VARNEL_APP_DIR}/${name}" DESTINATION "${staging}")
  else()
    message(FATAL_ERROR "${VARNEL_APP_DIR}/${name} is missing: build the programs first.")
  endif()
endforeach()
file(REMOVE "${output}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar czf "${output}" -- ${names}
                WORKING_DIRECTORY "${staging}" RESULT_VARIABLE failed)
file(REMOVE_RECURSE "${staging}")
if(failed)
  message(FATAL_ERROR "The release archive ${output} could not be written.")
endif()
message(STATUS "Release archive: ${output}")

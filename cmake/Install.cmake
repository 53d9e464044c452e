# The application folder and its install.
#
# Varnel lives in one folder of its own that holds nothing but its files and
# a manifest naming them (varnel-manifest.json): ~/Applications/Varnel,
# /opt/varnel, or <prefix>/lib/varnel from `cmake --install`, with
# <prefix>/bin/varnel a link to the program in it. The updater replaces that
# folder whole and the move to ~/Applications copies exactly the files the
# manifest names, so neither ever takes a folder that is not Varnel's for
# Varnel's (~/.local/bin holds other programs).
#
# The build tree has the same folder (build/lib/varnel), so a program run
# from the build finds its mount helper and installer beside it, and the move
# works from there as from an unpacked release.
include(GNUInstallDirs)

set(VARNEL_APP_ID "works.tarn.varnel")
set(VARNEL_APP_PROGRAMS varnel mount.twstorage varnel-update-installer)
set(VARNEL_APP_MANIFEST_NAME "varnel-manifest.json")
set(VARNEL_INSTALL_APP_DIR "lib/varnel" CACHE STRING
    "The application folder, relative to the install prefix")
set(VARNEL_APP_DIR "${PROJECT_BINARY_DIR}/lib/varnel")

set(varnel_desktop_dir "${PROJECT_SOURCE_DIR}/resources/desktop")
set(varnel_icon "${varnel_desktop_dir}/${VARNEL_APP_ID}.svg")
string(JSON VARNEL_DISPLAY_NAME GET "${varnel_info}" TWAppDisplayName)
string(JSON VARNEL_OAUTH_SCHEME GET "${varnel_info}" TWOAuthScheme)

# The manifest: which application the folder is, and every file of it.
set(varnel_app_files ${VARNEL_APP_PROGRAMS} Info.json "${VARNEL_APP_ID}.svg")
set(varnel_manifest "{\"application\": \"${VARNEL_APP_ID}\", \"files\": []}")
set(index 0)
foreach(file IN LISTS varnel_app_files)
  string(JSON varnel_manifest SET "${varnel_manifest}" files ${index} "\"${file}\"")
  math(EXPR index "${index} + 1")
endforeach()
file(CONFIGURE OUTPUT "${VARNEL_APP_DIR}/${VARNEL_APP_MANIFEST_NAME}"
     CONTENT "${varnel_manifest}\n" @ONLY)
configure_file("${varnel_icon}" "${VARNEL_APP_DIR}/${VARNEL_APP_ID}.svg" COPYONLY)
set_target_properties(${VARNEL_APP_PROGRAMS} PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY "${VARNEL_APP_DIR}")

# Which of the folders the install puts files in are missing before it runs:
# those it makes, written down for the uninstall to remove once they are
# empty again (InstallDesktop.cmake writes the record). Folders that were
# there before are kept, even empty.
set(varnel_install_folders "${CMAKE_INSTALL_BINDIR}" "${VARNEL_INSTALL_APP_DIR}"
    "${CMAKE_INSTALL_DATADIR}/applications" "${CMAKE_INSTALL_DATADIR}/metainfo"
    "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
install(CODE "
  set(varnel_prefix \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(varnel_made_folders \"\")
  if(NOT IS_DIRECTORY \"\${varnel_prefix}\")
    list(APPEND varnel_made_folders \"\${varnel_prefix}\")
  endif()
  foreach(folder IN ITEMS ${varnel_install_folders})
    set(path \"\${varnel_prefix}\")
    string(REPLACE \"/\" \";\" parts \"\${folder}\")
    foreach(part IN LISTS parts)
      set(path \"\${path}/\${part}\")
      if(NOT IS_DIRECTORY \"\${path}\")
        list(APPEND varnel_made_folders \"\${path}\")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES varnel_made_folders)
")

# The application folder.
install(TARGETS ${VARNEL_APP_PROGRAMS} RUNTIME DESTINATION "${VARNEL_INSTALL_APP_DIR}")
install(FILES "${VARNEL_INSTALL_INFO_JSON}" "${VARNEL_APP_DIR}/${VARNEL_APP_MANIFEST_NAME}"
              "${varnel_icon}"
        DESTINATION "${VARNEL_INSTALL_APP_DIR}")
install(FILES "${varnel_icon}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")

# The desktop entry names the program by the prefix the install really uses
# (`cmake --install --prefix` may differ from the configured one): a
# `varnel` looked up on PATH would miss ~/.local/bin until the next login
# on a machine where it did not exist before, and the browser's sign-in
# callback would go nowhere.
configure_file("${varnel_desktop_dir}/${VARNEL_APP_ID}.metainfo.xml.in"
               "${PROJECT_BINARY_DIR}/desktop/${VARNEL_APP_ID}.metainfo.xml" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/desktop/${VARNEL_APP_ID}.metainfo.xml"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")

install(CODE "
  set(varnel_app_dir \"${VARNEL_INSTALL_APP_DIR}\")
  set(varnel_bin_dir \"${CMAKE_INSTALL_BINDIR}\")
  set(varnel_data_dir \"${CMAKE_INSTALL_DATADIR}\")
  set(varnel_desktop_in \"${varnel_desktop_dir}/${VARNEL_APP_ID}.desktop.in\")
  set(varnel_desktop_out_dir \"${PROJECT_BINARY_DIR}/desktop\")
  set(varnel_binary_dir \"${PROJECT_BINARY_DIR}\")
  set(VARNEL_APP_ID \"${VARNEL_APP_ID}\")
  set(VARNEL_DISPLAY_NAME \"${VARNEL_DISPLAY_NAME}\")
  set(VARNEL_OAUTH_SCHEME \"${VARNEL_OAUTH_SCHEME}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/InstallDesktop.cmake\")
")

# `cmake --build build --target uninstall` removes what the last install put
# in place (build/install_manifest.txt) and the folders it made
# (build/install_folders.txt) once they are empty, and nothing else.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DVARNEL_INSTALL_MANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
          -DVARNEL_INSTALL_FOLDERS=${PROJECT_BINARY_DIR}/install_folders.txt
          -DVARNEL_APP_MANIFEST_NAME=${VARNEL_APP_MANIFEST_NAME}
          -P "${CMAKE_CURRENT_LIST_DIR}/Uninstall.cmake"
  COMMENT "Removing the files of the last install"
  VERBATIM)

# `cmake --build build --target varnel-release` writes the release archive
# (build/varnel-<version>-linux-<processor>.tar.gz).
set(VARNEL_RELEASE_ARCHIVE
    "${PROJECT_BINARY_DIR}/varnel-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}.tar.gz")
add_custom_target(varnel-release
  COMMAND ${CMAKE_COMMAND} -DVARNEL_APP_DIR=${VARNEL_APP_DIR}
          -DVARNEL_INSTALL_INFO_JSON=${VARNEL_INSTALL_INFO_JSON}
          -DVARNEL_APP_MANIFEST_NAME=${VARNEL_APP_MANIFEST_NAME}
          -DOUTPUT=${VARNEL_RELEASE_ARCHIVE} -P "${CMAKE_CURRENT_LIST_DIR}/ReleaseArchive.cmake"
  DEPENDS ${VARNEL_APP_PROGRAMS}
  COMMENT "Writing the release archive"
  VERBATIM)

# cmake -DBUILD_DIR=<clang build folder> -P ThreadSafetyCommands.cmake
# Writes <BUILD_DIR>/thread-safety-commands.sh: one shell line per source of
# compile_commands.json, compiling it for syntax only (which is where clang's
# thread-safety analysis runs), generated sources left out.
file(READ "${BUILD_DIR}/compile_commands.json" json)
string(JSON count LENGTH "${json}")
math(EXPR last "${count} - 1")
set(lines "")
foreach(i RANGE ${last})
  string(JSON entry GET "${json}" ${i})
  string(JSON dir GET "${entry}" directory)
  string(JSON command GET "${entry}" command)
  string(JSON source GET "${entry}" file)
  # Qt's generated moc sources exist only after a build, and hold no code
  # of ours.
  if(source MATCHES "_autogen/")
    continue()
  endif()
  string(APPEND lines "cd '${dir}' && ${command} -fsyntax-only -Wno-unused-command-line-argument\n")
endforeach()
file(WRITE "${BUILD_DIR}/thread-safety-commands.sh" "${lines}")

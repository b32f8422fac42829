# quillary_program_path(<target> <out-var>): the path a test or a launch script starts <target> by.
# Natively it is the target's file. In a cross build whose tests run under an emulator
# (CMAKE_CROSSCOMPILING_EMULATOR, e.g. qemu-aarch64-static) it is a small script that starts the
# program through that emulator, so scripts and test programs that start it (exec, posix_spawn)
# need no emulator support of the machine's kernel.
function(quillary_program_path target out)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${out} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(emulator)
  foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
    string(APPEND emulator "'${word}' ")
  endforeach()
  set(script ${CMAKE_BINARY_DIR}/emulated/${target})
  file(GENERATE OUTPUT ${script}
       CONTENT "#!/bin/sh\nexec ${emulator}'$<TARGET_FILE:${target}>' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(${out} ${script} PARENT_SCOPE)
endfunction()

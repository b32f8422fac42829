# One library target per folder under src/, with its allowed dependencies spelled out.
#
# Headers are included as "area/Header.hpp". Each area's headers are reachable only through
# an include root of its own (a link in the build tree), which the target exports. So a folder
# can include exactly the areas it links, and an include that breaks the layering fails to build.

set(QUILLARY_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include-roots)
include(${CMAKE_CURRENT_LIST_DIR}/QuillaryPch.cmake)

# quillary_include_root(<folder> <out>): the include root of src/<folder>, in <out>. A nested
# folder ("nodes/trust") gets a root of its own ("nodes_trust") holding only that folder, so a
# target sees the nested folders it links and no others.
function(quillary_include_root folder out)
  string(REPLACE "/" "_" name ${folder})
  set(root ${QUILLARY_INCLUDE_ROOTS}/${name})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT EXISTS ${root}/${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# quillary_area_sources(<out> <root> [<folder>...])
# Every .cpp and .c under <root>; given folders, only those under them, "." naming the files
# directly in <root>.
function(quillary_area_sources out root)
  set(folders ${ARGN})
  if(NOT folders)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${root}/*.cpp ${root}/*.c)
  endif()
  foreach(folder IN LISTS folders)
    if(folder STREQUAL ".")
      file(GLOB part CONFIGURE_DEPENDS ${root}/*.cpp ${root}/*.c)
    else()
      file(GLOB_RECURSE part CONFIGURE_DEPENDS ${root}/${folder}/*.cpp ${root}/${folder}/*.c)
    endif()
    list(APPEND found ${part})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# quillary_area(<area> [IN <folder> FOLDERS <sub>...] [DEPS <area>...] [LIBS <target>...])
# Builds quillary_<area> from every .cpp in src/<area>/ (subfolders included). A folder built as
# two tiers names it with IN (its headers stay "<folder>/...") and lists each tier's subfolders
# in FOLDERS ("." for the files directly in it). IN may name a nested folder ("nodes/trust"):
# its target then includes only that folder's headers and those of the targets it links.
function(quillary_area area)
  cmake_parse_arguments(ARG "" "IN" "FOLDERS;DEPS;LIBS" ${ARGN})
  set(folder ${area})
  if(ARG_IN)
    set(folder ${ARG_IN})
  endif()
  quillary_include_root(${folder} include_root)
  quillary_area_sources(sources ${CMAKE_SOURCE_DIR}/src/${folder} ${ARG_FOLDERS})
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/interpose/")
  set(target quillary_${area})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${include_root})
    foreach(dep IN LISTS ARG_DEPS)
      target_link_libraries(${target} PUBLIC quillary_${dep})
    endforeach()
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
    quillary_area_pch_headers(${folder} pch_headers)
    quillary_precompile(${target} ${pch_headers})
    # The node build compiles the libraries file by file: a static link then takes only the files
    # the node program reaches, and with them only the shared libraries those call.
    if(NOT QUILLARY_NODE_ONLY)
      quillary_unity(${target})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${include_root})
    foreach(dep IN LISTS ARG_DEPS)
      target_link_libraries(${target} INTERFACE quillary_${dep})
    endforeach()
    target_link_libraries(${target} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# quillary_test_code(<target>...)
# A test program's own code is built for a quick build, not for speed: most of a test batch's
# compile is code generation, and -O1 takes about 40 % off it. Without fast-math and with
# -ffp-contract=off the optimisation level changes no float result, so the bit-exact tests hold.
# The libraries a test links keep the build type's level.
function(quillary_test_code)
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE -O1)
    endforeach()
  endif()
endfunction()

# quillary_area_tests(<area> [FOLDERS <sub>...] [DEPS <target>...])
# One GoogleTest executable per area from tests/<area>/*.cpp (only the given subfolders of it
# when FOLDERS names them, "." for the files directly in it); every test is named
# "<area>.<Suite>.<Test>" in CTest.
function(quillary_area_tests area)
  cmake_parse_arguments(ARG "" "" "FOLDERS;DEPS" ${ARGN})
  quillary_area_sources(sources ${CMAKE_SOURCE_DIR}/tests/${area} ${ARG_FOLDERS})
  if(NOT sources)
    return()
  endif()
  set(target ${area}_tests)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE quillary_${area} quillary_testsupport ${ARG_DEPS}
                        GTest::gtest GTest::gmock)
  quillary_test_code(${target})
  quillary_area_pch_headers(${area} pch_headers)
  quillary_precompile(${target} ${pch_headers} ${QUILLARY_PCH_TEST})
  quillary_unity(${target})
  # Tests are listed when CTest runs them, not while the build runs; those that run elsewhere
  # (QUILLARY_RUN_ELSEWHERE) are not listed.
  set(filter)
  if(QUILLARY_RUN_ELSEWHERE)
    list(JOIN QUILLARY_RUN_ELSEWHERE ":" elsewhere)
    set(filter TEST_FILTER "-${elsewhere}")
  endif()
  gtest_discover_tests(${target} TEST_PREFIX "${area}." DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST ${filter}
                       PROPERTIES ENVIRONMENT "QUILLARY_AUDIO=sim")
endfunction()

# The skip rule of an entry that runs several tests under one name (DISABLED_ tests run by hand
# in the setting they need): the line the test main prints when a test skipped and none failed.
# gtest's own "[  SKIPPED ]" would not do: CTest's skip rule wins over a failing exit status, so
# one test's skip would hide another's failure.
set(QUILLARY_SKIPPED_RUN "[0-9]+ of [0-9]+ tests skipped, none failed")

# quillary_embed_web(<target> <folder>)
# Builds every <folder>/*.html and *.js into <target> as bytes: <name>.html (or .js) becomes the
# symbols quillary_web_<name> and quillary_web_<name>_size (EmbedFile.cmake), rebuilt when the
# page changes.
function(quillary_embed_web target folder)
  file(GLOB pages CONFIGURE_DEPENDS ${folder}/*.html ${folder}/*.js)
  foreach(page IN LISTS pages)
    get_filename_component(stem ${page} NAME_WE)
    string(MAKE_C_IDENTIFIER "quillary_web_${stem}" symbol)
    set(output ${CMAKE_BINARY_DIR}/generated/web/${stem}.cpp)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${page} -DOUTPUT=${output} -DSYMBOL=${symbol}
              -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
      DEPENDS ${page} ${CMAKE_SOURCE_DIR}/cmake/EmbedFile.cmake
      COMMENT "Embedding ${stem}"
      VERBATIM)
    target_sources(${target} PRIVATE ${output})
  endforeach()
endfunction()

# quillary_scale_sanitizer_timeouts()
# In a sanitizer tree, multiplies the TIMEOUT of every test registered so far in the calling
# folder: those timeouts only stop hangs, and ThreadSanitizer runs programs about ten times
# slower, AddressSanitizer about three. Tests listed by gtest_discover_tests take the timeout
# given to ctest (scripts/sanitize.sh). Call it last in each tests folder.
function(quillary_scale_sanitizer_timeouts)
  if(NOT QUILLARY_SANITIZE)
    return()
  endif()
  if(QUILLARY_SANITIZE MATCHES "thread")
    set(scale 8)
  else()
    set(scale 3)
  endif()
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} TIMEOUT timeout)
    if(timeout)
      math(EXPR timeout "${timeout} * ${scale}")
      set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout})
    endif()
  endforeach()
endfunction()

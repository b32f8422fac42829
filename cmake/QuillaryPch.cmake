# Precompiled headers (off by default until measured on a quiet machine). Most files of a target
# parse the same heavy headers again (the standard library, nlohmann/json, GoogleTest, Qt Widgets,
# the store's header tree); with QUILLARY_PCH=ON each target parses them once into a precompiled
# header that every one of its files loads. A first sample: a small library file compiled slower
# with the whole set loaded (gcc's precompiled headers cost time to load), so the set per target
# still wants tuning before it becomes the default.
option(QUILLARY_PCH "Precompile the heavy headers each target shares" OFF)

set(QUILLARY_PCH_COMMON
  <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
  <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp>)
# The store's header tree: every area from the store up includes it.
set(QUILLARY_PCH_STORE <store/AppStore.hpp>)
set(QUILLARY_PCH_QT
  <QAccessible> <QApplication> <QEvent> <QFontMetricsF> <QHBoxLayout> <QMouseEvent> <QPainter>
  <QPainterPath> <QTimer> <QVBoxLayout> <QWidget>)
set(QUILLARY_PCH_TEST <gtest/gtest.h> <gmock/gmock.h>)

# quillary_precompile(<target> [<header>...]): the common set plus the given headers, for the
# target's C++ files only.
function(quillary_precompile target)
  if(NOT QUILLARY_PCH)
    return()
  endif()
  set(headers)
  foreach(h IN LISTS QUILLARY_PCH_COMMON ARGN)
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# The extra headers of an area's precompiled header: the store tree from the store up, and Qt
# Widgets where the area draws.
function(quillary_area_pch_headers area out)
  set(headers)
  if(area MATCHES "^(store|appservices|uilogic|ui|setup|app|diagnostics)$")
    list(APPEND headers ${QUILLARY_PCH_STORE})
  endif()
  if(area MATCHES "^(ui|setup|app)$")
    list(APPEND headers ${QUILLARY_PCH_QT})
  endif()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

# Unity builds: a target's files (a test program's or a src/ library's) are compiled a few at a
# time as one translation unit, so the headers and the inline code they share are compiled once per
# batch instead of once per file. Files of one batch share one anonymous namespace, one set of
# using-directives and one set of macros. Rule for a clash (two files of one target defining the
# same helper name): fold identical helpers into a small header beside them (or in a lower folder),
# or give the file's own helper a name of its own; a file leaves the batches
# (SKIP_UNITY_BUILD_INCLUSION, with its reason) only when the clash is design, e.g. a fixture named
# for the class it tests. Files with their own compile definitions stay out of the batches anyway.
option(QUILLARY_UNITY "Compile the files of each test program and library in batches" ON)
# Sixteen files a batch: a program's or a library's files parse the same heavy headers (the
# standard library, GoogleTest, the area's own tree) and most of them are short, so sixteen files
# a batch compile in about a quarter less processor time than eight (cold: five test programs
# 477 s against 636, the libraries 760 s against 968).
set(QUILLARY_UNITY_FILES 16 CACHE STRING "Files per unity batch")
# Test programs whose files still clash in a batch (helpers of one name in several files); each
# leaves this list once its clashes are fixed by the rule above.
set(QUILLARY_UNITY_PENDING)
# The same for the src/ libraries. A file-wide namespace alias or using-directive is shared by
# the batch as well: an alias names what it stands for (TuneRules = TuneInspectorRules), one name
# never stands for two namespaces, and using-directives stay inside functions.
set(QUILLARY_UNITY_PENDING_LIBS)
# A batch includes each file the way a header is included, so gcc takes a class of the file that
# holds a type of the file's anonymous namespace (a test fixture, say) for a linkage fault
# (-Wsubobject-linkage); in a batch that is no fault, and the warning is turned off there.
# quillary_unity(<target> [<files per batch>]): QUILLARY_UNITY_FILES files when no size is given.
function(quillary_unity target)
  set(batch ${QUILLARY_UNITY_FILES})
  if(ARGC GREATER 1)
    set(batch ${ARGV1})
  endif()
  if(QUILLARY_UNITY AND NOT target IN_LIST QUILLARY_UNITY_PENDING AND NOT target IN_LIST QUILLARY_UNITY_PENDING_LIBS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
    endif()
  endif()
endfunction()

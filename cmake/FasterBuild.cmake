# What makes a fresh build quicker without changing what it builds.
# - Precompiled headers: much of a source file's compile time goes into parsing the same Qt,
#   standard and test headers again. Each target of ours precompiles the set of them it can see:
#   Qt Core's and the standard library's for every target, Qt Gui's and Widgets' for those that
#   link them, GoogleTest's for the tests. A header enters only where the target may include it,
#   so the layers stay as they are (a folder without Widgets never sees QWidget).
# - The tests and benchmarks build in batches of sources (unity builds): a test file instantiates
#   the same GoogleTest and Qt templates as its neighbours, and a batch does that once. The
#   program's own libraries stay one object per source, so the program is compiled as before.
#   Names private to a test file (its anonymous namespace) must differ from its folder's others.

set(MURVALE_PCH_CORE
  <algorithm> <atomic> <chrono> <functional> <memory> <mutex> <optional> <vector>
  <QByteArray> <QDateTime> <QDir> <QFile> <QFileInfo> <QHash> <QJsonArray> <QJsonDocument>
  <QJsonObject> <QList> <QObject> <QString> <QStringList> <QUrl>)
set(MURVALE_PCH_GUI <QColor> <QImage> <QPainter>)
set(MURVALE_PCH_WIDGETS <QWidget>)
set(MURVALE_PCH_TEST <gtest/gtest.h>)

# Whether `target` links `wanted`, directly or through the libraries it links.
function(murvale_links target wanted out)
  set(seen)
  set(queue ${target})
  set(found FALSE)
  while(queue AND NOT found)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      list(APPEND queue ${aliased})
    endif()
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(links ${current} ${property})
      if(links)
        if(wanted IN_LIST links)
          set(found TRUE)
        endif()
        list(APPEND queue ${links})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(murvale_build_faster target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  # One source gains nothing from a header compiled for it alone.
  if(count LESS 2)
    return()
  endif()
  set(headers ${MURVALE_PCH_CORE})
  murvale_links(${target} Qt6::Gui gui)
  murvale_links(${target} Qt6::Widgets widgets)
  murvale_links(${target} GTest::gtest gtest)
  if(gui OR widgets)
    list(APPEND headers ${MURVALE_PCH_GUI})
  endif()
  if(widgets)
    list(APPEND headers ${MURVALE_PCH_WIDGETS})
  endif()
  if(gtest)
    list(APPEND headers ${MURVALE_PCH_TEST})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
  if(target MATCHES "^(test|bench)_")
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    # A batch includes its sources, so GCC takes each for a header and warns that a fixture in a
    # file's anonymous namespace is the base of its tests: true of every fixture, and harmless.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Every target of the listed folders (and the folders below them).
function(murvale_build_all_faster)
  foreach(dir ${ARGN})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      murvale_build_faster(${target})
    endforeach()
    get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    if(children)
      murvale_build_all_faster(${children})
    endif()
  endforeach()
endfunction()

# Precompiled headers: the standard headers (and for the tests, GoogleTest and
# GoogleMock) that most units include are parsed once per build folder instead
# of once per unit; parsing them was about half of a product unit's compile
# time and most of a small test unit's. A unit still includes what it uses: the
# precompiled header only makes that cheap. `make package` builds without them
# (CMAKE_DISABLE_PRECOMPILE_HEADERS), so every unit is compiled there on its
# own as well.
#
# g++ takes a precompiled header only where a unit's compile options match
# those it was made with (it warns otherwise: -Winvalid-pch), so each one is
# made by a holder target of its own: an object library of one empty unit that
# has the options of the units that reuse it.

# lumora_precompiled_headers_holder(HOLDER HEADERS header... [OPTIONS option...] [LIBS target...])
#   Creates the holder HOLDER once, with the directory's compile options, then
#   OPTIONS, the usage requirements of LIBS, and HEADERS precompiled.
function(lumora_precompiled_headers_holder holder)
  cmake_parse_arguments(ARG "" "" "HEADERS;OPTIONS;LIBS" ${ARGN})
  if(TARGET ${holder})
    return()
  endif()
  set(unit ${CMAKE_BINARY_DIR}/${holder}.cc)
  file(CONFIGURE OUTPUT ${unit} CONTENT "// Only for its precompiled header.\n")
  add_library(${holder} OBJECT ${unit})
  target_compile_options(${holder} PRIVATE ${ARG_OPTIONS})
  target_link_libraries(${holder} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${holder} PRIVATE ${ARG_HEADERS})
  lumora_precompiled_header_launcher(${holder})
endfunction()

# TARGET compiles with the precompiled header of HOLDER.
function(lumora_reuse_precompiled_headers target holder)
  target_precompile_headers(${target} REUSE_FROM ${holder})
  lumora_precompiled_header_launcher(${target})
endfunction()

# ccache keeps a unit compiled with a precompiled header only when its
# sloppiness allows for one (it cannot see the macros a precompiled header
# was made with); without, every such unit would miss the cache.
function(lumora_precompiled_header_launcher target)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
endfunction()

# The standard headers of the product code and the virtual board.
set(LUMORA_PRECOMPILED_HEADERS
  <algorithm> <chrono> <cstdint> <cstdio> <cstring> <functional> <iostream> <map> <memory> <mutex>
  <optional> <sstream> <string> <utility> <vector>)

# Gives every static library and program of this folder and the folders below
# it that has no precompiled header yet (the test programs have theirs) the
# one of LUMORA_PRECOMPILED_HEADERS. Called once at the end of the top-level
# CMakeLists.txt, so that it reaches every target, and so that its holder has
# the top folder's compile options, which are those of every target it serves.
# The installed libraries are position-independent code (-fPIC), which g++
# does not take a precompiled header made for programs (-fpie) for: they get
# a holder of their own. Loadable modules are left out.
function(lumora_share_precompiled_headers)
  lumora_precompiled_headers_holder(lumora_precompiled_headers HEADERS ${LUMORA_PRECOMPILED_HEADERS})
  lumora_precompiled_headers_holder(lumora_precompiled_headers_pic HEADERS ${LUMORA_PRECOMPILED_HEADERS})
  set_target_properties(lumora_precompiled_headers_pic PROPERTIES POSITION_INDEPENDENT_CODE ON)
  set(folders ${CMAKE_CURRENT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(below DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${below})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
      get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
      if(type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" AND NOT reused)
        if(pic)
          lumora_reuse_precompiled_headers(${target} lumora_precompiled_headers_pic)
        else()
          lumora_reuse_precompiled_headers(${target} lumora_precompiled_headers)
        endif()
      endif()
    endforeach()
  endwhile()
endfunction()

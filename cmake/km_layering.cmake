# The libraries' levels (docs/architecture.md). Every library and program of the project is
# made with km_add_library or km_add_executable, which take its level where it is made, and GUI
# for one that may link Qt Widgets. Once every folder of the program is read, km_check_layering
# stops the configuration when
# - a library or program has no level (made with a plain add_library or add_executable);
# - one links a library of the same or a higher level (only downward, nothing sideways);
# - one without GUI has Qt Widgets anywhere below it.
# Interface targets (km_flags, km_version) carry flags and generated headers: every level may
# use them. Which project headers a library's sources include is checked by the test
# include_check (tests/build_checks/include_check.py) on the list km_check_layering writes.

# km_add_library(name LEVEL n [GUI] <the arguments of add_library>)
function(km_add_library name)
  km_add_levelled(add_library ${name} ${ARGN})
endfunction()

# km_add_executable(name LEVEL n [GUI] <the arguments of add_executable>)
function(km_add_executable name)
  km_add_levelled(add_executable ${name} ${ARGN})
endfunction()

function(km_add_levelled command name)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "GUI" "LEVEL" "")
  if(NOT ARG_LEVEL MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${name} is made without a level: give it LEVEL n (docs/architecture.md)")
  endif()
  cmake_language(CALL ${command} ${name} ${ARG_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES KM_LEVEL ${ARG_LEVEL} KM_GUI ${ARG_GUI})
endfunction()

# The targets among the link items in ARGN, aliases resolved to the targets they name, and a
# static library's PRIVATE link, $<LINK_ONLY:...>, unwrapped.
function(km_link_targets out)
  set(result)
  foreach(link IN LISTS ARGN)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
    if(TARGET ${link})
      get_target_property(aliased ${link} ALIASED_TARGET)
      if(aliased)
        set(link ${aliased})
      endif()
      list(APPEND result ${link})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The direct link dependencies of a target, its own and those it passes on to its users
# (INTERFACE), generator expressions of static linking unwrapped.
function(km_direct_links target out)
  get_target_property(imported ${target} IMPORTED)
  get_target_property(type ${target} TYPE)
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(own ${target} LINK_LIBRARIES)
    list(APPEND links ${own})
  endif()
  km_link_targets(result ${links})
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The link dependencies a target passes on to its users' sources: its INTERFACE links but for
# a static library's PRIVATE ones ($<LINK_ONLY:...>).
function(km_public_links target out)
  get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  list(FILTER links EXCLUDE REGEX "^\\$<LINK_ONLY:")
  km_link_targets(result ${links})
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Every target reached from the targets in ARGN, themselves included, breadth first: `step` is a
# function(target out) that names the targets one step on from a target.
function(km_reached step out)
  set(todo ${ARGN})
  set(seen)
  while(todo)
    list(POP_FRONT todo current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    cmake_language(CALL ${step} ${current} next)
    list(APPEND todo ${next})
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

# What a target's sources may include: the headers of the targets it links, and of those that
# they link PUBLIC, and so on (a PRIVATE link of a static library, $<LINK_ONLY:...>, ends there).
function(km_visible_targets target out)
  km_direct_links(${target} links)
  km_reached(km_public_links visible ${links})
  set(${out} "${visible}" PARENT_SCOPE)
endfunction()

# The libraries and programs made in `dir` and the folders below it.
function(km_targets_below dir out)
  get_property(result DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    km_targets_below(${subdir} below)
    list(APPEND result ${below})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Called once every folder of the program is read, before the tests and the benchmarks (their
# targets have no levels).
function(km_check_layering)
  km_targets_below(${CMAKE_CURRENT_SOURCE_DIR} targets)
  set(leveled)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(qt_resources ${target} _qt_resource_name)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$"
       OR qt_resources) # Qt's compiled resources belong to the library they were added to.
      continue()
    endif()
    get_target_property(level ${target} KM_LEVEL)
    if(NOT level MATCHES "^[0-9]+$")
      get_target_property(folder ${target} SOURCE_DIR)
      file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${folder}/CMakeLists.txt)
      message(FATAL_ERROR "${target} (${folder}) has no level: make it with km_add_library or "
                          "km_add_executable and LEVEL n (docs/architecture.md)")
    endif()
    list(APPEND leveled ${target})
  endforeach()

  set(manifest)
  foreach(target IN LISTS leveled)
    get_target_property(level ${target} KM_LEVEL)
    km_direct_links(${target} links)
    foreach(link IN LISTS links)
      get_target_property(link_level ${link} KM_LEVEL)
      if(link_level MATCHES "^[0-9]+$" AND NOT link_level LESS level)
        message(FATAL_ERROR "${target} (level ${level}) links ${link} (level ${link_level}): "
                            "libraries link only lower levels")
      endif()
    endforeach()

    get_target_property(gui ${target} KM_GUI)
    if(NOT gui)
      km_reached(km_direct_links reached ${target})
      if("Qt6::Widgets" IN_LIST reached)
        message(FATAL_ERROR "${target} reaches Qt Widgets; it is to stay free of them "
                            "(or be made with GUI, at a GUI-facing level)")
      endif()
    endif()

    # One line a target for the include check: name, level, the targets it sees, its sources.
    km_visible_targets(${target} visible)
    get_target_property(folder ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(files)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.(h|hpp|cpp|cc)$" AND NOT source MATCHES "\\$<")
        get_filename_component(source ${source} ABSOLUTE BASE_DIR ${folder})
        list(APPEND files ${source})
      endif()
    endforeach()
    string(APPEND manifest "${target}\t${level}\t${visible}\t${files}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/km_libraries.txt "${manifest}")
endfunction()

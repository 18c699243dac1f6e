# One static library per folder of src/, named quorvane_<folder>.
#
# Linking alone does not stop an include in the wrong direction, so each library compiles
# against an include root of its own, build/layers/<folder>/, that holds links to its own
# folder and to the folders it may use (its dependencies and theirs) and nothing else. An
# include of a folder above it is then "No such file or directory".

define_property(GLOBAL PROPERTY QUORVANE_MODULES
  BRIEF_DOCS "Folders of src/ declared so far" FULL_DOCS "Folders of src/ declared so far")

function(quorvane_module name)
  cmake_parse_arguments(M "" "" "DEPS;LINKS" ${ARGN})
  get_property(declared GLOBAL PROPERTY QUORVANE_MODULES)

  # The folders this one may include: itself, then each dependency's own closure.
  set(closure ${name})
  foreach(dep ${M_DEPS})
    if(NOT dep IN_LIST declared)
      message(FATAL_ERROR "src/${name} depends on src/${dep}, which is not declared below it")
    endif()
    get_property(dep_closure GLOBAL PROPERTY QUORVANE_CLOSURE_${dep})
    list(APPEND closure ${dep_closure})
  endforeach()
  list(REMOVE_DUPLICATES closure)
  set_property(GLOBAL PROPERTY QUORVANE_CLOSURE_${name} ${closure})
  set_property(GLOBAL APPEND PROPERTY QUORVANE_MODULES ${name})

  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(folder ${closure})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()

  set(target quorvane_${name})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${root})
    target_compile_options(${target} PRIVATE ${QUORVANE_WARNINGS})
    foreach(dep ${M_DEPS})
      target_link_libraries(${target} PUBLIC quorvane_${dep})
    endforeach()
    target_link_libraries(${target} PUBLIC ${M_LINKS})
  else()
    # A folder with headers only (or none yet) still has its place in the layers.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${root})
    foreach(dep ${M_DEPS})
      target_link_libraries(${target} INTERFACE quorvane_${dep})
    endforeach()
    target_link_libraries(${target} INTERFACE ${M_LINKS})
  endif()
endfunction()

# boot_host_library(<name> SOURCES <src>... [INCLUDES <dir>...] [LIBS <lib>...])
#
# Builds boot sources for the host and renames the C-library routines they define (and every
# reference to them) after cmake/host_renames.txt, so that a test binary keeps the host C
# library's memcpy and friends while the code under test still calls the boot versions.
function(boot_host_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES;LIBS" ${ARGN})
  add_library(${name}_raw STATIC ${ARG_SOURCES})
  target_link_libraries(${name}_raw PRIVATE flags_host)
  target_include_directories(${name}_raw PUBLIC ${CMAKE_SOURCE_DIR} ${ARG_INCLUDES})
  if(ARG_LIBS)
    target_link_libraries(${name}_raw PUBLIC ${ARG_LIBS})
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/lib${name}_renamed.a)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${CMAKE_SOURCE_DIR}/cmake/host_renames.txt
            $<TARGET_FILE:${name}_raw> ${out}
    DEPENDS ${name}_raw ${CMAKE_SOURCE_DIR}/cmake/host_renames.txt
    COMMENT "Renaming C-library symbols in ${name}")
  add_custom_target(${name}_rename DEPENDS ${out})
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${out})
  add_dependencies(${name} ${name}_rename)
  set_property(TARGET ${name} PROPERTY INTERFACE_INCLUDE_DIRECTORIES
    ${CMAKE_SOURCE_DIR} ${ARG_INCLUDES})
  if(ARG_LIBS)
    set_property(TARGET ${name} PROPERTY INTERFACE_LINK_LIBRARIES ${ARG_LIBS})
  endif()
endfunction()

# Loadable modules: freestanding C++ compiled for the kernel code model, combined with `ld -r`,
# and finished by tools/modfinish into the module file (<name>.ko in KERNEL_MODULE_DIR).
#
#   add_kernel_module(<name> SOURCES <src>... [INCLUDES <dir>...] [EXPORT_TABLE <file>])
#
# Creates the target `module_<name>` (built by default) whose output is
# ${KERNEL_MODULE_DIR}/<name>.ko. The module's exports are the rows of
# platform/kernel/exports.tab whose owner is <name>; every import must be listed there too, or
# the build fails. EXPORT_TABLE adds a table of the same form for modules outside the system
# (test modules) whose exports the kernel's table does not list.

set(KERNEL_MODULE_DIR ${CMAKE_BINARY_DIR}/kmod)
set(KERNEL_EXPORT_TABLE ${CMAKE_SOURCE_DIR}/platform/kernel/exports.tab)

# -mcmodel=kernel without PIC gives exactly the four relocation types a module may carry;
# the instrumentation options produce the build-support imports (tracing hook, return and
# indirect-branch thunks, stack protector reading its guard through GS);
# -fno-toplevel-reorder keeps the `.modinfo` strings in source order.
set(KERNEL_MODULE_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -nostdlib -fno-builtin
  -fno-threadsafe-statics -fno-common -fno-strict-aliasing
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -mcmodel=kernel -fno-pic -fno-pie -mno-red-zone -mgeneral-regs-only
  -O2 -g0 -Wall -Wextra -DKERNEL_MODULE=1)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KERNEL_MODULE_FLAGS
    -fno-tree-loop-distribute-patterns -pg -mfentry
    -mfunction-return=thunk-extern -mindirect-branch=thunk-extern -mindirect-branch-register
    -fstack-protector-strong -mstack-protector-guard-reg=gs
    -mstack-protector-guard-symbol=__ref_stack_chk_guard
    -falign-functions=32 -fno-toplevel-reorder)
endif()
if(BOOT_WERROR)
  list(APPEND KERNEL_MODULE_FLAGS -Werror)
endif()

function(add_kernel_module name)
  cmake_parse_arguments(ARG "" "EXPORT_TABLE" "SOURCES;INCLUDES" ${ARGN})
  set(tables --table ${KERNEL_EXPORT_TABLE})
  set(extra_table)
  if(ARG_EXPORT_TABLE)
    get_filename_component(extra_table ${ARG_EXPORT_TABLE} ABSOLUTE)
    list(APPEND tables --table ${extra_table})
  endif()
  set(objs ${name}_module_objs)
  add_library(${objs} OBJECT ${ARG_SOURCES})
  set_target_properties(${objs} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${objs} PRIVATE ${KERNEL_MODULE_FLAGS})
  target_include_directories(${objs} PRIVATE
    ${CMAKE_SOURCE_DIR}/platform/kernel/include ${CMAKE_SOURCE_DIR} ${ARG_INCLUDES})
  # Other compilers lack the thunk, guard-symbol and ordering options a module's imports and
  # `.modinfo` depend on: they compile the sources for their warnings and make no module file.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_custom_target(module_${name} ALL)
    add_dependencies(module_${name} ${objs})
    return()
  endif()

  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.kmod)
  set(ko ${KERNEL_MODULE_DIR}/${name}.ko)
  set(sources)
  foreach(src ${ARG_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    list(APPEND sources --source ${abs})
  endforeach()
  add_custom_command(
    OUTPUT ${ko}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${work} ${KERNEL_MODULE_DIR}
    COMMAND ${CMAKE_LINKER} -r -o ${work}/combined.o "$<TARGET_OBJECTS:${objs}>"
    COMMAND $<TARGET_FILE:modfinish> module --name ${name} ${tables}
            --object ${work}/combined.o --out ${work}/finish.S ${sources}
    COMMAND ${CMAKE_CXX_COMPILER} -c -x assembler ${work}/finish.S -o ${work}/finish.o
    COMMAND ${CMAKE_LINKER} -r -o ${ko} ${work}/combined.o ${work}/finish.o
    DEPENDS ${objs} "$<TARGET_OBJECTS:${objs}>" modfinish ${KERNEL_EXPORT_TABLE} ${extra_table}
            ${ARG_SOURCES}
    COMMAND_EXPAND_LISTS
    VERBATIM
    COMMENT "Finishing module ${name}")
  add_custom_target(module_${name} ALL DEPENDS ${ko})
  set_property(TARGET module_${name} PROPERTY KO_FILE ${ko})
endfunction()

# add_module_test(<name> SOURCES <src>... [MODULES <module>...] [LIBS <lib>...])
# A GoogleTest binary with the stand-in kernel; KMOD_DIR names the folder of the .ko files.
function(add_module_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;MODULES;LIBS" ${ARGN})
  add_boot_test(${name} SOURCES ${ARG_SOURCES} LIBS kernel_host ${ARG_LIBS})
  target_compile_definitions(${name} PRIVATE KMOD_DIR="${KERNEL_MODULE_DIR}")
  foreach(mod ${ARG_MODULES})
    add_dependencies(${name} module_${mod})
  endforeach()
endfunction()

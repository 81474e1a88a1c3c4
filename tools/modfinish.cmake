# Module finisher: adds the module file form's metadata to a module's combined object, and
# writes the loader's export table from platform/kernel/exports.tab (see cmake/module.cmake).
add_executable(modfinish
  ${CMAKE_CURRENT_LIST_DIR}/modfinish.cpp
  ${CMAKE_SOURCE_DIR}/platform/kernel/module_elf.cpp
  ${CMAKE_SOURCE_DIR}/platform/kernel/export_table.cpp)
target_include_directories(modfinish PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(modfinish PRIVATE -Wall -Wextra $<$<BOOL:${BOOT_WERROR}>:-Werror>)

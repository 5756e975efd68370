# zuvo.efi: freestanding objects linked directly by lld-link (no archives,
# so objects that only contribute table rows are never dropped).
set(EFI_FLAGS --target=x86_64-unknown-windows -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -mno-red-zone -fshort-wchar -mno-stack-arg-probe -mgeneral-regs-only
    -fstack-protector-strong -fno-asynchronous-unwind-tables -O2 -g -gcodeview)

# The generic-system compiler set-up records no header dependencies; ask for them.
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CMAKE_CXX_DEPFILE_FORMAT gcc)

add_library(zuvo_objs OBJECT ${ZUVO_PORTABLE_SOURCES} ${ZUVO_UEFI_SOURCES})
target_include_directories(zuvo_objs PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(zuvo_objs PRIVATE ${EFI_FLAGS} ${ZUVO_WARNINGS})
target_compile_definitions(zuvo_objs PRIVATE ${ZUVO_DEFINES} ZUVO_EFI=1)
# The library must not be turned back into calls to itself.
set_source_files_properties(${ZUVO_LIB_SOURCES} PROPERTIES COMPILE_OPTIONS -fno-builtin)

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/zuvo.efi
  COMMAND lld-link -nologo -subsystem:efi_application -entry:efi_application_entry
          -nodefaultlib -base:0 -filealign:512 -dynamicbase -opt:ref -opt:noicf
          -debug -pdb:${CMAKE_BINARY_DIR}/zuvo.pdb -pdbaltpath:zuvo.efi -brepro
          -merge:.ztab=.rdata
          -out:${CMAKE_BINARY_DIR}/zuvo.efi $<TARGET_OBJECTS:zuvo_objs>
  DEPENDS zuvo_objs $<TARGET_OBJECTS:zuvo_objs>
  COMMAND_EXPAND_LISTS
  COMMENT "Linking zuvo.efi")
add_custom_target(zuvo_efi ALL DEPENDS ${CMAKE_BINARY_DIR}/zuvo.efi)

# The end-to-end tests' own small UEFI programs (tests/e2e/programs), built
# with the same toolchain and nothing of the system: "hello" prints its load
# options, "client" uses the services zuvo leaves for a booted program, and
# "demo" is what "make run" boots (scripts/run).
foreach(prog hello client demo)
  add_library(e2e_${prog}_objs OBJECT ${CMAKE_SOURCE_DIR}/tests/e2e/programs/${prog}.cpp)
  target_compile_options(e2e_${prog}_objs PRIVATE --target=x86_64-unknown-windows -ffreestanding
      -nostdlibinc -fno-exceptions -fno-rtti -mno-red-zone -fshort-wchar -mno-stack-arg-probe
      -mgeneral-regs-only -fno-stack-protector -fno-builtin -O2 -Wall -Werror)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/e2e-${prog}.efi
    COMMAND lld-link -nologo -subsystem:efi_application -entry:efi_main -nodefaultlib
            -dynamicbase -out:${CMAKE_BINARY_DIR}/e2e-${prog}.efi $<TARGET_OBJECTS:e2e_${prog}_objs>
    DEPENDS e2e_${prog}_objs $<TARGET_OBJECTS:e2e_${prog}_objs>
    COMMAND_EXPAND_LISTS
    COMMENT "Linking e2e-${prog}.efi")
  add_custom_target(e2e_${prog}_efi ALL DEPENDS ${CMAKE_BINARY_DIR}/e2e-${prog}.efi)
endforeach()

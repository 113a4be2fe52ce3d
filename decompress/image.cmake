# Test-only variant of the kit in kit-serial: the decompressor's character sink writes to the
# PL011 at 0x09000000 (QEMU virt) in place of the empty one, everything else as in the shipped
# kit.
set(SERIAL_KIT ${CMAKE_CURRENT_BINARY_DIR}/kit-serial)
file(MAKE_DIRECTORY ${SERIAL_KIT})
file(GLOB serial_decompress_sources CONFIGURE_DEPENDS ${ZARVO_SOURCE_DIR}/decompress/*.cpp)
list(FILTER serial_decompress_sources EXCLUDE REGEX "(\\.host|/character_sink)\\.cpp$")
add_library(decompress_serial_objects OBJECT ${serial_decompress_sources}
  ${ZARVO_SOURCE_DIR}/tests/decompress/serial_character_sink.cpp)
target_compile_options(decompress_serial_objects PRIVATE ${compiled_flags} ${early_arch})
target_compile_definitions(decompress_serial_objects PRIVATE ZARVO_IMAGE=1)
set(serial_objects ${compiled_objects})
list(FILTER serial_objects EXCLUDE REGEX "decompress_objects")
list(APPEND serial_objects $<TARGET_OBJECTS:decompress_serial_objects>)
set(serial_targets ${compiled_targets})
list(REMOVE_ITEM serial_targets decompress_objects)
list(APPEND serial_targets decompress_serial_objects)
add_custom_command(OUTPUT ${SERIAL_KIT}/libzarvo.a ${SERIAL_KIT}/startup.o ${SERIAL_KIT}/image.ld
  COMMAND ${CMAKE_COMMAND} -E rm -f ${SERIAL_KIT}/libzarvo.a
  COMMAND arm-none-eabi-ar rcs ${SERIAL_KIT}/libzarvo.a ${serial_objects}
  COMMAND ${CMAKE_COMMAND} -E copy ${KIT}/startup.o ${KIT}/image.ld ${KIT}/libfdt.a ${KIT}/libgcc.a ${SERIAL_KIT}
  DEPENDS ${serial_targets} ${serial_objects} ${KIT}/startup.o ${KIT}/image.ld ${KIT}/libfdt.a ${KIT}/libgcc.a
  COMMAND_EXPAND_LISTS VERBATIM)
# The shipped kit's files come from the kit target; made first, they are not made twice.
add_custom_target(kit_serial ALL DEPENDS ${SERIAL_KIT}/libzarvo.a)
add_dependencies(kit_serial kit)

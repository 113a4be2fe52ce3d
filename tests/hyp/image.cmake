# Target programs of the HYP and hand-off system tests: the stand-in kernel and the hand-off
# caller, flat binaries in build/image/hyp-test. While the decoder is the refusing placeholder,
# also a test kit whose decoder copies a raw kernel stashed by the harness.
set(hyp_test_out ${CMAKE_CURRENT_BINARY_DIR}/hyp-test)
file(MAKE_DIRECTORY ${hyp_test_out})

foreach(program kernel handoff_caller)
  add_library(hyp_test_${program} OBJECT ${ZARVO_SOURCE_DIR}/tests/hyp/${program}.S)
  target_compile_options(hyp_test_${program} PRIVATE ${common_flags} -march=armv7ve -D__ASSEMBLER__)
  add_custom_command(OUTPUT ${hyp_test_out}/${program}.bin
    COMMAND arm-none-eabi-ld -Ttext=0 -e _start -o ${hyp_test_out}/${program}.elf
            $<TARGET_OBJECTS:hyp_test_${program}>
    COMMAND arm-none-eabi-objcopy -O binary ${hyp_test_out}/${program}.elf ${hyp_test_out}/${program}.bin
    DEPENDS hyp_test_${program} $<TARGET_OBJECTS:hyp_test_${program}> COMMAND_EXPAND_LISTS VERBATIM)
  list(APPEND hyp_test_outputs ${hyp_test_out}/${program}.bin)
endforeach()

if(EXISTS ${ZARVO_SOURCE_DIR}/decompress/xz_placeholder.cpp)
  add_library(hyp_test_stash_decoder OBJECT ${ZARVO_SOURCE_DIR}/tests/hyp/stash_decoder.cpp)
  target_compile_options(hyp_test_stash_decoder PRIVATE ${compiled_flags} ${early_arch})
  target_compile_definitions(hyp_test_stash_decoder PRIVATE ZARVO_IMAGE=1)
  set(stash_kit ${hyp_test_out}/kit)
  add_custom_command(OUTPUT ${stash_kit}/libzarvo.a
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stash_kit}
    COMMAND ${CMAKE_COMMAND} -E copy ${KIT}/startup.o ${KIT}/image.ld ${KIT}/libfdt.a ${KIT}/libgcc.a ${stash_kit}
    COMMAND ${CMAKE_COMMAND} -E copy ${KIT}/libzarvo.a ${stash_kit}/libzarvo.a
    COMMAND arm-none-eabi-ar d ${stash_kit}/libzarvo.a xz_placeholder.cpp.obj
    COMMAND arm-none-eabi-ar rs ${stash_kit}/libzarvo.a $<TARGET_OBJECTS:hyp_test_stash_decoder>
    DEPENDS ${KIT}/startup.o ${KIT}/libzarvo.a ${KIT}/image.ld ${KIT}/libfdt.a hyp_test_stash_decoder
            $<TARGET_OBJECTS:hyp_test_stash_decoder> COMMAND_EXPAND_LISTS VERBATIM)
  list(APPEND hyp_test_outputs ${stash_kit}/libzarvo.a)
endif()
add_custom_target(hyp_test_programs ALL DEPENDS ${hyp_test_outputs})

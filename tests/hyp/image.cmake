# The hand-off caller of the HYP and hand-off system tests (handoff_caller.S): a flat binary,
# build/image/hyp-test/handoff_caller.bin, started by QEMU's generic loader.
set(hyp_test_out ${CMAKE_CURRENT_BINARY_DIR}/hyp-test)
file(MAKE_DIRECTORY ${hyp_test_out})
add_library(hyp_test_handoff_caller OBJECT ${ZARVO_SOURCE_DIR}/tests/hyp/handoff_caller.S)
target_compile_options(hyp_test_handoff_caller PRIVATE ${common_flags} -march=armv7ve -D__ASSEMBLER__)
add_custom_command(OUTPUT ${hyp_test_out}/handoff_caller.bin
  COMMAND arm-none-eabi-ld -Ttext=0 -e _start -o ${hyp_test_out}/handoff_caller.elf
          $<TARGET_OBJECTS:hyp_test_handoff_caller>
  COMMAND arm-none-eabi-objcopy -O binary ${hyp_test_out}/handoff_caller.elf ${hyp_test_out}/handoff_caller.bin
  DEPENDS hyp_test_handoff_caller $<TARGET_OBJECTS:hyp_test_handoff_caller> COMMAND_EXPAND_LISTS VERBATIM)
add_custom_target(hyp_test_handoff_caller_bin ALL DEPENDS ${hyp_test_out}/handoff_caller.bin)

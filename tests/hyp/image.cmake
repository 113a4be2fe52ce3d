# The caller of the HYP and hand-off system tests (caller.S: the EFI stub's last call or a boot
# loader in HYP mode): a flat binary, build/image/hyp-test/caller.bin, started by QEMU's generic loader.
set(hyp_test_out ${CMAKE_CURRENT_BINARY_DIR}/hyp-test)
file(MAKE_DIRECTORY ${hyp_test_out})
add_library(hyp_test_caller OBJECT ${ZARVO_SOURCE_DIR}/tests/hyp/caller.S)
target_compile_options(hyp_test_caller PRIVATE ${common_flags} -march=armv7ve -D__ASSEMBLER__)
add_custom_command(OUTPUT ${hyp_test_out}/caller.bin
  COMMAND arm-none-eabi-ld -Ttext=0 -e _start -o ${hyp_test_out}/caller.elf
          $<TARGET_OBJECTS:hyp_test_caller>
  COMMAND arm-none-eabi-objcopy -O binary ${hyp_test_out}/caller.elf ${hyp_test_out}/caller.bin
  DEPENDS hyp_test_caller $<TARGET_OBJECTS:hyp_test_caller> COMMAND_EXPAND_LISTS VERBATIM)
add_custom_target(hyp_test_caller_bin ALL DEPENDS ${hyp_test_out}/caller.bin)

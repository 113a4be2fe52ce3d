# The sample kernel, cross-built in the image project (included by image/CMakeLists.txt).
# Output: build/image/sample-kernel/zarvo-sample.bin (flat, sealed) and zarvo-sample.elf.
set(sample_dir ${ZARVO_SOURCE_DIR}/sample-kernel)
set(sample_out ${CMAKE_CURRENT_BINARY_DIR}/sample-kernel)
file(MAKE_DIRECTORY ${sample_out})
find_program(SAMPLE_PYTHON3 python3 REQUIRED)

add_custom_command(OUTPUT ${sample_out}/sample-filler.bin
  COMMAND ${SAMPLE_PYTHON3} ${sample_dir}/make_sample.py filler ${sample_out}/sample-filler.bin
  DEPENDS ${sample_dir}/make_sample.py VERBATIM)
set_source_files_properties(${sample_dir}/filler.S PROPERTIES
  OBJECT_DEPENDS ${sample_out}/sample-filler.bin)

# ARMv5TE and later, ARM state; position-independent with every symbol hidden, so that
# every access is relative to the program counter.
set(sample_flags -marm -march=armv5te -mfloat-abi=soft -ffreestanding -nostdlib -fno-short-enums
    -fno-common -fno-stack-protector -fno-asynchronous-unwind-tables -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -fno-use-cxa-atexit -fno-tree-loop-distribute-patterns
    -fPIC -fvisibility=hidden -fno-plt -O2 -g ${ZARVO_WARNINGS})

file(GLOB sample_sources CONFIGURE_DEPENDS ${sample_dir}/*.cpp ${sample_dir}/*.S)
list(FILTER sample_sources EXCLUDE REGEX "/test_caller\\.S$")
add_executable(zarvo-sample ${sample_sources})
target_compile_options(zarvo-sample PRIVATE ${sample_flags} $<$<COMPILE_LANGUAGE:ASM>:-Wa,-I,${sample_out}>)
target_link_options(zarvo-sample PRIVATE -marm -nostdlib -nostartfiles -static
  -T ${sample_dir}/sample.ld -Wl,--no-undefined -Wl,--build-id=none)
target_link_libraries(zarvo-sample PRIVATE ${LIBGCC})
set_target_properties(zarvo-sample PROPERTIES
  OUTPUT_NAME zarvo-sample.elf SUFFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${sample_out}
  LINK_DEPENDS ${sample_dir}/sample.ld)
add_custom_command(TARGET zarvo-sample POST_BUILD
  COMMAND arm-none-eabi-objcopy -O binary $<TARGET_FILE:zarvo-sample> ${sample_out}/zarvo-sample.raw
  COMMAND ${SAMPLE_PYTHON3} ${sample_dir}/make_sample.py seal ${sample_out}/zarvo-sample.raw
          ${sample_out}/zarvo-sample.bin
  VERBATIM)

# zarvo-test-caller: the stand-in boot loader of the system tests (see test_caller.S).
add_executable(zarvo-test-caller ${sample_dir}/test_caller.S)
target_compile_options(zarvo-test-caller PRIVATE -marm -march=armv7-a ${ZARVO_WARNINGS})
target_link_options(zarvo-test-caller PRIVATE -nostdlib -nostartfiles -static
  -T ${sample_dir}/test_caller.ld -Wl,--build-id=none)
set_target_properties(zarvo-test-caller PROPERTIES
  OUTPUT_NAME zarvo-test-caller.elf SUFFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${sample_out}
  LINK_DEPENDS ${sample_dir}/test_caller.ld)
add_custom_command(TARGET zarvo-test-caller POST_BUILD
  COMMAND arm-none-eabi-objcopy -O binary $<TARGET_FILE:zarvo-test-caller> ${sample_out}/zarvo-test-caller.bin
  VERBATIM)

# The default image, build/zarvo.img (and its ELF, build/zarvo.elf): the sample kernel
# wrapped by zarvo-image. The kernel itself is cross-built in the image project
# (sample-kernel/image.cmake), whose outputs this side cannot name as dependencies, so the
# step runs every build and rewrites the image only when an input is newer.
set(ZARVO_SAMPLE_KERNEL ${CMAKE_BINARY_DIR}/image/sample-kernel/zarvo-sample.bin)
set(ZARVO_SAMPLE_KERNEL_ELF ${CMAKE_BINARY_DIR}/image/sample-kernel/zarvo-sample.elf)
set(ZARVO_DEFAULT_IMAGE ${CMAKE_BINARY_DIR}/zarvo.img)
add_custom_target(zarvo_img ALL
  COMMAND ${CMAKE_COMMAND}
          -DTOOL=$<TARGET_FILE:zarvo-image>
          -DKERNEL=${ZARVO_SAMPLE_KERNEL}
          -DKIT=${ZARVO_KIT_DIR}
          -DIMAGE=${ZARVO_DEFAULT_IMAGE}
          -DELF=${CMAKE_BINARY_DIR}/zarvo.elf
          -P ${CMAKE_SOURCE_DIR}/sample-kernel/make_image.cmake
  BYPRODUCTS ${ZARVO_DEFAULT_IMAGE} ${CMAKE_BINARY_DIR}/zarvo.elf
  COMMENT "Wrapping the sample kernel into zarvo.img"
  VERBATIM)
add_dependencies(zarvo_img zarvo-image image_kit)

# The default image, build/zarvo.img (and its ELF, build/zarvo.elf): the sample kernel
# (ZARVO_SAMPLE_KERNEL, cross-built in the image project by sample-kernel/image.cmake) wrapped by
# zarvo-image.
set(ZARVO_DEFAULT_IMAGE ${CMAKE_BINARY_DIR}/zarvo.img)
zarvo_wrap_kernel(${ZARVO_DEFAULT_IMAGE} ${CMAKE_BINARY_DIR}/zarvo.elf ${ZARVO_SAMPLE_KERNEL})
add_custom_target(zarvo_img ALL DEPENDS ${ZARVO_DEFAULT_IMAGE})

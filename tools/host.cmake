# zarvo-image: builds an image from a kernel, inspects images, decodes .xz files.
#
# The tool as users run and install it is never instrumented. With ZARVO_SANITIZE, the tests of
# the tool's own behaviour run a twin built with AddressSanitizer and UBSan instead, so that the
# sanitizers watch it read the damaged files they feed it: ZARVO_TEST_TOOL names the target such
# a test runs ($<TARGET_FILE:${ZARVO_TEST_TOOL}>).
#
# Both find the kit relative to their own file: build/zarvo-image uses build/image/kit, an
# installed PREFIX/bin/zarvo-image uses PREFIX/lib/zarvo (tools/zarvo-image/kit.cpp).
set(ZARVO_INSTALL_KIT_DIR lib/zarvo)
file(GLOB zarvo_image_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/zarvo-image/*.cpp)
file(RELATIVE_PATH zarvo_kit_in_build ${CMAKE_BINARY_DIR} ${ZARVO_KIT_DIR})

function(zarvo_image_tool name decoder)
  add_executable(${name} ${zarvo_image_sources})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZARVO_WARNINGS} ${ARGN})
  target_link_options(${name} PRIVATE ${ARGN})
  target_compile_definitions(${name} PRIVATE ZARVO_VERSION="${PROJECT_VERSION}"
    ZARVO_KIT_IN_BUILD="${zarvo_kit_in_build}" ZARVO_KIT_INSTALLED="../${ZARVO_INSTALL_KIT_DIR}")
  target_link_libraries(${name} PRIVATE PkgConfig::LZMA ${decoder})
  add_dependencies(${name} image_kit)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()

zarvo_image_tool(zarvo-image zarvo_decoder)
if(ZARVO_SANITIZE AND BUILD_TESTING)
  zarvo_image_tool(zarvo-image-sanitized zarvo_decoder_host ${ZARVO_SANITIZE_FLAGS})
  set(ZARVO_TEST_TOOL zarvo-image-sanitized)
else()
  set(ZARVO_TEST_TOOL zarvo-image)
endif()

# zarvo_wrap_kernel(IMAGE ELF KERNEL): IMAGE and its ELF, built by zarvo-image from KERNEL
# with the build's kit, and built again when the kernel, the kit or the tool changes.
function(zarvo_wrap_kernel image elf kernel)
  get_filename_component(name ${image} NAME)
  get_filename_component(kernel_name ${kernel} NAME)
  add_custom_command(OUTPUT ${image} ${elf}
    COMMAND zarvo-image build --kernel ${kernel} -o ${image} --elf ${elf}
    DEPENDS zarvo-image image_kit ${ZARVO_KIT_FILES} ${kernel}
    COMMENT "Wrapping ${kernel_name} into ${name}"
    VERBATIM)
endfunction()

# cmake --install BUILD --prefix PREFIX: PREFIX/bin/zarvo-image and the kit it links.
install(TARGETS zarvo-image RUNTIME DESTINATION bin)
install(DIRECTORY ${ZARVO_KIT_DIR}/ DESTINATION ${ZARVO_INSTALL_KIT_DIR})

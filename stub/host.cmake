# The EFI stub built for the host, for its tests: every stub/*.cpp (image-only code inside is
# guarded by ZARVO_IMAGE) plus the host stand-ins (*.host.cpp), and the device-tree check of
# lib/ that the hand-off shares with the RAM-start check. A second build with -m32
# -malign-double gives the stub the 32-bit pointers and the 8-byte aligned 64-bit integers of
# 32-bit ARM, so the UEFI structures have their ARM layout in the tests too.
if(NOT BUILD_TESTING)
  return()
endif()
file(GLOB zarvo_stub_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/stub/*.cpp)
list(APPEND zarvo_stub_sources ${CMAKE_SOURCE_DIR}/lib/tree_check.cpp)
option(ZARVO_TEST_M32 "Also build the stub tests for 32-bit x86 (-m32)" ON)
set(ZARVO_M32_FLAGS -m32 -malign-double)

function(zarvo_stub_host_library name)
  add_library(${name} STATIC ${zarvo_stub_sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZARVO_WARNINGS} ${ZARVO_SANITIZE_FLAGS} ${ARGN})
  target_compile_definitions(${name} PUBLIC ZARVO_IMAGE=0)
endfunction()

zarvo_stub_host_library(zarvo_stub_host)
if(ZARVO_TEST_M32)
  zarvo_stub_host_library(zarvo_stub_host32 ${ZARVO_M32_FLAGS})
endif()

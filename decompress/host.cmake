# The decoder and the heap for host runs: the image's own sources, built natively. zarvo_decoder
# is the build that zarvo-image ships with, never instrumented; zarvo_decoder_host is the one
# the tests link, built with the sanitizers when ZARVO_SANITIZE is on (they pass them on to the
# program that links it) and the tests are built.
file(GLOB zarvo_decoder_sources CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/decompress/xz_*.cpp
  ${CMAKE_SOURCE_DIR}/decompress/unpack.cpp
  ${CMAKE_SOURCE_DIR}/decompress/character_sink.cpp
  ${CMAKE_SOURCE_DIR}/decompress/host_heap.host.cpp)
function(zarvo_decoder_library name)
  add_library(${name} STATIC ${zarvo_decoder_sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ZARVO_WARNINGS} ${ARGN})
  target_link_options(${name} PUBLIC ${ARGN})
endfunction()
zarvo_decoder_library(zarvo_decoder)
if(ZARVO_SANITIZE AND BUILD_TESTING)
  zarvo_decoder_library(zarvo_decoder_host ${ZARVO_SANITIZE_FLAGS})
else()
  add_library(zarvo_decoder_host ALIAS zarvo_decoder)
endif()

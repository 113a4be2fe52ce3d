# The decoder and the heap for host runs: the image's own sources, built natively with the
# sanitizers, for zarvo-image decode, the tests, the fuzzer and the benchmark.
file(GLOB zarvo_decoder_sources CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/decompress/xz_*.cpp
  ${CMAKE_SOURCE_DIR}/decompress/unpack.cpp
  ${CMAKE_SOURCE_DIR}/decompress/character_sink.cpp
  ${CMAKE_SOURCE_DIR}/decompress/host_heap.host.cpp)
add_library(zarvo_decoder_host STATIC ${zarvo_decoder_sources})
target_include_directories(zarvo_decoder_host PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(zarvo_decoder_host PRIVATE ${ZARVO_WARNINGS} ${ZARVO_SANITIZE_FLAGS})
target_link_options(zarvo_decoder_host PUBLIC ${ZARVO_SANITIZE_FLAGS})

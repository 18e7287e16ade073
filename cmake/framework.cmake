# libkxffmpeg: the media framework with this project's changes, built by
# framework/build.sh into a cache outside the checkout and linked here from its
# static archives into one shared library.

file(GLOB_RECURSE KX_FRAMEWORK_INPUTS CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/framework/patches/*
  ${CMAKE_SOURCE_DIR}/framework/src/*)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${KX_FRAMEWORK_INPUTS}
  ${CMAKE_SOURCE_DIR}/framework/build.sh
  ${CMAKE_SOURCE_DIR}/framework/sanitize.sh
  ${CMAKE_SOURCE_DIR}/framework/configure.flags
  ${CMAKE_SOURCE_DIR}/framework/ffmpeg.lock)
# A cross build (cmake/<target>.cmake sets KX_TARGET) builds the framework for
# its target, under a cache key of its own.
set(kx_framework_env CC=${CMAKE_C_COMPILER})
if(KX_TARGET)
  list(APPEND kx_framework_env KX_FRAMEWORK_TARGET=${KX_TARGET})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/framework/targets/${KX_TARGET}.flags)
endif()

message(STATUS "Framework: checking the build cache (a cold build takes several minutes)")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ${kx_framework_env} ${CMAKE_SOURCE_DIR}/framework/build.sh
  OUTPUT_VARIABLE KX_FRAMEWORK_DIR
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE kx_framework_result)
if(NOT kx_framework_result EQUAL 0 OR NOT EXISTS "${KX_FRAMEWORK_DIR}/.done")
  message(FATAL_ERROR "framework/build.sh failed")
endif()
message(STATUS "Framework: ${KX_FRAMEWORK_DIR}")

# A sanitized tree links a variant whose own code (the added files, and the
# patched ones outside ThreadSanitizer) carries the same sanitizers, built
# over the plain build's objects under a key of its own (framework/sanitize.sh).
# Cross builds stay plain.
if(KX_SANITIZE AND NOT KX_TARGET)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${kx_framework_env} ${CMAKE_SOURCE_DIR}/framework/sanitize.sh ${KX_SANITIZE}
    OUTPUT_VARIABLE KX_FRAMEWORK_DIR
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE kx_framework_result)
  if(NOT kx_framework_result EQUAL 0 OR NOT EXISTS "${KX_FRAMEWORK_DIR}/.done")
    message(FATAL_ERROR "framework/sanitize.sh ${KX_SANITIZE} failed")
  endif()
  message(STATUS "Framework (-fsanitize=${KX_SANITIZE}): ${KX_FRAMEWORK_DIR}")
endif()

set(KX_FRAMEWORK_ARCHIVES)
foreach(lib avformat avcodec swscale swresample avutil)
  list(APPEND KX_FRAMEWORK_ARCHIVES ${KX_FRAMEWORK_DIR}/build/lib${lib}/lib${lib}.a)
endforeach()

find_package(ZLIB REQUIRED)

file(WRITE ${CMAKE_BINARY_DIR}/kxffmpeg_empty.c "/* libkxffmpeg is made of the framework's archives only. */\n")
add_library(kxffmpeg SHARED ${CMAKE_BINARY_DIR}/kxffmpeg_empty.c)
# As the other two: a symbol that none of the libraries it links defines is
# an error at this link, not at a device's load.
target_link_options(kxffmpeg PRIVATE
  -Wl,--whole-archive ${KX_FRAMEWORK_ARCHIVES} -Wl,--no-whole-archive
  -Wl,-Bsymbolic
  -Wl,--version-script=${CMAKE_SOURCE_DIR}/framework/kxffmpeg.map
  -Wl,--no-undefined
  -Wl,-z,noexecstack)
set_property(TARGET kxffmpeg APPEND PROPERTY LINK_DEPENDS
  ${KX_FRAMEWORK_ARCHIVES} ${CMAKE_SOURCE_DIR}/framework/kxffmpeg.map)
target_link_libraries(kxffmpeg PRIVATE ZLIB::ZLIB m Threads::Threads)
# The framework's own headers (internal ones included) and its config.h. Every
# user of the framework also checks that these are the patched headers.
target_include_directories(kxffmpeg SYSTEM INTERFACE ${KX_FRAMEWORK_DIR}/src ${KX_FRAMEWORK_DIR}/build)
target_compile_options(kxffmpeg INTERFACE -include ${CMAKE_SOURCE_DIR}/framework/kxffmpeg_guard.h)

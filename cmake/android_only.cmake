# The sources (or parts of them) that only a device build compiles, those
# that test __ANDROID__, compiled once more as a device build sees them:
# against the stand-in headers of what only Android has, compile only,
# nothing linked. So a change to them cannot break the device build unseen.
# The scan runs at configure time; the globs bring a new file in by
# themselves.
if(NOT ANDROID AND NOT CMAKE_CROSSCOMPILING)
  set(kx_android_only_sources)
  foreach(dir platform platform/gles2 platform-android platform-android/javabind engine io android)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    foreach(source ${found})
      file(STRINGS ${source} hits REGEX "__ANDROID__" LIMIT_COUNT 1)
      if(hits)
        list(APPEND kx_android_only_sources ${source})
      endif()
    endforeach()
  endforeach()
  if(kx_android_only_sources)
    add_library(kx_android_only OBJECT ${kx_android_only_sources})
    target_compile_definitions(kx_android_only PRIVATE __ANDROID__ ANDROID)
    target_include_directories(kx_android_only PRIVATE ${CMAKE_SOURCE_DIR} ${KX_JNI_INCLUDES})
    # Only the headers of these come in; an object library links nothing.
    target_link_libraries(kx_android_only PRIVATE kxffmpeg log android OpenSLES)
  endif()
endif()

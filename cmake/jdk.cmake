# The JDK the build compiles against and the tests run: JAVA_HOME (the
# variable or the environment) when given, else the JDK of the javac on
# PATH, whatever its version or architecture. FindJava and FindJNI take it
# from JAVA_HOME. KX_JNI_INCLUDES: the folders of jni.h and jni_md.h (an
# Android build finds the NDK's own).
if(NOT ANDROID)
  if(NOT JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME})
    find_program(KX_JAVAC javac)
    if(NOT KX_JAVAC)
      message(FATAL_ERROR "No javac on PATH: install a JDK (scripts/install-deps.sh) or set JAVA_HOME")
    endif()
    get_filename_component(kx_jdk ${KX_JAVAC} REALPATH)
    get_filename_component(kx_jdk ${kx_jdk} DIRECTORY)
    get_filename_component(kx_jdk ${kx_jdk} DIRECTORY)
    set(JAVA_HOME ${kx_jdk} CACHE PATH "The JDK (found from the javac on PATH)")
  endif()
  if(JAVA_HOME)
    set(kx_jdk ${JAVA_HOME})
  else()
    file(TO_CMAKE_PATH "$ENV{JAVA_HOME}" kx_jdk)
  endif()
  find_path(KX_JNI_INCLUDE jni.h HINTS ${kx_jdk}/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(KX_JNI_INCLUDES ${KX_JNI_INCLUDE} ${KX_JNI_INCLUDE}/linux)
else()
  find_path(KX_JNI_INCLUDE jni.h REQUIRED)
  set(KX_JNI_INCLUDES ${KX_JNI_INCLUDE})
endif()

# Tests that run the libraries in a real JVM, for every test folder that
# needs one: include(${CMAKE_SOURCE_DIR}/tests/jni/jvm_tests.cmake).
#
# The Java stand-ins (standins/) and the test host classes (java/) make the
# class path; kxjvm_harness starts the JVM in a C++ test (jvm_harness.h).
# One JVM per process, so each API level and class path is its own CTest
# entry: kx_add_jvm_test for C++ tests, kx_add_java_test for a Java main
# class run by the java launcher. Every entry fails on a -Xcheck:jni warning.

# Every includer needs UseJava in its own folder's scope (add_jar reads
# variables it sets there), whichever folder included this first.
find_package(Java 17 REQUIRED COMPONENTS Development Runtime)
find_package(JNI REQUIRED COMPONENTS JVM)
include(UseJava)
include_guard(GLOBAL)

file(GLOB_RECURSE kx_host_java CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/java/*.java)
add_jar(kxtesthost_jar SOURCES ${kx_host_java} INCLUDE_JARS kxstandins_jar OUTPUT_NAME testhost)
add_jar(kxnoinvoke_jar SOURCES ${CMAKE_CURRENT_LIST_DIR}/negative/noinvoke/varnu/zuq/media/tremaplayer/ZuqMediaPlayer.java OUTPUT_NAME noinvoke)
add_jar(kxnoparams_jar SOURCES ${CMAKE_CURRENT_LIST_DIR}/negative/noparams/android/media/AudioTrack.java OUTPUT_NAME noparams)
get_target_property(KX_STANDINS_JAR kxstandins_jar JAR_FILE)
get_target_property(KX_TESTHOST_JAR kxtesthost_jar JAR_FILE)
get_target_property(KX_NOINVOKE_JAR kxnoinvoke_jar JAR_FILE)
get_target_property(KX_NOPARAMS_JAR kxnoparams_jar JAR_FILE)
set(KX_JVM_CLASSPATH ${KX_STANDINS_JAR}:${KX_TESTHOST_JAR})

# What -Xcheck:jni prints when native code breaks a JNI rule: every warning
# of its own ("WARNING in native method", "WARNING: JNI local refs", the
# "Warning: " lines of a signal handler changed or JNI calls inside a
# critical region, the VM's "VM warning: MXCSR changed by native JNI code")
# and a fatal error.
set(KX_JNI_CHECK_FAIL "WARNING in native method;WARNING: JNI;Warning: ;VM warning: ;FATAL ERROR")
# HotSpot catches its own SIGSEGV (null checks, safepoints): the sanitizer
# must let it. Under ThreadSanitizer the VM's own synchronisation is not
# seen (jvm_tsan.supp).
set(KX_JVM_SANITIZER_ENV "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0:suppressions=${CMAKE_CURRENT_LIST_DIR}/jvm_asan.supp"
  "TSAN_OPTIONS=halt_on_error=1:suppressions=${CMAKE_CURRENT_LIST_DIR}/jvm_tsan.supp")

add_library(kxjvm_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/jvm_harness.cpp)
target_include_directories(kxjvm_harness PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR} ${JNI_INCLUDE_DIRS})
target_link_libraries(kxjvm_harness PUBLIC GTest::gtest kxsdl log ${JAVA_JVM_LIBRARY} ${CMAKE_DL_LIBS})
add_dependencies(kxjvm_harness kxstandins_jar kxtesthost_jar kxnoinvoke_jar kxnoparams_jar)

# kx_add_jvm_test(<name> EXE <target> API_LEVEL <n> FILTER <gtest filter>
#                 [CLASSPATH <jars, ':'-separated>])
# One CTest entry: <target> starts its JVM at that level and runs the filter.
function(kx_add_jvm_test name)
  cmake_parse_arguments(ARG "" "EXE;API_LEVEL;FILTER;CLASSPATH" "" ${ARGN})
  if(NOT ARG_CLASSPATH)
    set(ARG_CLASSPATH ${KX_JVM_CLASSPATH})
  endif()
  add_test(NAME ${name}
    COMMAND ${ARG_EXE} --api-level=${ARG_API_LEVEL} --classpath=${ARG_CLASSPATH} --gtest_filter=${ARG_FILTER})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${KX_JVM_SANITIZER_ENV}"
    FAIL_REGULAR_EXPRESSION "${KX_JNI_CHECK_FAIL}"
    TIMEOUT 300
    LABELS ${ARG_EXE})
endfunction()

# The sanitizer runtimes, for processes whose executable is not ours.
set(KX_SANITIZER_PRELOAD "")
if(KX_SANITIZE)
  foreach(rt asan ubsan tsan)
    if(KX_SANITIZE MATCHES "address" AND rt STREQUAL "asan" OR KX_SANITIZE MATCHES "undefined" AND rt STREQUAL "ubsan"
       OR KX_SANITIZE MATCHES "thread" AND rt STREQUAL "tsan")
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${rt}.so
        OUTPUT_VARIABLE rt_path OUTPUT_STRIP_TRAILING_WHITESPACE)
      list(APPEND KX_SANITIZER_PRELOAD ${rt_path})
    endif()
  endforeach()
  string(REPLACE ";" ":" KX_SANITIZER_PRELOAD "${KX_SANITIZER_PRELOAD}")
endif()

# kx_add_java_test(<name> MAIN <class> [CLASSPATH <jars>] [ARGS <args...>])
# One CTest entry: the java launcher runs the main class with -Xcheck:jni;
# "kx.lib.dir" names the folder of the three libraries (System.load them in
# order: kxffmpeg, kxsdl, kxplayer).
function(kx_add_java_test name)
  cmake_parse_arguments(ARG "" "MAIN;CLASSPATH;API_LEVEL" "ARGS" ${ARGN})
  if(NOT ARG_CLASSPATH)
    set(ARG_CLASSPATH ${KX_JVM_CLASSPATH})
  endif()
  if(NOT ARG_API_LEVEL)
    set(ARG_API_LEVEL 23)
  endif()
  add_test(NAME ${name}
    COMMAND ${Java_JAVA_EXECUTABLE} -Xcheck:jni -Dkx.api_level=${ARG_API_LEVEL}
      -Dkx.lib.dir=$<TARGET_FILE_DIR:kxsdl>
      -cp ${ARG_CLASSPATH} ${ARG_MAIN} ${ARG_ARGS})
  set(env "${KX_JVM_SANITIZER_ENV}")
  if(KX_SANITIZER_PRELOAD)
    list(APPEND env "LD_PRELOAD=${KX_SANITIZER_PRELOAD}")
  endif()
  # Labelled with the native library named in its arguments, else the
  # platform library every Java entry loads.
  set(label kxsdl)
  if(ARG_ARGS MATCHES "\\$<TARGET_FILE:([A-Za-z0-9_]+)>")
    set(label ${CMAKE_MATCH_1})
  endif()
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "${env}"
    FAIL_REGULAR_EXPRESSION "${KX_JNI_CHECK_FAIL}"
    TIMEOUT 300
    LABELS ${label})
endfunction()


# Seen from every test folder, whichever included this first.
foreach(var KX_STANDINS_JAR KX_TESTHOST_JAR KX_NOINVOKE_JAR KX_NOPARAMS_JAR KX_JVM_CLASSPATH
            KX_JNI_CHECK_FAIL KX_JVM_SANITIZER_ENV KX_SANITIZER_PRELOAD)
  set(${var} "${${var}}" CACHE INTERNAL "")
endforeach()

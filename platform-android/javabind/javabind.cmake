# The Java class bindings: members.txt feeds xnbgen.py, which writes the class
# records, loaders and call functions into the build tree for libkxsdl.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(KX_XNB_DIR ${CMAKE_SOURCE_DIR}/platform-android/javabind)
set(KX_XNB_GEN_DIR ${CMAKE_BINARY_DIR}/generated/javabind)
set(KX_XNB_GENERATED ${KX_XNB_GEN_DIR}/xnb_classes.h ${KX_XNB_GEN_DIR}/xnb_classes.cpp)
add_custom_command(OUTPUT ${KX_XNB_GENERATED}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KX_XNB_GEN_DIR}
  COMMAND Python3::Interpreter ${KX_XNB_DIR}/xnbgen.py ${KX_XNB_DIR}/members.txt ${KX_XNB_GENERATED}
  DEPENDS ${KX_XNB_DIR}/xnbgen.py ${KX_XNB_DIR}/members.txt
  COMMENT "Generating the Java class bindings"
  VERBATIM)
add_custom_target(xnb_bindings DEPENDS ${KX_XNB_GENERATED})

target_sources(kxsdl_objs PRIVATE ${KX_XNB_GEN_DIR}/xnb_classes.cpp)
target_include_directories(kxsdl_objs PUBLIC ${KX_XNB_GEN_DIR})
target_include_directories(kxsdl PUBLIC ${KX_XNB_GEN_DIR})
add_dependencies(kxsdl_objs xnb_bindings)
add_dependencies(kxplayer_objs xnb_bindings)

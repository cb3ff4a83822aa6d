# The vextra program. Its entry, command-line driver, option table and every
# node of the run (converter/vextra_*.cpp other than the core's sources) also
# go into the static library vextra_app (built without main) for the tests.
file(GLOB vextra_app_sources CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/vextra.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vextra_*.cpp)
foreach(core ${CONVERTER_CORE_SOURCES})
  list(REMOVE_ITEM vextra_app_sources ${CMAKE_CURRENT_LIST_DIR}/${core})
endforeach()
add_library(vextra_app STATIC ${vextra_app_sources})
target_compile_definitions(vextra_app PRIVATE VEXTRA_NO_MAIN)
target_include_directories(vextra_app PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vextra_app PUBLIC converter_core toolkit compat Threads::Threads)
# The execution-graph printer writes its document through the text output.
target_link_libraries(vextra_app PUBLIC textformat)

add_executable(vextra ${CMAKE_CURRENT_LIST_DIR}/vextra.cpp)
target_link_libraries(vextra PRIVATE compat_lazy vextra_app)

# The vextra program. Its entry, command-line driver and option table also go
# into the static library vextra_app (built without main) for the tests.
set(vextra_app_sources
  ${CMAKE_CURRENT_LIST_DIR}/vextra.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vextra_opt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vextra_stubs.cpp)
add_library(vextra_app STATIC ${vextra_app_sources})
target_compile_definitions(vextra_app PRIVATE VEXTRA_NO_MAIN)
target_include_directories(vextra_app PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vextra_app PUBLIC converter_core toolkit compat Threads::Threads)
# The hardware device registry comes with the converter core once it is there.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/vextra_hw.cpp)
  target_compile_definitions(vextra_app PRIVATE VEXTRA_HAVE_HW_DEVICES)
endif()

add_executable(vextra ${CMAKE_CURRENT_LIST_DIR}/vextra.cpp)
target_link_libraries(vextra PRIVATE vextra_app)

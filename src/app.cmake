# The program: command line, settings, then the start-up order of RunGUI.
add_executable(velorift-server ${CMAKE_CURRENT_LIST_DIR}/main.cpp ${CMAKE_CURRENT_LIST_DIR}/run_gui.cpp)
target_include_directories(velorift-server PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(velorift-server PRIVATE velorift_control velorift_service velorift_desktop
                      velorift_tunnel velorift_settings velorift_activity_log velorift_platform)
if(WIN32)
  # No console window: the operator drives it from the tray and the page.
  set_target_properties(velorift-server PROPERTIES WIN32_EXECUTABLE ON)
endif()

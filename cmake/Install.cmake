# Installation (cmake --install BUILD [--prefix P], DESTDIR honoured): the program and its
# plug-in, their libraries, the files the program reads at run time and the service's
# system files, in the layout of cmake/Layout.cmake. Included last by the top CMakeLists.txt.
set(STAVOLO_LIBRARIES Gondal Tessan Drovane pluma win32)

# The program and the plug-in find the libraries through RPATH, relative to their own
# folder; the libraries find each other beside themselves.
set_target_properties(Helmo KordoPlugin PROPERTIES
  INSTALL_RPATH "$ORIGIN/${STAVOLO_LIBDIR_FROM_PROGRAM}")
set_target_properties(${STAVOLO_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS Helmo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The program loads its plug-in from beside itself.
install(TARGETS KordoPlugin LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${STAVOLO_LIBRARIES} LIBRARY DESTINATION ${STAVOLO_INSTALL_LIBDIR})

# Read at run time: the sample store catalogue and the shipped document root.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/outside/Drovane/store/
        DESTINATION ${STAVOLO_INSTALL_DATADIR}/store)
install(DIRECTORY ${STAVOLO_BUILD_SHIPPED}/www/ DESTINATION ${STAVOLO_INSTALL_DATADIR}/www)

install(FILES ${CMAKE_BINARY_DIR}/system/helmo.service DESTINATION ${STAVOLO_UNIT_DIR})
install(FILES ${CMAKE_BINARY_DIR}/system/helmo.sysusers DESTINATION ${STAVOLO_SYSUSERS_DIR}
        RENAME helmo.conf)
install(FILES ${CMAKE_BINARY_DIR}/system/50-helmo-udisks2.rules DESTINATION ${STAVOLO_POLKIT_DIR})
# The service's user is created at once when installing as root onto this system (no
# DESTDIR).
install(CODE "set(STAVOLO_SYSUSERS_FILE \"${STAVOLO_SYSUSERS_DIR}/helmo.conf\")")
install(CODE [[
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if("$ENV{DESTDIR}" STREQUAL "" AND uid STREQUAL "0")
    if(NOT IS_ABSOLUTE "${STAVOLO_SYSUSERS_FILE}")
      set(STAVOLO_SYSUSERS_FILE "${CMAKE_INSTALL_PREFIX}/${STAVOLO_SYSUSERS_FILE}")
    endif()
    find_program(SYSUSERS systemd-sysusers)
    if(SYSUSERS)
      execute_process(COMMAND ${SYSUSERS} ${STAVOLO_SYSUSERS_FILE})
    endif()
  endif()
]])

# What scripts/run.sh builds: the program, its plug-in and the files they read.
add_custom_target(StavoloProgram DEPENDS Helmo KordoPlugin HelmoBundles)

# The installed tree's layout, after GNUInstallDirs; included by the top CMakeLists.txt
# before the deliverables, since Gondal compiles in the path from the program's folder to
# the shipped files. The default prefix is /opt/stavolo:
#   bin/                  Helmo and the plug-in KordoPlugin.so it loads from beside itself
#   lib/stavolo/          the program's own shared libraries (found through RPATH)
#   share/stavolo/store/  the simulated chart store's sample catalogue
#   share/stavolo/www/    the shipped document root (label bundles in i18n/), copied into
#                         the data folder at the first start
# and the unit, the system user and the polkit rule where the system reads them.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/stavolo CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(STAVOLO_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/stavolo)
set(STAVOLO_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/stavolo)

# The shipped files as the program finds them: a path relative to its own folder, so the
# installed tree may move as a whole. The build tree mirrors it beside build/bin.
file(RELATIVE_PATH STAVOLO_SHIPPED_FROM_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_DATADIR}/stavolo)
file(RELATIVE_PATH STAVOLO_LIBDIR_FROM_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${STAVOLO_INSTALL_LIBDIR})
get_filename_component(STAVOLO_BUILD_SHIPPED
  ${CMAKE_BINARY_DIR}/bin/${STAVOLO_SHIPPED_FROM_PROGRAM} ABSOLUTE)
file(RELATIVE_PATH STAVOLO_BUILD_SHIPPED_INSIDE ${CMAKE_BINARY_DIR} ${STAVOLO_BUILD_SHIPPED})
if(STAVOLO_BUILD_SHIPPED_INSIDE MATCHES "^\\.\\./")
  message(FATAL_ERROR "The shipped files' folder ${CMAKE_INSTALL_FULL_DATADIR}/stavolo is too "
                      "far from the program's ${CMAKE_INSTALL_FULL_BINDIR} for the build tree")
endif()

# systemd, systemd-sysusers and polkit read their files from fixed folders: for a system
# prefix (/usr, /opt/...) the files go there; under any other prefix, beneath it.
if(CMAKE_INSTALL_PREFIX MATCHES "^/(usr|opt/.+)$")
  set(STAVOLO_SYSTEM_ROOT /usr/)
else()
  set(STAVOLO_SYSTEM_ROOT "")
endif()
set(STAVOLO_UNIT_DIR ${STAVOLO_SYSTEM_ROOT}lib/systemd/system CACHE PATH
    "Folder of the installed systemd unit (relative: beneath the prefix)")
set(STAVOLO_SYSUSERS_DIR ${STAVOLO_SYSTEM_ROOT}lib/sysusers.d CACHE PATH
    "Folder of the installed sysusers.d file (relative: beneath the prefix)")
set(STAVOLO_POLKIT_DIR ${STAVOLO_SYSTEM_ROOT}share/polkit-1/rules.d CACHE PATH
    "Folder of the installed polkit rule (relative: beneath the prefix)")
foreach(dir UNIT_DIR SYSUSERS_DIR POLKIT_DIR)
  if(IS_ABSOLUTE "${STAVOLO_${dir}}")
    set(STAVOLO_FULL_${dir} ${STAVOLO_${dir}})
  else()
    set(STAVOLO_FULL_${dir} ${CMAKE_INSTALL_PREFIX}/${STAVOLO_${dir}})
  endif()
endforeach()

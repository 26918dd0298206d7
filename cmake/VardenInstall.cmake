# Installation of libvarden as a system package: the static library and a
# shared library built from the same objects, the public headers under
# include/varden/, the man pages no program installs (each program installs
# itself and its own page: cmake/VardenProgram.cmake), the systemd units, the
# example configuration files, a
# pkg-config file and a CMake package (find_package(libvarden) gives
# libvarden::varden, the static library, and libvarden::varden_shared).
#
# Included at the end of the top-level file, after lib/ and tools/, so every
# source an area adds to `varden` and every program already exists.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The shared library links the whole static archive: it holds exactly the
# objects of `varden`, whatever the areas add to it, without a second
# compilation. Only the public SPF_ symbols are exported.
add_library(varden_shared SHARED ${CMAKE_CURRENT_LIST_DIR}/varden_shared.c)
set_target_properties(varden_shared PROPERTIES
  OUTPUT_NAME varden
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME varden_shared
  LINKER_LANGUAGE CXX
  LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/varden.map)
target_link_libraries(varden_shared
  PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,varden>"
  INTERFACE Threads::Threads)
target_include_directories(varden_shared INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_options(varden_shared PRIVATE
  LINKER:--version-script=${CMAKE_CURRENT_LIST_DIR}/varden.map)
if(VARDEN_SANITIZE STREQUAL "")
  # Every symbol the library needs must come from the libraries it names.
  target_link_options(varden_shared PRIVATE LINKER:--no-undefined)
endif()

install(TARGETS varden varden_shared EXPORT libvardenTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/varden
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

# The programs of tools/ and their man pages install themselves
# (varden_add_program, cmake/VardenProgram.cmake); the daemons go to sbin
# like other system daemons. Here the other man pages: name.section under
# man/.
file(GLOB VARDEN_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.[0-9])
get_property(program_pages GLOBAL PROPERTY VARDEN_PROGRAM_MAN_PAGES)
if(program_pages)
  list(REMOVE_ITEM VARDEN_MAN_PAGES ${program_pages})
endif()
foreach(page ${VARDEN_MAN_PAGES})
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# The systemd units name the daemons by their installed paths.
option(VARDEN_INSTALL_SYSTEMD_UNIT "Install the systemd units of vardend and vardenmilter" ON)
set(VARDEN_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Directory of systemd units, relative to the install prefix")
if(VARDEN_INSTALL_SYSTEMD_UNIT)
  foreach(daemon vardend vardenmilter)
    install(CODE "
      file(READ \"${PROJECT_SOURCE_DIR}/dist/${daemon}.service\" unit)
      string(REPLACE \"/usr/sbin/${daemon}\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/${daemon}\" unit \"\${unit}\")
      file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/${daemon}.service\" \"\${unit}\")")
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${daemon}.service
      DESTINATION ${VARDEN_SYSTEMD_UNITDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/dist/${daemon}.sysusers
      DESTINATION lib/sysusers.d RENAME ${daemon}.conf)
  endforeach()
endif()

# The commented example configuration files, as /etc/varden/NAME.conf
# under the install prefix (etc/varden/ for a prefix of /usr/local).
install(FILES ${PROJECT_SOURCE_DIR}/dist/vardend.conf ${PROJECT_SOURCE_DIR}/dist/vardenmilter.conf
  DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/varden)

# pkg-config: paths relative to the file's own place, so the package works
# from any prefix given to `cmake --install --prefix`.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VARDEN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(VARDEN_PC_PREFIX "\${pcfiledir}/${up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VARDEN_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VARDEN_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/libvarden.pc.in ${PROJECT_BINARY_DIR}/libvarden.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/libvarden.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# CMake package.
set(VARDEN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/libvarden)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/libvardenConfig.cmake.in
  ${PROJECT_BINARY_DIR}/libvardenConfig.cmake INSTALL_DESTINATION ${VARDEN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/libvardenConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(EXPORT libvardenTargets NAMESPACE libvarden:: DESTINATION ${VARDEN_CMAKE_DIR})
install(FILES ${PROJECT_BINARY_DIR}/libvardenConfig.cmake
  ${PROJECT_BINARY_DIR}/libvardenConfigVersion.cmake DESTINATION ${VARDEN_CMAKE_DIR})

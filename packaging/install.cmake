# Install rules and the Debian package (cpack -G DEB).
#
#   cmake --install build --prefix /usr       # with DESTDIR=... for a staging tree
#   cd build && cpack -G DEB                  # velmorand_0.0.2_<arch>.deb
#
# The daemon goes to bin, not sbin: it also runs unprivileged, on the simulated
# machine, and a user's PATH on Debian has no sbin. Its man page is still in
# section 8, since as a service it is a system administration program.
include(GNUInstallDirs)

# Relative to the prefix on purpose: systemd searches both /usr/lib/systemd/system
# and /usr/local/lib/systemd/system, and on Debian 12 /lib is /usr/lib. It is
# not CMAKE_INSTALL_LIBDIR, which on Debian carries the multiarch triplet.
set(VELMORAND_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Folder of the systemd unit, relative to the install prefix or absolute")

install(TARGETS velmorand os2sim velmorandctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS cmd_exe RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/velmorand)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/velmorand.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/os2sim.1 ${CMAKE_CURRENT_LIST_DIR}/velmorandctl.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# bash-completion loads a command's completion from the file of its name.
foreach(command velmorand velmorandctl)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME ${command})
endforeach()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/velmorand.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/SECURITY.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Linux machine reads its settings from /etc/velmorand/machine.conf
# whatever the prefix, so the example goes there (below DESTDIR when one is
# given); the package marks it a conffile.
set(VELMORAND_SETTINGS_DIR "/etc/velmorand" CACHE PATH "Folder of the installed example settings file")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/machine.conf DESTINATION ${VELMORAND_SETTINGS_DIR})

# The unit names the installed programs by their full paths, and the prefix may
# be given only at install time (cmake --install --prefix), so the unit is
# written when the install runs, from the prefix in force then.
set(velmorand_unit ${PROJECT_BINARY_DIR}/packaging/velmorand.service)
install(CODE "
  set(bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(libexecdir \"${CMAKE_INSTALL_LIBEXECDIR}\")
  foreach(dir bindir libexecdir)
    if(NOT IS_ABSOLUTE \"\${\${dir}}\")
      set(\${dir} \"\${CMAKE_INSTALL_PREFIX}/\${\${dir}}\")
    endif()
  endforeach()
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/velmorand.service.in\" \"${velmorand_unit}\" @ONLY)
")
install(FILES ${velmorand_unit} DESTINATION ${VELMORAND_SYSTEMD_UNIT_DIR})

# The package. It installs under /usr whatever prefix the build was configured
# with, and CPack stages it through DESTDIR so that the unit written at install
# time names /usr and not the staging folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmorand)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(VELMORAND_MAINTAINER "Seed 66d9f245 maintainers <maintainers@users.noreply.c-seed-66d9f245.example>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${VELMORAND_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "daemon that makes USB storage media usable when plugged in")
set(CPACK_PACKAGE_DESCRIPTION
  "VELMORAND waits, without polling, for USB attach events. After each one it
waits a settle delay, asks the volume manager to rediscover removable media,
announces every drive letter that came into use and probes the new drive's
root; with -c it checks a volume whose root cannot be read. It was written
for OS/2; on Linux its OS/2 services come from a platform layer.
.
The package also holds os2sim, which drives a simulated machine on which
the daemon can be tried and tested without USB hardware or root rights.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dosfstools, exfatprogs, e2fsprogs, ntfs-3g")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm
  ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_VELMORAND_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CPACK_VELMORAND_CHANGELOG} @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/staging.cmake)

# The dependencies come from the libraries the programs link, through
# dpkg-shlibdeps where it is installed. The Linux machine reads devices through
# libudev, libblkid and libmount, and its settings through libinih; each of
# them that the link does not show yet is named here, so that the package
# asks for all now and names each only once when the programs link them.
find_program(VELMORAND_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(VELMORAND_DPKG_SHLIBDEPS)
if(VELMORAND_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(velmorand_depends)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(velmorand_depends libc6 libstdc++6 libgcc-s1)
endif()

# Every library that the installed programs link, directly or through the
# libraries of this project.
function(velmorand_linked_libraries out)
  set(seen)
  set(queue velmorand os2sim cmd_exe velmorandctl)
  while(queue)
    list(POP_FRONT queue item)
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(TARGET ${item})
      get_target_property(type ${item} TYPE)
      set(properties INTERFACE_LINK_LIBRARIES)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        list(APPEND properties LINK_LIBRARIES)
      endif()
      foreach(property IN LISTS properties)
        get_target_property(more ${item} ${property})
        if(more)
          list(APPEND queue ${more})
        endif()
      endforeach()
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

velmorand_linked_libraries(velmorand_links)
string(TOLOWER "${velmorand_links}" velmorand_links)
foreach(library udev blkid mount inih)
  if(NOT CPACK_DEBIAN_PACKAGE_SHLIBDEPS OR NOT velmorand_links MATCHES "${library}")
    list(APPEND velmorand_depends lib${library}1)
  endif()
endforeach()
list(JOIN velmorand_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)

include(CPack)

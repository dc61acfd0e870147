# SPDX-License-Identifier: MIT
# Install rules and the Debian package (cpack -G DEB).
#
#   cmake --install build --prefix /usr       # with DESTDIR=... for a staging tree
#   cd build && cpack -G DEB                  # velmorand_<version>_<arch>.deb
#   cmake --build build --target uninstall    # with the same DESTDIR, if one was given
#
# The daemon goes to bin, not sbin: it also runs unprivileged, on the simulated
# machine, and a user's PATH on Debian has no sbin. Its man page is still in
# section 8, since as a service it is a system administration program.
include(GNUInstallDirs)

# The unit's and the udev rule's folders. Installed under /usr, Debian 12's
# own, /lib/systemd/system and /lib/udev/rules.d, whatever this machine has
# installed (they are not asked of pkg-config, so that the package is the
# same on a build machine without systemd or udev). Under any other prefix
# (/usr/local, /opt/velmorand) lib/systemd/system and lib/udev/rules.d below
# that prefix, so that an install there writes nothing outside it: systemd
# itself reads /usr/local/lib/systemd/system, and a unit elsewhere is linked
# in with "systemctl link". The prefix may be given as late as the install
# itself, so the choice is made then. Never CMAKE_INSTALL_LIBDIR, which on
# Debian carries the multiarch triplet. VELMORAND_SYSTEMD_UNIT_DIR and
# VELMORAND_UDEV_RULES_DIR, set, are the folders whatever the prefix.
set(VELMORAND_USR_UNIT_DIR "/lib/systemd/system" CACHE INTERNAL "systemd's unit folder, for the prefix /usr")
set(VELMORAND_USR_RULES_DIR "/lib/udev/rules.d" CACHE INTERNAL "udev's rules folder, for the prefix /usr")
set(VELMORAND_SYSTEMD_UNIT_DIR "" CACHE STRING
  "Folder of the systemd unit, relative to the install prefix or absolute; empty: see install.cmake")
set(VELMORAND_UDEV_RULES_DIR "" CACHE STRING
  "Folder of the udev rule, relative to the install prefix or absolute; empty: see install.cmake")

install(TARGETS velmorand os2sim velmorandctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS cmd_exe RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/velmorand)
# The pages name the version, which only project() holds: the installed ones
# carry it in their footer and the banner, where the pages in the source,
# read with man -l, say "velmorand" and X.Y.Z.
foreach(page velmorand.8 os2sim.1 velmorandctl.1 velmorand.conf.5)
  file(READ ${CMAKE_CURRENT_LIST_DIR}/${page} text)
  string(REGEX REPLACE "(\n\\.TH [^\n]*\")velmorand\"" "\\1velmorand ${PROJECT_VERSION}\"" text "${text}")
  string(REPLACE "VELMORAND version X.Y.Z" "VELMORAND version ${PROJECT_VERSION}" text "${text}")
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/${page}.new "${text}")
  file(COPY_FILE ${PROJECT_BINARY_DIR}/packaging/${page}.new ${PROJECT_BINARY_DIR}/packaging/${page} ONLY_IF_DIFFERENT)
  file(REMOVE ${PROJECT_BINARY_DIR}/packaging/${page}.new)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/${page})
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/packaging/velmorand.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_BINARY_DIR}/packaging/os2sim.1 ${PROJECT_BINARY_DIR}/packaging/velmorandctl.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/packaging/velmorand.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
# bash-completion loads a command's completion from the file of its name.
foreach(command velmorand velmorandctl os2sim)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME ${command})
endforeach()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/SECURITY.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Linux machine reads its settings from /etc/velmorand/machine.conf
# whatever the prefix, so the example goes there (below DESTDIR when one is
# given); the package marks it a conffile.
set(VELMORAND_SETTINGS_DIR "/etc/velmorand" CACHE PATH "Folder of the installed example settings file")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/machine.conf DESTINATION ${VELMORAND_SETTINGS_DIR})
# The hooks' folder, empty: root puts its programs there.
install(DIRECTORY DESTINATION ${VELMORAND_SETTINGS_DIR}/hooks.d)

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
  # The unit, and the hint to udisks2 that the daemon's devices are not for
  # it to mount.
  foreach(kind unit rules)
    if(kind STREQUAL unit)
      set(dir \"${VELMORAND_SYSTEMD_UNIT_DIR}\")
      set(below_prefix lib/systemd/system)
      set(below_usr \"${VELMORAND_USR_UNIT_DIR}\")
      set(file \"${velmorand_unit}\")
    else()
      set(dir \"${VELMORAND_UDEV_RULES_DIR}\")
      set(below_prefix lib/udev/rules.d)
      set(below_usr \"${VELMORAND_USR_RULES_DIR}\")
      set(file \"${CMAKE_CURRENT_LIST_DIR}/90-velmorand-udisks.rules\")
    endif()
    if(dir STREQUAL \"\")
      set(dir \"\${below_prefix}\")
      if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(dir \"\${below_usr}\")
      endif()
    endif()
    if(NOT IS_ABSOLUTE \"\${dir}\")
      set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
    endif()
    file(INSTALL DESTINATION \"\${dir}\" TYPE FILE
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"\${file}\")
  endforeach()
")

# Removes what the last install put in place, below the DESTDIR given now: the
# manifest holds the paths without the DESTDIR of their install.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
    -P ${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake
  VERBATIM)

# The package. It installs under /usr whatever prefix the build was configured
# with, and CPack stages it through DESTDIR so that the unit written at install
# time names /usr and not the staging folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmorand)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The project's developers as a whole, under an address that is reserved for
# not being one (.invalid): the project has no mail host. A distribution's
# packager sets their own.
set(VELMORAND_MAINTAINER "The VELMORAND developers <velmorand@velmorand.invalid>"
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
# CPack names the architecture of the machine it runs on; a cross-build's
# package is the target's, as Debian names it for the toolchain's triplet.
if(CMAKE_CROSSCOMPILING)
  find_program(VELMORAND_DPKG_ARCHITECTURE dpkg-architecture REQUIRED)
  mark_as_advanced(VELMORAND_DPKG_ARCHITECTURE)
  execute_process(COMMAND ${VELMORAND_DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    COMMAND_ERROR_IS_FATAL ANY)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The checkers -c runs, and ntfsfix for NTFS.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dosfstools, exfatprogs, e2fsprogs, ntfs-3g")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm
  ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_VELMORAND_COPYRIGHT ${CMAKE_CURRENT_LIST_DIR}/debian/copyright)

# The package's date: SOURCE_DATE_EPOCH when the build is given one, else the
# date of NEWS's first entry (its heading's "(Mon, 04 Jan 2027 00:00:00
# +0000)"), so that the same source makes the same .deb from a clone, an
# export without git or a tarball, whatever its files' times. CPack is given
# it too, for the times of the files in the package.
file(STRINGS ${PROJECT_SOURCE_DIR}/NEWS news_lines)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/NEWS)
set(velmorand_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT velmorand_epoch MATCHES "^[0-9]+$")
  set(news_headings ${news_lines})
  list(FILTER news_headings INCLUDE REGEX "^Version ")
  list(GET news_headings 0 first_heading)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  if(NOT first_heading MATCHES
     "\\(..., ([0-9][0-9]) (...) ([0-9][0-9][0-9][0-9]) ([0-9][0-9]):([0-9][0-9]):([0-9][0-9]) \\+0000\\)$")
    message(FATAL_ERROR "NEWS: the first entry's heading must end in its date, as in "
      "\"Version ${PROJECT_VERSION} (Mon, 04 Jan 2027 00:00:00 +0000)\"; it is \"${first_heading}\"")
  endif()
  set(day 1${CMAKE_MATCH_1})
  set(year ${CMAKE_MATCH_3})
  math(EXPR seconds "(1${CMAKE_MATCH_4} - 100) * 3600 + (1${CMAKE_MATCH_5} - 100) * 60 + 1${CMAKE_MATCH_6} - 100")
  list(FIND months "${CMAKE_MATCH_2}" month)
  # Days since 1970-01-01 of the civil date (days_from_civil, H. Hinnant),
  # the year counted from March.
  if(month LESS 2)
    math(EXPR year "${year} - 1")
    math(EXPR month "${month} + 10")
  else()
    math(EXPR month "${month} - 2")
  endif()
  math(EXPR era "${year} / 400")
  math(EXPR year_of_era "${year} - ${era} * 400")
  math(EXPR day_of_year "(153 * ${month} + 2) / 5 + ${day} - 101")
  math(EXPR days "${era} * 146097 + ${year_of_era} * 365 + ${year_of_era} / 4 - ${year_of_era} / 100 + ${day_of_year} - 719468")
  math(EXPR velmorand_epoch "${days} * 86400 + ${seconds}")
endif()
set(CPACK_VELMORAND_SOURCE_DATE_EPOCH ${velmorand_epoch})

# The Debian changelog, made from NEWS: each "Version X.Y.Z" heading, which may
# carry its own date in parentheses, starts an entry dated from the package's
# date otherwise, and the lines below it are the entry's text.
set(CPACK_VELMORAND_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog)
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${velmorand_epoch})
string(TIMESTAMP velmorand_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
set(changelog "")
set(entry_open FALSE)
set(body "")
macro(velmorand_close_entry)
  if(entry_open)
    string(REGEX REPLACE "\n+$" "\n" body "${body}")
    string(APPEND changelog "${body}\n -- ${VELMORAND_MAINTAINER}  ${entry_date}\n\n")
  endif()
endmacro()
foreach(line IN LISTS news_lines)
  if(line MATCHES "^Version ([0-9][0-9.]*)( \\((.*)\\))?$")
    velmorand_close_entry()
    set(entry_open TRUE)
    set(entry_date "${velmorand_date}")
    if(CMAKE_MATCH_3)
      set(entry_date "${CMAKE_MATCH_3}")
    endif()
    string(APPEND changelog "velmorand (${CMAKE_MATCH_1}) unstable; urgency=medium\n")
    set(body "")
  elseif(entry_open AND NOT line MATCHES "^=+$")
    if(line STREQUAL "")
      string(APPEND body "\n")
    else()
      string(APPEND body "  ${line}\n")
    endif()
  endif()
endforeach()
velmorand_close_entry()
string(REGEX REPLACE "\n\n$" "\n" changelog "${changelog}")
if(NOT changelog MATCHES "^velmorand \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "NEWS must begin with the entry of version ${PROJECT_VERSION}")
endif()
file(WRITE ${CPACK_VELMORAND_CHANGELOG} "${changelog}")

# CPack's staging install writes install_manifest.txt, which is the record of
# the user's own install: it is kept aside before and put back once staged.
set(CPACK_VELMORAND_MANIFEST ${PROJECT_BINARY_DIR}/install_manifest.txt)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/debian/cpack_project.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/staging.cmake)

# The dependencies come from the libraries the programs link, through
# dpkg-shlibdeps (Debian: dpkg-dev), which gives each the version its symbols
# need: without it cpack refuses to make the package, rather than make one
# whose Depends name no versions. The Linux machine reads devices through
# libudev, libblkid and libmount and its settings through libinih (it tells
# systemd of its readiness in a datagram of its own, without libsystemd); each
# of them that the link does not show yet is named here, so that the package
# asks for all now and names each only once when the programs link them.
find_program(VELMORAND_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(VELMORAND_DPKG_SHLIBDEPS)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_VELMORAND_DPKG_SHLIBDEPS "${VELMORAND_DPKG_SHLIBDEPS}")
set(velmorand_depends)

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
  if(NOT velmorand_links MATCHES "${library}")
    list(APPEND velmorand_depends lib${library}1)
  endif()
endforeach()
# libcryptsetup is loaded, not linked, so dpkg-shlibdeps cannot see it: its
# package is named after its SONAME, at the version of its symbols file that
# brought every call the daemon makes (CRYPTSETUP_2.0, where SONAME 12 began).
get_property(velmorand_cryptsetup GLOBAL PROPERTY VELMORAND_CRYPTSETUP_LIBRARY)
string(REGEX REPLACE "^libcryptsetup\\.so\\.([0-9]+)$" "libcryptsetup\\1" velmorand_cryptsetup "${velmorand_cryptsetup}")
list(APPEND velmorand_depends "${velmorand_cryptsetup} (>= 2:2.0)")
list(JOIN velmorand_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)

include(CPack)

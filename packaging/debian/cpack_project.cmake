# SPDX-License-Identifier: MIT
# Read by cpack before it stages the package: that dpkg-shlibdeps is there,
# the package's date for the times
# of its files, and the user's install manifest kept aside from the staging
# install (staging.cmake puts it back).
# The package's Depends, with their versions, come from dpkg-shlibdeps.
if(NOT EXISTS "${CPACK_VELMORAND_DPKG_SHLIBDEPS}")
  message(FATAL_ERROR "the package needs dpkg-shlibdeps for its Depends (Debian: apt-get install dpkg-dev), "
    "then configure again")
endif()
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_VELMORAND_SOURCE_DATE_EPOCH}")
endif()
set(velmorand_saved_manifest "${CPACK_VELMORAND_MANIFEST}.cpack-saved")
file(REMOVE "${velmorand_saved_manifest}")
if(EXISTS "${CPACK_VELMORAND_MANIFEST}")
  file(COPY_FILE "${CPACK_VELMORAND_MANIFEST}" "${velmorand_saved_manifest}")
endif()

# Read by cpack before it stages the package: the package's date for the times
# of its files, and the user's install manifest kept aside from the staging
# install (staging.cmake puts it back).
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_VELMORAND_SOURCE_DATE_EPOCH}")
endif()
set(velmorand_saved_manifest "${CPACK_VELMORAND_MANIFEST}.cpack-saved")
file(REMOVE "${velmorand_saved_manifest}")
if(EXISTS "${CPACK_VELMORAND_MANIFEST}")
  file(COPY_FILE "${CPACK_VELMORAND_MANIFEST}" "${velmorand_saved_manifest}")
endif()

# Run by CPack on the staged tree, before the .deb is made: the user's install
# manifest back in place of the staging install's; the changelog and the
# copyright file beside the package's documentation; the man pages and the
# changelog compressed, as Debian wants them.
set(saved "${CPACK_VELMORAND_MANIFEST}.cpack-saved")
if(EXISTS "${saved}")
  file(RENAME "${saved}" "${CPACK_VELMORAND_MANIFEST}")
else()
  file(REMOVE "${CPACK_VELMORAND_MANIFEST}")
endif()

find_program(GZIP gzip REQUIRED)
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
file(COPY_FILE "${CPACK_VELMORAND_CHANGELOG}" "${root}/share/doc/velmorand/changelog")
file(COPY_FILE "${CPACK_VELMORAND_COPYRIGHT}" "${root}/share/doc/velmorand/copyright")
file(GLOB_RECURSE pages "${root}/share/man/*")
foreach(file IN LISTS pages ITEMS "${root}/share/doc/velmorand/changelog")
  execute_process(COMMAND "${GZIP}" -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

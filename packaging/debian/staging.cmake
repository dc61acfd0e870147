# Run by CPack on the staged tree, before the .deb is made: Debian wants the
# man pages compressed and a changelog beside the package's documentation.
find_program(GZIP gzip REQUIRED)
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
file(COPY_FILE "${CPACK_VELMORAND_CHANGELOG}" "${root}/share/doc/velmorand/changelog")
file(GLOB_RECURSE pages "${root}/share/man/*")
foreach(file IN LISTS pages ITEMS "${root}/share/doc/velmorand/changelog")
  execute_process(COMMAND "${GZIP}" -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

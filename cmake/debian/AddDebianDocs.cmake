# Runs inside cpack once the package's files are staged: adds the copyright
# file and the changelog that Debian packages carry in /usr/share/doc/<package>.
set(doc_dir ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME})
file(MAKE_DIRECTORY ${doc_dir})
file(COPY_FILE ${CPACK_QV_COPYRIGHT_FILE} ${doc_dir}/copyright)

# A fixed date keeps the package the same from build to build of one version.
string(CONCAT changelog
  "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${CPACK_PACKAGE_VERSION} of the qv pipeline engine.\n\n"
  " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  Thu, 01 Jan 2026 00:00:00 +0000\n")
file(WRITE ${doc_dir}/changelog.Debian "${changelog}")
execute_process(COMMAND gzip -9nf ${doc_dir}/changelog.Debian RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${doc_dir}/changelog.Debian")
endif()
file(CHMOD ${doc_dir}/copyright ${doc_dir}/changelog.Debian.gz
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

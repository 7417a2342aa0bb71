# Runs inside cpack once the package's files are staged. Adds the copyright
# file and the changelog that Debian packages carry in /usr/share/doc/<package>
# and the package's lintian overrides, and sets Depends: from dpkg-shlibdeps on the package's programs and
# libraries. CPack's own dependency scan starts the file utility once for each
# of the thousands of npm files; the ELF files are known, so only they are read.
set(staged ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(doc_dir ${staged}/share/doc/${CPACK_PACKAGE_NAME})
file(MAKE_DIRECTORY ${doc_dir})
file(COPY_FILE ${CPACK_QV_COPYRIGHT_FILE} ${doc_dir}/copyright)

# A fixed date keeps the package the same from build to build of one version.
string(CONCAT changelog
  "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${CPACK_PACKAGE_VERSION} of the qv pipeline engine.\n\n"
  " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  Thu, 01 Jan 2026 00:00:00 +0000\n")
# The version has no Debian revision, so this is a native package: its
# changelog is changelog.gz.
file(WRITE ${doc_dir}/changelog "${changelog}")
execute_process(COMMAND gzip -9nf ${doc_dir}/changelog RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${doc_dir}/changelog")
endif()
set(overrides_dir ${staged}/share/lintian/overrides)
file(MAKE_DIRECTORY ${overrides_dir})
file(COPY_FILE ${CPACK_QV_LINTIAN_OVERRIDES} ${overrides_dir}/${CPACK_PACKAGE_NAME})
file(CHMOD ${doc_dir}/copyright ${doc_dir}/changelog.gz ${overrides_dir}/${CPACK_PACKAGE_NAME}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The units go where Debian 12's packages put theirs (outside the /usr prefix),
# the instance settings' example beside the other documentation.
set(unit_dir ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/lib/systemd/system)
file(MAKE_DIRECTORY ${unit_dir} ${doc_dir}/examples)
foreach(unit qv-pipeline@.service qv-tessary-nightly@.service qv-tessary-nightly@.timer)
  file(COPY_FILE ${CPACK_QV_SYSTEMD_DIR}/${unit} ${unit_dir}/${unit})
  file(CHMOD ${unit_dir}/${unit} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
file(COPY_FILE ${CPACK_QV_SYSTEMD_DIR}/example.env ${doc_dir}/examples/qv-pipeline.env)
file(CHMOD ${doc_dir}/examples/qv-pipeline.env
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The programs, the store library and the plugins.
file(GLOB elf_files LIST_DIRECTORIES false ${staged}/bin/*)
file(GLOB_RECURSE libraries LIST_DIRECTORIES false ${staged}/lib/*.so)
list(APPEND elf_files ${libraries})
# dpkg-shlibdeps wants a source package's control file, and a DEBIAN directory
# to tell the package's root when it follows $ORIGIN run paths.
set(shlibdeps_dir ${CPACK_TEMPORARY_DIRECTORY}/shlibdeps)
file(MAKE_DIRECTORY ${shlibdeps_dir}/debian ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/DEBIAN)
file(WRITE ${shlibdeps_dir}/debian/control "")
execute_process(COMMAND dpkg-shlibdeps -O ${elf_files}
  WORKING_DIRECTORY ${shlibdeps_dir}
  OUTPUT_VARIABLE shlibdeps_output ERROR_VARIABLE shlibdeps_error
  RESULT_VARIABLE shlibdeps_result OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE ${shlibdeps_dir} ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/DEBIAN)
if(NOT shlibdeps_result EQUAL 0 OR NOT shlibdeps_output MATCHES "shlibs:Depends=(.+)")
  message(FATAL_ERROR "dpkg-shlibdeps failed on ${elf_files}:\n${shlibdeps_error}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}, ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")

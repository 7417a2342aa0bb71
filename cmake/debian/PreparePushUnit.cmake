# Runs inside cpack after PreparePackage.cmake: puts the nightly compact,
# verify and push units where systemd looks for a package's units, and their
# example configuration beside the package's documentation. The timer is not
# enabled by the package: the operator sets it up first.
set(staged ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(units ${staged}/lib/systemd/system)
set(doc_dir ${staged}/share/doc/${CPACK_PACKAGE_NAME})
file(MAKE_DIRECTORY ${units} ${doc_dir})
foreach(unit qv-tessary-push.service qv-tessary-push.timer)
  file(COPY_FILE ${CPACK_QV_PUSH_DIR}/${unit} ${units}/${unit})
  file(CHMOD ${units}/${unit} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
file(COPY_FILE ${CPACK_QV_PUSH_DIR}/tessary-push.conf ${doc_dir}/tessary-push.conf)
file(CHMOD ${doc_dir}/tessary-push.conf PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

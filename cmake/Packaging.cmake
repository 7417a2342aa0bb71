# The Debian package, qv-pipeline_<version>_<arch>.deb, made by cpack -G DEB in
# a tree configured with CMAKE_INSTALL_LIBDIR=lib/<multiarch> (scripts/package.sh
# does both). It holds everything the install rules put under the prefix, /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qv-pipeline)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "qv pipeline engine")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dataflow pipeline engine with OPC UA reader and Parquet store")
set(CPACK_PACKAGE_DESCRIPTION
  "qv_pipeline_v2 runs dataflow pipelines of processing steps described in\n\
JSON-LD, loading the steps from plugins. The package holds the engine, the\n\
standard step plugin and its catalog, the type registry, qv_siggen and the\n\
CMake package for plugin authors, the Parquet store library with its\n\
operators' tool qv-tessary, and qv-opcua-server with an OPC UA demo server\n\
(Node.js scripts with their npm packages).")
set(QV_PACKAGE_MAINTAINER "qv pipeline maintainers <qv-pipeline@example.org>" CACHE STRING
  "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A package carries no debugging information; the build tree keeps it.
set(CPACK_STRIP_FILES ON)
# The OPC UA scripts' npm packages need Node.js 20 or later; the script below
# adds the libraries the programs link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nodejs (>= 20)")
# Debian's copyright file, changelog and lintian overrides belong to the
# package only, not to every cmake --install.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/PreparePackage.cmake)
set(CPACK_QV_COPYRIGHT_FILE ${CMAKE_CURRENT_LIST_DIR}/debian/copyright)
set(CPACK_QV_LINTIAN_OVERRIDES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides)
# The store's nightly compact, verify and push as a systemd timer.
list(APPEND CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/PreparePushUnit.cmake)
set(CPACK_QV_PUSH_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
# Running as a service: the engine's template unit, the store's nightly timer,
# and the maintainer scripts that make the qv user the units run as.
set(CPACK_QV_SYSTEMD_DIR ${CMAKE_CURRENT_LIST_DIR}/debian/systemd)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", adduser")
include(CPack)

# Debian packages, two from one build (README.md, "Packages"):
#
#   vondrel-node_<version>_<arch>.deb  the storage node: binary, systemd unit, its
#                                      system user, /etc/vondrel-node/node.conf
#   vondrel-hub_<version>_<arch>.deb   the desktop program: binary, desktop entry,
#                                      icons, AppStream metadata
#
#   cpack -G DEB --config build/CPackConfig.cmake -B build/packages
#
# The node's service files install only into its package (EXCLUDE_FROM_ALL):
# they name the packaged paths (/usr/bin, /etc, /var/lib), which a plain
# `cmake --install` to another prefix would not match. Library dependencies
# come from dpkg-shlibdeps (dpkg-dev).

set(VONDREL_PACKAGE_MAINTAINER "${VONDREL_PRODUCT_NAME} maintainers <maintainers@example.net>"
    CACHE STRING "Maintainer field of the Debian packages")

set(VONDREL_PACKAGE_PREFIX /usr)
set(VONDREL_PACKAGE_BINDIR ${VONDREL_PACKAGE_PREFIX}/bin)
set(VONDREL_PACKAGE_DOC_DIR ${VONDREL_PACKAGE_PREFIX}/share/doc/vondrel-node)

# --- the node's service: unit, system user, settings, documentation ---------
set(_packaging_gen ${CMAKE_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/deploy/vondrel-node.service.in
               ${_packaging_gen}/vondrel-node.service @ONLY)
install(FILES ${_packaging_gen}/vondrel-node.service
        DESTINATION lib/systemd/system COMPONENT node EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/vondrel-node.sysusers
        DESTINATION lib/sysusers.d RENAME vondrel-node.conf COMPONENT node EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/vondrel-node.conf
        DESTINATION /etc/vondrel-node RENAME node.conf COMPONENT node EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/node/README.md
        DESTINATION share/doc/vondrel-node COMPONENT node EXCLUDE_FROM_ALL)

# --- CPack ------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vondrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${VONDREL_PRODUCT_NAME}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${VONDREL_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL node hub)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VONDREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_DEBIAN_NODE_PACKAGE_NAME vondrel-node)
set(CPACK_DEBIAN_NODE_PACKAGE_SECTION net)
# systemd-sysusers creates the node's user in postinst.
set(CPACK_DEBIAN_NODE_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")
set(CPACK_DEBIAN_NODE_DESCRIPTION
    "storage node of ${VONDREL_PRODUCT_NAME}
Keeps the encrypted record parts clients store on it, answers reads with
them and announces stores to the clients listening to a record. Runs as the
systemd service vondrel-node (user vondrel-node, database in
/var/lib/vondrel-node, settings in /etc/vondrel-node/node.conf).")
set(CPACK_DEBIAN_NODE_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/vondrel-node/conffiles
    ${PROJECT_SOURCE_DIR}/deploy/debian/vondrel-node/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/vondrel-node/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/vondrel-node/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_HUB_PACKAGE_NAME vondrel-hub)
set(CPACK_DEBIAN_HUB_PACKAGE_SECTION net)
# The chat page's reaction emoji; a Secret Service to remember the access
# token in (libsecret, which reaches it, comes into Depends through
# dpkg-shlibdeps). Without a Secret Service the program asks for the token at
# every start, as it does when the user does not choose to have it remembered.
set(CPACK_DEBIAN_HUB_PACKAGE_RECOMMENDS "fonts-noto-color-emoji, gnome-keyring")
set(CPACK_DEBIAN_HUB_DESCRIPTION
    "end-to-end encrypted group chat (desktop program)
${VONDREL_PRODUCT_NAME} on the desktop. Keys are derived on the computer;
every record is encrypted and split across three storage nodes, so that any
two of them can rebuild it and none holds it whole.")

include(CPack)

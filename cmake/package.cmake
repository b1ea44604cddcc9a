# Installation layout and the Debian package (cpack -G DEB, or the "package" target).

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(deploy ${PROJECT_SOURCE_DIR}/deploy)

install(TARGETS norvane RUNTIME DESTINATION /usr/bin)
install(FILES ${deploy}/norvane.service DESTINATION /lib/systemd/system)
# It may hold the Consul token: readable by root only.
install(FILES ${deploy}/norvane.example.yaml DESTINATION /etc/norvane RENAME norvane.yaml
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${deploy}/fluent-bit-audit-logs.conf.tmpl DESTINATION /usr/share/norvane)
install(FILES ${deploy}/norvane.logrotate DESTINATION /etc/logrotate.d RENAME norvane)
install(FILES ${deploy}/debian/copyright DESTINATION /usr/share/doc/norvane)

# The package revision; the changelog's newest entry must name this version.
set(NORVANE_DEBIAN_REVISION 2)
file(STRINGS ${deploy}/debian/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^norvane \\(${PROJECT_VERSION}-${NORVANE_DEBIAN_REVISION}\\) ")
  message(FATAL_ERROR "deploy/debian/changelog does not begin with version "
                      "${PROJECT_VERSION}-${NORVANE_DEBIAN_REVISION}: ${changelog_head}")
endif()
# Installs `source` compressed as Debian wants it (gzip -9n: no name, no time stamp) under
# `name` in `destination`; the target `target` makes it.
function(norvane_install_gzipped target source name destination)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(OUTPUT ${out} COMMAND gzip -9n -c ${source} > ${out} DEPENDS ${source}
                     VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION ${destination})
endfunction()
norvane_install_gzipped(norvane_changelog ${deploy}/debian/changelog changelog.Debian.gz
                        /usr/share/doc/norvane)
norvane_install_gzipped(norvane_manual ${deploy}/debian/norvane.8 norvane.8.gz /usr/share/man/man8)
# The manual page's SEE ALSO names it.
norvane_install_gzipped(norvane_readme ${PROJECT_SOURCE_DIR}/README.md README.md.gz
                        /usr/share/doc/norvane)

# Files under /etc that dpkg keeps when they were edited, and leaves on removal.
set(conffiles ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles)
file(WRITE ${conffiles} "/etc/norvane/norvane.yaml\n/etc/logrotate.d/norvane\n")
file(CHMOD ${conffiles} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The maintainer scripts: the unit's systemd bookkeeping, as debhelper's, and the purge of
# what the daemon wrote. CPack makes them 0755 (CONTROL_STRICT_PERMISSION).
set(maintainer_scripts ${deploy}/debian/postinst ${deploy}/debian/prerm ${deploy}/debian/postrm)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "norvane maintainers <maintainers@users.noreply.c-seed-4f02c8e6.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "keeps Kubernetes node labels, taints and extra manifests as desired")
# CPack puts the summary first and indents every line of this text.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A daemon for Kubernetes control-plane hosts. It sets node labels and taints
from a desired-state store (ConfigMaps or Consul), applies additional manifests
with kubectl, configures the host's Fluent Bit to forward the API server's
audit log, and answers gRPC health checks.")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${NORVANE_DEBIAN_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "kubernetes-client | kubectl, logrotate")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "fluent-bit")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${conffiles} ${maintainer_scripts})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

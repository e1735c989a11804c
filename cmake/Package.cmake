# Installation layout and the Debian packages (CPack), built by scripts/package.
#
# qor99, the program and its service:
#
#   /usr/bin/qor99                                  the program
#   /usr/lib/systemd/system/qor99.service           the web service
#   /etc/default/qor99                              its options (a conffile)
#   /usr/share/man/man1/qor99.1.gz                  the manual page
#   /usr/share/bash-completion/completions/qor99    bash completion
#   /usr/share/doc/qor99/                           README, every document of docs/, copyright, changelog
#   /usr/share/lintian/overrides/qor99              the lintian tags explained away
#
# The maintainer scripts in packaging/ create the qor99 account and its working
# directory /var/lib/qor99. The install rules describe the package: the unit
# names /usr/bin/qor99, so install with the prefix /usr (CPack does).
#
# libpam-qor99, the PAM module (install component "pam"; packaging/libpam-qor99/):
#
#   /lib/x86_64-linux-gnu/security/pam_qor99.so    the module
#   /etc/qor99/pam.conf, /etc/qor99/pam-users       its settings and user mapping (conffiles)
#   /usr/share/man/man8/pam_qor99.8.gz              the manual page
#   /usr/share/doc/libpam-qor99/                    the OpenSSH guide, copyright, changelog
#   /usr/share/lintian/overrides/libpam-qor99       the lintian tag explained away

include(GNUInstallDirs)
# Install rules without a component belong to the program's package.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME qor99)

# Installing (and so CPack) builds only what the install rules name, not every
# test and benchmark: scripts/package builds the targets the package holds.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(packaging_dir "${PROJECT_SOURCE_DIR}/packaging")
set(pam_packaging_dir "${packaging_dir}/libpam-qor99")
set(generated_dir "${PROJECT_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${generated_dir}")

# The date shown in the manual page: that of the newest changelog entry, so the
# page is the same whenever it is built.
set(QOR99_RELEASE_EPOCH 1797314400)  # 2026-12-15 06:00:00 UTC

find_program(QOR99_SCDOC scdoc)
find_program(QOR99_GZIP gzip REQUIRED)

set(package_outputs "${generated_dir}/changelog.gz")
add_custom_command(
  OUTPUT "${generated_dir}/changelog.gz"
  COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" sh "${QOR99_GZIP}" "${packaging_dir}/changelog"
          "${generated_dir}/changelog.gz"
  DEPENDS "${packaging_dir}/changelog"
  COMMENT "Compressing the changelog"
  VERBATIM)

if(QOR99_SCDOC)
  list(APPEND package_outputs "${generated_dir}/qor99.1" "${generated_dir}/qor99.1.gz")
  add_custom_command(
    OUTPUT "${generated_dir}/qor99.1" "${generated_dir}/qor99.1.gz"
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${QOR99_RELEASE_EPOCH}
            sh -c "\"$1\" < \"$2\" > \"$3\" && \"$4\" -9n -c \"$3\" > \"$3.gz\"" sh "${QOR99_SCDOC}"
            "${packaging_dir}/qor99.1.scd" "${generated_dir}/qor99.1" "${QOR99_GZIP}"
    DEPENDS "${packaging_dir}/qor99.1.scd"
    COMMENT "Building the manual page qor99(1)"
    VERBATIM)
  list(APPEND package_outputs "${generated_dir}/pam_qor99.8" "${generated_dir}/pam_qor99.8.gz")
  add_custom_command(
    OUTPUT "${generated_dir}/pam_qor99.8" "${generated_dir}/pam_qor99.8.gz"
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${QOR99_RELEASE_EPOCH}
            sh -c "\"$1\" < \"$2\" > \"$3\" && \"$4\" -9n -c \"$3\" > \"$3.gz\"" sh "${QOR99_SCDOC}"
            "${pam_packaging_dir}/pam_qor99.8.scd" "${generated_dir}/pam_qor99.8" "${QOR99_GZIP}"
    DEPENDS "${pam_packaging_dir}/pam_qor99.8.scd"
    COMMENT "Building the manual page pam_qor99(8)"
    VERBATIM)
else()
  message(STATUS "scdoc not found: the manual pages are not built (scripts/deps test installs it)")
endif()
add_custom_target(qor99_package_files ALL DEPENDS ${package_outputs})

install(TARGETS qor99 RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
# A stripped install (CPack strips) also drops the compilers' notes, as
# Debian's own packages do.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/qor99\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(FILES "${packaging_dir}/qor99.service" DESTINATION lib/systemd/system)
install(FILES "${packaging_dir}/qor99.default" DESTINATION /etc/default RENAME qor99)
if(QOR99_SCDOC)
  install(FILES "${generated_dir}/qor99.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()
install(FILES "${packaging_dir}/qor99.bash-completion"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions" RENAME qor99)
install(FILES "${packaging_dir}/qor99.lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME qor99)
# Every document under docs/, so that the links between them hold.
file(GLOB package_docs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" ${package_docs} "${packaging_dir}/copyright"
              "${generated_dir}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/qor99")

# The PAM module, where Debian's PAM looks for modules (not below /usr).
set(pam_module_dir "/lib/${CMAKE_LIBRARY_ARCHITECTURE}/security")
if(NOT CMAKE_LIBRARY_ARCHITECTURE)
  set(pam_module_dir "/lib/x86_64-linux-gnu/security")
endif()
install(TARGETS pam_qor99 LIBRARY DESTINATION "${pam_module_dir}"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT pam)
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}${pam_module_dir}/pam_qor99.so\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT pam)
install(FILES "${pam_packaging_dir}/pam.conf" "${pam_packaging_dir}/pam-users"
        DESTINATION /etc/qor99 COMPONENT pam)
if(QOR99_SCDOC)
  install(FILES "${generated_dir}/pam_qor99.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8"
          COMPONENT pam)
endif()
install(FILES "${pam_packaging_dir}/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME libpam-qor99
        COMPONENT pam)
install(FILES "${PROJECT_SOURCE_DIR}/docs/openssh.md" "${packaging_dir}/copyright"
              "${generated_dir}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/libpam-qor99" COMPONENT pam)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qor99)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "QOR-99 maintainers")
set(CPACK_PACKAGE_CONTACT "QOR-99 maintainers <maintainers@users.noreply.c-seed-5e3941d7.example>")
# One package per install component. The summary is the first line of each
# description (a project-wide summary would head both).
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL qor99 pam)
set(CPACK_DEBIAN_QOR99_PACKAGE_NAME qor99)
set(CPACK_DEBIAN_QOR99_DESCRIPTION "mnemonics and identities from a master secret
QOR-99, the KAVO Mnemonic System, derives word mnemonics and named identities
from a master secret and an optional passphrase, deterministically and without
storing the secret: a 9-word base identity mnemonic, user and device identities
with fingerprints, QOR-99 wallet mnemonics (9 to 99 words) and standard BIP-39
mnemonics (12 or 24 words).

It runs as an interactive terminal tool, or as a web service (qor99.service)
with a browser console that computes its proofs locally and an identity
provider for ZELK SSH servers.")
set(CPACK_DEBIAN_PAM_PACKAGE_NAME libpam-qor99)
set(CPACK_DEBIAN_PAM_DESCRIPTION "PAM module: sign in by approving in the browser with QOR-99
pam_qor99 lets OpenSSH, or any other program that uses PAM, sign users in
through the sign-in approval of a QOR-99 service: the login shows a link and a
QR code, the user approves it in the browser with the master secret, which
never leaves the browser, and the login goes through.

Local accounts are mapped to QOR-99 usernames in /etc/qor99/pam-users; the
service is named in /etc/qor99/pam.conf or in the PAM configuration.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_QOR99_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PAM_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps adds the shared libraries; adduser is for the postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_QOR99_PACKAGE_DEPENDS adduser)
# The completion script is loaded by bash-completion.
set(CPACK_DEBIAN_QOR99_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_QOR99_PACKAGE_CONTROL_EXTRA
    "${packaging_dir}/postinst" "${packaging_dir}/prerm" "${packaging_dir}/postrm"
    "${packaging_dir}/conffiles")
set(CPACK_DEBIAN_PAM_PACKAGE_SUGGESTS "openssh-server, qor99")
set(CPACK_DEBIAN_PAM_PACKAGE_CONTROL_EXTRA "${pam_packaging_dir}/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The staging area and the package stay below the build directory;
# scripts/package copies the package to build/.
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
include(CPack)

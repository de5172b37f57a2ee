# `cmake --install build [--prefix DIR]`: the server and its tools in bin/, the
# configuration in <sysconfdir>/tarko/, the documentation and the licence in
# the doc dir, and the systemd unit with its system user, written for the
# prefix the install goes to.
#
# The prefix is only known at install time, so everything that depends on it
# is decided then. GNUInstallDirs' rule for a system install holds: with the
# prefix /usr the configuration goes to /etc/tarko, not /usr/etc/tarko.
# SPDX-License-Identifier: Apache-2.0
include(GNUInstallDirs)

install(TARGETS tarko-server tarko-bots tarko-probe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")
# The shipped configuration, for comparing an edited one with after an upgrade.
install(FILES dist/config.yml DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME config.yml.example)
install(FILES dist/tarko.sysusers DESTINATION lib/sysusers.d RENAME tarko.conf)

set(TARKO_UNIT_TEMPLATE ${CMAKE_CURRENT_SOURCE_DIR}/dist/tarko-server.service.in)
set(TARKO_SHIPPED_CONFIG ${CMAKE_CURRENT_SOURCE_DIR}/dist/config.yml)
install(CODE "
  string(REGEX REPLACE \"(.)/+$\" \"\\\\1\" prefix \"\${CMAKE_INSTALL_PREFIX}\")
  function(tarko_absolute dir out)
    if(IS_ABSOLUTE \"\${dir}\")
      set(\${out} \"\${dir}\" PARENT_SCOPE)
    else()
      set(\${out} \"\${prefix}/\${dir}\" PARENT_SCOPE)
    endif()
  endfunction()
  tarko_absolute(\"${CMAKE_INSTALL_BINDIR}\" TARKO_BINDIR)
  tarko_absolute(\"${CMAKE_INSTALL_DOCDIR}\" TARKO_DOCDIR)
  if(prefix STREQUAL \"/usr\" AND \"${CMAKE_INSTALL_SYSCONFDIR}\" STREQUAL \"etc\")
    set(TARKO_ETCDIR /etc/tarko)
  else()
    tarko_absolute(\"${CMAKE_INSTALL_SYSCONFDIR}/tarko\" TARKO_ETCDIR)
  endif()
  set(TARKO_CONFIG \"\${TARKO_ETCDIR}/config.yml\")

  # The operator edits this file: an install over an earlier one keeps it.
  if(EXISTS \"\$ENV{DESTDIR}\${TARKO_CONFIG}\")
    message(STATUS \"Keeping: \$ENV{DESTDIR}\${TARKO_CONFIG}\")
  else()
    file(INSTALL DESTINATION \"\${TARKO_ETCDIR}\" TYPE FILE FILES \"${TARKO_SHIPPED_CONFIG}\")
  endif()

  set(unit_dir \"\$ENV{DESTDIR}\${prefix}/lib/systemd/system\")
  configure_file(\"${TARKO_UNIT_TEMPLATE}\" \"\${unit_dir}/tarko-server.service\" @ONLY)
  message(STATUS \"Installing: \${unit_dir}/tarko-server.service\")
")

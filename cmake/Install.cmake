# `cmake --install build [--prefix DIR]`: the server and its tools in bin/, a
# sample configuration in etc/tarko/, and the systemd unit with its system
# user, written for the prefix the install goes to.
include(GNUInstallDirs)

install(TARGETS tarko-server tarko-bots RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET tarko-probe)
  install(TARGETS tarko-probe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES dist/config.yml DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/tarko)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES dist/tarko.sysusers DESTINATION lib/sysusers.d RENAME tarko.conf)

# The unit names absolute paths, and `--prefix` is only known at install
# time: it is written then.
set(TARKO_UNIT_TEMPLATE ${CMAKE_CURRENT_SOURCE_DIR}/dist/tarko-server.service.in)
install(CODE "
  function(tarko_absolute dir out)
    if(IS_ABSOLUTE \"\${dir}\")
      set(\${out} \"\${dir}\" PARENT_SCOPE)
    else()
      set(\${out} \"\${CMAKE_INSTALL_PREFIX}/\${dir}\" PARENT_SCOPE)
    endif()
  endfunction()
  tarko_absolute(\"${CMAKE_INSTALL_BINDIR}\" TARKO_BINDIR)
  tarko_absolute(\"${CMAKE_INSTALL_SYSCONFDIR}/tarko\" TARKO_ETCDIR)
  tarko_absolute(\"${CMAKE_INSTALL_DOCDIR}\" TARKO_DOCDIR)
  set(TARKO_CONFIG \"\${TARKO_ETCDIR}/config.yml\")
  set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  configure_file(\"${TARKO_UNIT_TEMPLATE}\" \"\${unit_dir}/tarko-server.service\" @ONLY)
  message(STATUS \"Installing: \${unit_dir}/tarko-server.service\")
")

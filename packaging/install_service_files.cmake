# Runs when installing (cmake --install, cpack): puts the systemd unit and
# the flags file in place for the prefix of this install, which may differ
# from the one the build was configured with (cmake --install --prefix).
# Under the prefix /usr (or /) they go where Debian keeps them,
# /lib/systemd/system and /etc/default; under any other prefix P to
# P/lib/systemd/system and P/etc/default, so an install into a directory of
# one's own stays inside it. The unit names the program and the flags file
# where this install puts them. DESTDIR is added by file(INSTALL).
#
# Set by the install() call before this runs: QS_UNIT_TEMPLATE,
# QS_FLAGS_FILE, QS_UNIT_TYPE, QS_BINDIR, QS_SYSTEMD_UNIT_DIR (empty: as
# above), QS_STAGING_DIR (where the unit is made).

string(REGEX REPLACE "(.)/+$" "\\1" prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr" OR prefix STREQUAL "/")
  set(unit_dir /lib/systemd/system)
  set(flags_dir /etc/default)
else()
  set(unit_dir ${prefix}/lib/systemd/system)
  set(flags_dir ${prefix}/etc/default)
endif()
if(QS_SYSTEMD_UNIT_DIR)
  set(unit_dir ${QS_SYSTEMD_UNIT_DIR})
endif()
if(IS_ABSOLUTE "${QS_BINDIR}")
  set(QS_INSTALLED_BINARY ${QS_BINDIR}/queueserver)
else()
  set(QS_INSTALLED_BINARY ${prefix}/${QS_BINDIR}/queueserver)
endif()
string(REGEX REPLACE "^//+" "/" QS_INSTALLED_BINARY "${QS_INSTALLED_BINARY}")
set(QS_ENVIRONMENT_FILE ${flags_dir}/queueserver)

configure_file(${QS_UNIT_TEMPLATE} ${QS_STAGING_DIR}/queueserver.service @ONLY)
file(INSTALL DESTINATION ${unit_dir} TYPE FILE FILES ${QS_STAGING_DIR}/queueserver.service)
file(INSTALL DESTINATION ${flags_dir} TYPE FILE RENAME queueserver FILES ${QS_FLAGS_FILE})

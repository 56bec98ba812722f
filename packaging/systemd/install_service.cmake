# Installs the service unit and the example configuration for the prefix of this install: the
# package (prefix /usr) runs /usr/bin/lumarectix-record and reads /etc/lumarectix; a plain
# cmake --install (prefix /usr/local) runs /usr/local/bin/lumarectix-record and reads
# /usr/local/etc/lumarectix. The configuration folder is GNUInstallDirs' sysconfdir.
# Set by the caller: lx_template, lx_example, lx_work, lx_bindir, lx_docdir, lx_unitdir.
string(REGEX REPLACE "/+$" "" lx_prefix "${CMAKE_INSTALL_PREFIX}")
if(lx_prefix STREQUAL "/usr")
  set(LX_CONFDIR /etc/lumarectix)
else()
  set(LX_CONFDIR "${lx_prefix}/etc/lumarectix")
endif()
foreach(dir bindir docdir unitdir)
  if(IS_ABSOLUTE "${lx_${dir}}")
    set(lx_full_${dir} "${lx_${dir}}")
  else()
    set(lx_full_${dir} "${lx_prefix}/${lx_${dir}}")
  endif()
endforeach()
set(LX_BINDIR "${lx_full_bindir}")
set(LX_DOCDIR "${lx_full_docdir}")

# One work folder per destination: a package and a plain install may run at the same time.
string(MD5 lx_key "$ENV{DESTDIR}|${lx_prefix}")
set(lx_out "${lx_work}/${lx_key}")
file(READ "${lx_template}" lx_text)
file(CONFIGURE OUTPUT "${lx_out}/lumarectix-record@.service" CONTENT "${lx_text}" @ONLY)
file(INSTALL DESTINATION "${lx_full_unitdir}" TYPE FILE FILES "${lx_out}/lumarectix-record@.service")

# The example is the configuration of lumarectix-record@card0. An operator's edited copy is
# kept: the package's conffile handling does that for the package, this for a plain install.
if(EXISTS "$ENV{DESTDIR}${LX_CONFDIR}/card0.conf")
  message(STATUS "Keeping: $ENV{DESTDIR}${LX_CONFDIR}/card0.conf")
else()
  file(INSTALL DESTINATION "${LX_CONFDIR}" TYPE FILE FILES "${lx_example}")
endif()

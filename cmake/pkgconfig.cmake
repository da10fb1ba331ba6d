# Run by `cmake --install`: writes the pkg-config files for the prefix being
# installed to. The caller sets OZSYNC_SOURCE_DIR, OZSYNC_BINARY_DIR,
# OZSYNC_VERSION, OZSYNC_LIBDIR and OZSYNC_INCLUDEDIR.
set(prefix "${CMAKE_INSTALL_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${OZSYNC_${dir}}")
    set(pc_${dir} "${OZSYNC_${dir}}")
  else()
    set(pc_${dir} "\${prefix}/${OZSYNC_${dir}}")
  endif()
endforeach()
foreach(pc ozsync kivcsock)
  configure_file("${OZSYNC_SOURCE_DIR}/cmake/${pc}.pc.in"
                 "${OZSYNC_BINARY_DIR}/pkgconfig/${pc}.pc" @ONLY)
endforeach()

# Run by `cmake --install`: writes the pkg-config files for the prefix being
# installed to. The caller sets OZSYNC_SOURCE_DIR, OZSYNC_BINARY_DIR,
# OZSYNC_VERSION, OZSYNC_LIBDIR, OZSYNC_INCLUDEDIR and OZSYNC_LOADER_DIRS (the
# directories the compiler and the loader search anyway).
set(prefix "${CMAKE_INSTALL_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${OZSYNC_${dir}}")
    set(pc_${dir} "${OZSYNC_${dir}}")
  else()
    set(pc_${dir} "\${prefix}/${OZSYNC_${dir}}")
  endif()
endforeach()
# A program built against libraries outside those directories (a prefix such
# as /opt/ozsync) is given their directory as its RUNPATH, so that it starts
# without LD_LIBRARY_PATH.
if(IS_ABSOLUTE "${OZSYNC_LIBDIR}")
  set(full_libdir "${OZSYNC_LIBDIR}")
else()
  set(full_libdir "${CMAKE_INSTALL_PREFIX}/${OZSYNC_LIBDIR}")
endif()
list(FIND OZSYNC_LOADER_DIRS "${full_libdir}" implicit)
if(implicit EQUAL -1)
  set(pc_RPATH " -Wl,-rpath,\${libdir}")
else()
  set(pc_RPATH "")
endif()
foreach(pc ozsync kivcsock)
  configure_file("${OZSYNC_SOURCE_DIR}/cmake/${pc}.pc.in"
                 "${OZSYNC_BINARY_DIR}/pkgconfig/${pc}.pc" @ONLY)
endforeach()

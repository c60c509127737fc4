# The versions --version prints that only the build knows: the program's own,
# and the Debian versions of the TLS and QUIC libraries it is built from.
# Writes build_versions.h for the tunnel library (src/tunnel/version_text.cpp).
set(VELORIFT_TLS_DEBIAN "")
set(VELORIFT_NGTCP2_DEBIAN "")
if(VELORIFT_TLS_BACKEND STREQUAL "wolfssl")
  # tools/build-quic-deps.sh names the Debian sources it built the prefix from.
  set(sources_file "${VELORIFT_QUIC_DEPS}/share/velorift/debian-sources.txt")
  if(EXISTS "${sources_file}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${sources_file}")
    file(STRINGS "${sources_file}" lines)
    foreach(line IN LISTS lines)
      if(line MATCHES "^wolfssl (.+)$")
        set(VELORIFT_TLS_DEBIAN "source wolfssl ${CMAKE_MATCH_1}")
      elseif(line MATCHES "^ngtcp2 (.+)$")
        set(VELORIFT_NGTCP2_DEBIAN "source ngtcp2 ${CMAKE_MATCH_1}")
      endif()
    endforeach()
  else()
    message(WARNING "${sources_file} is missing: --version will not name the Debian sources "
                    "(rebuild the prefix with tools/build-quic-deps.sh)")
  endif()
else()
  # The Debian packages that own the pkg-config files the build used; a new
  # package version rewrites the file, which reconfigures.
  find_program(VELORIFT_DPKG_QUERY dpkg-query)
  foreach(pair "gnutls;VELORIFT_TLS_DEBIAN" "libngtcp2;VELORIFT_NGTCP2_DEBIAN")
    list(GET pair 0 module)
    list(GET pair 1 var)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable=pcfiledir ${module}
                    OUTPUT_VARIABLE pc_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    set(pc_file "${pc_dir}/${module}.pc")
    if(NOT rc EQUAL 0 OR NOT EXISTS "${pc_file}" OR NOT VELORIFT_DPKG_QUERY)
      continue()
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${pc_file}")
    file(REAL_PATH "${pc_file}" pc_real)
    execute_process(COMMAND ${VELORIFT_DPKG_QUERY} -S "${pc_real}"
                    OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0 OR NOT owner MATCHES "^([^:, ]+(:[a-z0-9]+)?): ")
      continue()
    endif()
    execute_process(COMMAND ${VELORIFT_DPKG_QUERY} -W "--showformat=\${Package} \${Version}" ${CMAKE_MATCH_1}
                    OUTPUT_VARIABLE package OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0)
      set(${var} "package ${package}")
    endif()
  endforeach()
endif()
message(STATUS "Debian versions for --version: TLS '${VELORIFT_TLS_DEBIAN}', ngtcp2 '${VELORIFT_NGTCP2_DEBIAN}'")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_versions.h.in ${CMAKE_BINARY_DIR}/generated/build_versions.h @ONLY)

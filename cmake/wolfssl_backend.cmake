# The wolfSSL TLS backend's libraries: wolfSSL and ngtcp2 with its wolfSSL
# crypto glue, all static, from the prefix tools/build-quic-deps.sh fills.
# Defines the interface target velorift_wolfssl_quic.
if(NOT VELORIFT_QUIC_DEPS)
  message(FATAL_ERROR "VELORIFT_TLS_BACKEND=wolfssl needs -DVELORIFT_QUIC_DEPS=<prefix>; "
                      "build one with tools/build-quic-deps.sh --target linux|mingw <prefix>")
endif()
foreach(lib ngtcp2_crypto_wolfssl ngtcp2 wolfssl)
  if(NOT EXISTS "${VELORIFT_QUIC_DEPS}/lib/lib${lib}.a")
    message(FATAL_ERROR "${VELORIFT_QUIC_DEPS}/lib/lib${lib}.a is missing; "
                        "run tools/build-quic-deps.sh for this prefix")
  endif()
endforeach()

add_library(velorift_wolfssl_quic INTERFACE)
# SYSTEM: the libraries' headers are not ours to keep warning-free.
target_include_directories(velorift_wolfssl_quic SYSTEM INTERFACE "${VELORIFT_QUIC_DEPS}/include")
# wolfSSL is compiled with HAVE___UINT128_T=1 but its options.h omits it:
# every file that includes its headers must agree or its structs differ.
target_compile_definitions(velorift_wolfssl_quic INTERFACE HAVE___UINT128_T=1 NGTCP2_STATICLIB)
# Order matters for static archives: the glue needs ngtcp2 and wolfSSL.
target_link_libraries(velorift_wolfssl_quic INTERFACE
  "${VELORIFT_QUIC_DEPS}/lib/libngtcp2_crypto_wolfssl.a"
  "${VELORIFT_QUIC_DEPS}/lib/libngtcp2.a"
  "${VELORIFT_QUIC_DEPS}/lib/libwolfssl.a")
if(WIN32)
  target_link_libraries(velorift_wolfssl_quic INTERFACE ws2_32 crypt32)
else()
  target_link_libraries(velorift_wolfssl_quic INTERFACE m)
endif()

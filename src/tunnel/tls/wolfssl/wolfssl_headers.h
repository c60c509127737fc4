#pragma once
// The one way into wolfSSL for this backend. The library is compiled with
// HAVE___UINT128_T=1 but its options.h omits it; without the same define
// here, structs differ between our code and the library.
#ifndef HAVE___UINT128_T
#error "HAVE___UINT128_T=1 must be defined for every file that includes wolfSSL (see wolfssl_backend.cmake)"
#endif

#include <cstdint>  // wolfssl/quic.h uses uint8_t without including it

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>
#include <wolfssl/quic.h>
#include <wolfssl/wolfcrypt/asn_public.h>
#include <wolfssl/wolfcrypt/ecc.h>
#include <wolfssl/wolfcrypt/hash.h>
#include <wolfssl/openssl/evp.h>
#include <wolfssl/openssl/hmac.h>
#include <wolfssl/wolfcrypt/pwdbased.h>
#include <wolfssl/wolfcrypt/random.h>

namespace velorift::tls {

// wolfSSL_Init once per process, before the first context or RNG.
void ensureWolfsslInit();

}  // namespace velorift::tls

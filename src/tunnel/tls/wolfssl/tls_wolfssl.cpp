// The wolfSSL side of the TLS seam (the Windows build's TLS): TLS 1.3
// sessions for ngtcp2 through ngtcp2_crypto_wolfssl, ALPN "velorift-rdp" only,
// 0-RTT within a run.
#include "tunnel/tls/wolfssl/wolfssl_headers.h"

#include <ngtcp2/ngtcp2_crypto_wolfssl.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <vector>

#include "tunnel/tls/tls_backend.h"

namespace velorift::tls {

namespace {

constexpr const char* kCiphers = "TLS13-AES128-GCM-SHA256:TLS13-AES256-GCM-SHA384:TLS13-CHACHA20-POLY1305-SHA256";
constexpr uint8_t kAlertNoApplicationProtocol = 120;

std::string lastError(const char* what) {
  char buf[WOLFSSL_MAX_ERROR_SZ] = {};
  unsigned long e = wolfSSL_ERR_get_error();
  if (e == 0) return std::string(what) + " failed";
  wolfSSL_ERR_error_string_n(e, buf, sizeof(buf));
  return std::string(what) + ": " + buf;
}

// wolfSSL's own pair check passes an EC key that is not the certificate's;
// a server with a mismatched pair would fail every handshake, so the run
// refuses to start instead: the public point derived from the private key
// must be the certificate's.
Error checkKeyPair(const TlsCertificate& cert) {
  WOLFSSL_X509* x = wolfSSL_X509_load_certificate_buffer(reinterpret_cast<const unsigned char*>(cert.certDer.data()),
                                                         static_cast<int>(cert.certDer.size()), WOLFSSL_FILETYPE_ASN1);
  if (x == nullptr) return std::string("TLS certificate: not a DER certificate");
  std::vector<unsigned char> spki(512);
  int spkiLen = static_cast<int>(spki.size());
  const int got = wolfSSL_X509_get_pubkey_buffer(x, spki.data(), &spkiLen);
  wolfSSL_X509_free(x);
  if (got != WOLFSSL_SUCCESS) return std::string("TLS certificate: no public key");

  std::vector<unsigned char> pkcs8(cert.keyDer.begin(), cert.keyDer.end());
  ecc_key pub{}, priv{};
  WC_RNG rng{};
  ecc_point* derived = nullptr;
  bool pubOk = wc_ecc_init(&pub) == 0, privOk = wc_ecc_init(&priv) == 0, rngOk = wc_InitRng(&rng) == 0;
  Error err = std::string("TLS private key: does not belong to the certificate");
  word32 idx = 0;
  if (pubOk && privOk && rngOk &&
      wc_EccPublicKeyDecode(spki.data(), &idx, &pub, static_cast<word32>(spkiLen)) == 0) {
    word32 keyIdx = 0;
    const int off = wc_GetPkcs8TraditionalOffset(pkcs8.data(), &keyIdx, static_cast<word32>(pkcs8.size()));
    if (off >= 0 &&
        wc_EccPrivateKeyDecode(pkcs8.data(), &keyIdx, &priv, static_cast<word32>(pkcs8.size())) == 0 &&
        (derived = wc_ecc_new_point()) != nullptr && wc_ecc_make_pub_ex(&priv, derived, &rng) == 0 &&
        wc_ecc_cmp_point(derived, &pub.pubkey) == MP_EQ) {
      err.reset();
    }
  }
  if (derived) wc_ecc_del_point(derived);
  if (rngOk) wc_FreeRng(&rng);
  if (privOk) wc_ecc_free(&priv);
  if (pubOk) wc_ecc_free(&pub);
  std::fill(pkcs8.begin(), pkcs8.end(), 0);
  return err;
}

}  // namespace

void ensureWolfsslInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (wolfSSL_Init() != WOLFSSL_SUCCESS) std::abort();  // nothing works without it
  });
}

// A context set up for QUIC serves only QUIC sessions: the TCP path's
// sessions come from a second one with the same certificate (`streamCtx`).
class ServerContext {
 public:
  ~ServerContext() {
    if (ctx) wolfSSL_CTX_free(ctx);
    if (streamCtx) wolfSSL_CTX_free(streamCtx);
  }
  WOLFSSL_CTX* ctx = nullptr;
  WOLFSSL_CTX* streamCtx = nullptr;
};

class ClientContext {
 public:
  ~ClientContext() {
    if (ctx) wolfSSL_CTX_free(ctx);
    if (streamCtx) wolfSSL_CTX_free(streamCtx);
  }
  WOLFSSL_CTX* ctx = nullptr;
  WOLFSSL_CTX* streamCtx = nullptr;
  ServerTrust trust;
};

namespace {

class WolfsslSession;

// The WOLFSSL app data: ngtcp2's glue reads it as a conn_ref, so the conn_ref
// comes first; the back pointer serves our own callbacks.
struct SessionPtr {
  ngtcp2_crypto_conn_ref ref{};
  WolfsslSession* owner = nullptr;
};

class WolfsslSession final : public Session {
 public:
  WolfsslSession() { ptr.owner = this; }
  SessionPtr ptr;
  WOLFSSL* ssl = nullptr;
  std::shared_ptr<ServerContext> server;
  std::shared_ptr<ClientContext> client;
  std::string alpn;
  std::string peerDer;
  std::string failure;
  bool proven = false;

  ~WolfsslSession() override {
    if (ssl) wolfSSL_free(ssl);
  }
  ngtcp2_crypto_conn_ref* connRef() override { return &ptr.ref; }
  void* nativeHandle() override { return ssl; }
  // wolfSSL sends the NewSessionTicket itself once the client's Finished is in.
  void onHandshakeCompleted() override {}
  std::string peerCertificateDer() override { return peerDer; }
  std::string localFailure() override { return failure; }
  bool serverProven() override { return proven; }
  // Resumption is not kept on this backend yet: every handshake is a full one.
  bool earlyDataAccepted() override { return false; }
};

WolfsslSession* fromSsl(WOLFSSL* ssl) {
  auto* p = static_cast<SessionPtr*>(wolfSSL_get_app_data(ssl));
  return p ? p->owner : nullptr;
}

// Runs after the ClientHello, when the server is about to send its
// certificate. A mismatching ALPN was already refused by wolfSSL
// (WOLFSSL_ALPN_FAILED_ON_MISMATCH); a client that offered none gets here, and
// is refused with no_application_protocol like any other. A negative return
// ends the handshake without wolfSSL overwriting the alert set here.
int checkAlpnOffered(WOLFSSL* ssl, void*) {
  char* name = nullptr;
  unsigned short len = 0;
  if (wolfSSL_ALPN_GetProtocol(ssl, &name, &len) == WOLFSSL_SUCCESS && len == std::strlen(kAlpn) &&
      std::memcmp(name, kAlpn, len) == 0) {
    return 1;
  }
  WolfsslSession* self = fromSsl(ssl);
  if (self && self->ptr.ref.get_conn) {
    ngtcp2_conn_set_tls_alert(self->ptr.ref.get_conn(&self->ptr.ref), kAlertNoApplicationProtocol);
  }
  return -1;
}

// The check both clients here make (QUIC and TLS/TCP), on the leaf only:
// the key proof, then a pin. Certificates above the leaf pass (nothing to
// chain to). Keeps the leaf's DER and the verdict for the session.
struct LeafCheck {
  bool leaf = false;
  bool accept = false;
  bool proven = false;
  std::string failure;
};

LeafCheck checkLeaf(WOLFSSL_X509_STORE_CTX* store, const ServerTrust& trust, std::string& peerDer) {
  LeafCheck c;
  if (wolfSSL_X509_STORE_CTX_get_error_depth(store) != 0) {
    c.accept = true;
    return c;
  }
  c.leaf = true;
  WOLFSSL_X509* x = wolfSSL_X509_STORE_CTX_get_current_cert(store);
  int len = 0;
  const unsigned char* der = x ? wolfSSL_X509_get_der(x, &len) : nullptr;
  if (der == nullptr || len <= 0) {
    c.failure = "the server presented no certificate";
    return c;
  }
  peerDer.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  const TrustVerdict v = judgeServerCertificate(peerDer, trust);
  c.proven = v.proven;
  c.accept = v.accept;
  if (!v.accept) c.failure = v.failure;
  return c;
}

// The server's certificate is new at every run, so there is nothing to chain
// it to: the key proof (and a pin, if any) is what the client checks. Called for
// every certificate the server sent (no trust store: each fails to chain);
// only the leaf matters.
int verifyServerCertificate(int, WOLFSSL_X509_STORE_CTX* store) {
  auto* ssl = static_cast<WOLFSSL*>(wolfSSL_X509_STORE_CTX_get_ex_data(store, wolfSSL_get_ex_data_X509_STORE_CTX_idx()));
  WolfsslSession* self = ssl ? fromSsl(ssl) : nullptr;
  if (self == nullptr) return 0;
  const LeafCheck c = checkLeaf(store, self->client->trust, self->peerDer);
  if (!c.leaf) return 1;
  self->proven = c.proven;
  self->failure = c.failure;
  return c.accept ? 1 : 0;
}

// One generator per thread: WC_RNG is not safe to share without a lock.
struct ThreadRng {
  WC_RNG rng{};
  bool ok = false;
  ThreadRng() {
    ensureWolfsslInit();
    ok = wc_InitRng(&rng) == 0;
  }
  ~ThreadRng() {
    if (ok) wc_FreeRng(&rng);
  }
};

// The TCP path's context: the run's certificate, TLS 1.3 only, no tickets.
Error makeStreamServerContext(const TlsCertificate& cert, WOLFSSL_CTX*& out);
Error makeStreamClientContext(WOLFSSL_CTX*& out);

}  // namespace

bool clientResumes() { return false; }

bool pbkdf2HmacSha256(const std::string& password, const std::string& salt, unsigned iterations, uint8_t* out,
                      size_t outLen) {
  ensureWolfsslInit();
  return wc_PBKDF2(out, reinterpret_cast<const byte*>(password.data()), static_cast<int>(password.size()),
                   reinterpret_cast<const byte*>(salt.data()), static_cast<int>(salt.size()),
                   static_cast<int>(iterations), static_cast<int>(outLen), WC_SHA256) == 0;
}

void hmacSha256(const uint8_t* key, size_t keyLen, const std::string& message, uint8_t (&out)[32]) {
  ensureWolfsslInit();
  // The one-shot form keeps wolfSSL's Hmac state inside the library: its
  // layout depends on the library's own build options.
  unsigned int len = sizeof(out);
  if (wolfSSL_HMAC(wolfSSL_EVP_sha256(), key, static_cast<int>(keyLen),
                   reinterpret_cast<const unsigned char*>(message.data()), static_cast<int>(message.size()), out,
                   &len) == nullptr ||
      len != sizeof(out)) {
    std::abort();
  }
}

void randomBytes(uint8_t* out, size_t len) {
  thread_local ThreadRng t;
  if (!t.ok) std::abort();  // no safe way on without randomness
  while (len > 0) {
    const size_t n = len < RNG_MAX_BLOCK_LEN ? len : static_cast<size_t>(RNG_MAX_BLOCK_LEN);
    if (wc_RNG_GenerateBlock(&t.rng, out, static_cast<word32>(n)) != 0) std::abort();
    out += n;
    len -= n;
  }
}

std::shared_ptr<ServerContext> makeServerContext(const TlsCertificate& cert, Error& err) {
  ensureWolfsslInit();
  auto ctx = std::make_shared<ServerContext>();
  ctx->ctx = wolfSSL_CTX_new(wolfTLSv1_3_server_method());
  if (ctx->ctx == nullptr) {
    err = lastError("TLS server context");
    return nullptr;
  }
  if (ngtcp2_crypto_wolfssl_configure_server_context(ctx->ctx) != 0) {
    err = "TLS server context: QUIC setup failed";
    return nullptr;
  }
  if (wolfSSL_CTX_set_cipher_list(ctx->ctx, kCiphers) != WOLFSSL_SUCCESS) {
    err = lastError("TLS cipher suites");
    return nullptr;
  }
  if (wolfSSL_CTX_use_certificate_buffer(ctx->ctx, reinterpret_cast<const unsigned char*>(cert.certDer.data()),
                                         static_cast<long>(cert.certDer.size()),
                                         WOLFSSL_FILETYPE_ASN1) != WOLFSSL_SUCCESS) {
    err = lastError("TLS certificate");
    return nullptr;
  }
  if (wolfSSL_CTX_use_PrivateKey_buffer(ctx->ctx, reinterpret_cast<const unsigned char*>(cert.keyDer.data()),
                                        static_cast<long>(cert.keyDer.size()),
                                        WOLFSSL_FILETYPE_ASN1) != WOLFSSL_SUCCESS ||
      wolfSSL_CTX_check_private_key(ctx->ctx) != WOLFSSL_SUCCESS) {
    err = lastError("TLS private key");
    return nullptr;
  }
  if (Error e = checkKeyPair(cert)) {
    err = e;
    return nullptr;
  }
  // Session tickets are sealed with keys wolfSSL draws at random for this
  // context, and the context lives exactly one run: a ticket (and its 0-RTT)
  // works within the run and never across runs. QUIC wants the unlimited
  // early-data size in the ticket.
  if (wolfSSL_CTX_set_max_early_data(ctx->ctx, UINT32_MAX) != WOLFSSL_SUCCESS) {
    err = lastError("TLS early data");
    return nullptr;
  }
  wolfSSL_CTX_set_cert_cb(ctx->ctx, checkAlpnOffered, nullptr);
  if (Error e = makeStreamServerContext(cert, ctx->streamCtx)) {
    err = e;
    return nullptr;
  }
  return ctx;
}

std::shared_ptr<ClientContext> makeClientContext(const ServerTrust& trust, Error& err) {
  ensureWolfsslInit();
  auto ctx = std::make_shared<ClientContext>();
  ctx->ctx = wolfSSL_CTX_new(wolfTLSv1_3_client_method());
  if (ctx->ctx == nullptr) {
    err = lastError("TLS client context");
    return nullptr;
  }
  if (ngtcp2_crypto_wolfssl_configure_client_context(ctx->ctx) != 0) {
    err = "TLS client context: QUIC setup failed";
    return nullptr;
  }
  if (wolfSSL_CTX_set_cipher_list(ctx->ctx, kCiphers) != WOLFSSL_SUCCESS) {
    err = lastError("TLS cipher suites");
    return nullptr;
  }
  // No trust store: the callback sees every certificate and decides.
  wolfSSL_CTX_set_verify(ctx->ctx, WOLFSSL_VERIFY_PEER, verifyServerCertificate);
  ctx->trust = trust;
  if (Error e = makeStreamClientContext(ctx->streamCtx)) {
    err = e;
    return nullptr;
  }
  return ctx;
}

std::unique_ptr<Session> newServerSession(const std::shared_ptr<ServerContext>& ctx, Error& err) {
  auto s = std::make_unique<WolfsslSession>();
  s->server = ctx;
  s->ssl = wolfSSL_new(ctx->ctx);
  if (s->ssl == nullptr) {
    err = lastError("TLS server session");
    return nullptr;
  }
  wolfSSL_set_app_data(s->ssl, &s->ptr);
  wolfSSL_set_accept_state(s->ssl);
  wolfSSL_set_quic_early_data_enabled(s->ssl, 1);
  // Only "velorift-rdp"; anything else is refused with no_application_protocol.
  if (wolfSSL_UseALPN(s->ssl, const_cast<char*>(kAlpn), static_cast<unsigned>(std::strlen(kAlpn)),
                      WOLFSSL_ALPN_FAILED_ON_MISMATCH) != WOLFSSL_SUCCESS) {
    err = lastError("TLS ALPN");
    return nullptr;
  }
  return s;
}

std::unique_ptr<Session> newClientSession(const std::shared_ptr<ClientContext>& ctx, const std::string& alpn,
                                          Error& err) {
  auto s = std::make_unique<WolfsslSession>();
  s->client = ctx;
  s->alpn = alpn;
  s->ssl = wolfSSL_new(ctx->ctx);
  if (s->ssl == nullptr) {
    err = lastError("TLS client session");
    return nullptr;
  }
  wolfSSL_set_app_data(s->ssl, &s->ptr);
  wolfSSL_set_connect_state(s->ssl);
  if (!s->alpn.empty() && wolfSSL_UseALPN(s->ssl, s->alpn.data(), static_cast<unsigned>(s->alpn.size()),
                                          WOLFSSL_ALPN_CONTINUE_ON_MISMATCH) != WOLFSSL_SUCCESS) {
    err = lastError("TLS ALPN");
    return nullptr;
  }
  return s;
}

// ---- TLS over a byte stream (the TCP path) ----

namespace {

class WolfsslTlsStream final : public TlsStream {
 public:
  ~WolfsslTlsStream() override {
    if (ssl) wolfSSL_free(ssl);
  }
  WOLFSSL* ssl = nullptr;
  std::shared_ptr<ServerContext> server;
  std::shared_ptr<ClientContext> client;
  std::string alpn;
  std::string in;  // received, not yet taken by wolfSSL
  size_t inPos = 0;
  std::string out;  // produced, not yet taken by the caller
  std::string peerDer;
  std::string why;
  bool proven = false;
  bool probe = false;
  bool accepted = false;

  void receive(const uint8_t* data, size_t len) override {
    if (inPos == in.size()) {
      in.clear();
      inPos = 0;
    }
    in.append(reinterpret_cast<const char*>(data), len);
  }
  std::string takeOutgoing() override {
    std::string o;
    o.swap(out);
    return o;
  }
  Status handshake() override {
    const int rc = server ? wolfSSL_accept(ssl) : wolfSSL_connect(ssl);
    if (rc == WOLFSSL_SUCCESS) return Status::Ok;
    const int e = wolfSSL_get_error(ssl, rc);
    if (e == WOLFSSL_ERROR_WANT_READ || e == WOLFSSL_ERROR_WANT_WRITE) return Status::WantMore;
    return fail(e);
  }
  Status read(std::string& dst) override {
    char buf[16384];
    for (;;) {
      const int n = wolfSSL_read(ssl, buf, sizeof(buf));
      if (n > 0) {
        dst.append(buf, static_cast<size_t>(n));
        continue;
      }
      const int e = wolfSSL_get_error(ssl, n);
      if (e == WOLFSSL_ERROR_WANT_READ || e == WOLFSSL_ERROR_WANT_WRITE) return Status::Ok;
      if (e == WOLFSSL_ERROR_ZERO_RETURN) return Status::Closed;
      return fail(e);
    }
  }
  bool write(const uint8_t* data, size_t len) override {
    while (len > 0) {
      const int n = wolfSSL_write(ssl, data, static_cast<int>(len));
      if (n <= 0) {
        fail(wolfSSL_get_error(ssl, n));
        return false;
      }
      data += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }
  void close() override { wolfSSL_shutdown(ssl); }
  std::string failure() override { return why; }
  bool serverProven() override { return proven; }
  bool trustAccepted() override { return accepted; }
  std::string peerCertificateDer() override { return peerDer; }

  Status fail(int e) {
    if (why.empty()) {
      char buf[WOLFSSL_MAX_ERROR_SZ] = {};
      wolfSSL_ERR_error_string_n(static_cast<unsigned long>(e), buf, sizeof(buf));
      why = buf;
    }
    return Status::Failed;
  }
};

WolfsslTlsStream* streamOf(WOLFSSL* ssl) { return static_cast<WolfsslTlsStream*>(wolfSSL_get_app_data(ssl)); }

int streamRecv(WOLFSSL*, char* buf, int sz, void* ctx) {
  auto* self = static_cast<WolfsslTlsStream*>(ctx);
  const size_t have = self->in.size() - self->inPos;
  if (have == 0) return WOLFSSL_CBIO_ERR_WANT_READ;
  const size_t n = have < static_cast<size_t>(sz) ? have : static_cast<size_t>(sz);
  std::memcpy(buf, self->in.data() + self->inPos, n);
  self->inPos += n;
  return static_cast<int>(n);
}

int streamSend(WOLFSSL*, char* buf, int sz, void* ctx) {
  static_cast<WolfsslTlsStream*>(ctx)->out.append(buf, static_cast<size_t>(sz));
  return sz;
}

// A client that offered no protocol, or another one, is refused.
int checkStreamAlpn(WOLFSSL* ssl, void*) {
  char* name = nullptr;
  unsigned short len = 0;
  return wolfSSL_ALPN_GetProtocol(ssl, &name, &len) == WOLFSSL_SUCCESS && len == std::strlen(kAlpn) &&
                 std::memcmp(name, kAlpn, len) == 0
             ? 1
             : -1;
}

// The same rule as the QUIC path's check, for the leaf only.
int verifyStreamServer(int, WOLFSSL_X509_STORE_CTX* store) {
  auto* ssl = static_cast<WOLFSSL*>(wolfSSL_X509_STORE_CTX_get_ex_data(store, wolfSSL_get_ex_data_X509_STORE_CTX_idx()));
  WolfsslTlsStream* self = ssl ? streamOf(ssl) : nullptr;
  if (self == nullptr) return 0;
  const LeafCheck c = checkLeaf(store, self->client->trust, self->peerDer);
  if (!c.leaf) return 1;
  self->proven = c.proven;
  if (!c.accept) {
    self->why = c.failure;
    return 0;
  }
  self->accepted = true;
  if (self->probe) {
    self->why = "probe done";
    return 0;
  }
  return 1;
}

Error makeStreamServerContext(const TlsCertificate& cert, WOLFSSL_CTX*& out) {
  out = wolfSSL_CTX_new(wolfTLSv1_3_server_method());
  if (out == nullptr) return lastError("TLS/TCP server context");
  if (wolfSSL_CTX_set_cipher_list(out, kCiphers) != WOLFSSL_SUCCESS) return lastError("TLS/TCP cipher suites");
  if (wolfSSL_CTX_use_certificate_buffer(out, reinterpret_cast<const unsigned char*>(cert.certDer.data()),
                                         static_cast<long>(cert.certDer.size()),
                                         WOLFSSL_FILETYPE_ASN1) != WOLFSSL_SUCCESS) {
    return lastError("TLS/TCP certificate");
  }
  if (wolfSSL_CTX_use_PrivateKey_buffer(out, reinterpret_cast<const unsigned char*>(cert.keyDer.data()),
                                        static_cast<long>(cert.keyDer.size()),
                                        WOLFSSL_FILETYPE_ASN1) != WOLFSSL_SUCCESS) {
    return lastError("TLS/TCP private key");
  }
  wolfSSL_CTX_no_ticket_TLSv13(out);
  wolfSSL_CTX_set_cert_cb(out, checkStreamAlpn, nullptr);
  wolfSSL_CTX_SetIORecv(out, streamRecv);
  wolfSSL_CTX_SetIOSend(out, streamSend);
  return std::nullopt;
}

Error makeStreamClientContext(WOLFSSL_CTX*& out) {
  out = wolfSSL_CTX_new(wolfTLSv1_3_client_method());
  if (out == nullptr) return lastError("TLS/TCP client context");
  if (wolfSSL_CTX_set_cipher_list(out, kCiphers) != WOLFSSL_SUCCESS) return lastError("TLS/TCP cipher suites");
  wolfSSL_CTX_set_verify(out, WOLFSSL_VERIFY_PEER, verifyStreamServer);
  wolfSSL_CTX_SetIORecv(out, streamRecv);
  wolfSSL_CTX_SetIOSend(out, streamSend);
  return std::nullopt;
}

std::unique_ptr<WolfsslTlsStream> newStream(WOLFSSL_CTX* ctx, Error& err) {
  auto s = std::make_unique<WolfsslTlsStream>();
  s->ssl = wolfSSL_new(ctx);
  if (s->ssl == nullptr) {
    err = lastError("TLS/TCP session");
    return nullptr;
  }
  wolfSSL_set_app_data(s->ssl, s.get());
  wolfSSL_SetIOReadCtx(s->ssl, s.get());
  wolfSSL_SetIOWriteCtx(s->ssl, s.get());
  return s;
}

}  // namespace

std::unique_ptr<TlsStream> newServerTlsStream(const std::shared_ptr<ServerContext>& ctx, Error& err) {
  auto s = newStream(ctx->streamCtx, err);
  if (!s) return nullptr;
  s->server = ctx;
  wolfSSL_set_accept_state(s->ssl);
  if (wolfSSL_UseALPN(s->ssl, const_cast<char*>(kAlpn), static_cast<unsigned>(std::strlen(kAlpn)),
                      WOLFSSL_ALPN_FAILED_ON_MISMATCH) != WOLFSSL_SUCCESS) {
    err = lastError("TLS/TCP ALPN");
    return nullptr;
  }
  return s;
}

std::unique_ptr<TlsStream> newClientTlsStream(const std::shared_ptr<ClientContext>& ctx, const std::string& alpn,
                                              Error& err, bool probe) {
  auto s = newStream(ctx->streamCtx, err);
  if (!s) return nullptr;
  s->client = ctx;
  s->alpn = alpn;
  s->probe = probe;
  wolfSSL_set_connect_state(s->ssl);
  if (!s->alpn.empty() && wolfSSL_UseALPN(s->ssl, s->alpn.data(), static_cast<unsigned>(s->alpn.size()),
                                          WOLFSSL_ALPN_CONTINUE_ON_MISMATCH) != WOLFSSL_SUCCESS) {
    err = lastError("TLS/TCP ALPN");
    return nullptr;
  }
  return s;
}

}  // namespace velorift::tls

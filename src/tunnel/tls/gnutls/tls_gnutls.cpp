// The GnuTLS side of the TLS seam: TLS 1.3 sessions for ngtcp2 through
// ngtcp2_crypto_gnutls, ALPN "velorift-rdp" only, 0-RTT within a run.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tunnel/tls/tls_backend.h"

namespace velorift::tls {

namespace {

// Removing all versions and adding back TLS 1.3 leaves no older version to negotiate.
// Compatibility mode is off because QUIC carries handshake messages without TLS records, which
// leaves no place for its dummy ChangeCipherSpec.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305";

std::string text(int rc) { return gnutls_strerror(rc); }

}  // namespace

// Holds what all server sessions of a run share. Each member starts out null, so a context that
// makeServerContext gave up on halfway is still destroyed correctly. Sessions keep a shared_ptr to
// it because GnuTLS stores the credentials by pointer, without copying them.
class ServerContext {
 public:
  ~ServerContext() {
    if (cred) gnutls_certificate_free_credentials(cred);
    if (ticketKey.data) {
      // Whoever holds this key can decrypt the tickets made with it, so it is wiped before it is
      // freed.
      gnutls_memset(ticketKey.data, 0, ticketKey.size);
      gnutls_free(ticketKey.data);
    }
    if (antiReplay) gnutls_anti_replay_deinit(antiReplay);
  }
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_datum_t ticketKey{};
  gnutls_anti_replay_t antiReplay = nullptr;
};

class ClientContext {
 public:
  ~ClientContext() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  gnutls_certificate_credentials_t cred = nullptr;
  ServerTrust trust;
  // Empty until a first ticket arrives; storeTicket then overwrites it with each newer one.
  std::string ticket;  // session data of the latest ticket (engine thread only)
};

namespace {

// The anti-replay window check runs inside GnuTLS; no cross-run store exists
// because tickets die with the run's ticket key.
int acceptEarlyData(void*, time_t, const gnutls_datum_t*, const gnutls_datum_t*) { return 0; }

class GnutlsSession;

// The GnuTLS session pointer: ngtcp2's glue reads it as a conn_ref, so the
// conn_ref comes first; the back pointer serves our own callbacks.
struct SessionPtr {
  ngtcp2_crypto_conn_ref ref{};
  GnutlsSession* owner = nullptr;
};

// One QUIC TLS session for either side: server is set on a server's session and client on a
// client's, and the other stays null. GnuTLS and ngtcp2 hold the address of ptr, so the object
// must not move in memory; handing over the unique_ptr is fine.
class GnutlsSession final : public Session {
 public:
  GnutlsSession() { ptr.owner = this; }
  SessionPtr ptr;
  gnutls_session_t session = nullptr;
  std::shared_ptr<ServerContext> server;
  std::shared_ptr<ClientContext> client;
  std::string alpn;
  std::string failure;
  bool proven = false;

  // The body runs before the members are destroyed, so the session is gone before the shared
  // context with its credentials can be released.
  ~GnutlsSession() override {
    if (session) gnutls_deinit(session);
  }
  ngtcp2_crypto_conn_ref* connRef() override { return &ptr.ref; }
  void* nativeHandle() override { return session; }
  void onHandshakeCompleted() override {
    // Automatic tickets are turned off in newServerSession, so this call is what sends one. A
    // client session has no server context and does nothing here.
    if (server) gnutls_session_ticket_send(session, 1, 0);
  }
  std::string peerCertificateDer() override {
    // The first entry of the peer's list is its own certificate; any others would be issuers.
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (certs == nullptr || n == 0) return {};
    return std::string(reinterpret_cast<const char*>(certs[0].data), certs[0].size);
  }
  std::string localFailure() override { return failure; }
  bool serverProven() override { return proven; }
  bool earlyDataAccepted() override { return (gnutls_session_get_flags(session) & GNUTLS_SFLAGS_EARLY_DATA) != 0; }
};

// Valid only for sessions whose pointer is a SessionPtr. GnutlsTlsStream stores itself there
// instead, so its callbacks must do their own cast.
GnutlsSession* fromSession(gnutls_session_t s) { return static_cast<SessionPtr*>(gnutls_session_get_ptr(s))->owner; }

// Only "velorift-rdp": a client offering nothing or something else is
// refused with no_application_protocol.
int checkAlpn(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  // Serves the QUIC and the stream servers alike, and so uses only the session handle. The
  // selected name carries no terminating zero; comparing sizes first keeps memcmp within it.
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(s, &selected) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  if (selected.size != std::strlen(kAlpn) || std::memcmp(selected.data, kAlpn, selected.size) != 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

// The server's certificate is new at every run, so there is nothing to chain
// it to: the key proof (and a pin, if any) is what the client checks.
int verifyServerCertificate(gnutls_session_t s) {
  // GnuTLS calls this during the client's handshake, and a nonzero result ends it. The verdict's
  // text is kept for localFailure(), because GnuTLS itself would report only a general certificate
  // error.
  GnutlsSession* self = fromSession(s);
  const TrustVerdict v = judgeServerCertificate(self->peerCertificateDer(), self->client->trust);
  self->proven = v.proven;
  if (!v.accept) {
    self->failure = v.failure;
    return -1;
  }
  return 0;
}

// Keeps each ticket the server sends, for the context's next connection.
int storeTicket(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  GnutlsSession* self = fromSession(s);
  gnutls_datum_t data{};
  // Returns 0 even when the data cannot be read: a lost ticket costs only a later full handshake,
  // while an error from this hook would end the current connection.
  if (gnutls_session_get_data2(s, &data) != 0) return 0;
  self->client->ticket.assign(reinterpret_cast<const char*>(data.data), data.size);
  gnutls_free(data.data);
  return 0;
}

}  // namespace

// True of newClientSession, which offers the ticket storeTicket kept. The stream sessions below
// turn tickets off.
bool clientResumes() { return true; }

bool pbkdf2HmacSha256(const std::string& password, const std::string& salt, unsigned iterations, uint8_t* out,
                      size_t outLen) {
  // A GnuTLS datum has no const form, hence the casts; the password and salt are only read.
  gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(password.data())),
                   static_cast<unsigned>(password.size())};
  gnutls_datum_t sa{reinterpret_cast<unsigned char*>(const_cast<char*>(salt.data())),
                    static_cast<unsigned>(salt.size())};
  return gnutls_pbkdf2(GNUTLS_MAC_SHA256, &k, &sa, iterations, out, outLen) == 0;
}

void hmacSha256(const uint8_t* key, size_t keyLen, const std::string& message, uint8_t (&out)[32]) {
  // The function has no way to report an error, and returning would leave the caller with an unset
  // digest that looks like a real one.
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, key, keyLen, message.data(), message.size(), out) != 0) std::abort();
}

void randomBytes(uint8_t* out, size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, out, len) != 0) std::abort();  // no safe way on without randomness
}

// Each step runs only if the one before succeeded, so rc holds the first error. On failure the
// context's destructor frees whatever was already made.
std::shared_ptr<ServerContext> makeServerContext(const TlsCertificate& cert, Error& err) {
  auto ctx = std::make_shared<ServerContext>();
  int rc = gnutls_certificate_allocate_credentials(&ctx->cred);
  if (rc == 0) {
    // These datums borrow the strings in cert for the length of the call; GnuTLS parses them into
    // its own structures.
    gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.certDer.data())),
                     static_cast<unsigned>(cert.certDer.size())};
    gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.keyDer.data())),
                     static_cast<unsigned>(cert.keyDer.size())};
    rc = gnutls_certificate_set_x509_key_mem2(ctx->cred, &c, &k, GNUTLS_X509_FMT_DER, nullptr, 0);
  }
  if (rc >= 0) rc = gnutls_session_ticket_key_generate(&ctx->ticketKey);
  if (rc >= 0) rc = gnutls_anti_replay_init(&ctx->antiReplay);
  if (rc < 0) {
    err = text(rc);
    return nullptr;
  }
  gnutls_anti_replay_set_add_function(ctx->antiReplay, acceptEarlyData);
  gnutls_anti_replay_set_ptr(ctx->antiReplay, nullptr);
  return ctx;
}

std::shared_ptr<ClientContext> makeClientContext(const ServerTrust& trust, Error& err) {
  auto ctx = std::make_shared<ClientContext>();
  int rc = gnutls_certificate_allocate_credentials(&ctx->cred);
  if (rc < 0) {
    err = text(rc);
    return nullptr;
  }
  // Copied, because later handshakes read the rule through the context when the caller's object
  // may be gone.
  ctx->trust = trust;
  return ctx;
}

std::unique_ptr<Session> newServerSession(const std::shared_ptr<ServerContext>& ctx, Error& err) {
  auto s = std::make_unique<GnutlsSession>();
  s->server = ctx;
  // QUIC has no EndOfEarlyData message, so it is switched off on both sides. Tickets wait for
  // onHandshakeCompleted().
  int rc = gnutls_init(&s->session, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET |
                                        GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc == 0) rc = gnutls_priority_set_direct(s->session, kPriority, nullptr);
  if (rc == 0) rc = gnutls_session_ticket_enable_server(s->session, &ctx->ticketKey);
  // The ngtcp2 helper does not return a GnuTLS error code, so its failure is mapped to one that
  // text() can describe.
  if (rc == 0 && ngtcp2_crypto_gnutls_configure_server_session(s->session) != 0) rc = GNUTLS_E_INTERNAL_ERROR;
  if (rc == 0) rc = gnutls_credentials_set(s->session, GNUTLS_CRD_CERTIFICATE, ctx->cred);
  if (rc < 0) {
    err = text(rc);
    return nullptr;
  }
  gnutls_anti_replay_enable(s->session, ctx->antiReplay);
  // QUIC requires this exact value in tickets that allow early data; the real limit on early data
  // comes from QUIC's own flow control.
  gnutls_record_set_max_early_data_size(s->session, 0xffffffffu);
  gnutls_handshake_set_hook_function(s->session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, checkAlpn);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)),
                      static_cast<unsigned>(std::strlen(kAlpn))};
  gnutls_alpn_set_protocols(s->session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  // Has to be set before the handshake starts, since the ngtcp2 glue finds its connection through
  // this pointer.
  gnutls_session_set_ptr(s->session, &s->ptr);
  return s;
}

std::unique_ptr<Session> newClientSession(const std::shared_ptr<ClientContext>& ctx, const std::string& alpn,
                                          Error& err) {
  auto s = std::make_unique<GnutlsSession>();
  s->client = ctx;
  s->alpn = alpn;
  int rc = gnutls_init(&s->session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc == 0) rc = gnutls_priority_set_direct(s->session, kPriority, nullptr);
  if (rc == 0 && ngtcp2_crypto_gnutls_configure_client_session(s->session) != 0) rc = GNUTLS_E_INTERNAL_ERROR;
  if (rc == 0) rc = gnutls_credentials_set(s->session, GNUTLS_CRD_CERTIFICATE, ctx->cred);
  if (rc < 0) {
    err = text(rc);
    return nullptr;
  }
  gnutls_session_set_verify_function(s->session, verifyServerCertificate);
  gnutls_handshake_set_hook_function(s->session, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST,
                                     storeTicket);
  // The context's first connection has no ticket and so makes a full handshake, which runs the
  // trust check. A resumed one shows no certificate and rests on the check made when the ticket
  // was earned.
  if (!ctx->ticket.empty()) {
    // A ticket of another run fails to decrypt there: a full handshake.
    gnutls_datum_t t{reinterpret_cast<unsigned char*>(ctx->ticket.data()), static_cast<unsigned>(ctx->ticket.size())};
    gnutls_session_set_data(s->session, t.data, t.size);
  }
  // An empty name sends no ALPN extension at all, which checkAlpn on the server refuses.
  if (!s->alpn.empty()) {
    gnutls_datum_t a{reinterpret_cast<unsigned char*>(s->alpn.data()), static_cast<unsigned>(s->alpn.size())};
    gnutls_alpn_set_protocols(s->session, &a, 1, 0);
  }
  gnutls_session_set_ptr(s->session, &s->ptr);
  return s;
}

// ---- TLS over a byte stream (the TCP path) ----

namespace {

// The stream path keeps the middlebox compatibility mode: TCP crosses the
// boxes that network policies put in the way.
constexpr const char* kStreamPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305";

// Runs TLS over two memory buffers. receive() fills in and the pull callback drains it into
// GnuTLS; the push callback fills out and takeOutgoing() empties it. An empty in shows up as
// EAGAIN, which handshake() reports as WantMore and read() as Ok. Each step can leave bytes in
// out, even a failed handshake with its alert, so the caller has to collect them afterwards.
class GnutlsTlsStream final : public TlsStream {
 public:
  ~GnutlsTlsStream() override {
    if (session) gnutls_deinit(session);
  }
  gnutls_session_t session = nullptr;
  std::shared_ptr<ServerContext> server;
  std::shared_ptr<ClientContext> client;
  std::string alpn;
  std::string in;   // received, not yet taken by GnuTLS
  size_t inPos = 0;
  std::string out;  // produced, not yet taken by the caller
  std::string why;
  bool proven = false;
  bool probe = false;
  bool accepted = false;

  void receive(const uint8_t* data, size_t len) override {
    // The buffer is reset only once it is fully consumed. With 10 bytes held and inPos at 7, new
    // data goes behind the 3 unread ones; with inPos at 10 it starts again from empty.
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
    for (;;) {
      // Non-fatal results, such as a warning alert, fall through to another round of the loop.
      int rc = gnutls_handshake(session);
      if (rc == 0) return Status::Ok;
      if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return Status::WantMore;
      if (gnutls_error_is_fatal(rc)) {
        gnutls_alert_send_appropriate(session, rc);  // the peer learns why (no_application_protocol...)
        return fail(rc);
      }
    }
  }
  Status read(std::string& dst) override {
    // 16384 bytes is the largest plaintext a TLS record may carry, so one call can empty a whole
    // record.
    char buf[16384];
    for (;;) {
      ssize_t n = gnutls_record_recv(session, buf, sizeof(buf));
      if (n > 0) {
        dst.append(buf, static_cast<size_t>(n));
        continue;
      }
      // Data decrypted before the close_notify is already in dst, so dst can hold bytes when the
      // status is Closed.
      if (n == 0) return Status::Closed;
      // The input has run dry. GnuTLS keeps the bytes of a partial record and finishes it on a
      // later read().
      if (n == GNUTLS_E_AGAIN) return Status::Ok;
      if (n == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(static_cast<int>(n))) continue;
      return fail(static_cast<int>(n));
    }
  }
  bool write(const uint8_t* data, size_t len) override {
    // One send produces at most one record, so longer data takes several rounds: 40000 bytes go
    // out as 16384, 16384 and 7232.
    while (len > 0) {
      ssize_t n = gnutls_record_send(session, data, len);
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;  // the push below never blocks
      if (n < 0) {
        fail(static_cast<int>(n));
        return false;
      }
      data += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }
  // GNUTLS_SHUT_WR sends our close_notify without waiting for the peer's. It lands in out, so
  // takeOutgoing() is needed once more after this.
  void close() override { gnutls_bye(session, GNUTLS_SHUT_WR); }
  std::string failure() override { return why; }
  bool serverProven() override { return proven; }
  bool trustAccepted() override { return accepted; }
  std::string peerCertificateDer() override {
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (certs == nullptr || n == 0) return {};
    return std::string(reinterpret_cast<const char*>(certs[0].data), certs[0].size);
  }

  Status fail(int rc) {
    if (why.empty()) why = text(rc);  // the trust verdict, when it refused, comes first
    return Status::Failed;
  }
  // Gives GnuTLS a bare pointer to this object for both its callbacks and its transport, so it has
  // to run before the first handshake() and the object must stay where it is.
  void bindTransport() {
    gnutls_session_set_ptr(session, this);
    gnutls_transport_set_ptr(session, this);
    gnutls_transport_set_push_function(session, [](gnutls_transport_ptr_t p, const void* data, size_t len) {
      static_cast<GnutlsTlsStream*>(p)->out.append(static_cast<const char*>(data), len);
      return static_cast<ssize_t>(len);
    });
    gnutls_transport_set_pull_function(session, [](gnutls_transport_ptr_t p, void* data, size_t len) -> ssize_t {
      auto* self = static_cast<GnutlsTlsStream*>(p);
      const size_t have = self->in.size() - self->inPos;
      if (have == 0) {
        // GnuTLS reads the error from the session. Without EAGAIN it would take the -1 for a
        // broken transport and fail the connection.
        gnutls_transport_set_errno(self->session, EAGAIN);
        return -1;
      }
      // Handing over less than was asked for is allowed. If GnuTLS wants a 5-byte record header
      // and 3 bytes are here, it gets 3, and its next pull sees EAGAIN.
      const size_t n = have < len ? have : len;
      std::memcpy(data, self->in.data() + self->inPos, n);
      self->inPos += n;
      return static_cast<ssize_t>(n);
    });
    // Answers at once from the buffer. GnuTLS's default would wait on the transport pointer as if
    // it were a socket.
    gnutls_transport_set_pull_timeout_function(session, [](gnutls_transport_ptr_t p, unsigned) {
      auto* self = static_cast<GnutlsTlsStream*>(p);
      return self->in.size() > self->inPos ? 1 : 0;
    });
  }
};

// A probe returns -1 even for a server it trusts, so handshake() ends in Failed either way.
// accepted is set before that, and it is what tells a trusted server from a refused one, whose why
// holds the verdict's text.
int verifyStreamServer(gnutls_session_t s) {
  auto* self = static_cast<GnutlsTlsStream*>(gnutls_session_get_ptr(s));
  const TrustVerdict v = judgeServerCertificate(self->peerCertificateDer(), self->client->trust);
  self->proven = v.proven;
  if (!v.accept) {
    self->why = v.failure;
    return -1;
  }
  self->accepted = true;
  if (self->probe) {
    self->why = "probe done";
    return -1;
  }
  return 0;
}

}  // namespace

std::unique_ptr<TlsStream> newServerTlsStream(const std::shared_ptr<ServerContext>& ctx, Error& err) {
  auto s = std::make_unique<GnutlsTlsStream>();
  s->server = ctx;
  // With tickets off, only the credentials of the shared context are used here; its ticket key and
  // anti-replay state serve the QUIC sessions.
  int rc = gnutls_init(&s->session, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS);
  if (rc == 0) rc = gnutls_priority_set_direct(s->session, kStreamPriority, nullptr);
  if (rc == 0) rc = gnutls_credentials_set(s->session, GNUTLS_CRD_CERTIFICATE, ctx->cred);
  if (rc < 0) {
    err = text(rc);
    return nullptr;
  }
  gnutls_handshake_set_hook_function(s->session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, checkAlpn);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)),
                      static_cast<unsigned>(std::strlen(kAlpn))};
  gnutls_alpn_set_protocols(s->session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  s->bindTransport();
  return s;
}

std::unique_ptr<TlsStream> newClientTlsStream(const std::shared_ptr<ClientContext>& ctx, const std::string& alpn,
                                              Error& err, bool probe) {
  auto s = std::make_unique<GnutlsTlsStream>();
  s->client = ctx;
  s->alpn = alpn;
  s->probe = probe;
  int rc = gnutls_init(&s->session, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS);
  if (rc == 0) rc = gnutls_priority_set_direct(s->session, kStreamPriority, nullptr);
  if (rc == 0) rc = gnutls_credentials_set(s->session, GNUTLS_CRD_CERTIFICATE, ctx->cred);
  if (rc < 0) {
    err = text(rc);
    return nullptr;
  }
  // Tickets are off here, so no handshake is resumed and this check runs on each connection,
  // before the client's Finished.
  gnutls_session_set_verify_function(s->session, verifyStreamServer);
  if (!s->alpn.empty()) {
    gnutls_datum_t a{reinterpret_cast<unsigned char*>(s->alpn.data()), static_cast<unsigned>(s->alpn.size())};
    gnutls_alpn_set_protocols(s->session, &a, 1, 0);
  }
  s->bindTransport();
  return s;
}

}  // namespace velorift::tls

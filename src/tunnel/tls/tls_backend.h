#pragma once
// The TLS backend seam: the few TLS operations the QUIC engine needs, so a
// second backend (wolfSSL for the Windows build) can sit beside gnutls/.
// Everything else in the engine is backend-neutral ngtcp2 code.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <ngtcp2/ngtcp2_crypto.h>

#include "common/error.h"
#include "tunnel/certificate.h"
#include "tunnel/tls/server_trust.h"

namespace velorift::tls {

inline constexpr const char* kAlpn = "velorift-rdp";

// Per run: the certificate and key, the session ticket key (so 0-RTT works
// within the run and never across runs).
class ServerContext;
std::shared_ptr<ServerContext> makeServerContext(const TlsCertificate& cert, Error& err);

// Per client: no trust store (the server's certificate is self-signed and new
// at every run); `trust` is enforced during the handshake, before any of the
// client's data can be sent. It keeps the latest session ticket a server sent
// (backends that support resumption), and later sessions of the context offer
// it, with early data: a ticket only ever comes from a server that passed
// `trust`, and only that server can read what is sent under it.
class ClientContext;
std::shared_ptr<ClientContext> makeClientContext(const ServerTrust& trust, Error& err);

// One TLS session bound to one ngtcp2 connection. The engine fills connRef()
// before the handshake starts; the backend hands it to ngtcp2's crypto glue.
class Session {
 public:
  virtual ~Session() = default;
  virtual ngtcp2_crypto_conn_ref* connRef() = 0;
  virtual void* nativeHandle() = 0;
  // Server: sends the session ticket once the handshake is done.
  virtual void onHandshakeCompleted() = 0;
  // Client: the DER certificate the server presented (empty before).
  virtual std::string peerCertificateDer() = 0;
  // Why the handshake was refused locally (no proof, pin mismatch), if it was.
  virtual std::string localFailure() = 0;
  // Client: the certificate of this handshake proved the access key (false
  // on a resumed handshake, which shows no certificate).
  virtual bool serverProven() = 0;
  // Client: the server accepted this session's early data (0-RTT), which it
  // does only for a ticket of its own run.
  virtual bool earlyDataAccepted() = 0;
};

// TLS 1.3 over a byte stream (the tunnel's TCP path), with the run's
// certificate and ALPN and the client's trust rule. The backend never touches
// a socket: the caller hands in what arrived and sends what comes out, so the
// engine thread drives it like any other step. No tickets, no early data:
// every handshake shows the certificate and so carries the key proof.
class TlsStream {
 public:
  enum class Status {
    Ok,        // done (handshake), or every whole record read
    WantMore,  // handshake: waiting for the peer's next bytes
    Closed,    // the peer's close_notify: the end of its direction
    Failed,    // a protocol error, or the trust check refused the server
  };
  virtual ~TlsStream() = default;
  // Bytes received from the peer.
  virtual void receive(const uint8_t* data, size_t len) = 0;
  // Bytes to send to the peer, in order; the caller owns them from here.
  virtual std::string takeOutgoing() = 0;
  // Drives the handshake with what has arrived so far.
  virtual Status handshake() = 0;
  // Decrypts every whole record received so far, appending to `out`.
  virtual Status read(std::string& out) = 0;
  // Encrypts `len` bytes into the outgoing bytes; false on failure.
  virtual bool write(const uint8_t* data, size_t len) = 0;
  // close_notify: the end of our direction.
  virtual void close() = 0;
  // Why the last step failed (protocol error, or the trust verdict).
  virtual std::string failure() = 0;
  // Client: the server's certificate proved the access key.
  virtual bool serverProven() = 0;
  // Client: the DER certificate the server presented (empty before).
  virtual std::string peerCertificateDer() = 0;
  // Client: the trust check accepted the server's certificate.
  virtual bool trustAccepted() = 0;
};

std::unique_ptr<TlsStream> newServerTlsStream(const std::shared_ptr<ServerContext>& ctx, Error& err);
// `probe`: the handshake only asks whether the server would be trusted. It
// ends itself right after the trust check (trustAccepted() tells the
// verdict), before our Finished, so the server never sees a connection.
std::unique_ptr<TlsStream> newClientTlsStream(const std::shared_ptr<ClientContext>& ctx, const std::string& alpn,
                                              Error& err, bool probe = false);

// Whether client contexts of this backend keep tickets and resume with 0-RTT.
bool clientResumes();

// Cryptographically secure random bytes (connection IDs, tokens, secrets).
void randomBytes(uint8_t* out, size_t len);

// The library's PBKDF2-HMAC-SHA256 and HMAC-SHA256 (the access-key proof).
bool pbkdf2HmacSha256(const std::string& password, const std::string& salt, unsigned iterations, uint8_t* out,
                      size_t outLen);
void hmacSha256(const uint8_t* key, size_t keyLen, const std::string& message, uint8_t (&out)[32]);

std::unique_ptr<Session> newServerSession(const std::shared_ptr<ServerContext>& ctx, Error& err);
// `alpn` is "velorift-rdp" for every real client; tests offer others.
std::unique_ptr<Session> newClientSession(const std::shared_ptr<ClientContext>& ctx, const std::string& alpn,
                                          Error& err);

}  // namespace velorift::tls

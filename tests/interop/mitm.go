package main

// A man in the middle: a quic-go server with a certificate of its own that
// forwards every stream to the real velorift-tunnel and keeps what the client
// sent. Against it, velorift-client must send nothing unless told to accept an
// unproven server, and then it warns.

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"errors"
	"fmt"
	"io"
	"math/big"
	"net"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

type mitm struct {
	ln      quic.Listener
	mu      sync.Mutex
	streams int
	seen    bytes.Buffer // every byte any client sent on any stream
}

func startMITM(tunnelAddr string) (*mitm, error) {
	cert, err := selfSigned()
	if err != nil {
		return nil, err
	}
	ln, err := quic.ListenAddr("127.0.0.1:0", &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{alpn}}, nil)
	if err != nil {
		return nil, err
	}
	m := &mitm{ln: ln}
	go func() {
		for {
			conn, err := ln.Accept(context.Background())
			if err != nil {
				return
			}
			go m.forwardConnection(conn, tunnelAddr)
		}
	}()
	return m, nil
}

func (m *mitm) port() int { return m.ln.Addr().(*net.UDPAddr).Port }

func (m *mitm) forwardConnection(conn quic.Connection, tunnelAddr string) {
	up, err := quic.DialAddr(tunnelAddr, clientTLS(alpn), nil)
	if err != nil {
		conn.CloseWithError(1, "")
		return
	}
	defer up.CloseWithError(0, "")
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			return
		}
		m.mu.Lock()
		m.streams++
		m.mu.Unlock()
		u, err := up.OpenStreamSync(context.Background())
		if err != nil {
			s.CancelRead(0)
			s.Close()
			continue
		}
		go func() {
			io.Copy(io.MultiWriter(u, m.recorder()), s)
			u.Close()
		}()
		go func() {
			io.Copy(s, u)
			s.Close()
		}()
	}
}

type recordWriter struct{ m *mitm }

func (w recordWriter) Write(b []byte) (int, error) {
	w.m.mu.Lock()
	defer w.m.mu.Unlock()
	return w.m.seen.Write(b)
}

func (m *mitm) recorder() io.Writer { return recordWriter{m} }

func (m *mitm) got() (int, []byte) {
	m.mu.Lock()
	defer m.mu.Unlock()
	return m.streams, append([]byte(nil), m.seen.Bytes()...)
}

func (m *mitm) close() { m.ln.Close() }

// mitmCases: the same interceptor, once against a plain client and once
// against one that accepts unproven servers.
func mitmCases(clientBin, tunnelBin string) []testCase {
	return []testCase{
		{"man in the middle: no byte reaches it, the client says the server did not prove the key", func() error {
			return withMITM(tunnelBin, func(m *mitm, key string) error {
				p, err := startProc("velorift-client (intercepted)", []string{"VELORIFT_KEY=" + key}, clientBin,
					"--server", fmt.Sprintf("127.0.0.1:%d", m.port()), "--listen", fmt.Sprintf("127.0.0.1:%d", freePort("tcp")))
				if err != nil {
					return err
				}
				if err := p.waitLine("did not prove that it knows the access key", 30*time.Second); err != nil {
					p.stopWith(9)
					return err
				}
				select {
				case <-p.exited:
				case <-time.After(10 * time.Second):
					p.stopWith(9)
					return errors.New("velorift-client went on after refusing the server")
				}
				if code := p.cmd.ProcessState.ExitCode(); code != 1 {
					return fmt.Errorf("velorift-client exited with %d, want 1", code)
				}
				if streams, seen := m.got(); streams != 0 || len(seen) != 0 {
					return fmt.Errorf("the man in the middle got %d stream(s) and %d byte(s)", streams, len(seen))
				}
				return nil
			})
		}},
		{"man in the middle, --accept-unproven-server: a warning, and the key reaches it", func() error {
			return withMITM(tunnelBin, func(m *mitm, key string) error {
				c, err := startClient(clientBin, m.port(), key, "--accept-unproven-server")
				if err != nil {
					return err
				}
				if err := c.proc.waitOutput("WARNING", 10*time.Second); err != nil {
					c.proc.stop()
					return err
				}
				if err := localRelay(c.listen, pattern(4, 64<<10)); err != nil {
					c.proc.stop()
					return err
				}
				if err := c.proc.stop(); err != nil {
					return err
				}
				if _, seen := m.got(); !bytes.Contains(seen, []byte(key)) {
					return errors.New("the key never passed the man in the middle: the case shows nothing")
				}
				return nil
			})
		}},
	}
}

// withMITM runs `f` with a real tunnel behind an interceptor.
func withMITM(tunnelBin string, f func(m *mitm, key string) error) error {
	key := "interop-mitm-key"
	echo, err := startEcho()
	if err != nil {
		return err
	}
	defer echo.ln.Close()
	tun, err := startTunnel(tunnelBin, key, echo.port())
	if err != nil {
		return err
	}
	m, err := startMITM(tun.addr)
	if err != nil {
		tun.proc.stop()
		return err
	}
	ferr := f(m, key)
	m.close()
	if err := tun.proc.stop(); err != nil && ferr == nil {
		ferr = err
	}
	return ferr
}

// provesKey: the tunnel's certificate carries the proof of its key, computed
// here independently.
func provesKey(addr string, key []byte) error {
	conn, err := quic.DialAddr(addr, clientTLS(alpn), nil)
	if err != nil {
		return err
	}
	defer conn.CloseWithError(0, "")
	certs := conn.ConnectionState().TLS.PeerCertificates
	if len(certs) != 1 {
		return fmt.Errorf("the tunnel presented %d certificates, want 1", len(certs))
	}
	want, err := serialFor(string(key), certs[0])
	if err != nil {
		return err
	}
	if certs[0].SerialNumber.Cmp(want) != 0 {
		return fmt.Errorf("serial %x, want %x", certs[0].SerialNumber, want)
	}
	other, _ := serialFor(string(key)+"x", certs[0])
	if certs[0].SerialNumber.Cmp(other) == 0 {
		return errors.New("the serial proves another key too")
	}
	return nil
}

func serialFor(key string, cert *x509.Certificate) (*big.Int, error) {
	return new(big.Int).SetBytes(serialTag(key, cert.RawSubjectPublicKeyInfo)), nil
}

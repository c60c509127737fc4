package main

// Go's crypto/tls client -> velorift-tunnel's TCP path (TLS 1.3 over TCP on
// the tunnel's port number): the same stream table as over QUIC, one TLS
// connection per case, on tunnels of their own (the refusal brake counts
// wrong keys per address across both paths). The server's close_notify is
// the FIN; a TCP end without it is no clean end.

import (
	"bytes"
	"crypto/tls"
	"errors"
	"fmt"
	"io"
	"net"
	"strings"
	"sync"
	"time"
)

// startTcpTunnel is startTunnel on a port whose TCP twin is free too.
func startTcpTunnel(bin string, key []byte, targetPort int) (*tunnelRun, error) {
	var lastErr error
	for attempt := 0; attempt < 5; attempt++ {
		tun, err := startTunnel(bin, string(key), targetPort)
		if err != nil {
			return nil, err
		}
		if lastErr = tun.proc.waitLine("TLS/TCP 备用通道监听启动成功", 5*time.Second); lastErr == nil {
			return tun, nil
		}
		tun.proc.stop()
	}
	return nil, lastErr
}

func dialTcpTunnel(addr string, protos ...string) (*tls.Conn, error) {
	d := &net.Dialer{Timeout: 10 * time.Second}
	return tls.DialWithDialer(d, "tcp", addr, clientTLS(protos...))
}

// readTlsToEnd names the end as readToEnd does: io.EOF is the tunnel's
// close_notify; crypto/tls reports a TCP end without one as
// io.ErrUnexpectedEOF.
func readTlsToEnd(c *tls.Conn, start time.Time) streamEnd {
	return readToEnd(c, c.SetReadDeadline, start, readWait)
}

func (c streamCase) runTcp(addr string, key []byte) error {
	conn, err := dialTcpTunnel(addr, alpn)
	if err != nil {
		return fmt.Errorf("TLS handshake: %v", err)
	}
	defer conn.Close()
	start := time.Now()
	if _, err := conn.Write(c.send(key)); err != nil {
		return fmt.Errorf("writing the preamble: %v", err)
	}
	var flood sync.WaitGroup
	switch c.then {
	case "fin":
		conn.CloseWrite()
	case "flood":
		flood.Add(1)
		go func() {
			defer flood.Done()
			chunk := make([]byte, 64*1024)
			for i := 0; i < 32; i++ {
				if _, err := conn.Write(chunk); err != nil {
					return
				}
			}
			conn.CloseWrite()
		}()
	}
	end := readTlsToEnd(conn, start)
	flood.Wait()
	return c.check(end, 0, nil)
}

func relayTcp(addr string, key, payload []byte) error {
	conn, err := dialTcpTunnel(addr, alpn)
	if err != nil {
		return err
	}
	defer conn.Close()
	writeErr := make(chan error, 1)
	go func() {
		_, err := conn.Write(append(preamble(1, len(key), key), payload...))
		writeErr <- err
	}()
	conn.SetReadDeadline(time.Now().Add(60 * time.Second))
	got := make([]byte, 1+len(payload))
	if n, err := io.ReadFull(conn, got); err != nil {
		return fmt.Errorf("after %d of %d bytes: %w", n, len(got), err)
	}
	if err := <-writeErr; err != nil {
		return fmt.Errorf("writing: %v", err)
	}
	if got[0] != 0x00 {
		return fmt.Errorf("want reply 00, got % x", got[0])
	}
	if !bytes.Equal(got[1:], payload) {
		return fmt.Errorf("echo differs: %s", firstDiff(got[1:], payload))
	}
	conn.CloseWrite()
	if end := readTlsToEnd(conn, time.Now()); end.kind != endFIN || len(end.data) != 0 {
		return fmt.Errorf("after the echo and the client's close_notify, want close_notify, got %s", end)
	}
	return nil
}

// The TCP path's certificate is the run's: one certificate whose serial
// proves the key, the same one QUIC clients see.
func tcpProvesKey(addr string, key []byte) error {
	conn, err := dialTcpTunnel(addr, alpn)
	if err != nil {
		return err
	}
	defer conn.Close()
	st := conn.ConnectionState()
	if st.Version != tls.VersionTLS13 {
		return fmt.Errorf("TLS version %x, want 1.3", st.Version)
	}
	if st.NegotiatedProtocol != alpn {
		return fmt.Errorf("ALPN %q, want %q", st.NegotiatedProtocol, alpn)
	}
	certs := st.PeerCertificates
	if len(certs) != 1 {
		return fmt.Errorf("the tunnel presented %d certificates, want 1", len(certs))
	}
	want, _ := serialFor(string(key), certs[0])
	if certs[0].SerialNumber.Cmp(want) != 0 {
		return fmt.Errorf("serial %x, want %x", certs[0].SerialNumber, want)
	}
	return nil
}

func tcpAlpnRefused(addr string) error {
	for _, protos := range [][]string{{"h3"}, {"velorift-rdp2", "velorift"}, {}} {
		conn, err := dialTcpTunnel(addr, protos...)
		if err == nil {
			// TLS 1.3: the server's verdict may arrive with the first read.
			conn.SetReadDeadline(time.Now().Add(readWait))
			_, err = conn.Read(make([]byte, 1))
			conn.Close()
		}
		if err == nil || !strings.Contains(err.Error(), "no application protocol") {
			return fmt.Errorf("ALPN %q: want the tunnel's no_application_protocol alert, got %v", protos, err)
		}
	}
	return nil
}

// tcpGarbage: bytes that are not TLS end the connection at once.
func tcpGarbage(addr string) error {
	c, err := net.DialTimeout("tcp", addr, 5*time.Second)
	if err != nil {
		return err
	}
	defer c.Close()
	start := time.Now()
	c.Write(pattern(7, 5000))
	c.SetReadDeadline(time.Now().Add(readWait))
	_, err = io.Copy(io.Discard, c)
	var ne net.Error
	if errors.As(err, &ne) && ne.Timeout() {
		return errors.New("the tunnel kept a connection that sent garbage open")
	}
	if took := time.Since(start); took > promptLimit {
		return fmt.Errorf("closed only after %v", took.Round(time.Millisecond))
	}
	return nil
}

func tcpSuite(bin string, key []byte, echoPort int) []result {
	tun, err := startTcpTunnel(bin, key, echoPort)
	if err != nil {
		return []result{{name: "TLS/TCP: setup", err: err}}
	}
	defer tun.proc.stop()
	dead, err := startTcpTunnel(bin, key, freePort("tcp"))
	if err != nil {
		return []result{{name: "TLS/TCP: setup (no target)", err: err}}
	}
	defer dead.proc.stop()
	var light []testCase
	for _, c := range streamCases() {
		c := c
		if c.then == "reset" {
			continue // a TCP reset takes the reply with it: nothing to compare
		}
		addr := tun.addr
		if c.dead {
			addr = dead.addr
		}
		light = append(light, testCase{name: "TLS/TCP stream: " + c.name, run: func() error { return c.runTcp(addr, key) }})
	}
	heavy := []testCase{
		{"TLS/TCP relay: 16 MiB each way through the echo target, byte-exact", func() error {
			start := time.Now()
			if err := relayTcp(tun.addr, key, pattern(3, 16<<20)); err != nil {
				return err
			}
			fmt.Printf("     16 MiB each way over TLS/TCP in %v\n", time.Since(start).Round(time.Millisecond))
			return nil
		}},
		{"TLS/TCP: the certificate's serial proves the key", func() error { return tcpProvesKey(tun.addr, key) }},
		{"TLS/TCP: ALPN other than velorift-rdp refused", func() error { return tcpAlpnRefused(tun.addr) }},
		{"TLS/TCP: garbage instead of a ClientHello ends the connection", func() error { return tcpGarbage(tun.addr) }},
	}
	results := runConcurrently(light)
	return append(results, runInOrder(heavy)...)
}

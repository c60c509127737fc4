package main

// quic-go client -> velorift-tunnel. Wherever the tunnel ends a stream, its
// sending direction must end with FIN after every byte it wrote (the reply
// byte included); a RESET_STREAM lets the client drop that byte, so no case
// may ever receive one.

import (
	"bytes"
	"context"
	"crypto/rand"
	"crypto/tls"
	"encoding/hex"
	"errors"
	"fmt"
	"io"
	"net"
	"strings"
	"sync"
	"syscall"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

const (
	preambleDeadline = 5 * time.Second
	// A stream the tunnel ends at once must end well before the preamble
	// deadline could have ended it instead.
	promptLimit = preambleDeadline - 500*time.Millisecond
	// The deadline itself fires at 5 s from the stream's arrival; a late
	// FIN beyond this is a fault of its own.
	deadlineLate = preambleDeadline + 3*time.Second
	readWait     = 15 * time.Second
)

type tunnelRun struct {
	addr string
	proc *proc
}

// startTunnel starts velorift-tunnel on a free UDP port; a port that another
// process takes between our probe and the tunnel's bind is replaced.
func startTunnel(bin, key string, targetPort int, extra ...string) (*tunnelRun, error) {
	var lastErr error
	for attempt := 0; attempt < 5; attempt++ {
		port := freePort("udp")
		args := append([]string{"--port", fmt.Sprint(port), "--target-port", fmt.Sprint(targetPort)}, extra...)
		p, err := startProc(fmt.Sprintf("velorift-tunnel :%d", port), []string{"VELORIFT_KEY=" + key}, bin, args...)
		if err != nil {
			return nil, err
		}
		if err := p.waitLine("QUIC 隧道监听启动成功", 20*time.Second); err != nil {
			lastErr = err
			p.stop()
			if strings.Contains(p.output(), "监听端口 UDP") {
				continue // port taken meanwhile
			}
			return nil, err
		}
		return &tunnelRun{addr: fmt.Sprintf("127.0.0.1:%d", port), proc: p}, nil
	}
	return nil, lastErr
}

func clientTLS(protos ...string) *tls.Config {
	// The tunnel's certificate is self-signed and new at every start.
	return &tls.Config{InsecureSkipVerify: true, NextProtos: protos}
}

func dialTunnel(addr string, tlsConf *tls.Config, log *frameLog) (quic.Connection, error) {
	return quic.DialAddr(addr, tlsConf, &quic.Config{Tracer: frameTracer{log: log}, HandshakeIdleTimeout: 10 * time.Second})
}

// One stream, one way of opening it, one expected answer.
type streamCase struct {
	name string
	send func(key []byte) []byte
	// After sending: "" keeps the stream open; "fin" closes the client's
	// side at once; "reset" resets it once the tunnel has acknowledged the
	// bytes (and read the expected reply, if any); "flood" keeps sending
	// 2 MiB.
	then     string
	dead     bool   // on the tunnel whose target port has no listener
	reply    []byte // exactly these bytes, then FIN
	deadline bool   // the FIN comes from the 5 s preamble deadline
}

func mutate(k []byte) []byte {
	w := append([]byte(nil), k...)
	w[len(w)-1] ^= 0x01
	return w
}

var (
	replyAccepted = []byte{0x00}
	replyRefused  = []byte{0xFF}
)

// The tunnel pauses an address after 10 failed key checks in a row (its
// brake on guessing), and every case here comes from 127.0.0.1: keep fewer
// than 10 wrong keys in this table, which runs before any other right key.
func streamCases() []streamCase {
	right := func(k []byte) []byte { return preamble(1, len(k), k) }
	return []streamCase{
		{name: "wrong key of the right length", send: func(k []byte) []byte { return preamble(1, len(k), mutate(k)) }, reply: replyRefused},
		{name: "key differing only in letter case", send: func(k []byte) []byte {
			u := []byte(strings.ToUpper(string(k)))
			return preamble(1, len(u), u)
		}, reply: replyRefused},
		{name: "proper prefix of the key, with its own length", send: func(k []byte) []byte { return preamble(1, len(k)-1, k[:len(k)-1]) }, reply: replyRefused},
		{name: "key extended by one byte, with its own length", send: func(k []byte) []byte {
			x := append(append([]byte(nil), k...), 'x')
			return preamble(1, len(x), x)
		}, reply: replyRefused},
		{name: "right key bytes under a length one short", send: func(k []byte) []byte { return preamble(1, len(k)-1, k) }, reply: replyRefused},
		{name: "zero-length key", send: func([]byte) []byte { return preamble(1, 0, nil) }, reply: replyRefused},
		{name: "version 2", send: func(k []byte) []byte { return preamble(2, len(k), k) }},
		{name: "version 0", send: func(k []byte) []byte { return preamble(0, len(k), k) }},
		{name: "key length 257 with 257 bytes", send: func(k []byte) []byte { return preamble(1, 257, bytes.Repeat([]byte{'k'}, 257)) }},
		{name: "key length 65535, nothing after", send: func([]byte) []byte { return preamble(1, 65535, nil) }},
		{name: "wrong key, then the client keeps sending", send: func(k []byte) []byte { return preamble(1, len(k), mutate(k)) }, then: "flood", reply: replyRefused},
		{name: "wrong key, then the client's FIN", send: func(k []byte) []byte { return preamble(1, len(k), mutate(k)) }, then: "fin", reply: replyRefused},
		{name: "nothing, then the client's FIN", send: func([]byte) []byte { return nil }, then: "fin"},
		{name: "two bytes, then the client's FIN", send: func(k []byte) []byte { return right(k)[:2] }, then: "fin"},
		{name: "two bytes, then the client's RESET_STREAM", send: func(k []byte) []byte { return right(k)[:2] }, then: "reset"},
		{name: "header and half the key, then the client's FIN", send: func(k []byte) []byte { return right(k)[:3+len(k)/2] }, then: "fin"},
		{name: "right key, then the client's FIN", send: right, then: "fin", reply: replyAccepted},
		{name: "right key, then the client's RESET_STREAM", send: right, then: "reset", reply: replyAccepted},
		{name: "right key, the target answers and closes first", send: func(k []byte) []byte { return append(right(k), closeNow...) },
			reply: []byte{0x00, 'b', 'y', 'e'}},
		{name: "right key, nothing listening on the target port", send: right, dead: true, reply: replyAccepted},
		{name: "one byte, then silence (header deadline)", send: func(k []byte) []byte { return right(k)[:1] }, deadline: true},
		{name: "header and part of the key, then silence (key deadline)", send: func(k []byte) []byte { return right(k)[:3+len(k)/2] }, deadline: true},
	}
}

func (c streamCase) run(conn quic.Connection, log *frameLog, key []byte) error {
	s, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		return fmt.Errorf("opening a stream: %v", err)
	}
	start := time.Now()
	if _, err := s.Write(c.send(key)); err != nil {
		return fmt.Errorf("writing the preamble: %v", err)
	}
	var flood sync.WaitGroup
	switch c.then {
	case "fin":
		s.Close()
	case "flood":
		flood.Add(1)
		go func() {
			defer flood.Done()
			chunk := make([]byte, 64*1024)
			for i := 0; i < 32; i++ {
				// STOP_SENDING from the tunnel ends this with a StreamError.
				if _, err := s.Write(chunk); err != nil {
					return
				}
			}
			s.Close()
		}()
	}
	if c.then == "reset" {
		// A reset overtakes data not yet sent, and a stream whose first
		// frame is its RESET_STREAM is one that ngtcp2 (0.12) never shows
		// the tunnel: it keeps no state for it and never sends on it.
		if !log.waitAcked(s.StreamID(), len(c.send(key)), readWait) {
			return fmt.Errorf("the tunnel did not acknowledge the first bytes within %v", readWait)
		}
		if len(c.reply) > 0 {
			// The reply first, so the reset cannot overtake the preamble.
			s.SetReadDeadline(start.Add(readWait))
			got := make([]byte, len(c.reply))
			if _, err := io.ReadFull(s, got); err != nil || !bytes.Equal(got, c.reply) {
				return fmt.Errorf("want reply % x before resetting, got % x (%v)", c.reply, got, err)
			}
			s.CancelWrite(0x11)
			end := readToEnd(s, s.SetReadDeadline, start, readWait)
			end.data = append(got, end.data...)
			return c.check(end, s.StreamID(), log)
		}
		s.CancelWrite(0x11)
	}
	end := readToEnd(s, s.SetReadDeadline, start, readWait)
	flood.Wait()
	return c.check(end, s.StreamID(), log)
}

func (c streamCase) check(end streamEnd, id quic.StreamID, log *frameLog) error {
	want := "no byte then FIN"
	if c.reply != nil {
		want = fmt.Sprintf("% x then FIN", c.reply)
	}
	if end.kind != endFIN || !bytes.Equal(end.data, c.reply) {
		return fmt.Errorf("want %s, got %s", want, end)
	}
	if log == nil {
		// TLS over TCP: no stream frames to look at.
	} else if code, ok := log.resetOf(id); ok {
		return fmt.Errorf("got %s as wanted, but the tunnel also sent RESET_STREAM (code %d) on the stream: a client may drop the data and FIN before it", end, code)
	}
	switch {
	case c.deadline && end.elapsed < preambleDeadline-50*time.Millisecond:
		return fmt.Errorf("want the FIN from the 5 s preamble deadline, got it after %v", end.elapsed.Round(time.Millisecond))
	case c.deadline && end.elapsed > deadlineLate:
		return fmt.Errorf("want the FIN at the 5 s preamble deadline, got it only after %v", end.elapsed.Round(time.Millisecond))
	case !c.deadline && end.elapsed > promptLimit:
		return fmt.Errorf("want %s at once, got it only after %v (as if a deadline had ended the stream)", want, end.elapsed.Round(time.Millisecond))
	}
	return nil
}

// relay sends `payload` behind the right preamble while reading the echo,
// then closes its side once every byte is back: the echo must be exact and
// the tunnel's side must then end with FIN.
func relay(s quic.Stream, key, payload []byte, log *frameLog) error {
	start := time.Now()
	writeErr := make(chan error, 1)
	go func() {
		// Preamble and first payload in one write: the tunnel keeps the bytes
		// behind the key for the target.
		_, err := s.Write(append(preamble(1, len(key), key), payload...))
		writeErr <- err
	}()
	s.SetReadDeadline(start.Add(60 * time.Second))
	got := make([]byte, 1+len(payload))
	if n, err := io.ReadFull(s, got); err != nil {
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
	s.Close()
	end := readToEnd(s, s.SetReadDeadline, time.Now(), readWait)
	if end.kind != endFIN || len(end.data) != 0 {
		return fmt.Errorf("after the echo and the client's FIN, want FIN, got %s", end)
	}
	if code, ok := log.resetOf(s.StreamID()); ok {
		return fmt.Errorf("the tunnel sent RESET_STREAM (code %d) on a relayed stream", code)
	}
	return nil
}

func tunnelSuite(bin string) int {
	kb := make([]byte, 8)
	rand.Read(kb)
	key := []byte("node_" + hex.EncodeToString(kb))
	echo, err := startEcho()
	if err != nil {
		return setupFailed("echo target", err)
	}
	tun, err := startTunnel(bin, string(key), echo.port())
	if err != nil {
		return setupFailed("velorift-tunnel", err)
	}
	// A second run whose target port has nothing listening.
	dead, err := startTunnel(bin, string(key), freePort("tcp"))
	if err != nil {
		return setupFailed("velorift-tunnel (no target)", err, tun.proc)
	}

	mainLog, deadLog := newFrameLog(), newFrameLog()
	mainConn, err := dialTunnel(tun.addr, clientTLS(alpn), mainLog)
	if err != nil {
		return setupFailed("quic-go handshake with velorift-tunnel", err, tun.proc, dead.proc)
	}
	deadConn, err := dialTunnel(dead.addr, clientTLS(alpn), deadLog)
	if err != nil {
		return setupFailed("quic-go handshake with velorift-tunnel (no target)", err, tun.proc, dead.proc)
	}

	// Every stream case on one connection each, side by side: the deadline
	// cases set the pace (5 s).
	var light []testCase
	for _, c := range streamCases() {
		c := c
		conn, log := mainConn, mainLog
		if c.dead {
			conn, log = deadConn, deadLog
		}
		light = append(light, testCase{name: "stream: " + c.name, run: func() error { return c.run(conn, log, key) }})
	}
	heavy := []testCase{
		{"relay: 16 MiB each way through the echo target, byte-exact", func() error {
			s, err := mainConn.OpenStreamSync(context.Background())
			if err != nil {
				return err
			}
			start := time.Now()
			if err := relay(s, key, pattern(1, 16<<20), mainLog); err != nil {
				return err
			}
			fmt.Printf("     16 MiB each way in %v\n", time.Since(start).Round(time.Millisecond))
			return nil
		}},
		{"several streams on one connection, ended one by one", func() error { return severalStreams(tun.addr, key) }},
		{"ALPN other than velorift-rdp refused", func() error { return alpnRefused(tun.addr) }},
		{"the certificate's serial proves the key (recomputed by a second implementation)", func() error {
			return provesKey(tun.addr, key)
		}},
		{"resumption with 0-RTT within one run", func() error { return zeroRTT(tun.addr, key) }},
		{"Retry followed: a tunnel that validates every new address first", func() error {
			return throughRetry(bin, key, echo.port())
		}},
	}
	results := runConcurrently(light)
	results = append(results, runInOrder(heavy)...)
	results = append(results, tcpSuite(bin, key, echo.port())...)

	mainConn.CloseWithError(0, "")
	deadConn.CloseWithError(0, "")
	var teardown []error
	for _, p := range []*proc{tun.proc, dead.proc} {
		if err := p.stop(); err != nil {
			teardown = append(teardown, err)
		}
	}
	return report(results, teardown)
}

// A run with --retry-threshold 0 answers every first Initial with a Retry;
// quic-go follows it and the connection carries a session as usual.
func throughRetry(bin string, key []byte, targetPort int) error {
	tun, err := startTunnel(bin, string(key), targetPort, "--retry-threshold", "0")
	if err != nil {
		return err
	}
	defer tun.proc.stop()
	log := newFrameLog()
	conn, err := dialTunnel(tun.addr, clientTLS(alpn), log)
	if err != nil {
		return fmt.Errorf("handshake through a Retry: %v", err)
	}
	defer conn.CloseWithError(0, "")
	s, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		return err
	}
	if err := relay(s, key, pattern(2, 64<<10), log); err != nil {
		return err
	}
	// The tunnel's own count says the handshake went through a Retry.
	tun.proc.cmd.Process.Signal(syscall.SIGUSR1)
	return tun.proc.waitLine("1 Retries sent, 0 tokens refused", 10*time.Second)
}

// Eight streams at once: six relay their own data, two are refused, and one
// of the relayed ones is reset by the client half-way; the others must not
// notice any of it.
func severalStreams(addr string, key []byte) error {
	log := newFrameLog()
	conn, err := dialTunnel(addr, clientTLS(alpn), log)
	if err != nil {
		return err
	}
	defer conn.CloseWithError(0, "")
	type outcome struct {
		i   int
		err error
	}
	done := make(chan outcome, 8)
	for i := 0; i < 8; i++ {
		go func(i int) {
			s, err := conn.OpenStreamSync(context.Background())
			if err != nil {
				done <- outcome{i, err}
				return
			}
			switch {
			case i >= 6:
				s.Write(preamble(1, len(key), mutate(key)))
				end := readToEnd(s, s.SetReadDeadline, time.Now(), readWait)
				if end.kind != endFIN || !bytes.Equal(end.data, replyRefused) {
					err = fmt.Errorf("refused stream: want ff then FIN, got %s", end)
				}
			case i == 5:
				s.Write(append(preamble(1, len(key), key), pattern(50, 256<<10)...))
				got := make([]byte, 1+64<<10)
				s.SetReadDeadline(time.Now().Add(readWait))
				if _, err = io.ReadFull(s, got); err == nil {
					s.CancelWrite(0x22)
					s.CancelRead(0x22)
				}
			default:
				err = relay(s, key, pattern(int64(10+i), 512<<10), log)
			}
			if err != nil {
				err = fmt.Errorf("stream %d: %v", i, err)
			}
			done <- outcome{i, err}
		}(i)
	}
	var errs []string
	for i := 0; i < 8; i++ {
		if o := <-done; o.err != nil {
			errs = append(errs, o.err.Error())
		}
	}
	if len(errs) > 0 {
		return errors.New(strings.Join(errs, "; "))
	}
	return nil
}

// alpnRefused: the handshake fails with CRYPTO_ERROR no_application_protocol
// (0x100 + alert 120).
func alpnRefused(addr string) error {
	for _, protos := range [][]string{{"h3"}, {"velorift-rdp2", "velorift"}} {
		conn, err := dialTunnel(addr, clientTLS(protos...), newFrameLog())
		if err == nil {
			conn.CloseWithError(0, "")
			return fmt.Errorf("ALPN %q: handshake completed, want it refused", protos)
		}
		var te *quic.TransportError
		if !errors.As(err, &te) || te.ErrorCode != 0x178 || !te.Remote {
			return fmt.Errorf("ALPN %q: want the tunnel's CRYPTO_ERROR 0x178 (no_application_protocol), got %v", protos, err)
		}
	}
	return nil
}

// notingCache tells when the tunnel's session ticket has arrived.
type notingCache struct {
	tls.ClientSessionCache
	got  chan struct{}
	once sync.Once
}

func (c *notingCache) Put(k string, s *tls.ClientSessionState) {
	c.ClientSessionCache.Put(k, s)
	if s != nil {
		c.once.Do(func() { close(c.got) })
	}
}

// gatedConn holds back every packet from the tunnel until opened: while it
// is shut the handshake cannot complete, so stream data written meanwhile
// can only leave as 0-RTT data. Only the plain PacketConn methods are
// offered, so quic-go reads through ReadFrom.
type gatedConn struct {
	c    net.PacketConn
	gate chan struct{}
	once sync.Once
}

func (g *gatedConn) open() { g.once.Do(func() { close(g.gate) }) }
func (g *gatedConn) ReadFrom(b []byte) (int, net.Addr, error) {
	<-g.gate
	return g.c.ReadFrom(b)
}
func (g *gatedConn) WriteTo(b []byte, a net.Addr) (int, error) { return g.c.WriteTo(b, a) }
func (g *gatedConn) Close() error                              { g.open(); return g.c.Close() }
func (g *gatedConn) LocalAddr() net.Addr                       { return g.c.LocalAddr() }
func (g *gatedConn) SetDeadline(t time.Time) error             { return g.c.SetDeadline(t) }
func (g *gatedConn) SetReadDeadline(t time.Time) error         { return g.c.SetReadDeadline(t) }
func (g *gatedConn) SetWriteDeadline(t time.Time) error        { return g.c.SetWriteDeadline(t) }

// zeroRTT: a first connection leaves a ticket; the second one, to the same
// run, resumes and sends its stream (preamble and payload) as 0-RTT data,
// which the tunnel must take.
func zeroRTT(addr string, key []byte) error {
	cache := &notingCache{ClientSessionCache: tls.NewLRUClientSessionCache(4), got: make(chan struct{})}
	tlsConf := clientTLS(alpn)
	tlsConf.ClientSessionCache = cache
	first, err := dialTunnel(addr, tlsConf, newFrameLog())
	if err != nil {
		return fmt.Errorf("first connection: %v", err)
	}
	s, err := first.OpenStreamSync(context.Background())
	if err == nil {
		err = relay(s, key, []byte("first"), newFrameLog())
	}
	if err != nil {
		return fmt.Errorf("first connection's stream: %v", err)
	}
	select {
	case <-cache.got:
	case <-time.After(10 * time.Second):
		return errors.New("the tunnel sent no session ticket on the first connection")
	}
	first.CloseWithError(0, "")

	udp, err := net.ListenPacket("udp", "127.0.0.1:0")
	if err != nil {
		return err
	}
	gated := &gatedConn{c: udp, gate: make(chan struct{})}
	defer gated.Close()
	raddr, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		return err
	}
	log := newFrameLog()
	// DialEarly returns once the ClientHello is out, with 0-RTT keys when
	// the ticket allows early data.
	early, err := quic.DialEarly(gated, raddr, "127.0.0.1", tlsConf, &quic.Config{Tracer: frameTracer{log: log}, HandshakeIdleTimeout: 10 * time.Second})
	if err != nil {
		return fmt.Errorf("second connection: %v", err)
	}
	defer early.CloseWithError(0, "")
	s, err = early.OpenStream()
	if err != nil {
		return fmt.Errorf("opening a stream before the handshake completed: %v", err)
	}
	payload := []byte("sent as 0-RTT data")
	if _, err := s.Write(append(preamble(1, len(key), key), payload...)); err != nil {
		return fmt.Errorf("writing before the handshake completed: %v", err)
	}
	for deadline := time.Now().Add(5 * time.Second); log.zeroRTTStreamPackets() == 0; time.Sleep(2 * time.Millisecond) {
		if time.Now().After(deadline) {
			return errors.New("no 0-RTT packet carried the stream: the resumed connection offered no early data")
		}
	}
	gated.open()
	s.SetReadDeadline(time.Now().Add(readWait))
	got := make([]byte, 1+len(payload))
	if _, err := io.ReadFull(s, got); err != nil {
		if errors.Is(err, quic.Err0RTTRejected) {
			return errors.New("the tunnel rejected 0-RTT on a ticket of its own run")
		}
		return fmt.Errorf("reading the answer to the 0-RTT stream: %v", err)
	}
	if !bytes.Equal(got, append([]byte{0x00}, payload...)) {
		return fmt.Errorf("0-RTT stream: want 00 and the echo, got % x", got)
	}
	s.Close()
	if end := readToEnd(s, s.SetReadDeadline, time.Now(), readWait); end.kind != endFIN || len(end.data) != 0 {
		return fmt.Errorf("0-RTT stream: after the client's FIN, want FIN, got %s", end)
	}
	if !early.ConnectionState().TLS.DidResume {
		return errors.New("the second connection did not resume the TLS session")
	}
	return nil
}

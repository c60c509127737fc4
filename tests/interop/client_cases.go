package main

// velorift-client -> a quic-go server that speaks the same stream handshake.
// The server's answer depends on the key it is shown, so each client process
// (one per key) meets one behaviour; the server notes how the client's
// sending direction ended on every stream, which must be a FIN.

import (
	"bytes"
	"context"
	"crypto/rand"
	"crypto/tls"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"os/signal"
	"path/filepath"
	"regexp"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

// What the quic-go server does after reading a key.
const (
	keyRelay   = "interop-relay-key"    // 0x00, then echo every byte
	keyRefuse  = "interop-refused-key"  // 0xFF, then FIN
	keySilent  = "interop-silent-key"   // FIN without a reply byte
	keyHold    = "interop-hold-key"     // no reply until the client's side ends
	keyHoldRST = "interop-hold-rst-key" // the same, for a local connection that is reset
	keyReset   = "interop-reset-key"    // 0x00, then RESET_STREAM of its side
)

var allKeys = []string{keyRelay, keyRefuse, keySilent, keyHold, keyHoldRST, keyReset}

// streamRecord is what the server saw of one stream from the client.
type streamRecord struct {
	key     string
	payload int     // bytes after the preamble
	end     endKind // how the client's sending direction ended
	desc    string
}

// The quic-go server runs as a child process ("serve" mode), so that a
// restart is a real one: a new process on the same port, after an orderly
// exit (CONNECTION_CLOSE to its clients) or a SIGKILL (nothing sent). It
// prints one "record" line per stream it has seen to the end.
type quicServer struct {
	self     string
	port     int
	resetKey string
	proc     *proc
	records  map[string]chan streamRecord
}

func newQuicServer() (*quicServer, error) {
	self, err := os.Executable()
	if err != nil {
		return nil, err
	}
	k := make([]byte, 32)
	rand.Read(k)
	srv := &quicServer{self: self, resetKey: hex.EncodeToString(k), records: map[string]chan streamRecord{}}
	for _, k := range allKeys {
		srv.records[k] = make(chan streamRecord, 16)
	}
	return srv, nil
}

func (srv *quicServer) onLine(l string) {
	f := strings.SplitN(l, "\t", 5)
	if len(f) != 5 || f[0] != "record" {
		return
	}
	n, _ := strconv.Atoi(f[3])
	if ch, ok := srv.records[f[1]]; ok {
		ch <- streamRecord{key: f[1], end: endKind(f[2]), payload: n, desc: f[4]}
	}
}

// start runs the server on srv.port (any free port the first time).
func (srv *quicServer) start() error {
	p, err := startProcWith("quic-go server", srv.onLine, nil, srv.self, "serve", strconv.Itoa(srv.port), srv.resetKey)
	if err != nil {
		return err
	}
	if err := p.waitLine("serving on ", 10*time.Second); err != nil {
		p.stop()
		return err
	}
	m := regexp.MustCompile(`serving on 127\.0\.0\.1:(\d+)`).FindStringSubmatch(p.output())
	if m == nil {
		p.stop()
		return fmt.Errorf("quic-go server printed no port: %s", p.output())
	}
	srv.port, _ = strconv.Atoi(m[1])
	srv.proc = p
	return nil
}

// stop: `graceful` closes every connection with CONNECTION_CLOSE; otherwise
// the process is killed and its clients hear nothing.
func (srv *quicServer) stop(graceful bool) error {
	if graceful {
		return srv.proc.stop()
	}
	return srv.proc.stopWith(syscall.SIGKILL)
}

// serveMain is the child: a quic-go server speaking the stream handshake.
// The same stateless reset key across restarts lets a new run answer the
// packets of an old run's connections with a stateless reset.
func serveMain(port, resetKeyHex string) int {
	resetKey, err := hex.DecodeString(resetKeyHex)
	if err != nil {
		fmt.Fprintln(os.Stderr, "bad reset key:", err)
		return 2
	}
	// It proves one key only: the relay client's. The others accept an
	// unproven server, so that each still meets its behaviour.
	cert, err := provenCertificate(keyRelay)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	ln, err := quic.ListenAddr("127.0.0.1:"+port, &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{alpn}},
		&quic.Config{StatelessResetKey: resetKey, MaxIdleTimeout: 30 * time.Second})
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	var outMu sync.Mutex
	record := func(r streamRecord) {
		outMu.Lock()
		defer outMu.Unlock()
		fmt.Printf("record\t%s\t%s\t%d\t%s\n", r.key, r.end, r.payload, r.desc)
	}
	fmt.Printf("serving on %s\n", ln.Addr())
	go func() {
		for {
			conn, err := ln.Accept(context.Background())
			if err != nil {
				return
			}
			go func() {
				for {
					s, err := conn.AcceptStream(context.Background())
					if err != nil {
						return
					}
					go handleServerStream(s, record)
				}
			}()
		}
	}()
	sig := make(chan os.Signal, 1)
	signal.Notify(sig, syscall.SIGTERM, syscall.SIGINT)
	<-sig
	ln.Close() // CONNECTION_CLOSE on every connection
	return 0
}

func handleServerStream(s quic.Stream, record func(streamRecord)) {
	start := time.Now()
	s.SetReadDeadline(start.Add(preambleDeadline))
	var hdr [3]byte
	if _, err := io.ReadFull(s, hdr[:]); err != nil || hdr[0] != 1 {
		s.Close()
		return
	}
	key := make([]byte, binary.BigEndian.Uint16(hdr[1:]))
	if _, err := io.ReadFull(s, key); err != nil {
		s.Close()
		return
	}
	s.SetReadDeadline(time.Time{})
	rec := streamRecord{key: string(key)}
	var end streamEnd
	switch rec.key {
	case keyRelay:
		s.Write([]byte{0x00})
		end, rec.payload = echoUntilEnd(s)
		s.Close()
	case keyRefuse, keySilent:
		if rec.key == keyRefuse {
			s.Write([]byte{0xFF})
		}
		s.Close()
		end = readToEnd(s, s.SetReadDeadline, time.Now(), readWait)
		rec.payload = len(end.data)
	case keyHold, keyHoldRST:
		end = readToEnd(s, s.SetReadDeadline, time.Now(), readWait)
		rec.payload = len(end.data)
		s.Close()
	case keyReset:
		s.Write([]byte{0x00})
		s.CancelWrite(0x33)
		end = readToEnd(s, s.SetReadDeadline, time.Now(), readWait)
		rec.payload = len(end.data)
	default:
		s.Write([]byte{0xFF})
		s.Close()
		return
	}
	rec.end, rec.desc = end.kind, end.String()
	record(rec)
}

// echoUntilEnd returns every byte as it comes and names the client's end.
func echoUntilEnd(s quic.Stream) (streamEnd, int) {
	n := 0
	buf := make([]byte, 64*1024)
	start := time.Now()
	for {
		k, err := s.Read(buf)
		if k > 0 {
			n += k
			if _, werr := s.Write(buf[:k]); werr != nil {
				return streamEnd{kind: endConn, err: werr, elapsed: time.Since(start)}, n
			}
		}
		if err != nil {
			// Classify the end as the other readers do.
			return readToEnd(errReader{err}, func(time.Time) error { return nil }, start, 0), n
		}
	}
}

type errReader struct{ err error }

func (r errReader) Read([]byte) (int, error) { return 0, r.err }

// record waits for the server's note of the next stream shown `key`.
func (srv *quicServer) record(key string) (streamRecord, error) {
	select {
	case r := <-srv.records[key]:
		return r, nil
	case <-time.After(readWait):
		return streamRecord{}, fmt.Errorf("the quic-go server saw no stream with key %q end within %v", key, readWait)
	}
}

func (r streamRecord) wantFIN() error {
	if r.end != endFIN {
		return fmt.Errorf("the client's sending direction ended with %s, want FIN", r.desc)
	}
	return nil
}

// clientRun is one velorift-client process with its own key and local port.
type clientRun struct {
	proc   *proc
	listen string
}

func startClient(bin string, serverPort int, key string, extra ...string) (*clientRun, error) {
	var lastErr error
	for attempt := 0; attempt < 5; attempt++ {
		listen := fmt.Sprintf("127.0.0.1:%d", freePort("tcp"))
		args := append([]string{"--server", fmt.Sprintf("127.0.0.1:%d", serverPort), "--listen", listen}, extra...)
		p, err := startProc("velorift-client "+key, []string{"VELORIFT_KEY=" + key}, bin, args...)
		if err != nil {
			return nil, err
		}
		if err := p.waitLine("listening on", 20*time.Second); err != nil {
			lastErr = err
			p.stop()
			if strings.Contains(p.output(), "cannot listen") {
				continue // the port was taken meanwhile
			}
			return nil, err
		}
		return &clientRun{proc: p, listen: listen}, nil
	}
	return nil, lastErr
}

// localRelay connects to the client's local port, sends `payload` while
// reading it back, half-closes and expects the end of the connection.
func localRelay(addr string, payload []byte) error {
	c, err := net.DialTimeout("tcp", addr, 5*time.Second)
	if err != nil {
		return err
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(60 * time.Second))
	werr := make(chan error, 1)
	go func() {
		_, err := c.Write(payload)
		werr <- err
	}()
	got := make([]byte, len(payload))
	if n, err := io.ReadFull(c, got); err != nil {
		return fmt.Errorf("local connection: after %d of %d echoed bytes: %v", n, len(payload), err)
	}
	if err := <-werr; err != nil {
		return fmt.Errorf("local connection: writing: %v", err)
	}
	if !bytes.Equal(got, payload) {
		return fmt.Errorf("echo through velorift-client differs: %s", firstDiff(got, payload))
	}
	c.(*net.TCPConn).CloseWrite()
	if n, err := c.Read(make([]byte, 1)); n != 0 || err == nil {
		return fmt.Errorf("local connection: want its end after the echo, got %d more byte(s), %v", n, err)
	}
	return nil
}

// localRefused: the local connection is closed without a byte.
func localClosed(addr string, send []byte) error {
	c, err := net.DialTimeout("tcp", addr, 5*time.Second)
	if err != nil {
		return err
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(readWait))
	c.Write(send)
	n, err := c.Read(make([]byte, 1))
	if n != 0 {
		return fmt.Errorf("local connection: want it closed without data, got data")
	}
	var ne net.Error
	if errors.As(err, &ne) && ne.Timeout() {
		return fmt.Errorf("local connection: still open after %v, want it closed", readWait)
	}
	return nil
}

var fingerprintLine = regexp.MustCompile(`server certificate SHA-256: ([0-9A-Fa-f:]+)`)

func clientSuite(bin string) int {
	srv, err := newQuicServer()
	if err == nil {
		err = srv.start()
	}
	if err != nil {
		return setupFailed("quic-go server", err)
	}
	clients := map[string]*clientRun{}
	started := []*proc{srv.proc}
	for _, k := range allKeys {
		var extra []string
		if k != keyRelay {
			extra = []string{"--accept-unproven-server"}
		}
		c, err := startClient(bin, srv.port, k, extra...)
		if err != nil {
			return setupFailed("velorift-client against the quic-go server", err, started...)
		}
		clients[k] = c
		started = append(started, c.proc)
	}

	cases := []testCase{
		{"key proof: the server proven by a second implementation is accepted without a warning", func() error {
			if strings.Contains(clients[keyRelay].proc.output(), "WARNING") {
				return fmt.Errorf("velorift-client warned about a proven server:\n%s", clients[keyRelay].proc.output())
			}
			if err := clients[keyRefuse].proc.waitOutput("WARNING", 10*time.Second); err != nil {
				return fmt.Errorf("velorift-client accepted an unproven server without a warning: %v", err)
			}
			return nil
		}},
		{"key proof: a server that proves another key is refused before a byte is sent", func() error {
			p, err := startProc("velorift-client (unproven)", []string{"VELORIFT_KEY=" + keySilent}, bin,
				"--server", fmt.Sprintf("127.0.0.1:%d", srv.port), "--listen", fmt.Sprintf("127.0.0.1:%d", freePort("tcp")))
			if err != nil {
				return err
			}
			if err := p.waitLine("did not prove that it knows the access key", 30*time.Second); err != nil {
				p.stopWith(syscall.SIGKILL)
				return err
			}
			<-p.exited
			if code := p.cmd.ProcessState.ExitCode(); code != 1 {
				return fmt.Errorf("velorift-client exited with %d, want 1", code)
			}
			return nil
		}},
		{"relay: 16 MiB each way, byte-exact, then FIN from the client", func() error {
			if err := localRelay(clients[keyRelay].listen, pattern(2, 16<<20)); err != nil {
				return err
			}
			r, err := srv.record(keyRelay)
			if err != nil {
				return err
			}
			if r.payload != 16<<20 {
				return fmt.Errorf("the server received %d payload bytes, want %d", r.payload, 16<<20)
			}
			return r.wantFIN()
		}},
		{"refusal (0xFF): explained in plain words, the client's side ends with FIN", func() error {
			c := clients[keyRefuse]
			if err := localClosed(c.listen, []byte("hello")); err != nil {
				return err
			}
			r, err := srv.record(keyRefuse)
			if err != nil {
				return err
			}
			if err := r.wantFIN(); err != nil {
				return err
			}
			return c.proc.waitLine("key refused", 5*time.Second)
		}},
		{"stream ended without a reply byte: said so, the client's side ends with FIN", func() error {
			c := clients[keySilent]
			if err := localClosed(c.listen, nil); err != nil {
				return err
			}
			r, err := srv.record(keySilent)
			if err != nil {
				return err
			}
			if err := r.wantFIN(); err != nil {
				return err
			}
			return c.proc.waitLine("without a reply byte", 5*time.Second)
		}},
		{"local connection closed before the reply: FIN after its byte", func() error {
			c, err := net.DialTimeout("tcp", clients[keyHold].listen, 5*time.Second)
			if err != nil {
				return err
			}
			c.Write([]byte("x"))
			c.Close()
			r, err := srv.record(keyHold)
			if err != nil {
				return err
			}
			if r.payload != 1 {
				return fmt.Errorf("the server received %d payload bytes before the end, want 1", r.payload)
			}
			return r.wantFIN()
		}},
		{"local connection reset (RST) before the reply: FIN", func() error {
			c, err := net.DialTimeout("tcp", clients[keyHoldRST].listen, 5*time.Second)
			if err != nil {
				return err
			}
			c.Write([]byte("yz"))
			c.(*net.TCPConn).SetLinger(0) // close with RST
			c.Close()
			r, err := srv.record(keyHoldRST)
			if err != nil {
				return err
			}
			return r.wantFIN()
		}},
		{"server resets its side after 0x00: the client's side ends with FIN", func() error {
			if err := localClosed(clients[keyReset].listen, []byte("abc")); err != nil {
				return err
			}
			r, err := srv.record(keyReset)
			if err != nil {
				return err
			}
			return r.wantFIN()
		}},
	}
	cases = append(cases, mitmCases(bin, filepath.Join(filepath.Dir(bin), "velorift-tunnel"))...)
	results := runConcurrently(cases)
	results = append(results, runInOrder([]testCase{
		{"reconnect after the server restarts (CONNECTION_CLOSE)", func() error {
			return restart(srv, clients[keyRelay], true)
		}},
		{"reconnect after the server restarts without a close (stateless reset)", func() error {
			return restart(srv, clients[keyRelay], false)
		}},
	})...)

	var teardown []error
	for _, k := range allKeys {
		if err := clients[k].proc.stop(); err != nil {
			teardown = append(teardown, err)
		}
	}
	if err := srv.stop(true); err != nil {
		teardown = append(teardown, err)
	}
	return report(results, teardown)
}

// restart replaces the server (same port, new certificate) and expects the
// client to come back on a new local connection with a new handshake.
func restart(srv *quicServer, c *clientRun, graceful bool) error {
	before := len(fingerprintLine.FindAllString(c.proc.output(), -1))
	if err := srv.stop(graceful); err != nil {
		return err
	}
	if err := srv.start(); err != nil {
		return fmt.Errorf("restarting the quic-go server on port %d: %v", srv.port, err)
	}
	if graceful {
		// The CONNECTION_CLOSE ends the client's connection at once.
		if err := c.proc.waitLine("connection to server lost", 10*time.Second); err != nil {
			return err
		}
	} else {
		// The client learns of the crash from the stateless reset that its
		// next packet draws; the local connection that sent it ends with the
		// old connection, as a Remote Desktop client's own reconnect expects.
		if err := localClosed(c.listen, []byte("over the old connection")); err != nil {
			return fmt.Errorf("first local connection after the crash: %v; velorift-client's output:\n%s", err, c.proc.output())
		}
		if err := c.proc.waitLine("connection to server lost", 10*time.Second); err != nil {
			return err
		}
	}
	if err := localRelay(c.listen, pattern(3, 256<<10)); err != nil {
		return fmt.Errorf("after the restart: %v", err)
	}
	if _, err := srv.record(keyRelay); err != nil {
		return err
	}
	fps := fingerprintLine.FindAllStringSubmatch(c.proc.output(), -1)
	if len(fps) != before+1 {
		return fmt.Errorf("want one new handshake after the restart, velorift-client printed %d certificate line(s) more", len(fps)-before)
	}
	if len(fps) >= 2 && fps[len(fps)-1][1] == fps[len(fps)-2][1] {
		return errors.New("the new handshake presented the old certificate")
	}
	return nil
}

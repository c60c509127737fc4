package main

// What both directions of the interop run share: the stream preamble, how a
// stream's end is read and named, a frame log per connection, the local TCP
// echo target, and the product's processes.

import (
	"bufio"
	"bytes"
	"context"
	"errors"
	"fmt"
	"io"
	mrand "math/rand"
	"net"
	"os"
	"os/exec"
	"strings"
	"sync"
	"syscall"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/logging"
)

const alpn = "velorift-rdp"

// preamble builds version, big-endian key length and key as given, so cases
// can lie about any field.
func preamble(version byte, length int, key []byte) []byte {
	b := []byte{version, byte(length >> 8), byte(length)}
	return append(b, key...)
}

// pattern is reproducible pseudo-random data: a relay that reorders, drops
// or repeats a chunk cannot produce the same bytes.
func pattern(seed int64, n int) []byte {
	b := make([]byte, n)
	mrand.New(mrand.NewSource(seed)).Read(b)
	return b
}

// firstDiff describes where two byte strings part, for failure messages.
func firstDiff(got, want []byte) string {
	n := len(got)
	if len(want) < n {
		n = len(want)
	}
	for i := 0; i < n; i++ {
		if got[i] != want[i] {
			return fmt.Sprintf("first difference at byte %d of %d (got %#02x, want %#02x)", i, len(want), got[i], want[i])
		}
	}
	return fmt.Sprintf("got %d bytes, want %d", len(got), len(want))
}

// endKind names how a peer's sending direction ended, as the reader saw it.
type endKind string

const (
	endFIN     endKind = "FIN"
	endReset   endKind = "RESET_STREAM"
	endTimeout endKind = "no end within the wait"
	endConn    endKind = "connection error"
)

type streamEnd struct {
	data    []byte
	kind    endKind
	code    quic.StreamErrorCode
	err     error
	elapsed time.Duration // from `start` to the end
}

func (e streamEnd) String() string {
	switch e.kind {
	case endReset:
		return fmt.Sprintf("%d byte(s) % x then RESET_STREAM (code %d) after %v", len(e.data), head(e.data), e.code, e.elapsed.Round(time.Millisecond))
	case endFIN:
		return fmt.Sprintf("%d byte(s) % x then FIN after %v", len(e.data), head(e.data), e.elapsed.Round(time.Millisecond))
	default:
		return fmt.Sprintf("%d byte(s) % x then %s (%v) after %v", len(e.data), head(e.data), e.kind, e.err, e.elapsed.Round(time.Millisecond))
	}
}

func head(b []byte) []byte {
	if len(b) > 8 {
		return b[:8]
	}
	return b
}

// readToEnd reads until the peer's direction ends. quic-go's Read returns
// io.EOF for a FIN and a *quic.StreamError for a RESET_STREAM, which keeps
// the two apart exactly.
func readToEnd(r io.Reader, setDeadline func(time.Time) error, start time.Time, wait time.Duration) streamEnd {
	_ = setDeadline(start.Add(wait))
	var buf bytes.Buffer
	chunk := make([]byte, 64*1024)
	for {
		n, err := r.Read(chunk)
		buf.Write(chunk[:n])
		if err == nil {
			continue
		}
		e := streamEnd{data: buf.Bytes(), err: err, elapsed: time.Since(start)}
		var se *quic.StreamError
		var ne net.Error
		switch {
		case errors.Is(err, io.EOF):
			e.kind = endFIN
		case errors.As(err, &se):
			e.kind, e.code = endReset, se.ErrorCode
		case errors.As(err, &ne) && ne.Timeout():
			e.kind = endTimeout
		default:
			e.kind = endConn
		}
		return e
	}
}

// frameLog records, per stream, the RESET_STREAM frames a connection
// received: a reset that arrives after the reader already saw the FIN is
// still a fault (another client may drop the data and FIN before it).
// STOP_SENDING is no fault: the tunnel may ask a refused client to stop.
type frameLog struct {
	mu      sync.Mutex
	resets  map[quic.StreamID]quic.StreamErrorCode
	sent0RT int // 0-RTT packets sent that carried stream data
	// What each sent packet (application packet number space) carried of
	// which stream, and how far each stream's data is acknowledged.
	sentStreams map[logging.PacketNumber][]streamSpan
	acked       map[quic.StreamID]logging.ByteCount
}

type streamSpan struct {
	id  quic.StreamID
	end logging.ByteCount
}

func newFrameLog() *frameLog {
	return &frameLog{resets: map[quic.StreamID]quic.StreamErrorCode{},
		sentStreams: map[logging.PacketNumber][]streamSpan{}, acked: map[quic.StreamID]logging.ByteCount{}}
}

// waitAcked waits until the peer has acknowledged a packet carrying the
// stream's bytes up to `end`: from then on the peer holds them, whatever the
// sender does next (a reset no longer takes them back).
func (l *frameLog) waitAcked(id quic.StreamID, end int, wait time.Duration) bool {
	deadline := time.Now().Add(wait)
	for time.Now().Before(deadline) {
		l.mu.Lock()
		got := l.acked[id]
		l.mu.Unlock()
		if got >= logging.ByteCount(end) {
			return true
		}
		time.Sleep(2 * time.Millisecond)
	}
	return false
}

func (l *frameLog) resetOf(id quic.StreamID) (quic.StreamErrorCode, bool) {
	l.mu.Lock()
	defer l.mu.Unlock()
	c, ok := l.resets[id]
	return c, ok
}

func (l *frameLog) zeroRTTStreamPackets() int {
	l.mu.Lock()
	defer l.mu.Unlock()
	return l.sent0RT
}

type frameTracer struct {
	logging.NullTracer
	log *frameLog
}

func (t frameTracer) TracerForConnection(context.Context, logging.Perspective, logging.ConnectionID) logging.ConnectionTracer {
	return connTracer{log: t.log}
}

type connTracer struct {
	logging.NullConnectionTracer
	log *frameLog
}

func (t connTracer) ReceivedPacket(_ *logging.ExtendedHeader, _ logging.ByteCount, frames []logging.Frame) {
	t.log.mu.Lock()
	defer t.log.mu.Unlock()
	for _, f := range frames {
		if f, ok := f.(*logging.ResetStreamFrame); ok {
			t.log.resets[f.StreamID] = f.ErrorCode
		}
	}
}

func (t connTracer) SentPacket(hdr *logging.ExtendedHeader, _ logging.ByteCount, _ *logging.AckFrame, frames []logging.Frame) {
	typ := logging.PacketTypeFromHeader(&hdr.Header)
	if typ != logging.PacketType0RTT && typ != logging.PacketType1RTT {
		return
	}
	t.log.mu.Lock()
	defer t.log.mu.Unlock()
	carried := false
	for _, f := range frames {
		if sf, ok := f.(*logging.StreamFrame); ok {
			carried = true
			t.log.sentStreams[hdr.PacketNumber] = append(t.log.sentStreams[hdr.PacketNumber], streamSpan{sf.StreamID, sf.Offset + sf.Length})
		}
	}
	if carried && typ == logging.PacketType0RTT {
		t.log.sent0RT++
	}
}

func (t connTracer) AcknowledgedPacket(level logging.EncryptionLevel, pn logging.PacketNumber) {
	if level != logging.Encryption1RTT && level != logging.Encryption0RTT {
		return
	}
	t.log.mu.Lock()
	defer t.log.mu.Unlock()
	for _, sp := range t.log.sentStreams[pn] {
		if sp.end > t.log.acked[sp.id] {
			t.log.acked[sp.id] = sp.end
		}
	}
	delete(t.log.sentStreams, pn)
}

// echoServer is the local TCP target behind the tunnel: it returns every
// byte and half-closes when its client does. A connection whose first bytes
// are closeNow is answered "bye" and closed at once, as a service that ends
// the session itself.
var closeNow = []byte("close-now")

type echoServer struct {
	ln net.Listener
}

func startEcho() (*echoServer, error) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		return nil, err
	}
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			go func() {
				defer c.Close()
				first := make([]byte, 64*1024)
				n, err := c.Read(first)
				if bytes.HasPrefix(first[:n], closeNow) {
					c.Write([]byte("bye"))
					return
				}
				if _, werr := c.Write(first[:n]); err != nil || werr != nil {
					return
				}
				io.Copy(c, c)
				c.(*net.TCPConn).CloseWrite()
			}()
		}
	}()
	return &echoServer{ln: ln}, nil
}

func (e *echoServer) port() int { return e.ln.Addr().(*net.TCPAddr).Port }


// proc is one of the product's executables, its output kept for checks and
// for failure reports.
type proc struct {
	name   string
	onLine func(string) // every line, as it comes (optional)
	cmd    *exec.Cmd
	mu     sync.Mutex
	out    bytes.Buffer // stdout and stderr, line by line as they came
	lines  chan string
	exited chan struct{}
}

var sanitizerMarks = []string{"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"}

func startProc(name string, env []string, bin string, args ...string) (*proc, error) {
	return startProcWith(name, nil, env, bin, args...)
}

func startProcWith(name string, onLine func(string), env []string, bin string, args ...string) (*proc, error) {
	p := &proc{name: name, onLine: onLine, lines: make(chan string, 4096), exited: make(chan struct{})}
	p.cmd = exec.Command(bin, args...)
	p.cmd.Env = append(os.Environ(), env...)
	// Nothing of ours outlives the run, even when ctest's timeout kills it.
	p.cmd.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}
	stdout, err := p.cmd.StdoutPipe()
	if err != nil {
		return nil, err
	}
	stderr, err := p.cmd.StderrPipe()
	if err != nil {
		return nil, err
	}
	if err := p.cmd.Start(); err != nil {
		return nil, err
	}
	var wg sync.WaitGroup
	for _, r := range []io.Reader{stdout, stderr} {
		wg.Add(1)
		go func(r io.Reader) {
			defer wg.Done()
			sc := bufio.NewScanner(r)
			sc.Buffer(make([]byte, 64*1024), 1024*1024)
			for sc.Scan() {
				p.mu.Lock()
				p.out.WriteString(sc.Text() + "\n")
				p.mu.Unlock()
				if p.onLine != nil {
					p.onLine(sc.Text())
				}
				select {
				case p.lines <- sc.Text():
				default:
				}
			}
		}(r)
	}
	go func() {
		wg.Wait()
		p.cmd.Wait()
		close(p.exited)
	}()
	return p, nil
}

func (p *proc) output() string {
	p.mu.Lock()
	defer p.mu.Unlock()
	return p.out.String()
}

// waitLine waits for a line containing `want`; it fails when the process
// exits first or the wait runs out.
func (p *proc) waitLine(want string, wait time.Duration) error {
	t := time.NewTimer(wait)
	defer t.Stop()
	for {
		select {
		case l := <-p.lines:
			if strings.Contains(l, want) {
				return nil
			}
		case <-p.exited:
			// Lines still queued may hold it.
			for {
				select {
				case l := <-p.lines:
					if strings.Contains(l, want) {
						return nil
					}
				default:
					return fmt.Errorf("%s exited before printing %q; output:\n%s", p.name, want, p.output())
				}
			}
		case <-t.C:
			return fmt.Errorf("%s printed no %q within %v; output:\n%s", p.name, want, wait, p.output())
		}
	}
}

// waitOutput waits for `want` anywhere in what the process printed so far,
// on either stream: lines of stdout and stderr arrive in no fixed order.
func (p *proc) waitOutput(want string, wait time.Duration) error {
	deadline := time.Now().Add(wait)
	for !strings.Contains(p.output(), want) {
		if time.Now().After(deadline) {
			return fmt.Errorf("%s printed no %q within %v; output:\n%s", p.name, want, wait, p.output())
		}
		time.Sleep(20 * time.Millisecond)
	}
	return nil
}

// stop ends the process with SIGTERM (both programs exit 0 on it) and
// reports a non-zero exit or a sanitizer report.
func (p *proc) stop() error {
	return p.stopWith(syscall.SIGTERM)
}

func (p *proc) stopWith(sig syscall.Signal) error {
	select {
	case <-p.exited:
	default:
		p.cmd.Process.Signal(sig)
		if sig == syscall.SIGKILL {
			<-p.exited
			return nil
		}
		select {
		case <-p.exited:
		case <-time.After(10 * time.Second):
			p.cmd.Process.Kill()
			<-p.exited
			return fmt.Errorf("%s did not exit within 10 s of SIGTERM", p.name)
		}
	}
	out := p.output()
	for _, m := range sanitizerMarks {
		if strings.Contains(out, m) {
			return fmt.Errorf("%s reported %q:\n%s", p.name, m, out)
		}
	}
	if code := p.cmd.ProcessState.ExitCode(); code != 0 {
		return fmt.Errorf("%s exited with status %d; output:\n%s", p.name, code, out)
	}
	return nil
}

// freePort asks the kernel for a port that is free now. Another process may
// take it before we bind it, so callers that start a program on it retry
// with a new port when the program reports the port taken.
func freePort(network string) int {
	switch network {
	case "udp":
		c, err := net.ListenPacket("udp", "127.0.0.1:0")
		if err != nil {
			return 0
		}
		defer c.Close()
		return c.LocalAddr().(*net.UDPAddr).Port
	default:
		l, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			return 0
		}
		defer l.Close()
		return l.Addr().(*net.TCPAddr).Port
	}
}

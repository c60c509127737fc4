// velorift-interop: the tunnel's wire protocol against a second QUIC stack
// (quic-go), in both directions, with the real executables.
//
//	velorift-interop tunnel BIN_DIR   quic-go client -> velorift-tunnel
//	velorift-interop client BIN_DIR   velorift-client -> quic-go server
//	velorift-interop serve PORT KEY   that quic-go server (a child of "client")
//
// Each case prints "ok" or "FAIL" with what was seen; the run ends with
// "N passed, N failed" and exits 1 when any case failed.
package main

import (
	"fmt"
	"os"
	"path/filepath"
	"regexp"
	"sync"
	"syscall"
	"time"
)

type testCase struct {
	name string
	run  func() error
}

type result struct {
	name    string
	err     error
	elapsed time.Duration
}

// INTEROP_ONLY (a regular expression over case names) narrows a run while
// chasing one case.
func selected(cases []testCase) []testCase {
	only := os.Getenv("INTEROP_ONLY")
	if only == "" {
		return cases
	}
	re := regexp.MustCompile(only)
	var out []testCase
	for _, c := range cases {
		if re.MatchString(c.name) {
			out = append(out, c)
		}
	}
	return out
}

// runConcurrently runs the cases side by side and returns their results in
// table order.
func runConcurrently(cases []testCase) []result {
	cases = selected(cases)
	res := make([]result, len(cases))
	var wg sync.WaitGroup
	for i, c := range cases {
		wg.Add(1)
		go func(i int, c testCase) {
			defer wg.Done()
			start := time.Now()
			err := c.run()
			res[i] = result{name: c.name, err: err, elapsed: time.Since(start)}
		}(i, c)
	}
	wg.Wait()
	return res
}

func runInOrder(cases []testCase) []result {
	cases = selected(cases)
	var res []result
	for _, c := range cases {
		start := time.Now()
		err := c.run()
		res = append(res, result{name: c.name, err: err, elapsed: time.Since(start)})
	}
	return res
}

func report(all []result, teardown []error) int {
	failed := 0
	for _, r := range all {
		if r.err != nil {
			failed++
			fmt.Printf("FAIL %s (%v): %v\n", r.name, r.elapsed.Round(time.Millisecond), r.err)
		} else {
			fmt.Printf("ok   %s (%v)\n", r.name, r.elapsed.Round(time.Millisecond))
		}
	}
	for _, e := range teardown {
		failed++
		fmt.Printf("FAIL teardown: %v\n", e)
	}
	fmt.Printf("%d passed, %d failed\n", len(all)+len(teardown)-failed, failed)
	if failed > 0 {
		return 1
	}
	return 0
}

func main() {
	// The 0-RTT case reads through a plain PacketConn, whose receive buffer
	// quic-go cannot size: its warning about that says nothing here.
	os.Setenv("QUIC_GO_DISABLE_RECEIVE_BUFFER_WARNING", "true")
	if len(os.Args) == 4 && os.Args[1] == "serve" {
		os.Exit(serveMain(os.Args[2], os.Args[3]))
	}
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: velorift-interop tunnel|client BIN_DIR")
		os.Exit(2)
	}
	bin := os.Args[2]
	var code int
	switch os.Args[1] {
	case "tunnel":
		code = tunnelSuite(filepath.Join(bin, "velorift-tunnel"))
	case "client":
		code = clientSuite(filepath.Join(bin, "velorift-client"))
	default:
		fmt.Fprintln(os.Stderr, "usage: velorift-interop tunnel|client BIN_DIR")
		code = 2
	}
	os.Exit(code)
}

// setupFailed stops the processes already started (none may outlive the
// run) and reports the failure.
func setupFailed(what string, err error, started ...*proc) int {
	for _, p := range started {
		if p != nil {
			p.stopWith(syscall.SIGKILL)
		}
	}
	fmt.Printf("FAIL setup: %s: %v\n0 passed, 1 failed\n", what, err)
	return 1
}

// h3client: the HTTP/3 test client of the direct-path tests. It checks the
// server's certificate against -ca and its name against the URL's host, dials
// -connect instead of resolving the host, and prints one JSON line per request.
//
// Modes: requests (default; several -url run at once on one connection, or
// one after another with -sequential; -first-fields K -first-field-size N
// add K fields of N bytes each to the first request only),
// -alpn P (a bare QUIC handshake offering only P), -goaway (sends GOAWAY on
// its control stream and reports how the server closes the connection),
// -flood (spoofed handshakes from many source addresses, see flood.go).
package main

import (
	"context"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

type multi []string

func (m *multi) String() string     { return strings.Join(*m, ",") }
func (m *multi) Set(v string) error { *m = append(*m, v); return nil }

// pattern yields n bytes of the repeating 0..255 pattern.
type pattern struct{ off, n int64 }

func (p *pattern) Read(b []byte) (int, error) {
	if p.off >= p.n {
		return 0, io.EOF
	}
	k := int64(len(b))
	if k > p.n-p.off {
		k = p.n - p.off
	}
	for i := int64(0); i < k; i++ {
		b[i] = byte((p.off + i) & 0xff)
	}
	p.off += k
	return int(k), nil
}

type result struct {
	URL        string              `json:"url"`
	Status     int                 `json:"status,omitempty"`
	Headers    map[string][]string `json:"headers,omitempty"`
	BodyLen    int64               `json:"body_len"`
	BodySHA256 string              `json:"body_sha256,omitempty"`
	Body       string              `json:"body,omitempty"`
	Error      string              `json:"error,omitempty"`
	DoneNanos  int64               `json:"done_ns"`
}

func main() {
	caFile := flag.String("ca", "", "PEM file of the trusted CA")
	connect := flag.String("connect", "", "UDP address to dial (HOST:PORT)")
	method := flag.String("method", "GET", "request method")
	var urls, headers multi
	flag.Var(&urls, "url", "request URL (repeatable: the requests run at once)")
	flag.Var(&headers, "H", "request field NAME: VALUE (repeatable)")
	bodySize := flag.Int64("body-size", -1, "send this many pattern bytes as the body")
	withLength := flag.Bool("with-length", false, "declare the body's length")
	alpn := flag.String("alpn", "", "only a QUIC handshake offering this ALPN protocol")
	goaway := flag.Bool("goaway", false, "send GOAWAY and report the server's close")
	serverName := flag.String("servername", "", "TLS server name for -alpn / -goaway")
	sequential := flag.Bool("sequential", false, "run the requests one after another (same connection)")
	firstFields := flag.Int("first-fields", 0, "add this many fields x-pad-I to the first request")
	firstFieldSize := flag.Int("first-field-size", 0, "the size of each -first-fields value")
	floodMode := flag.Bool("flood", false, "spoofed handshakes to -connect (see flood.go)")
	floodSources := flag.Int("flood-sources", 40, "-flood: source addresses")
	floodRate := flag.Int("flood-rate", 500, "-flood: Initials per second")
	floodSeconds := flag.Float64("flood-seconds", 3, "-flood: how long")
	flag.Parse()
	if *floodMode {
		flood(*connect, *serverName, *floodSources, *floodRate, *floodSeconds)
		return
	}

	pool := x509.NewCertPool()
	if *caFile != "" {
		pem, err := os.ReadFile(*caFile)
		if err != nil {
			fail(err)
		}
		pool.AppendCertsFromPEM(pem)
	}
	out := json.NewEncoder(os.Stdout)
	ctx, cancel := context.WithTimeout(context.Background(), 120*time.Second)
	defer cancel()

	if *alpn != "" || *goaway {
		protos := []string{"h3"}
		if *alpn != "" {
			protos = []string{*alpn}
		}
		conn, err := quic.DialAddrContext(ctx, *connect, &tls.Config{RootCAs: pool, ServerName: *serverName, NextProtos: protos}, nil)
		if err != nil {
			out.Encode(map[string]string{"error": err.Error()})
			return
		}
		if *goaway {
			ctrl, err := conn.OpenUniStream()
			if err != nil {
				fail(err)
			}
			// Control stream type, empty SETTINGS, GOAWAY for stream 0.
			ctrl.Write([]byte{0x00, 0x04, 0x00, 0x07, 0x01, 0x00})
			_, err = conn.AcceptStream(ctx)
			out.Encode(map[string]string{"error": fmt.Sprint(err)})
			return
		}
		out.Encode(map[string]string{"alpn": conn.ConnectionState().TLS.NegotiatedProtocol})
		conn.CloseWithError(0, "")
		return
	}

	rt := &http3.RoundTripper{
		TLSClientConfig:    &tls.Config{RootCAs: pool},
		DisableCompression: true,
		Dial: func(ctx context.Context, addr string, tlsCfg *tls.Config, cfg *quic.Config) (quic.EarlyConnection, error) {
			// The certificate is checked against the URL's host, whatever address is dialled.
			if host, _, err := net.SplitHostPort(addr); err == nil && tlsCfg.ServerName == "" {
				tlsCfg = tlsCfg.Clone()
				tlsCfg.ServerName = host
			}
			return quic.DialAddrEarlyContext(ctx, *connect, tlsCfg, cfg)
		},
	}
	defer rt.Close()
	start := time.Now()
	var wg sync.WaitGroup
	var mu sync.Mutex
	for i, u := range urls {
		fields := headers
		if i == 0 && *firstFields > 0 {
			fields = append([]string{}, headers...)
			pad := strings.Repeat("p", *firstFieldSize)
			for k := 0; k < *firstFields; k++ {
				fields = append(fields, fmt.Sprintf("X-Pad-%d: %s", k, pad))
			}
		}
		run := func(u string, fields []string) {
			r := do(ctx, rt, *method, u, fields, *bodySize, *withLength)
			r.DoneNanos = time.Since(start).Nanoseconds()
			mu.Lock()
			out.Encode(r)
			mu.Unlock()
		}
		if *sequential {
			run(u, fields)
			continue
		}
		wg.Add(1)
		go func(u string, fields []string) {
			defer wg.Done()
			run(u, fields)
		}(u, fields)
	}
	wg.Wait()
}

func do(ctx context.Context, rt *http3.RoundTripper, method, u string, headers []string, bodySize int64, withLength bool) result {
	r := result{URL: u}
	var body io.Reader
	if bodySize >= 0 {
		body = &pattern{n: bodySize}
	}
	req, err := http.NewRequestWithContext(ctx, method, u, body)
	if err != nil {
		r.Error = err.Error()
		return r
	}
	if bodySize >= 0 {
		if withLength {
			req.ContentLength = bodySize
		} else {
			req.ContentLength = -1
		}
	}
	for _, h := range headers {
		k, v, _ := strings.Cut(h, ":")
		req.Header.Add(strings.TrimSpace(k), strings.TrimSpace(v))
	}
	if host := req.Header.Get("Host"); host != "" {
		req.Host = host
	}
	resp, err := rt.RoundTrip(req)
	if err != nil {
		r.Error = err.Error()
		return r
	}
	defer resp.Body.Close()
	r.Status = resp.StatusCode
	r.Headers = resp.Header
	h := sha256.New()
	var small strings.Builder
	n, err := io.Copy(io.MultiWriter(h, &limited{&small, 4096}), resp.Body)
	r.BodyLen = n
	r.BodySHA256 = hex.EncodeToString(h.Sum(nil))
	r.Body = small.String()
	if err != nil {
		r.Error = err.Error()
	}
	return r
}

type limited struct {
	b   *strings.Builder
	max int
}

func (l *limited) Write(p []byte) (int, error) {
	if room := l.max - l.b.Len(); room > 0 {
		if len(p) < room {
			room = len(p)
		}
		l.b.Write(p[:room])
	}
	return len(p), nil
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, err)
	os.Exit(2)
}

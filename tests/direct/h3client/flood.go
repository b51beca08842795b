// The -flood mode: spoofed handshakes. One real Initial (this program's own
// first datagram of a QUIC dial, caught on a local socket) is decrypted and
// sent again and again under fresh connection ids from many source
// addresses, as a spoofer replaying a captured ClientHello would. Nobody
// ever completes these handshakes. The last source sends Initials with a
// forged Retry token instead. At the end one JSON line sums up what came back.
package main

import (
	"context"
	"crypto/aes"
	"crypto/cipher"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"encoding/json"
	"fmt"
	"net"
	"os"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
	"golang.org/x/crypto/hkdf"
)

var initialSaltV1 = []byte{0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
	0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a}

func expandLabel(secret []byte, label string, n int) []byte {
	full := "tls13 " + label
	info := []byte{byte(n >> 8), byte(n), byte(len(full))}
	info = append(info, full...)
	info = append(info, 0)
	out := make([]byte, n)
	if _, err := hkdf.Expand(sha256.New, secret, info).Read(out); err != nil {
		panic(err)
	}
	return out
}

// The client's Initial protection for a destination connection id.
type initialKeys struct {
	aead cipher.AEAD
	iv   []byte
	hp   cipher.Block
}

func keysFor(dcid []byte) initialKeys {
	secret := expandLabel(hkdf.Extract(sha256.New, dcid, initialSaltV1), "client in", 32)
	block, _ := aes.NewCipher(expandLabel(secret, "quic key", 16))
	aead, _ := cipher.NewGCM(block)
	hp, _ := aes.NewCipher(expandLabel(secret, "quic hp", 16))
	return initialKeys{aead, expandLabel(secret, "quic iv", 12), hp}
}

func (k initialKeys) nonce(pn uint64) []byte {
	n := append([]byte{}, k.iv...)
	for i := 0; i < 8; i++ {
		n[len(n)-1-i] ^= byte(pn >> (8 * i))
	}
	return n
}

func varint(b []byte) (uint64, int) {
	n := 1 << (b[0] >> 6)
	v := uint64(b[0] & 0x3f)
	for i := 1; i < n; i++ {
		v = v<<8 | uint64(b[i])
	}
	return v, n
}

func putVarint(v uint64) []byte {
	switch {
	case v < 1<<6:
		return []byte{byte(v)}
	case v < 1<<14:
		return []byte{byte(v>>8) | 0x40, byte(v)}
	default:
		return []byte{byte(v>>24) | 0x80, byte(v >> 16), byte(v >> 8), byte(v)}
	}
}

// A decrypted Initial, ready to be sealed again under other ids.
type capturedInitial struct {
	first              byte // unprotected
	version            []byte
	dcidLen            int
	scid               []byte // kept: the ClientHello names it in its transport parameters
	pn                 []byte
	plaintext, trailer []byte
}

func parseInitial(b []byte) (*capturedInitial, error) {
	if len(b) < 7 || b[0]&0xf0 != 0xc0 {
		return nil, fmt.Errorf("not an Initial")
	}
	p := 5
	dcid := b[p+1 : p+1+int(b[p])]
	p += 1 + len(dcid)
	scid := b[p+1 : p+1+int(b[p])]
	p += 1 + len(scid)
	tl, n := varint(b[p:])
	p += n + int(tl)
	length, n := varint(b[p:])
	p += n
	k := keysFor(dcid)
	hdr := append([]byte{}, b[:p+4]...)
	mask := make([]byte, 16)
	k.hp.Encrypt(mask, b[p+4:p+20])
	hdr[0] ^= mask[0] & 0x0f
	pnLen := int(hdr[0]&3) + 1
	hdr = hdr[:p+pnLen]
	var pn uint64
	for i := 0; i < pnLen; i++ {
		hdr[p+i] ^= mask[1+i]
		pn = pn<<8 | uint64(hdr[p+i])
	}
	plain, err := k.aead.Open(nil, k.nonce(pn), b[p+pnLen:p+int(length)], hdr)
	if err != nil {
		return nil, err
	}
	return &capturedInitial{hdr[0], b[1:5], len(dcid), scid, hdr[p : p+pnLen], plain, b[p+int(length):]}, nil
}

// The Initial again, under a fresh destination id, with `token` in its token field.
func (c *capturedInitial) seal(token []byte) []byte {
	dcid := make([]byte, c.dcidLen)
	rand.Read(dcid)
	scid := c.scid
	h := []byte{c.first}
	h = append(h, c.version...)
	h = append(h, byte(len(dcid)))
	h = append(h, dcid...)
	h = append(h, byte(len(scid)))
	h = append(h, scid...)
	h = append(h, putVarint(uint64(len(token)))...)
	h = append(h, token...)
	k := keysFor(dcid)
	h = append(h, putVarint(uint64(len(c.pn)+len(c.plaintext)+k.aead.Overhead()))...)
	pnOff := len(h)
	h = append(h, c.pn...)
	var pn uint64
	for _, x := range c.pn {
		pn = pn<<8 | uint64(x)
	}
	pkt := k.aead.Seal(h, k.nonce(pn), c.plaintext, h)
	mask := make([]byte, 16)
	k.hp.Encrypt(mask, pkt[pnOff+4:pnOff+20])
	pkt[0] ^= mask[0] & 0x0f
	for i := range c.pn {
		pkt[pnOff+i] ^= mask[1+i]
	}
	return append(pkt, c.trailer...)
}

// This program's own first Initial, caught on a local socket.
func captureInitial(serverName string) (*capturedInitial, error) {
	sink, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
	if err != nil {
		return nil, err
	}
	defer sink.Close()
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	go quic.DialAddrContext(ctx, sink.LocalAddr().String(),
		&tls.Config{ServerName: serverName, NextProtos: []string{"h3"}}, nil)
	buf := make([]byte, 65536)
	sink.SetReadDeadline(time.Now().Add(10 * time.Second))
	n, _, err := sink.ReadFromUDP(buf)
	if err != nil {
		return nil, err
	}
	return parseInitial(buf[:n])
}

type floodSource struct {
	conn           *net.UDPConn
	forged         bool
	sent, received int64
	mu             sync.Mutex
}

type floodReport struct {
	Sent        int     `json:"sent"`
	Retries     int     `json:"retries"`      // Retry packets
	Handshakes  int     `json:"handshakes"`   // spoofed handshakes the server took up (distinct ids it answered from)
	ForgedOther int     `json:"forged_other"` // answers to forged tokens that were not a bare close
	ForgedClose int     `json:"forged_close"`
	MaxRatio    float64 `json:"max_ratio"` // bytes received / bytes sent, worst source address
}

func flood(target, serverName string, sources int, rate int, seconds float64) {
	ini, err := captureInitial(serverName)
	if err != nil {
		fail(err)
	}
	to, err := net.ResolveUDPAddr("udp", target)
	if err != nil {
		fail(err)
	}
	var srcs []*floodSource
	for i := 0; i <= sources; i++ {
		ip := net.IPv4(127, 1, byte(i/250), byte(1+i%250))
		if i == 0 {
			ip = net.IPv4(127, 0, 0, 1) // the real visitor's own address too
		}
		c, err := net.ListenUDP("udp", &net.UDPAddr{IP: ip})
		if err != nil {
			fail(err)
		}
		srcs = append(srcs, &floodSource{conn: c, forged: i == sources})
	}
	var mu sync.Mutex
	rep := floodReport{}
	answered := map[string]bool{}
	var wg sync.WaitGroup
	for _, s := range srcs {
		wg.Add(1)
		go func(s *floodSource) {
			defer wg.Done()
			buf := make([]byte, 65536)
			for {
				n, _, err := s.conn.ReadFromUDP(buf)
				if err != nil {
					return
				}
				b := buf[:n]
				s.mu.Lock()
				s.received += int64(n)
				s.mu.Unlock()
				if n < 7 || b[0]&0x80 == 0 {
					continue
				}
				mu.Lock()
				switch {
				case b[0]&0x30 == 0x30:
					rep.Retries++
				case s.forged && b[0]&0x30 == 0 && n < 300:
					rep.ForgedClose++
				case s.forged:
					rep.ForgedOther++
				default:
					// Told apart by the id the server chose for each.
					p := 6 + int(b[5])
					if p < n && p+1+int(b[p]) <= n {
						answered[string(b[p+1:p+1+int(b[p])])] = true
					}
				}
				mu.Unlock()
			}
		}(s)
	}
	forgedToken := make([]byte, 80)
	rand.Read(forgedToken)
	forgedToken[0] = 0xb6 // a Retry token's first byte
	interval := time.Second / time.Duration(rate)
	end := time.Now().Add(time.Duration(seconds * float64(time.Second)))
	next := time.Now()
	for i := 0; time.Now().Before(end); i++ {
		s := srcs[i%len(srcs)]
		var token []byte
		if s.forged {
			token = forgedToken
		}
		pkt := ini.seal(token)
		if _, err := s.conn.WriteToUDP(pkt, to); err == nil {
			s.mu.Lock()
			s.sent += int64(len(pkt))
			s.mu.Unlock()
			rep.Sent++
		}
		next = next.Add(interval)
		if d := time.Until(next); d > 0 {
			time.Sleep(d)
		}
	}
	// What the server still sends for the handshakes it took up.
	time.Sleep(1500 * time.Millisecond)
	for _, s := range srcs {
		s.conn.Close()
	}
	wg.Wait()
	for _, s := range srcs {
		if s.sent > 0 {
			if r := float64(s.received) / float64(s.sent); r > rep.MaxRatio {
				rep.MaxRatio = r
			}
		}
	}
	rep.Handshakes = len(answered)
	json.NewEncoder(os.Stdout).Encode(rep)
}

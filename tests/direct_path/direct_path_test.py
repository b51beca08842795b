#!/usr/bin/env python3
"""The direct path end to end: the real program in web UI mode asks the
test gateway for it, the test plays the gateway's side (probe answer,
certificate signed by a test CA, activation, withdrawal) through the
gateway's admin port, and visitors reach the program's own HTTPS server on
port 443 with curl --resolve and Python's TLS client.

Usage: direct_path_test.py CLASS [CLASS...]   (unittest test classes of this file)

Environment (set by CTest): VELMORIX, TEST_GATEWAY, P2P_DOMAIN (the built-in
gateway host, the base of direct-path host names), H3CLIENT (the Go HTTP/3
client of tests/direct; without it the HTTP/3 class is skipped).

Each test runs in a network namespace of its own with only loopback up (see
fixture.py), except ThroughARouter's, which build a home router of
namespaces with tests/nat/netns-router.sh (named after this process, removed
afterwards). The program's HOME, XDG folders and current folder are the
test's own, so the data folder can be compared before and after.
"""
import json
import os
import socket
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fixture import (DAY, H3CLIENT, DirectPathTest, Router, WanGateway, csr_text, enter_netns,  # noqa: E402
                     host_of, in_netns, public_key_of, start_stund)
from vxtest import NETNS_ENV, WAIT, run_classes, run_in_private_netns, wait_until  # noqa: E402
from webui_test import call, post_json  # noqa: E402

AUTO_FAILED = r"auto-P2P: NAT traversal failed \(.+\), staying on relay sub=%s$"
INT64_MAX = 2 ** 63 - 1


class Negotiation(DirectPathTest):
    """The exchange up to the certificate, and its refusals."""

    def test_the_automatic_attempt_stays_on_the_relay(self):
        self.run_program()
        tid = self.add_tunnel("app")
        self.wait_log(r"^ INFO auto-P2P: attempting NAT traversal sub=app$")
        self.wait_log(AUTO_FAILED % "app")
        self.assertEqual(self.p2p_of(tid), ("off", None, None))
        self.assertEqual(self.sent("p2p_request"), [])
        self.assertNotIn("NAT traversal succeeded", self.prog.out.text())

    def test_enable_p2p_asks_for_port_443_each_time(self):
        self.run_program()
        tid = self.add_tunnel("app")
        for n in (1, 2):
            self.assertEqual(self.enable_p2p(tid), {"type": "p2p_request", "tunnel_id": tid, "listen_port": 443})
            self.wait_log(r"NAT traversal failed \(.+\), using port 443 \(manual forwarding assumed\)$", n)
            self.wait_log(r"P2P request sent tunnel_id=%s subdomain=app listen_port=443$" % tid, n)
            self.assertEqual(self.p2p_of(tid), ("pending", 443, None))
        self.assertEqual(len(self.sent("p2p_request")), 2)

    def test_a_client_the_gateway_cannot_reach_goes_off_and_keeps_its_port(self):
        self.run_program()
        tid = self.add_tunnel("app")
        for n, (error, shown) in enumerate([("port 443 closed", "port 443 closed"), (None, "not reachable")], 1):
            self.enable_p2p(tid)
            fields = {"tunnel_id": tid, "detected_ip": "127.0.0.1", "reachable": False}
            if error is not None:
                fields["error"] = error
            self.control("p2p_status", **fields)
            self.wait_log(r"^ INFO P2P: not eligible tunnel_id=%s err_msg=%s$" % (tid, shown))
            self.assertEqual(self.p2p_of(tid), ("off", 443, None), n)
        self.assertEqual(self.sent("p2p_cert_request"), [])
        self.assertEqual(self.cache_files(), [])

    def test_the_request_names_the_host_and_its_key_is_cached(self):
        self.run_program()
        tid = self.add_tunnel("app")
        self.enable_p2p(tid)
        csr = self.request_certificate(tid)
        self.wait_log(r"^ INFO P2P: client is reachable, generating CSR tunnel_id=%s detected_ip=127\.0\.0\.1$" % tid)
        text = csr_text(csr)
        self.assertIn("Subject: CN = " + host_of("app") + "\n", text)
        self.assertIn("DNS:" + host_of("app") + "\n", text)
        self.assertEqual(self.cache_files(), ["app.key.pem"])
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.certs, "app.key.pem")).st_mode), 0o600)
        self.assertEqual(public_key_of(self.cached("app", ".key.pem"), "key"), public_key_of(csr, "req"))
        self.assertEqual(self.p2p_of(tid), ("pending", 443, None))

    def test_a_refused_certificate_goes_off(self):
        self.run_program()
        tid = self.add_tunnel("app")
        for error, shown in [("rate limited", "rate limited"), (None, "unknown")]:
            self.enable_p2p(tid)
            self.request_certificate(tid)
            fields = {"tunnel_id": tid, "success": False}
            if error is not None:
                fields["error"] = error
            self.control("p2p_cert_response", **fields)
            self.wait_log(r"^ WARN P2P cert issuance failed tunnel_id=%s err_msg=%s$" % (tid, shown))
            self.assertEqual(self.p2p_of(tid), ("off", 443, None))
        self.assertEqual(self.sent("p2p_ready"), [])
        self.assertEqual(self.handshake("app"), "refused")

    def test_a_response_without_chain_or_key_leaves_the_tunnel_pending(self):
        self.run_program()
        tid = self.add_tunnel("app")
        self.enable_p2p(tid)
        # Before any P2pStatus the manager holds no key of the tunnel: a chain alone is not enough.
        leaf_key = self.ca.new_key()
        chain = self.ca.leaf_for_key(leaf_key, host_of("app"))
        self.control("p2p_cert_response", tunnel_id=tid, success=True, cert_chain_pem=chain)
        self.settle()
        self.request_certificate(tid)
        # A key without a chain is not enough either.
        self.control("p2p_cert_response", tunnel_id=tid, success=True, private_key_pem=leaf_key,
                     expires_at=int(time.time()) + 90 * DAY)
        self.settle()
        self.assertEqual(self.p2p_of(tid), ("pending", 443, None))
        self.assertEqual(self.sent("p2p_ready"), [])
        self.assertNotIn("cert received", self.prog.out.text())
        self.assertEqual(self.cache_files(), ["app.key.pem"])
        self.assertEqual(self.handshake("app"), "refused")


class Serving(DirectPathTest):
    """A certificate from the gateway brings the tunnel up on the program's
    own HTTPS server; activation and withdrawal."""

    def test_a_fresh_certificate_is_served_until_the_gateway_withdraws_the_path(self):
        self.run_program()
        tid = self.add_tunnel("app")
        self.enable_p2p(tid)
        csr = self.request_certificate(tid)
        chain, expires_at = self.answer_certificate(tid, csr)
        self.assertEqual(self.wait_sent("p2p_ready"), [{"type": "p2p_ready", "tunnel_id": tid, "listen_port": 443}])
        self.wait_log(r"^ INFO P2P: cert received, starting server tunnel_id=%s subdomain=app transport=tcp$" % tid)
        self.assertEqual(self.cache_files(), ["app.expires", "app.key.pem", "app.pem"])
        self.assertEqual((self.cached("app", ".pem"), self.cached("app", ".expires")), (chain, str(expires_at)))
        self.assertEqual(self.p2p_of(tid), ("pending", 443, None))
        self.assertServedDirectly("app")
        self.assertEqual(self.handshake("app"), ("ok", public_key_of(csr, "req")))

        self.control("p2p_activated", tunnel_id=tid, public_ip="198.51.100.4", dns_ttl=60)
        self.wait_log(r"^ INFO P2P activated! Traffic now direct\. tunnel_id=%s subdomain=app "
                      r"public_ip=198\.51\.100\.4 dns_ttl=60$" % tid)
        self.assertEqual(self.p2p_of(tid), ("active", 443, "198.51.100.4"))
        # Asking again while active sends the request again.
        self.enable_p2p(tid)
        self.assertEqual(self.p2p_of(tid), ("pending", 443, "198.51.100.4"))

        self.control("p2p_deactivated", tunnel_id=tid, reason="probe lost")
        self.wait_log(r"^ WARN P2P deactivated, falling back to relay tunnel_id=%s reason=probe lost$" % tid)
        self.assertEqual(self.p2p_of(tid), ("off", None, None))
        self.assertNotServed("app")  # the server runs on, without the name
        self.assertEqual(self.cache_files(), ["app.expires", "app.key.pem", "app.pem"])

        # The cached certificate brings it back without a new request.
        self.enable_p2p(tid)
        self.reachable(tid)
        self.wait_sent("p2p_ready", 2)
        self.wait_log(r"^ INFO P2P: reusing cached cert \u2014 skipping ACME tunnel_id=%s subdomain=app$" % tid)
        self.assertEqual(len(self.sent("p2p_cert_request")), 1)
        self.assertServedDirectly("app")

    def test_a_disconnect_stops_the_server_and_the_next_connection_starts_its_own(self):
        self.run_program()
        self.go_direct(self.add_tunnel("app"))
        self.assertServedDirectly("app")
        self.assertEqual(call("POST", "/api/disconnect").body, b'{"success":true}')
        wait_until(lambda: self.handshake("app") == "refused", "the HTTPS server to stop")
        self.assertEqual(call("POST", "/api/connect").body, b'{"success":true}')
        tid = self.add_tunnel("app")
        self.enable_p2p(tid)
        self.reachable(tid)
        self.wait_sent("p2p_ready", 2)
        self.assertServedDirectly("app")
        self.assertEqual(self.log_count("failed to start P2P server"), 0)

    def test_a_key_sent_by_the_gateway_is_served_and_cached(self):
        self.run_program()
        tid = self.add_tunnel("app")
        self.enable_p2p(tid)
        self.request_certificate(tid)
        key = self.ca.new_key()
        chain = self.ca.leaf_for_key(key, host_of("app"))
        self.control("p2p_cert_response", tunnel_id=tid, success=True, cert_chain_pem=chain, private_key_pem=key)
        self.wait_sent("p2p_ready")
        self.assertServedDirectly("app")
        self.assertEqual(self.handshake("app"), ("ok", public_key_of(key, "key")))
        self.assertEqual(self.cached("app", ".key.pem"), key)
        self.assertEqual(self.cache_files(), ["app.key.pem", "app.pem"])  # no expiry sent, none written

    def test_a_chain_that_does_not_load_goes_off_and_the_server_stays_for_the_next_tunnel(self):
        self.run_program()
        tid = self.add_tunnel("app")
        self.enable_p2p(tid)
        self.request_certificate(tid)
        self.control("p2p_cert_response", tunnel_id=tid, success=True, cert_chain_pem="not a certificate\n",
                     expires_at=int(time.time()) + 90 * DAY)
        self.wait_log(r"^ WARN failed to load cert into P2P server: .+ tunnel_id=%s$" % tid)
        self.assertEqual(self.p2p_of(tid), ("off", 443, None))
        self.assertNotServed("app")  # the started server is kept
        other = self.service("other")
        tid2 = self.add_tunnel("other", other)
        self.assertEqual(self.go_direct(tid2), {"type": "p2p_ready", "tunnel_id": tid2, "listen_port": 443})
        self.assertServedDirectly("other", other)
        self.assertEqual(len(self.sent("p2p_ready")), 1)
        self.assertEqual(self.log_count("failed to start P2P server"), 0)

    def test_a_taken_port_443_goes_off_and_the_next_tunnel_starts_a_server(self):
        taken = socket.socket()
        taken.bind(("0.0.0.0", 443))
        taken.listen()
        self.run_program()
        tid = self.add_tunnel("app")
        self.enable_p2p(tid)
        self.answer_certificate(tid, self.request_certificate(tid))
        self.wait_log(r"^ WARN failed to start P2P server: .*Address already in use")
        self.assertEqual(self.p2p_of(tid), ("off", 443, None))
        self.settle()
        self.assertEqual(self.sent("p2p_ready"), [])
        taken.close()
        other = self.service("other")
        tid2 = self.add_tunnel("other", other)
        self.go_direct(tid2)
        self.assertServedDirectly("other", other)


class Cache(DirectPathTest):
    """The certificate cache across restarts, and cached material that cannot be used."""

    def prefill(self, sub, key_pem, chain_pem, expires_at):
        os.makedirs(self.certs, mode=0o700, exist_ok=True)
        for suffix, text in ((".key.pem", key_pem), (".pem", chain_pem), (".expires", str(expires_at))):
            with open(os.path.join(self.certs, sub + suffix), "w") as f:
                f.write(text)

    def test_after_a_restart_the_cached_certificate_is_served_without_a_request(self):
        self.run_program()
        tid = self.add_tunnel("app")
        self.go_direct(tid)
        first = self.handshake("app")
        self.restart()
        tid2 = self.add_tunnel("app")
        self.enable_p2p(tid2)
        self.reachable(tid2)
        self.assertEqual(self.wait_sent("p2p_ready", 2)[-1], {"type": "p2p_ready", "tunnel_id": tid2,
                                                              "listen_port": 443})
        self.wait_log(r"^ INFO P2P: reusing cached cert \u2014 skipping ACME tunnel_id=%s subdomain=app$" % tid2)
        self.assertEqual(len(self.sent("p2p_cert_request")), 1)
        self.assertServedDirectly("app")
        self.assertEqual(self.handshake("app"), first)

    def test_a_chain_cached_without_expiry_is_requested_again_with_the_same_key(self):
        self.run_program()
        tid = self.add_tunnel("app")
        self.go_direct(tid, expires=False)
        self.assertEqual(self.cache_files(), ["app.key.pem", "app.pem"])
        key = self.cached("app", ".key.pem")
        self.restart()
        tid2 = self.add_tunnel("app")
        self.enable_p2p(tid2)
        csr = self.request_certificate(tid2)
        self.assertEqual(public_key_of(csr, "req"), public_key_of(key, "key"))
        self.assertNotIn("reusing cached cert", self.prog.out.text())

    def test_a_cached_chain_of_another_key_gives_a_new_request_for_the_cached_key(self):
        key = self.ca.new_key()
        stranger = self.ca.leaf_for_key(self.ca.new_key(), host_of("app"))
        self.prefill("app", key, stranger, int(time.time()) + 90 * DAY)
        self.run_program()
        tid = self.add_tunnel("app")
        self.enable_p2p(tid)
        csr = self.request_certificate(tid)
        self.assertEqual(public_key_of(csr, "req"), public_key_of(key, "key"))
        self.assertNotIn("reusing cached cert", self.prog.out.text())
        self.answer_certificate(tid, csr)
        self.wait_sent("p2p_ready")
        self.assertServedDirectly("app")

    def test_a_cached_certificate_that_does_not_load(self):
        # A key on a curve the HTTPS server cannot sign with, and its own leaf.
        def unusable(sub):
            key = self.ca.new_key("secp256k1")
            self.prefill(sub, key, self.ca.leaf_for_key(key, host_of(sub)), int(time.time()) + 90 * DAY)

        unusable("app")
        self.run_program()
        tid = self.add_tunnel("app")
        self.enable_p2p(tid)
        self.reachable(tid)
        self.wait_log(r"^ WARN failed to load cached cert into P2P server: ")
        self.assertEqual(self.p2p_of(tid), ("off", 443, None))
        wait_until(lambda: self.handshake("app") == "refused", "the server it started to go")
        self.assertEqual((self.sent("p2p_cert_request"), self.sent("p2p_ready")), ([], []))

        # The slot stayed empty: the next tunnel starts a server of its own.
        other = self.service("other")
        tid2 = self.add_tunnel("other", other)
        self.go_direct(tid2)
        self.assertServedDirectly("other", other)

        # Beside a running server the failure leaves the server to the others.
        unusable("third")
        tid3 = self.add_tunnel("third")
        self.enable_p2p(tid3)
        self.reachable(tid3)
        self.wait_log(r"^ WARN failed to load cached cert into P2P server: ", 2)
        self.assertEqual(self.p2p_of(tid3), ("off", 443, None))
        self.assertServedDirectly("other", other)
        self.assertEqual(len(self.sent("p2p_ready")), 1)


class Removal(DirectPathTest):
    """A tunnel that leaves the manager leaves the direct path with it."""

    def test_a_removed_and_a_closed_tunnel_are_no_longer_served(self):
        self.run_program()
        names = ("gone", "shut", "stays")
        services = {n: self.service(n) for n in names}
        ids = {n: self.add_tunnel(n, services[n]) for n in names}
        for n in names:
            self.go_direct(ids[n])
            self.assertServedDirectly(n, services[n])
        self.assertEqual(call("DELETE", "/api/tunnels/" + ids["gone"]).body, b'{"success":true}')
        self.gw.ok("tunnel-closed %s closed by the operator" % ids["shut"])
        self.wait_until_gone(ids["shut"])
        self.assertNotServed("gone")
        self.assertNotServed("shut")
        self.assertServedDirectly("stays", services["stays"])
        # The cache outlives the tunnels.
        self.assertEqual(len(self.cache_files()), 9)

    def wait_until_gone(self, tid):
        deadline = time.monotonic() + 60
        while tid in self.tunnels():
            self.assertLess(time.monotonic(), deadline, "the closed tunnel is still listed")
            time.sleep(0.05)


class BadInput(DirectPathTest):
    """What the gateway may send that the program must survive, writing
    nothing outside the certificate cache."""

    def test_hostile_subdomains_leave_the_file_tree_unchanged(self):
        self.run_program()
        key = self.ca.new_key()
        chain = self.ca.leaf_for_key(key, host_of("x"))
        for n, sub in enumerate(["..", "a/b", "a\\b", "C:x", ""], 1):
            tid = "hostile-%d" % n
            self.gw.ok("tunnel-policy once reply " + json.dumps(
                {"type": "tunnel_response", "success": True, "tunnel_id": tid, "url": "http://x.tunnel.test",
                 "subdomain": sub}, separators=(",", ":")))
            r = post_json("/api/tunnels", {"protocol": "http", "local_port": self.svc.port})
            self.assertEqual(json.loads(r.body)["tunnel"]["subdomain"], sub, r)
            self.wait_log(AUTO_FAILED % ".*", n)
            before = self.tree()
            self.enable_p2p(tid)
            self.reachable(tid)
            if sub:
                self.wait_log(r"^ WARN failed to generate CSR: .+ tunnel_id=%s$" % tid)
                self.assertEqual(self.p2p_of(tid)[0], "off", sub)
            else:
                self.wait_log(r"^ WARN P2P: tunnel not found for CSR generation tunnel_id=%s$" % tid)
            self.control("p2p_cert_response", tunnel_id=tid, success=True, cert_chain_pem=chain,
                         private_key_pem=key, expires_at=int(time.time()) + 90 * DAY)
            self.settle()
            self.assertEqual(self.tree(), before, sub)
        self.assertEqual(self.cache_files(), [])
        self.assertEqual(len(self.tunnels()), 5)

    def test_messages_for_unknown_tunnels_change_nothing(self):
        self.run_program()
        tid = self.add_tunnel("app")
        before = self.tree()
        key = self.ca.new_key()
        chain = self.ca.leaf_for_key(key, host_of("ghost"))
        self.reachable("ghost")
        self.wait_log(r"^ WARN P2P: tunnel not found for CSR generation tunnel_id=ghost$")
        self.control("p2p_status", tunnel_id="ghost", detected_ip="127.0.0.1", reachable=False)
        self.control("p2p_cert_response", tunnel_id="ghost", success=False)
        self.control("p2p_activated", tunnel_id="ghost", public_ip="203.0.113.9", dns_ttl=30)
        self.wait_log(r"^ INFO P2P activated! Traffic now direct\. tunnel_id=ghost subdomain= "
                      r"public_ip=203\.0\.113\.9 dns_ttl=30$")
        self.control("p2p_deactivated", tunnel_id="ghost", reason="gone")
        self.control("p2p_cert_response", tunnel_id="ghost", success=True, cert_chain_pem=chain,
                     private_key_pem=key, expires_at=int(time.time()) + 90 * DAY)
        self.settle()
        self.assertEqual(self.tree(), before)
        self.assertEqual(self.p2p_of(tid), ("off", None, None))
        # The tunnel the manager does know still goes direct.
        self.go_direct(tid)
        self.assertServedDirectly("app")

    def test_garbage_pem_and_expiries_out_of_range(self):
        self.run_program()
        tid = self.add_tunnel("app")
        self.enable_p2p(tid)
        csr = self.request_certificate(tid)
        outside = {k: v for k, v in self.tree().items() if not k.startswith(os.path.join("data", "velmorix"))}

        # Garbage chain and key with a negative expiry: the chain and expiry cached as sent, not served.
        self.control("p2p_cert_response", tunnel_id=tid, success=True, cert_chain_pem="-----BEGIN CERTIFICATE-----\n"
                     "AAAA\n-----END CERTIFICATE-----\n", private_key_pem="\x01garbage", expires_at=-5)
        self.wait_log(r"^ WARN failed to load cert into P2P server: .+ tunnel_id=%s$" % tid)
        self.assertEqual(self.cached("app", ".expires"), "-5")
        self.assertEqual(self.sent("p2p_ready"), [])
        # The garbage key is not cached: the request's key stays for later requests.
        self.assertEqual(public_key_of(self.cached("app", ".key.pem"), "key"), public_key_of(csr, "req"))

        # An expiry beyond 64-bit signed: the message is refused as a whole.
        chain = self.ca.sign(csr)
        self.control_text('{"type":"p2p_cert_response","tunnel_id":"%s","success":true,"cert_chain_pem":%s,'
                          '"expires_at":9223372036854775808}' % (tid, json.dumps(chain)))
        self.wait_log(r"^ERROR frame dispatch error: ")
        self.settle()
        self.assertEqual(self.sent("p2p_ready"), [])

        # The largest expiry: the key of the request serves the chain, and the expiry is kept.
        self.control("p2p_cert_response", tunnel_id=tid, success=True, cert_chain_pem=chain, expires_at=INT64_MAX)
        self.wait_sent("p2p_ready")
        self.assertServedDirectly("app")
        self.assertEqual(self.cached("app", ".expires"), str(INT64_MAX))
        self.assertEqual(public_key_of(self.cached("app", ".key.pem"), "key"), public_key_of(csr, "req"))
        self.assertEqual(sorted(self.cache_files()), ["app.expires", "app.key.pem", "app.pem"])
        now = {k: v for k, v in self.tree().items() if not k.startswith(os.path.join("data", "velmorix"))}
        self.assertEqual(now, outside)
        self.assertEqual(sorted(os.listdir(os.path.join(self.tmp, "data", "velmorix"))), ["certs"])


@unittest.skipUnless(H3CLIENT, "the Go HTTP/3 client was not built")
class Quic(DirectPathTest):
    """A STUN server on two loopback addresses (stund) sees the program's own
    address and port, an endpoint-independent mapping: the tunnels go onto
    the program's HTTP/3 server on the port STUN saw."""

    def setUp(self):
        super().setUp()
        self.env["VELMORIX_STUN_SERVERS"] = start_stund(self)

    def test_tunnels_join_the_http3_server_each_with_its_own_certificate(self):
        self.run_program()
        tid = self.add_tunnel("app", relay=False)
        m = self.prog.out.wait_for(r"auto-P2P: NAT traversal succeeded, requesting P2P listen_port=(\d+) sub=app "
                                   r"transport=quic$")
        port = int(m.group(1))
        self.assertEqual(self.sent("p2p_request"), [{"type": "p2p_request", "tunnel_id": tid, "listen_port": port}])
        self.assertEqual(self.p2p_of(tid), ("pending", port, None))
        self.answer_certificate(tid, self.request_certificate(tid))
        self.assertEqual(self.wait_sent("p2p_ready"), [{"type": "p2p_ready", "tunnel_id": tid, "listen_port": port,
                                                        "protocol": "quic"}])
        self.assertEqual(self.h3_get("app", port), (200, self.svc.body))

        # The second tunnel reuses the running server's port, without NAT traversal.
        other = self.service("other")
        tid2 = self.add_tunnel("other", other, relay=False)
        self.wait_log(r"^ INFO auto-P2P: reusing existing QUIC server port port=%d sub=other$" % port)
        self.assertEqual(self.sent("p2p_request")[-1], {"type": "p2p_request", "tunnel_id": tid2, "listen_port": port})
        self.answer_certificate(tid2, self.request_certificate(tid2))
        self.assertEqual(self.wait_sent("p2p_ready", 2)[-1], {"type": "p2p_ready", "tunnel_id": tid2,
                                                              "listen_port": port, "protocol": "quic"})
        # The client checks the name: each tunnel presents a certificate of its own.
        self.assertEqual(self.h3_get("other", port), (200, other.body))
        self.assertEqual(self.h3_get("app", port), (200, self.svc.body))
        self.withdraw_from_http3(tid2, "other", port)
        # Asked for again, the direct path reuses that port too.
        self.assertEqual(self.enable_p2p(tid), {"type": "p2p_request", "tunnel_id": tid, "listen_port": port})
        self.wait_log(r"^ INFO reusing existing QUIC P2P server port port=%d$" % port)
        self.assertEqual(self.handshake("app"), "refused")  # no HTTPS server was started


class ThroughARouter(DirectPathTest):
    """The program behind a home router made of namespaces (miniupnpd maps
    the port by UPnP), the gateway and the visitor on the "internet" side.
    Builds namespaces of its own: runs outside the private namespace."""

    ROUTERS = {
        "test_upnp_maps_443_and_a_visitor_reaches_the_tunnel_at_the_wan_address": {},
        # Without NAT-PMP: for a refused port miniupnpd's NAT-PMP searches its
        # port range for seconds and answers nothing meanwhile.
        "test_with_only_8443_allowed_the_visitor_on_8443_reaches_the_server_on_443": {"ALLOW_PORTS": "8443",
                                                                                      "NATPMP": "no"},
    }

    def setUp(self):
        if os.environ.get(NETNS_ENV) == "1":
            self.skipTest("builds namespaces of its own: run this class by name")
        state = tempfile.mkdtemp(prefix="velmorix-router-")
        self.addCleanup(shutil.rmtree, state, True)
        self.router = Router(state, **self.ROUTERS[self._testMethodName])
        self.addCleanup(self.router.down)
        home = os.open("/proc/self/ns/net", os.O_RDONLY)
        self.addCleanup(os.close, home)
        self.addCleanup(enter_netns, "/proc/self/fd/%d" % home)
        enter_netns("/run/netns/" + self.router.lan)  # this thread: the program's API and local service
        super().setUp()

    def gateway(self, *args):
        g = in_netns(self.router.wan, WanGateway, self.router.wan, "--listen", "11.77.0.2:0",
                     "--url-template", "http://{subdomain}.tunnel.test", *args)
        self.addCleanup(g.stop)
        return g

    def go_direct_through_the_router(self, external_port):
        self.run_program()
        tid = self.add_tunnel("app", relay=False)
        self.wait_log(r"auto-P2P: NAT traversal succeeded, requesting P2P listen_port=%d sub=app transport=tcp$"
                      % external_port)
        self.assertEqual(self.sent("p2p_request"), [{"type": "p2p_request", "tunnel_id": tid,
                                                     "listen_port": external_port}])
        self.assertEqual(self.p2p_of(tid), ("pending", external_port, None))
        self.answer_certificate(tid, self.request_certificate(tid, Router.WAN_IP))
        self.assertEqual(self.wait_sent("p2p_ready"), [{"type": "p2p_ready", "tunnel_id": tid,
                                                        "listen_port": external_port}])
        host = host_of("app")
        r = self.router.in_wan("curl", "-sS", "--noproxy", "*", "--max-time", "30", "--resolve",
                               "%s:%d:%s" % (host, external_port, Router.WAN_IP), "--cacert", self.ca.cert,
                               "https://%s:%d/" % (host, external_port))
        self.assertEqual((r.returncode, r.stdout), (0, self.svc.body), r.stderr.decode())

    def test_upnp_maps_443_and_a_visitor_reaches_the_tunnel_at_the_wan_address(self):
        self.go_direct_through_the_router(443)

    def test_with_only_8443_allowed_the_visitor_on_8443_reaches_the_server_on_443(self):
        self.go_direct_through_the_router(8443)
        listening = subprocess.run(["ss", "-Hltn"], capture_output=True, timeout=WAIT).stdout.decode()
        self.assertRegex(listening, r"0\.0\.0\.0:443\s")
        self.assertNotRegex(listening, r":8443\s")


if __name__ == "__main__":
    names = sys.argv[1:]
    if names and all(n.split(".")[0] == ThroughARouter.__name__ for n in names):
        run_classes(names, sys.modules[__name__])  # its own namespaces
    run_in_private_netns(names, sys.modules[__name__], os.path.abspath(__file__))

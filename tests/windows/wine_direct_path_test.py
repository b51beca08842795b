#!/usr/bin/env python3
"""The direct path of velmorix.exe under Wine, end to end: the program in web
UI mode with tunnels to local Linux services, the test playing the
gateway's side through the Linux test gateway's admin port as
tests/direct_path does (probe answer, certificate signed by a test CA,
activation, withdrawal), and Linux visitors: curl on the program's HTTPS
server, the Go HTTP/3 client on its QUIC server, bytes compared with the
services'.

Usage: wine_direct_path_test.py CLASS [CLASS...]   (unittest test classes of this file)

Environment (set by CTest): those of wine_fixture.py, P2P_DOMAIN (the
built-in gateway host, the base of direct-path host names), H3CLIENT (the Go
HTTP/3 client of tests/direct; without it the HTTP/3 case is skipped).

Each test runs in a loopback-only network namespace of its own with its own
wineserver (see wine_fixture.py): the HTTPS server takes port 443 and the UI
its default port there. Every Wine process start costs about a second, so
each test runs the program once and covers a whole path.
"""
import hashlib
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "direct_path"))
from fixture import H3CLIENT, LOG_FILTER, DirectPathSide, start_stund  # noqa: E402
from vxtest import MIB  # noqa: E402
from webui_test import API_KEY, SUCCESS, UI_PORT, WebUiTest, call  # noqa: E402
from wine_fixture import WineTest, main, program_folder  # noqa: E402


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class DirectPath(DirectPathSide, WineTest):
    """velmorix.exe in web UI mode on the default UI port with the stored
    key, against a test gateway that leaves the direct path to the test; the
    local services "app" (a short body) and "big" (3 MiB of random bytes).
    The firewall step's debug lines are shown."""

    gateway = WebUiTest.gateway
    assertReply = WebUiTest.assertReply

    def setUp(self):
        super().setUp()
        self.stub_browser()
        self.env.update(VELMORIX_LOG=LOG_FILTER + ",velmorix::p2p_quic_server=debug",
                        VELMORIX_STUN_SERVERS="stun.invalid:19302")
        os.makedirs(program_folder("config"))
        with open(os.path.join(program_folder("config"), "credentials.json"), "w") as f:
            json.dump({"api_key": API_KEY}, f)
        self.set_up_direct_path(self.gateway("--no-p2p-answer"), os.path.join(self.tmp, "ca"),
                                os.path.join(program_folder("data"), "certs"))
        self.big = self.service("big", os.urandom(3 * MIB))

    def start(self, server):
        c = self.start_exe("--server", server)
        c.out.wait_for(r"UI server listening on http://127\.0\.0\.1:%d\r?$" % UI_PORT)
        return c

    def test_https_serves_each_tunnel_until_it_is_removed(self):
        self.run_program()
        ids = {"app": self.add_tunnel("app"), "big": self.add_tunnel("big", self.big)}
        for tid in ids.values():
            self.assertEqual(self.go_direct(tid), {"type": "p2p_ready", "tunnel_id": tid, "listen_port": 443})
        self.wait_log(r"^ INFO P2P: cert received, starting server tunnel_id=%s subdomain=app transport=tcp$"
                      % ids["app"])
        self.assertEqual(self.cache_files(), sorted(sub + suffix for sub in ids
                                                    for suffix in (".expires", ".key.pem", ".pem")))
        self.control("p2p_activated", tunnel_id=ids["app"], public_ip="198.51.100.4", dns_ttl=60)
        self.wait_log(r"^ INFO P2P activated! Traffic now direct\. tunnel_id=%s subdomain=app "
                      r"public_ip=198\.51\.100\.4 dns_ttl=60$" % ids["app"])
        self.assertEqual(self.p2p_of(ids["app"]), ("active", 443, "198.51.100.4"))

        self.assertServedDirectly("app")
        r = self.direct_get("big")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual((len(r.stdout), sha256(r.stdout)), (len(self.big.body), sha256(self.big.body)))

        # Removed through the local API, the tunnel leaves the HTTPS server;
        # the server runs on for the other.
        self.assertReply(call("DELETE", "/api/tunnels/" + ids["big"]), SUCCESS)
        self.assertNotServed("big")
        self.assertServedDirectly("app")
        self.assertEqual(self.log_count("failed to start P2P server"), 0)

    @unittest.skipUnless(H3CLIENT, "the Go HTTP/3 client was not built (go missing)")
    def test_http3_serves_each_tunnel_until_the_gateway_withdraws_it(self):
        """STUN (stund on two loopback addresses) sees an endpoint-independent
        mapping: the automatic attempt puts the tunnels onto the HTTP/3
        server on the port STUN saw."""
        self.env["VELMORIX_STUN_SERVERS"] = start_stund(self)
        self.run_program()
        tid = self.add_tunnel("app", relay=False)
        port = int(self.wait_log(r"auto-P2P: NAT traversal succeeded, requesting P2P listen_port=(\d+) sub=app "
                                 r"transport=quic$").group(1))
        self.answer_certificate(tid, self.request_certificate(tid))
        self.assertEqual(self.wait_sent("p2p_ready"), [{"type": "p2p_ready", "tunnel_id": tid, "listen_port": port,
                                                        "protocol": "quic"}])
        # The firewall step runs netsh through the command runner. Wine's
        # netsh is a stub that answers every command with success and no
        # output, which reads as the rule being there already.
        firewall = r"^DEBUG Windows Firewall: UDP rule already exists, skipping port=%d$" % port
        self.wait_log(firewall)

        tid2 = self.add_tunnel("big", self.big, relay=False)
        self.wait_log(r"^ INFO auto-P2P: reusing existing QUIC server port port=%d sub=big$" % port)
        self.answer_certificate(tid2, self.request_certificate(tid2))
        self.assertEqual(self.wait_sent("p2p_ready", 2)[-1], {"type": "p2p_ready", "tunnel_id": tid2,
                                                              "listen_port": port, "protocol": "quic"})
        self.assertEqual(self.h3_get("app", port), (200, self.svc.body))
        res = self.h3_fetch("big", port)
        self.assertEqual((res.get("status"), res.get("body_len"), res.get("body_sha256"), res.get("error")),
                         (200, len(self.big.body), sha256(self.big.body), None))

        self.withdraw_from_http3(tid2, "big", port)
        # One server, one firewall step; no HTTPS server was started.
        self.assertEqual(self.log_count(r"Windows Firewall: "), 1)
        self.assertEqual(self.handshake("app"), "refused")


if __name__ == "__main__":
    main(sys.modules[__name__], os.path.abspath(__file__))

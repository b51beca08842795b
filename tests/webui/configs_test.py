#!/usr/bin/env python3
"""Saved tunnel configurations in web UI mode's local API: /api/configs and
POST /api/configs/start against the test gateway, with tunnels.json checked
byte for byte.

Usage: configs_test.py CLASS [CLASS...]   (unittest test classes of this file)

Environment (set by CTest): VELMORIX, TEST_GATEWAY.

The set-up is webui_test.py's: a loopback-only network namespace per test,
HOME and the XDG folders of its own, the key in credentials.json, the
recording xdg-open stub.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vxtest import run_in_private_netns, wait_until  # noqa: E402
from webui_test import (JSON, SUCCESS, Background, WebUiTest, call, post_json,  # noqa: E402
                        value_form)

NOT_FOUND = b'{"error":"Config not found","success":false}'
NO_MATCH = b'{"error":"No matching configs found","success":false}'


def body(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def stored(entries):
    """tunnels.json as the program writes it: two-space indent, keys in field order."""
    return json.dumps([dict(id=e["id"], name=e["name"], protocol=e["protocol"], local_port=e["local_port"],
                            local_host=e["local_host"], subdomain=e["subdomain"]) for e in entries], indent=2)


def reply_form(entry):
    """A configuration in a reply: keys in byte order."""
    return body({k: entry[k] for k in sorted(entry)})


class ConfigTest(WebUiTest):
    def setUp(self):
        super().setUp()
        self.tunnels = os.path.join(self.config, "tunnels.json")

    def file(self):
        with open(self.tunnels, "rb") as f:
            return f.read().decode()

    def write_file(self, data):
        os.makedirs(self.config, exist_ok=True)
        with open(self.tunnels, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())

    def save(self, value):
        r = post_json("/api/configs", value)
        self.assertEqual((r.status, r.header("content-type")), (200, JSON), r)
        return json.loads(r.body)

    def entry(self, id, name="web", protocol="http", port=3000, host="127.0.0.1", sub=None):
        return {"id": id, "name": name, "protocol": protocol, "local_port": port, "local_host": host,
                "subdomain": sub}


class Files(ConfigTest):
    def test_list_save_edit_delete_with_exact_bytes(self):
        self.start("127.0.0.1:20001")
        self.assertReply(call("GET", "/api/configs"), b'{"configs":[]}')
        self.assertFalse(os.path.exists(self.tunnels))

        r = post_json("/api/configs", {"name": "web", "protocol": "http", "local_port": 3000})
        first = json.loads(r.body)["config"]["id"]
        e1 = self.entry(first)
        self.assertReply(r, '{"config":%s,"success":true}' % reply_form(e1))
        self.assertEqual(self.file(), stored([e1]))

        # The same body again: another id, after the first. An id in the body is ignored.
        second = self.save({"id": first, "name": "web", "protocol": "http", "local_port": 3000})["config"]["id"]
        self.assertNotEqual(second, first)
        e2 = self.entry(second)
        third = self.save({"name": "db", "protocol": "tcp", "local_port": 5432, "local_host": "10.0.0.2",
                           "subdomain": ""})["config"]["id"]
        e3 = self.entry(third, "db", "tcp", 5432, "10.0.0.2", "")
        self.assertEqual(self.file(), stored([e1, e2, e3]))
        self.assertReply(call("GET", "/api/configs"), '{"configs":[%s]}' % ",".join(map(reply_form, [e1, e2, e3])))

        # PUT without subdomain clears it, without local_host resets it; id and place stay.
        r = call("PUT", "/api/configs/" + third, body({"name": "db2", "protocol": "tcp", "local_port": 1}),
                 content_type=JSON)
        self.assertReply(r, SUCCESS)
        e3 = self.entry(third, "db2", "tcp", 1)
        self.assertEqual(self.file(), stored([e1, e2, e3]))

        before = self.file()
        self.assertReply(call("PUT", "/api/configs/nope", body({"name": "x", "protocol": "x", "local_port": 1}),
                              content_type=JSON), NOT_FOUND)
        self.assertReply(call("DELETE", "/api/configs/" + first.upper()), NOT_FOUND)
        self.assertEqual(self.file(), before)

        for id in (first, second):
            self.assertReply(call("DELETE", "/api/configs/" + id), SUCCESS)
        self.assertEqual(self.file(), stored([e3]))
        self.assertReply(call("DELETE", "/api/configs/" + third), SUCCESS)
        self.assertEqual(self.file(), "[]")
        self.assertReply(call("GET", "/api/configs"), b'{"configs":[]}')

    def test_a_file_that_cannot_be_read_is_never_replaced(self):
        c = None
        cases = [
            ("{", "Failed to save: EOF while parsing an object at line 1 column 1"),
            (b"[\xff]", "Failed to save: stream did not contain valid UTF-8"),
            ('[{"id":"a"}]', "Failed to save: missing field `name` at line 1 column 11"),
            ("[" * 200 + "]" * 200, "Failed to save: recursion limit exceeded at line 1 column 128"),
            (None, "Failed to save: Is a directory (os error 21)"),
        ]
        for content, error in cases:
            if c:
                c.interrupt()
                c.finish()
            if os.path.isdir(self.tunnels):
                os.rmdir(self.tunnels)
            elif os.path.exists(self.tunnels):
                os.remove(self.tunnels)
            if content is None:
                os.makedirs(self.tunnels)
            else:
                self.write_file(content)
            c = self.start("127.0.0.1:20001")
            self.assertReply(call("GET", "/api/configs"), b'{"configs":[]}')
            r = post_json("/api/configs", {"name": "web", "protocol": "http", "local_port": 3000})
            self.assertReply(r, body({"error": error, "success": False}))
            self.assertReply(call("PUT", "/api/configs/a", body({"name": "x", "protocol": "x", "local_port": 1}),
                                  content_type=JSON), NOT_FOUND)
            self.assertReply(call("DELETE", "/api/configs/a"), NOT_FOUND)
            self.assertReply(post_json("/api/configs/start", {"config_ids": ["a"]}), NO_MATCH)
            if content is None:
                self.assertTrue(os.path.isdir(self.tunnels))
            else:
                with open(self.tunnels, "rb") as f:
                    self.assertEqual(f.read(), content if isinstance(content, bytes) else content.encode())

    def test_hand_edited_entries_sharing_an_id(self):
        a = self.entry("dup", "one")
        b = self.entry("dup", "two", port=2)
        other = self.entry("x", "three", port=3)
        self.write_file(stored([a, other, b]))
        self.start("127.0.0.1:20001")
        r = call("PUT", "/api/configs/dup", body({"name": "new", "protocol": "tcp", "local_port": 9}),
                 content_type=JSON)
        self.assertReply(r, SUCCESS)
        self.assertEqual(self.file(), stored([self.entry("dup", "new", "tcp", 9), other, b]))
        self.assertReply(call("DELETE", "/api/configs/dup"), SUCCESS)
        self.assertEqual(self.file(), stored([other]))

    def test_overlapping_changes_keep_every_effect(self):
        self.start("127.0.0.1:20001")
        known = [self.save({"name": "k%d" % i, "protocol": "http", "local_port": i})["config"]["id"]
                 for i in range(10)]
        threads = []
        for i in range(30):
            threads.append(Background("POST", "/api/configs", body=body({"name": "n%d" % i, "protocol": "http",
                                                                         "local_port": 100 + i}),
                                      content_type=JSON))
            if i < 10:
                if i % 2 == 0:
                    threads.append(Background("DELETE", "/api/configs/" + known[i]))
                else:
                    threads.append(Background("PUT", "/api/configs/" + known[i],
                                              body=body({"name": "p%d" % i, "protocol": "tcp", "local_port": i}),
                                              content_type=JSON))
        for t in threads:
            self.assertEqual(t.result().body[:15], b'{"success":true' if t.args[0] != "POST" else b'{"config":{"id"')
        entries = json.loads(self.file())
        names = sorted(e["name"] for e in entries)
        self.assertEqual(names, sorted(["n%d" % i for i in range(30)] + ["p%d" % i for i in range(1, 10, 2)]))
        self.assertEqual(len({e["id"] for e in entries}), 35)


class Start(ConfigTest):
    def configs(self, *specs):
        """Saved configurations (name, port, subdomain) in this order; their ids."""
        return [self.save({"name": n, "protocol": "http", "local_port": p, "subdomain": s})["config"]["id"]
                for n, p, s in specs]

    def test_file_order_one_at_a_time_and_a_refused_middle_one(self):
        g = self.gateway()
        self.start(g.listen)
        ids = self.configs(("one", 1001, "one"), ("two", 1002, "two"), ("three", 1003, "three"))
        g.ok("tunnel-policy hold")
        start = Background("POST", "/api/configs/start", body=body({"config_ids": [ids[2], ids[1], ids[0], ids[2]]}),
                           content_type=JSON)
        # Each request is sent only after the previous one was answered: one
        # is held at a time. The second is refused (a policy for one request,
        # after which the gateway answers by itself), the third still made.
        for policy in (None, "once reject subdomain taken"):
            wait_until(lambda: g.stats()["requests_held"] == 1, "the next TunnelRequest")
            if policy:
                g.ok("tunnel-policy " + policy)
            self.assertEqual(g.ok("release tunnel"), "ok 1")
        r = start.result()
        self.assertReply(r, '{"errors":["two: tunnel failed: subdomain taken"],"success":false,"tunnels":['
                            '{"config_name":"one","tunnel":%s},{"config_name":"three","tunnel":%s}]}'
                         % (value_form("tun-1", "one", 1001), value_form("tun-2", "three", 1003)))
        requests = g.received("tunnel_request", 20)
        self.assertEqual([q["local_port"] for q in requests], [1001, 1002, 1003])

    def test_not_logged_in_refused_key_and_a_reconnect_after_a_lost_gateway(self):
        g = self.gateway()
        self.start(g.listen)
        [web] = self.configs(("web", 3000, None))
        g.ok("auth-policy reject bad key")
        self.assertReply(post_json("/api/configs/start", {"config_ids": [web]}),
                         b'{"error":"Failed to connect: auth failed: bad key","success":false}')
        g.ok("auth-policy auto")
        self.assertReply(call("POST", "/api/connect"), SUCCESS)
        g.ok("close")
        wait_until(lambda: b'"connected":false' in call("GET", "/api/status").body, "the manager to end")
        r = post_json("/api/configs/start", {"config_ids": [web]})
        sub = json.loads(r.body)["tunnels"][0]["tunnel"]["subdomain"]
        self.assertReply(r, '{"errors":[],"success":true,"tunnels":[{"config_name":"web","tunnel":%s}]}'
                         % value_form("tun-1", sub, 3000))
        self.assertEqual(g.stats()["clients_total"], 3)  # refused, connected, connected again
        self.assertReply(call("POST", "/api/logout"), SUCCESS)
        self.assertReply(post_json("/api/configs/start", {"config_ids": [web]}),
                         b'{"error":"Not logged in","success":false}')

    def test_nothing_selected_answers_while_a_connect_holds_the_lock(self):
        g = self.gateway()
        self.start(g.listen)
        [web] = self.configs(("web", 3000, None))
        g.ok("auth-policy hold")
        connect = Background("POST", "/api/connect")
        wait_until(lambda: g.stats()["requests_held"] == 1, "the held AuthRequest")
        for ids in ([], ["nope"], [web.upper()]):
            self.assertReply(post_json("/api/configs/start", {"config_ids": ids}, timeout=10), NO_MATCH)
        self.assertIsNone(connect.finished_at)
        g.ok("auth-policy auto")
        g.ok("release auth")
        self.assertReply(connect.result(), SUCCESS)


if __name__ == "__main__":
    run_in_private_netns(sys.argv[1:], sys.modules[__name__], os.path.abspath(__file__))

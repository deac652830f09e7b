"""`verify` on manifest files and on addresses served by the local release
server, with the HTTP layer's failure texts as `verify` prints them."""
import json
import os
import socket
import subprocess

from harness import EXE, AgentTestCase, resting_peak_kib
from release_server import ReleaseServer

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIGN = os.path.join(ROOT, "tools", "sign-manifest")
USAGE = b"Usage: velmora-sync verify <sync|linux|mac|windows> <file or URL>\n"

MANIFEST = {
    "version": "1.2.3",
    "build": "202611200424",
    "url": "https://example.test/sync.tgz",
    "sha256": "a" * 64,
    "minimumSystemVersion": "6.1",
}


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class VerifyTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.www = os.path.join(self.root, "www")
        os.makedirs(os.path.join(self.www, "downloads"))

    def signed(self, kind, manifest=None, key=1):
        """The manifest signed by tools/sign-manifest, as a dict."""
        path = os.path.join(self.root, "unsigned.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(manifest or MANIFEST, f)
        out = subprocess.run([SIGN, "--dev-key", str(key), kind, path], check=True, capture_output=True).stdout
        return json.loads(out)

    def write(self, name, text):
        path = os.path.join(self.www, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def write_json(self, name, obj):
        return self.write(name, json.dumps(obj, indent=2))

    def verify(self, *words, env=None):
        return self.run_exe("verify", *words, env=env)

    def assert_verdict(self, result, where, kind, signed):
        verdict = "signed" if signed else "NOT signed"
        self.assertEqual(result.stdout, ("%s: %s by Velmora's release key (%s)\n" % (where, verdict, kind)).encode())
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0 if signed else 1)

    def test_manifest_files(self):
        signed = self.signed("sync")
        tampered = dict(signed, version="1.2.4")
        unknown_key = dict(signed, keyId="0123456789abcdef")
        with_notes = dict(signed, releaseNotes="Faster.")
        cases = [
            ("sync.json", signed, "sync", True),
            ("key2.json", self.signed("linux", key=2), "linux", True),
            ("notes.json", with_notes, "sync", True),
            ("sync.json", signed, "linux", False),  # signed as sync, checked as linux
            ("tampered.json", tampered, "sync", False),
            ("unknown-key.json", unknown_key, "sync", False),
        ]
        for name, manifest, kind, expected in cases:
            with self.subTest(name=name, kind=kind):
                path = self.write_json(name, manifest)
                self.assert_verdict(self.verify(kind, path), path, kind, expected)

    def test_unreadable_or_malformed_files_fail_on_stderr(self):
        cases = [
            ("missing.json", None, "No such file or directory"),
            ("array.json", "[1, 2]", "not a JSON object"),
            ("broken.json", '{"version": ', "parse error"),
            ("twice.json", '{"version": "1", "version": "2"}', "JSON key given twice: version"),
        ]
        for name, content, message in cases:
            with self.subTest(name=name):
                path = os.path.join(self.www, name)
                if content is not None:
                    self.write(name, content)
                r = self.verify("sync", path)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertTrue(r.stderr.startswith((path + ": ").encode()), r.stderr)
                self.assertIn(message.encode(), r.stderr)
                self.assertTrue(r.stderr.endswith(b"\n"))

    def test_usage_and_what_counts_as_an_address(self):
        r = self.verify("sync")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (2, b"", USAGE))
        r = self.run_exe("verify")
        self.assertEqual((r.returncode, r.stderr), (2, USAGE))
        # Plain http to any host but 127.0.0.1 with a port is a file path;
        # so it is read from disk (and missing), never fetched.
        for word in ("http://example.test/sync.json", "http://127.0.0.1/sync.json"):
            with self.subTest(word=word):
                r = self.verify("sync", word)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, (word + ": No such file or directory\n").encode())
        # A file whose name looks like an address is still read.
        os.makedirs(os.path.join(self.root, "http:", "example.test"))
        with open(os.path.join(self.root, "http:", "example.test", "m.json"), "w") as f:
            json.dump(self.signed("sync"), f)
        r = subprocess.run([os.path.abspath(EXE), "verify", "sync", "http://example.test/m.json"], cwd=self.root,
                           env=self.env, capture_output=True)
        self.assert_verdict(r, "http://example.test/m.json", "sync", True)

    def test_manifests_at_addresses(self):
        self.write_json("sync.json", self.signed("sync"))
        self.write_json(os.path.join("downloads", "linux.json"), self.signed("linux"))
        with ReleaseServer(self.www) as server:
            server.misbehave("/tampered.json", body=json.dumps(dict(self.signed("sync"), build="1")))
            server.misbehave("/moved", redirect="/downloads/linux.json", code=301)
            cases = [
                ("/sync.json", "sync", True),
                ("/downloads/linux.json", "linux", True),
                ("/moved", "linux", True),
                ("/sync.json", "windows", False),
                ("/tampered.json", "sync", False),
            ]
            for path, kind, expected in cases:
                with self.subTest(path=path, kind=kind):
                    url = server.url(path)
                    self.assert_verdict(self.verify(kind, url), url, kind, expected)

    def test_http_failures_are_printed_with_their_detail(self):
        self.write_json("sync.json", self.signed("sync"))
        closed = "http://127.0.0.1:%d/sync.json" % closed_port()
        with ReleaseServer(self.www) as server:
            server.misbehave("/gone.json", status=404)
            server.misbehave("/array.json", body="[1]")
            server.misbehave("/big.json", size=2 * 1024 * 1024)
            server.misbehave("/short.json", body='{"version":"1"}', short_by=1)
            server.misbehave("/away", redirect="http://user:secret@localhost:%d/sync.json" % closed_port())
            u = server.url
            cases = [
                (u("/gone.json"), "reading the manifest (%s): HTTP 404" % u("/gone.json"), True),
                (u("/array.json"), "reading the manifest: %s is not a JSON object" % u("/array.json"), True),
                (u("/big.json"), "reading the manifest: %s is not a JSON object" % u("/big.json"), True),
                (u("/short.json"), "reading the manifest: transfer closed with 1 bytes remaining to read", False),
                (u("/away"), "reading the manifest (%s): refusing http://***@localhost:" % u("/away"), False),
                (closed, "reading the manifest (%s): Failed to connect to 127.0.0.1" % closed, False),
            ]
            for url, detail, whole in cases:
                with self.subTest(url=url):
                    r = self.verify("sync", url)
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stdout, b"")
                    prefix = ("%s: %s" % (url, detail)).encode()
                    if whole:
                        self.assertEqual(r.stderr, prefix + b"\n")
                    else:
                        self.assertTrue(r.stderr.startswith(prefix), r.stderr)
                    self.assertNotIn(b"secret", r.stderr)

            # A proxy that does not answer: named (without its password) in the text.
            proxy = "http://user:secret@127.0.0.1:%d" % closed_port()
            r = self.verify("sync", u("/sync.json"), env={"HTTPS_PROXY": proxy})
            self.assertEqual(r.returncode, 1)
            self.assertIn(b"could not use the proxy http://***@127.0.0.1:", r.stderr)
            self.assertNotIn(b"secret", r.stderr)

            # The first proxy variable holds no usable address, the second is
            # the release server itself, which serves the manifest as a proxy.
            r = self.verify("sync", closed, env={"HTTPS_PROXY": "ftp://127.0.0.1:1",
                                                 "https_proxy": "127.0.0.1:%d" % server.port})
            self.assert_verdict(r, closed, "sync", True)

    def test_an_address_with_a_user_part_reaches_no_other_host(self):
        # A second server on 127.0.0.2 serves the same signed manifest: had
        # the address rule been fooled, verify would say "signed" from there.
        self.write_json("sync.json", self.signed("sync"))
        try:
            elsewhere = ReleaseServer(self.www, host="127.0.0.2").start()
        except OSError as e:
            self.skipTest("127.0.0.2 cannot be bound here: %s" % e)
        self.addCleanup(elsewhere.stop)
        # Starts like the loopback address with a port; libcurl reads
        # "127.0.0.1" and "1" as a user name and password.
        disguised = "http://127.0.0.1:1@127.0.0.2:%d/sync.json" % elsewhere.port
        with ReleaseServer(self.www) as server:
            server.misbehave("/away", redirect=disguised)
            away = server.url("/away")
            cases = [
                (disguised, "reading the manifest: no usable address"),
                (away, "reading the manifest (%s): refusing http://***@127.0.0.2:%d/sync.json"
                 % (away, elsewhere.port)),
            ]
            for url, detail in cases:
                with self.subTest(url=url):
                    r = self.verify("sync", url)
                    self.assertEqual((r.returncode, r.stdout), (1, b""), r.stderr)
                    self.assertEqual(r.stderr, ("%s: %s\n" % (url, detail)).encode())
            self.assertEqual(server.requests(), ["/away"])
        self.assertEqual(elsewhere.requests(), [])

    def test_text_after_a_nul_or_behind_a_byte_order_mark_is_no_manifest(self):
        text = json.dumps(self.signed("sync"))
        cases = [
            ("nul.json", text + "\0junk", "parse error at byte %d: a NUL byte is not JSON text" % (len(text) + 1)),
            ("nul-at-end.json", text + "\n\0", "parse error at byte %d: a NUL byte is not JSON text" % (len(text) + 2)),
            ("mark.json", "\ufeff" + text, "parse error at byte 1: a byte-order mark is not JSON text"),
        ]
        for name, content, message in cases:
            with self.subTest(name=name):
                path = self.write(name, content)
                r = self.verify("sync", path)
                self.assertEqual((r.returncode, r.stdout), (1, b""))
                self.assertEqual(r.stderr, ("%s: %s\n" % (path, message)).encode())
        with ReleaseServer(self.www) as server:
            for name, _, _ in cases:
                with self.subTest(name=name, over="http"):
                    url = server.url("/" + name)
                    r = self.verify("sync", url)
                    self.assertEqual((r.returncode, r.stdout), (1, b""))
                    self.assertEqual(r.stderr, ("%s: reading the manifest: %s is not a JSON object\n"
                                                % (url, url)).encode())
        # The manifest alone is signed: those bytes alone made the difference.
        plain = self.write("plain.json", text)
        self.assert_verdict(self.verify("sync", plain), plain, "sync", True)

    def test_a_manifest_is_read_up_to_one_mebibyte_from_a_file_as_over_http(self):
        limit = 1024 * 1024
        signed = self.signed("sync")

        def padded(size):
            # A key outside the signed text pads the manifest to `size` bytes.
            bare = json.dumps(dict(signed, pad=""), separators=(",", ":"))
            text = json.dumps(dict(signed, pad="x" * (size - len(bare))), separators=(",", ":"))
            self.assertEqual(len(text), size)
            return text

        at_limit = self.write("at-limit.json", padded(limit))
        over = self.write("over.json", padded(limit + 1))
        self.assert_verdict(self.verify("sync", at_limit), at_limit, "sync", True)
        r = self.verify("sync", over)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", ("%s: not a JSON object\n" % over).encode()))
        with ReleaseServer(self.www) as server:
            url = server.url("/at-limit.json")
            self.assert_verdict(self.verify("sync", url), url, "sync", True)
            url = server.url("/over.json")
            r = self.verify("sync", url)
            self.assertEqual((r.returncode, r.stdout), (1, b""))
            self.assertEqual(r.stderr, ("%s: reading the manifest: %s is not a JSON object\n" % (url, url)).encode())

    def test_a_huge_manifest_file_is_not_read_whole(self):
        # 256 MiB, nearly all of it a hole (sparse, so it costs no disk):
        # read whole, it alone would need more memory than the bound below.
        path = os.path.join(self.www, "huge.json")
        with open(path, "wb") as f:
            f.write(b"[" + b"1," * 1000)
            f.truncate(256 * 1024 * 1024)
        out_path = os.path.join(self.root, "verify.out")
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([EXE, "verify", "sync", path], env=self.env, stdout=out, stderr=out)
            # wait4 gives this one child's peak resident size, in KiB.
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
        with open(out_path, "rb") as f:
            self.assertEqual(f.read(), ("%s: not a JSON object\n" % path).encode())
        self.assertEqual(proc.returncode, 1)
        self.assertLess(usage.ru_maxrss, resting_peak_kib() + 100 * 1024)

    def test_untrusted_certificate(self):
        self.write_json("sync.json", self.signed("sync"))
        with ReleaseServer(self.www, tls=True) as server:
            url = server.url("/sync.json")
            r = self.verify("sync", url)
            self.assertEqual(r.returncode, 1)
            self.assertTrue(r.stderr.startswith(("%s: reading the manifest (%s): " % (url, url)).encode()), r.stderr)
            self.assertIn(b"certificate", r.stderr)


if __name__ == "__main__":
    import unittest
    unittest.main()

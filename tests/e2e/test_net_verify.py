"""`verify` on manifest files and on addresses served by the local release
server, with the HTTP layer's failure texts as `verify` prints them."""
import json
import os
import socket
import subprocess

from harness import EXE, AgentTestCase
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

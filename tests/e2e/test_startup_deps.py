"""libcurl, libcrypto, libarchive and libsystemd are opened by the program on first use,
never by the dynamic loader at start: not in the executable's DT_NEEDED, not
opened by `version` or `status`, opened by the first request, signature check
or archive, and a missing library fails that request, check or setup step with
a text, never a crash. The same holds for what only windows and the tray use:
GLFW (which brings libX11), libGL, libsystemd, fontconfig and FriBidi.

The loader's own record (LD_DEBUG=files) says which libraries a run opened and
whether it opened them at start or through dlopen."""
import ctypes
import glob
import json
import os
import re
import socket
import struct
import subprocess

import test_setup
from test_net_verify import MANIFEST
from harness import EXE, AgentTestCase, wait_until
from window_harness import WindowTestCase

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIGN = os.path.join(ROOT, "tools", "sign-manifest")

LAZY = ("libcurl", "libcrypto", "libssl", "libarchive")
# Libraries that only libarchive brought in; none may come back another way.
LAZY_BY_WAY_OF_LIBARCHIVE = ("libxml2", "libicu")
# Libraries of the desktop interface: windows (GLFW, then libX11 and libGL
# through it, fontconfig for characters the window's fonts lack and FriBidi
# for right-to-left texts), the D-Bus calls (libsystemd) and the agent's ask
# to raise an open window (libxcb).
LAZY_DESKTOP = ("libglfw", "libGL", "libX11", "libsystemd", "libfontconfig", "libfribidi", "libxcb")
# Debian's ImGui asks for the shared libstb; its few functions are built into
# the program instead.
BUILT_IN = ("libstb",)
NOT_AT_START = LAZY + LAZY_BY_WAY_OF_LIBARCHIVE + LAZY_DESKTOP + BUILT_IN


def needed_libraries(path):
    """The DT_NEEDED names of a 64-bit little-endian ELF file, in order."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("%s is not a 64-bit little-endian ELF file" % path)
    (phoff,) = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    loads, dynamic = [], None
    for i in range(phnum):
        p_type, _flags, offset, vaddr, _paddr, filesz, _memsz, _align = struct.unpack_from(
            "<IIQQQQQQ", data, phoff + i * phentsize)
        if p_type == 1:  # PT_LOAD
            loads.append((vaddr, offset, filesz))
        elif p_type == 2:  # PT_DYNAMIC
            dynamic = (offset, filesz)
    if dynamic is None:
        return []
    entries = []
    for at in range(dynamic[0], dynamic[0] + dynamic[1], 16):
        tag, value = struct.unpack_from("<qQ", data, at)
        if tag == 0:  # DT_NULL
            break
        entries.append((tag, value))
    strtab = next(value for tag, value in entries if tag == 5)  # DT_STRTAB, an address
    base = next(offset + strtab - vaddr for vaddr, offset, size in loads if vaddr <= strtab < vaddr + size)
    names = []
    for tag, value in entries:
        if tag == 1:  # DT_NEEDED, an offset into the string table
            start = base + value
            names.append(data[start:data.index(b"\0", start)].decode())
    return names


def opened(record, name):
    """How the loader's record says each library whose name starts with
    `name` was opened: "needed by X" or "dynamically loaded by X"."""
    return re.findall(r"file=%s\S* \[\d+\];\s+((?:needed|dynamically loaded) by \S+)" % re.escape(name), record)


def read_record(folder, pid=None):
    """The loader's record (LD_DEBUG_OUTPUT=folder/ld) of process `pid`, or
    of every process when None."""
    names = [os.path.join(folder, "ld.%d" % pid)] if pid else sorted(glob.glob(os.path.join(folder, "ld.*")))
    record = ""
    for name in names:
        with open(name, encoding="utf-8", errors="replace") as f:
            record += f.read()
    return record


def loaded_path(soname):
    """The file this process's loader opens for `soname`."""
    ctypes.CDLL(soname)
    with open("/proc/self/maps", encoding="utf-8") as maps:
        return next(line.split()[-1] for line in maps if os.path.basename(line.split()[-1]).startswith(soname))


def unloadable(root, soname, content):
    """A folder for LD_LIBRARY_PATH whose `soname` the loader finds first."""
    folder = os.path.join(root, "libs-%s-%d" % (soname, len(os.listdir(root))))
    os.makedirs(folder)
    with open(os.path.join(folder, soname), "wb") as f:
        f.write(content)
    return folder


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class StartupDependencyTest(AgentTestCase):
    def run_traced(self, *args, env=None):
        """Runs the executable with the loader's file record on; returns the
        result and the record of every process of the run."""
        trace = os.path.join(self.root, "loader-%d" % len(glob.glob(os.path.join(self.root, "loader-*"))))
        os.makedirs(trace)
        full = {"LD_DEBUG": "files", "LD_DEBUG_OUTPUT": os.path.join(trace, "ld")}
        full.update(env or {})
        result = self.run_exe(*args, env=full)
        record = read_record(trace)
        # A record without libc would mean the loader wrote none: then the
        # absence of a library below would prove nothing.
        self.assertTrue(opened(record, "libc.so.6"), "no loader record for %s" % (args,))
        return result, record

    def assert_not_opened(self, record, args):
        for lib in NOT_AT_START:
            self.assertEqual(opened(record, lib), [], "%s opened by %s" % (lib, args))

    def assert_opened_on_first_use(self, record, soname):
        how = opened(record, soname)
        self.assertTrue(how, "%s never opened" % soname)
        self.assertTrue(all(line.startswith("dynamically loaded by ") for line in how), how)

    def signed_manifest(self):
        path = os.path.join(self.root, "unsigned.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(MANIFEST, f)
        signed = subprocess.run([SIGN, "--dev-key", "1", "sync", path], check=True, capture_output=True).stdout
        path = os.path.join(self.root, "sync.json")
        with open(path, "wb") as f:
            f.write(signed)
        return path

    def unloadable(self, soname, content):
        return unloadable(self.root, soname, content)

    def test_no_deferred_library_is_needed_by_the_executable(self):
        needed = needed_libraries(EXE)
        # The reader works: every build of the program needs libc.
        self.assertIn("libc.so.6", needed)
        # The C++ runtime and fmt are linked in, except in sanitizer builds,
        # whose run-time libraries want them shared.
        if not any(name.startswith(("libasan", "libtsan", "libubsan")) for name in needed):
            for name in needed:
                self.assertFalse(name.startswith(("libstdc++", "libgcc_s", "libfmt")),
                                 "%s is a load-time dependency: %s" % (name, needed))
        for name in needed:
            self.assertFalse(name.startswith(NOT_AT_START), "%s is a load-time dependency: %s" % (name, needed))

    def test_command_line_roles_open_no_deferred_library(self):
        # `status` with no agent running exits 3, having said so.
        for args, code in ((("version",), 0), (("status",), 3)):
            with self.subTest(args=args):
                result, record = self.run_traced(*args)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assert_not_opened(record, args)

    def test_version_runs_where_no_deferred_library_can_be_loaded(self):
        # Were any a load-time dependency, the loader would stop the process
        # before main() on these files.
        folder = self.unloadable("libcurl.so.4", b"not a library\n")
        for soname in ("libcrypto.so.3", "libarchive.so.13", "libglfw.so.3", "libGL.so.1", "libX11.so.6",
                       "libsystemd.so.0", "libfontconfig.so.1", "libfribidi.so.0"):
            with open(os.path.join(folder, soname), "wb") as f:
                f.write(b"not a library\n")
        result = self.run_exe("version", env={"LD_LIBRARY_PATH": folder})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith(b"Velmora Sync for Linux "), result.stdout)
        self.assertEqual(result.stderr, b"")

    def test_the_first_request_opens_libcurl(self):
        url = "http://127.0.0.1:%d/sync.json" % closed_port()
        result, record = self.run_traced("verify", "sync", url)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        # The request was really made: the refusal is the server's, not a
        # missing library's.
        self.assertTrue(result.stderr.startswith(
            ("%s: reading the manifest (%s): Failed to connect to 127.0.0.1" % (url, url)).encode()), result.stderr)
        self.assert_opened_on_first_use(record, "libcurl.so.4")

    def test_a_signature_check_opens_libcrypto_but_not_libcurl(self):
        path = self.signed_manifest()
        result, record = self.run_traced("verify", "sync", path)
        self.assertEqual(result.stdout, ("%s: signed by Velmora's release key (sync)\n" % path).encode())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_opened_on_first_use(record, "libcrypto.so.3")
        self.assertEqual(opened(record, "libcurl"), [])

    def test_without_libcurl_a_request_fails_with_the_reason(self):
        url = "http://127.0.0.1:%d/sync.json" % closed_port()
        # A real library of another name: it opens, but has none of libcurl's functions.
        with open(loaded_path("libz.so.1"), "rb") as f:
            zlib_bytes = f.read()
        cases = [
            ("not an ELF file", b"not a library\n", "libcurl could not be loaded: "),
            ("lacks the functions", zlib_bytes, "libcurl could not be loaded: libcurl.so.4 lacks curl_global_init"),
        ]
        for name, content, reason in cases:
            with self.subTest(name=name):
                folder = self.unloadable("libcurl.so.4", content)
                result = self.run_exe("verify", "sync", url, env={"LD_LIBRARY_PATH": folder})
                self.assertEqual(result.returncode, 1, result.stderr)  # a failure, not a crash
                self.assertEqual(result.stdout, b"")
                prefix = "%s: reading the manifest (%s): %s" % (url, url, reason)
                self.assertTrue(result.stderr.startswith(prefix.encode()), result.stderr)
                self.assertTrue(result.stderr.endswith(b"\n"))

    def test_without_libcrypto_verify_gives_the_reason_not_a_verdict(self):
        path = self.signed_manifest()
        folder = self.unloadable("libcrypto.so.3", b"not a library\n")
        result = self.run_exe("verify", "sync", path, env={"LD_LIBRARY_PATH": folder})
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, b"")
        self.assertTrue(result.stderr.startswith(("%s: libcrypto could not be loaded: " % path).encode()),
                        result.stderr)
        self.assertIn(os.path.join(folder, "libcrypto.so.3").encode(), result.stderr)


class WindowLibrariesTest(WindowTestCase):
    """A window opens GLFW itself, and GLFW brings libX11 and libGL: none of
    them is the executable's own load-time dependency."""

    def test_a_window_opens_glfw_on_first_use(self):
        trace = os.path.join(self.root, "loader")
        os.makedirs(trace)
        window = self.start_window("home", env={"LD_DEBUG": "files", "LD_DEBUG_OUTPUT": os.path.join(trace, "ld"),
                                                "VELMORA_SYNC_FAKE_VIEW": self.fake_view()})
        window.wait_mapped()
        window.stop()
        record = read_record(trace, window.proc.pid)
        self.assertTrue(opened(record, "libc.so.6"), "no loader record for the window")
        exe = os.path.realpath(EXE)
        how = opened(record, "libglfw.so.3")
        self.assertTrue(how, "libglfw.so.3 never opened")
        self.assertTrue(all(line.startswith("dynamically loaded by ") for line in how), how)
        for soname in ("libX11.so.6", "libGL.so.1"):
            how = opened(record, soname)
            self.assertTrue(how, "%s never opened" % soname)
            for line in how:
                self.assertNotIn(line, ("needed by %s" % exe, "needed by %s" % EXE), soname)

    def screenshot_traced(self, name, computer, env=None):
        """Runs a home window showing `computer` until it has saved its
        screenshot; returns the loader's record of it and its stderr."""
        trace = os.path.join(self.root, "loader-" + name)
        os.makedirs(trace)
        shot = os.path.join(self.root, name + ".png")
        full = {"LD_DEBUG": "files", "LD_DEBUG_OUTPUT": os.path.join(trace, "ld"),
                "VELMORA_SYNC_FAKE_VIEW": self.fake_view(computer=computer), "VELMORA_SYNC_SCREENSHOT": shot}
        full.update(env or {})
        window = self.start_window("home", env=full)
        # In screenshot mode the window ends by itself once it has drawn the
        # View.
        self.assertEqual(window.wait(), 0, window.stderr())
        self.assertTrue(os.path.exists(shot), window.stderr())
        record = read_record(trace, window.proc.pid)
        self.assertTrue(opened(record, "libc.so.6"), "no loader record for the window")
        return record, window.stderr()

    def test_a_window_opens_fontconfig_and_fribidi_only_for_texts_that_need_them(self):
        # Latin texts are the window's own fonts' and DejaVu's; CJK is in
        # neither, so the window asks fontconfig (through dlopen) for a font.
        # Hebrew and Arabic are DejaVu's, joined Arabic forms too, but they
        # read from the right: FriBidi orders them.
        cases = (("latin", "studio-desk", {}),
                 ("cjk", "\u5de5\u4f5c\u7ad9", {"libfontconfig.so.1"}),
                 ("hebrew", "\u05e9\u05dc\u05d5\u05dd", {"libfribidi.so.0"}),
                 ("arabic", "\u0633\u0644\u0627\u0645", {"libfribidi.so.0"}))
        for name, computer, wanted in cases:
            with self.subTest(name):
                record, _ = self.screenshot_traced(name, computer)
                for soname in ("libfontconfig.so.1", "libfribidi.so.0"):
                    how = opened(record, soname)
                    if soname in wanted:
                        self.assertTrue(how, "%s never opened" % soname)
                        self.assertTrue(all(line.startswith("dynamically loaded by ") for line in how), how)
                    else:
                        self.assertEqual(how, [], soname)

    def test_without_fribidi_right_to_left_names_still_draw_and_the_window_says_why_once(self):
        folder = unloadable(self.root, "libfribidi.so.0", b"not a library\n")
        _, stderr = self.screenshot_traced("no-fribidi", "\u0633\u0644\u0627\u0645 \u05e9\u05dc\u05d5\u05dd",
                                           env={"LD_LIBRARY_PATH": folder})
        said = [line for line in stderr.splitlines() if "libfribidi could not be loaded" in line]
        self.assertEqual(len(said), 1, stderr)
        self.assertIn("Right-to-left texts show in logical order, unjoined: libfribidi could not be loaded: %s" % (
            os.path.join(folder, "libfribidi.so.0")), said[0])

    def test_without_glfw_the_window_cannot_open_and_says_why(self):
        folder = unloadable(self.root, "libglfw.so.3", b"not a library\n")
        env = dict(self.display.env(), LD_LIBRARY_PATH=folder)
        result = self.run_exe("--window", "home", "--base-dir", self.base, env=env)
        self.assertEqual(result.returncode, 1, result.stderr)
        sentence = "Velmora Sync could not open its window on this display.: libglfw could not be loaded: %s" % (
            os.path.join(folder, "libglfw.so.3"))
        self.assertTrue(result.stderr.decode().splitlines()[-1].startswith(sentence), result.stderr)


class OlderLibcurlTest(AgentTestCase):
    """An older libcurl answers CURLE_UNKNOWN_OPTION to an option it lacks,
    and a request made all the same would go without it. A fixture library
    (tests/fixtures/refusing_libcurl.cpp) plays one: it refuses the option
    named in VELMORA_REFUSED_CURLOPT and hands every other call to the real
    libcurl."""

    # The options the client's rules rest on, set when it is made...
    CLIENT_OPTIONS = (
        "CURLOPT_PROTOCOLS_STR", "CURLOPT_REDIR_PROTOCOLS_STR", "CURLOPT_FOLLOWLOCATION",
        "CURLOPT_DISALLOW_USERNAME_IN_URL", "CURLOPT_PROXY", "CURLOPT_NOPROXY", "CURLOPT_SSL_VERIFYPEER",
        "CURLOPT_SSL_VERIFYHOST", "CURLOPT_PROXY_SSL_VERIFYPEER", "CURLOPT_PROXY_SSL_VERIFYHOST",
        "CURLOPT_HEADERFUNCTION", "CURLOPT_WRITEFUNCTION",
    )
    # ... and for each request.
    REQUEST_OPTIONS = ("CURLOPT_URL", "CURLOPT_HEADERDATA", "CURLOPT_WRITEDATA")

    def setUp(self):
        super().setUp()
        folder = os.path.join(os.path.dirname(os.path.abspath(EXE)), "fixtures", "refusing-libcurl")
        self.assertTrue(os.path.exists(os.path.join(folder, "libcurl.so.4")), "the fixture library is not built")
        self.url = "http://127.0.0.1:%d/sync.json" % closed_port()
        self.failure_start = "%s: reading the manifest (%s): " % (self.url, self.url)
        self.libcurl_env = {"LD_LIBRARY_PATH": folder, "VELMORA_REAL_LIBCURL": loaded_path("libcurl.so.4")}

    def verify(self, refused=""):
        return self.run_exe("verify", "sync", self.url, env=dict(self.libcurl_env, VELMORA_REFUSED_CURLOPT=refused))

    def test_refusing_nothing_the_request_is_made(self):
        result = self.verify()
        self.assertEqual(result.returncode, 1, result.stderr)
        # The server's port is closed: the request got as far as connecting.
        self.assertTrue(result.stderr.startswith((self.failure_start + "Failed to connect to 127.0.0.1").encode()),
                        result.stderr)

    def test_a_refused_option_fails_the_request_naming_it(self):
        cases = [(option, "could not set up the HTTP client") for option in self.CLIENT_OPTIONS]
        cases += [(option, "could not set up the request") for option in self.REQUEST_OPTIONS]
        for option, stage in cases:
            with self.subTest(option=option):
                result = self.verify(option)
                self.assertEqual(result.returncode, 1, result.stderr)  # a failure, not a crash
                self.assertEqual(result.stdout, b"")
                # Refused before anything was sent: no connection was tried.
                start = "%s%s: libcurl refused %s: " % (self.failure_start, stage, option)
                self.assertTrue(result.stderr.startswith(start.encode()), result.stderr)
                self.assertTrue(result.stderr.endswith(b"\n"))
                self.assertNotIn(b"Failed to connect", result.stderr)


class ArchiveOnFirstUseTest(test_setup.SetupTestCase):
    """The first setup is what opens archives: the Node.js release and then
    sync.tgz. An empty sync.tgz stops it right after the package's check
    pass, so both archives are opened and nothing more runs."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The demo Node.js archive that test_setup's own tests share.
        test_setup.setUpModule()
        cls.addClassCleanup(test_setup.tearDownModule)

    def setUp(self):
        super().setUp()
        self.publish(test_setup.tgz([]))

    def wait_for_stop(self, agent):
        """The detail of the first stop logged after `agent` started (the
        base folder's log keeps those of earlier agents)."""
        before = agent.stops_before
        self.assertTrue(wait_until(lambda: len(self.stops(agent)) > before, timeout=60), agent.log())
        return self.stops(agent)[before]

    def start(self, *args, **kw):
        try:
            with open(self.path("logs", "sync.log"), encoding="utf-8") as f:
                stops_before = len(re.findall(r"app: Stopped: ", f.read()))
        except FileNotFoundError:
            stops_before = 0
        agent = super().start(*args, **kw)
        agent.stops_before = stops_before
        return agent

    def test_setup_opens_libarchive_on_first_use(self):
        trace = os.path.join(self.root, "loader")
        os.makedirs(trace)
        agent = self.start("--autostart", env={"LD_DEBUG": "files", "LD_DEBUG_OUTPUT": os.path.join(trace, "ld")})
        # Both archives were read: the Node.js one unpacked, sync.tgz checked.
        self.assertEqual(self.wait_for_stop(agent), "sync.tgz is empty")
        self.assertTrue(os.path.exists(self.path("runtime", "installed")))
        record = read_record(trace, agent.proc.pid)
        self.assertTrue(opened(record, "libc.so.6"), "no loader record for the agent")
        how = opened(record, "libarchive.so.13")
        self.assertTrue(how, "libarchive.so.13 never opened")
        self.assertTrue(all(line.startswith("dynamically loaded by ") for line in how), how)

    def test_without_libarchive_setup_stops_with_the_reason(self):
        folder = unloadable(self.root, "libarchive.so.13", b"not a library\n")
        missing = "libarchive could not be loaded: %s" % os.path.join(folder, "libarchive.so.13")

        def stop_without_libarchive(step):
            agent = self.start("--autostart", env={"LD_LIBRARY_PATH": folder})
            stop = self.wait_for_stop(agent)
            self.assertTrue(stop.startswith("%s: %s" % (step, missing)), stop)
            # The user sees the setup sentence; the agent is still there to say it.
            self.wait_phase(agent, "stopped", detail=test_setup.SENTENCE_GENERIC)
            self.assertIsNone(agent.proc.poll(), agent.stderr())
            self.quit(agent)

        # The Node.js archive is the first one setup opens.
        stop_without_libarchive("opening Node.js")
        self.assertFalse(os.path.exists(self.path("runtime", "installed")))
        self.assert_install_leftovers_gone()
        # With Node.js in place, sync.tgz is.
        agent = self.start("--autostart")
        self.assertEqual(self.wait_for_stop(agent), "sync.tgz is empty")
        self.quit(agent)
        stop_without_libarchive("could not open sync.tgz")
        self.assertFalse(os.path.exists(self.path("app")))
        self.assert_install_leftovers_gone()


if __name__ == "__main__":
    import unittest
    unittest.main()

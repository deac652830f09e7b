"""Shared set-up for end-to-end tests: a private HOME, XDG folders and base
folder for each test, and a way to run the real executable in them."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(HERE), "fixtures")
sys.path.insert(0, FIXTURES)

EXE = os.environ.get("VELMORA_SYNC_EXE") or os.path.join(HERE, "..", "..", "build", "dev", "velmora-sync")


class AgentTestCase(unittest.TestCase):
    """Each test gets a fresh temporary HOME with XDG folders inside it."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="velmora-e2e-")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "run")
        for d in (self.home, self.runtime):
            os.makedirs(d, mode=0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "LANG": "C.UTF-8",
        }

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run_exe(self, *args, env=None, timeout=60, input=None):
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        return subprocess.run([EXE, *args], env=full_env, capture_output=True, timeout=timeout, input=input)

    def default_socket(self):
        return os.path.join(self.runtime, "velmora-sync.sock")

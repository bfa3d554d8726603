"""cmake --install puts the package where the interpreter it was built for finds it."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

BUILD = os.environ.get("TESKIMGNET_BUILD_DIR")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")


@pytest.mark.skipif(not BUILD, reason="TESKIMGNET_BUILD_DIR names no build tree (CTest sets it)")
@pytest.mark.parametrize("prefix", ["/usr/local", "/usr"])
def test_the_installed_package_is_on_the_interpreters_path(tmp_path, prefix):
    subprocess.run([CMAKE, "--install", BUILD, "--component", "python", "--prefix", prefix],
                   env=dict(os.environ, DESTDIR=str(tmp_path)), check=True, capture_output=True)
    inits = list(tmp_path.rglob("teskimgnet/__init__.py"))
    assert len(inits) == 1
    site = "/" + str(inits[0].parent.parent.relative_to(tmp_path))
    assert site.startswith(prefix + "/")
    # A fresh interpreter, without PYTHONPATH, has the directory on its own path; the package imports
    # from there (here under DESTDIR).
    check = ("import sys; assert sys.argv[1] in sys.path, sys.path; sys.path.insert(0, sys.argv[2]); "
             "import teskimgnet; assert teskimgnet.__file__.startswith(sys.argv[2]); teskimgnet.Client")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    out = subprocess.run([sys.executable, "-c", check, site, str(tmp_path) + site], env=env,
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stderr

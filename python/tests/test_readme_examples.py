"""The two Python examples of docs/python.md run as written: one publishes, the other grabs what it published.

Saved under the names the README gives them and run the way it says: with the package from the build
tree on PYTHONPATH (as CTest runs this), or, with TESKIMGNET_README_INSTALLED=1, with no PYTHONPATH at
all, as after the README's set-up on a fresh machine (.ci/stages/70-python-readme.sh).
"""

from __future__ import annotations

import os
import re
import socket
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import teskimgnet
from teskimgnet import Client

from conftest import wait_for
from harness import server_binary

README = Path(__file__).resolve().parents[2] / "docs" / "python.md"
INSTALLED = os.environ.get("TESKIMGNET_README_INSTALLED") == "1"
if INSTALLED:
    ENV = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
else:
    ENV = dict(os.environ, PYTHONPATH=str(Path(teskimgnet.__file__).resolve().parents[1]))


def section(heading: str) -> str:
    text = README.read_text()
    start = text.index(heading + "\n")
    end = text.find("\n#", start + len(heading))
    return text[start:end if end >= 0 else len(text)]


def save_example(heading: str, directory: Path, name: str) -> Path:
    assert f"`{name}`" in section("### Set-up"), f"the set-up names no {name}"
    path = directory / name
    path.write_text(re.search(r"```python\n(.*?)```", section(heading), re.S).group(1))
    return path


def test_the_package_in_use_is_the_one_the_readme_sets_up():
    where = subprocess.run([sys.executable, "-c", "import teskimgnet; print(teskimgnet.__file__)"],
                           env=ENV, cwd="/", capture_output=True, text=True, check=True).stdout
    if INSTALLED:
        assert where.startswith("/usr/local/lib/python3"), where
    else:
        assert where.startswith(ENV["PYTHONPATH"] + "/teskimgnet/"), where


@pytest.fixture
def hub(server):
    """teskimgnet-hub in front of the server with its defaults, native clients on port 2003, as the
    grab example takes it; the test is skipped where the build has no hub."""
    binary = Path(server_binary()).parent / "teskimgnet-hub"
    if not binary.exists():
        pytest.skip(f"{binary} is not built")
    proc = subprocess.Popen([str(binary), "--http", "none"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while True:
            assert proc.poll() is None, proc.communicate()[1]
            try:
                socket.create_connection(("127.0.0.1", 2003), timeout=1).close()
                break
            except OSError:
                assert time.monotonic() < deadline, "the hub does not listen on 2003"
                time.sleep(0.02)
        yield proc
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def have_pillow() -> bool:
    return subprocess.run([sys.executable, "-c", "import PIL.Image"], env=ENV, capture_output=True).returncode == 0


@pytest.mark.parametrize("pillow", ["present", "missing"])
def test_the_published_gradient_is_grabbed_and_saved(hub, tmp_path, pillow):
    if pillow == "present" and not have_pillow():
        pytest.skip("Pillow is not installed (python3-pil)")
    grab_env = ENV
    if pillow == "missing":
        # A PIL that cannot be imported stands in for a machine without Pillow.
        (tmp_path / "no-pillow" / "PIL").mkdir(parents=True)
        (tmp_path / "no-pillow" / "PIL" / "__init__.py").write_text("raise ImportError('no Pillow here')\n")
        grab_env = dict(ENV, PYTHONPATH=os.pathsep.join(filter(None, [str(tmp_path / "no-pillow"),
                                                                       ENV.get("PYTHONPATH")])))
    publish = save_example("### Publish a numpy array", tmp_path, "publish_array.py")
    grab = save_example("### Grab a window", tmp_path, "grab_window.py")
    publisher = subprocess.Popen([sys.executable, publish.name], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, cwd=tmp_path, env=ENV)
    try:
        wait_for(lambda: publisher.poll() is not None or os.path.exists("/dev/shm/my-gradient"),
                 what="the publishing example")
        with Client() as c:
            wait_for(lambda: c.probe().attached or publisher.poll() is not None, what="the announcement")
        assert publisher.poll() is None, publisher.communicate()
        grabbed = subprocess.run([sys.executable, grab.name], cwd=tmp_path, env=grab_env,
                                 capture_output=True, text=True, timeout=30)
        assert grabbed.returncode == 0, grabbed.stderr
        assert "Probe(attached=True, width=640, height=480, planes=3, bits_per_sample=8)" in grabbed.stdout
        out, err = publisher.communicate(b"\n", timeout=10)
        assert publisher.returncode == 0, err
        assert b"published /my-gradient" in out
    finally:
        publisher.kill()
        publisher.wait()
    assert not os.path.exists("/dev/shm/my-gradient")

    if pillow == "present":
        from PIL import Image
        picture = np.asarray(Image.open(tmp_path / "window.png"))
        assert not (tmp_path / "window.npy").exists()
    else:
        picture = np.load(tmp_path / "window.npy")
        assert not (tmp_path / "window.png").exists()
    # Every second pixel of the top-left 320 x 240 of the gradient, as RGB.
    y, x = np.mgrid[0:240:2, 0:320:2]
    want = np.stack([x * 255 // 640, y * 255 // 480, (x ^ y) & 255], axis=-1).astype(np.uint8)
    np.testing.assert_array_equal(picture, want)

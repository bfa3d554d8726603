"""The README's two Python examples run as written: one publishes, the other grabs what it published."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np

import teskimgnet
from teskimgnet import Client

from conftest import wait_for

README = Path(__file__).resolve().parents[2] / "README.md"
# The examples run in a directory of their own, with the package under test on their path.
ENV = dict(os.environ, PYTHONPATH=str(Path(teskimgnet.__file__).resolve().parents[1]))


def example(heading: str) -> str:
    text = README.read_text()
    section = text[text.index(heading):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_published_gradient_is_grabbed_and_saved(server, tmp_path):
    publish = subprocess.Popen([sys.executable, "-c", example("### Publish a numpy array")],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               cwd=tmp_path, env=ENV)
    try:
        wait_for(lambda: publish.poll() is not None or os.path.exists("/dev/shm/my-gradient"),
                 what="the publishing example")
        with Client() as c:
            wait_for(lambda: c.probe().attached or publish.poll() is not None, what="the announcement")
        assert publish.poll() is None, publish.communicate()
        grab = subprocess.run([sys.executable, "-c", example("### Grab a window")], cwd=tmp_path, env=ENV,
                              capture_output=True, text=True, timeout=30)
        assert grab.returncode == 0, grab.stderr
        assert "Probe(attached=True, width=640, height=480, planes=3, bits_per_sample=8)" in grab.stdout
        out, err = publish.communicate(b"\n", timeout=10)
        assert publish.returncode == 0, err
        assert b"published /my-gradient" in out
    finally:
        publish.kill()
        publish.wait()
    assert not os.path.exists("/dev/shm/my-gradient")

    saved = tmp_path / "window.png"
    if saved.exists():
        from PIL import Image
        picture = np.asarray(Image.open(saved))
    else:
        picture = np.load(tmp_path / "window.npy")
    # Every second pixel of the top-left 320 x 240 of the gradient, as RGB.
    y, x = np.mgrid[0:240:2, 0:320:2]
    want = np.stack([x * 255 // 640, y * 255 // 480, (x ^ y) & 255], axis=-1).astype(np.uint8)
    np.testing.assert_array_equal(picture, want)

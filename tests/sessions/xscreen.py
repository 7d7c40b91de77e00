"""A fresh Xvfb on a free display number, with real programs on it, for the screen tests."""

import os
import subprocess
import time


def without_preload():
    # The sanitizer runtime preloaded for the module has no business in the X programs.
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


class XScreen(object):
    """Xvfb of `size` running each of `programs` (argument lists); display is ":N"."""

    def __init__(self, size, programs, settle_seconds=1.5):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                                      "-screen", "0", "%dx%dx24" % size],
                                     pass_fds=[write_end], env=without_preload(),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        assert number, "Xvfb gave no display number"
        self.display = ":" + number
        env = dict(without_preload(), DISPLAY=self.display)
        self.programs = [subprocess.Popen(p, env=env) for p in programs]
        time.sleep(settle_seconds)  # the programs map their windows and draw

    def close(self):
        for process in self.programs + [self.xvfb]:
            process.terminate()
        for process in self.programs + [self.xvfb]:
            process.wait(10)

"""A peer on loopback for the tests (Python 2.7 and 3): it takes one connection and does with it
what the test says, on a thread of its own."""

from __future__ import absolute_import

import socket
import threading


class OnePeer(threading.Thread):
    """Listens on 127.0.0.1, takes one connection and runs behave(sock) with it, then closes
    it; `url` is where to connect, value() waits for what behave returned."""

    def __init__(self, behave):
        threading.Thread.__init__(self)
        self.daemon = True
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1)
        self.url = "tcp://127.0.0.1:%d" % self._listener.getsockname()[1]
        self._behave, self.result = behave, None
        self.start()

    def run(self):
        sock, _ = self._listener.accept()
        self._listener.close()
        try:
            self.result = self._behave(sock)
        finally:
            sock.close()

    def value(self, timeout=20):
        self.join(timeout)
        assert not self.is_alive()
        return self.result

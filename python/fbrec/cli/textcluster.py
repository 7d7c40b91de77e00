"""`fbrec index --text --scheduler ADDRESS`: the recordings' readings run as tasks on a Dask
distributed cluster, one task a recording; what they read comes back to the command, the
catalogue's one writer (fbrec.cli.textjobs).

A worker reads the recording at the path the command names, so the workers see ROOT where the
command does (a shared folder), and run the same fbrec and tesseract. The module decodes in one
thread a process (fbrec.framestore): the tasks of one worker process take turns, so a worker
of several threads is safe but reads one recording at a time; start workers with
`--nthreads 1` and as many processes as cores (`--nworkers`).
"""

from __future__ import absolute_import, division

import threading

from fbrec.cli import extras
from fbrec.errors import FbrecError

# Seconds to reach the scheduler before giving up.
CONNECT_SECONDS = 20
_one_at_a_time = threading.Lock()


def read_alone(directory):
    """textjobs.read_one, one at a time in this process (a task on a worker's thread)."""
    from fbrec.cli import textjobs
    with _one_at_a_time:
        return textjobs.read_one(directory)


def read_all(address, directories, finished):
    """Reads {name: directory} on the cluster at address; finished(name, result or
    FbrecError) as each ends, in the order they end."""
    distributed = extras.need("distributed", "cluster")
    try:
        client = distributed.Client(address, timeout=CONNECT_SECONDS, set_as_default=False)
    except (OSError, ValueError, TypeError) as e:  # a timeout is an OSError
        raise FbrecError("--scheduler %s: cannot reach the scheduler (%s)" % (address, e))
    try:
        jobs = {}
        for name in sorted(directories):
            # pure=False: the same path read again is a new reading, never a cached result.
            jobs[client.submit(read_alone, directories[name], pure=False)] = name
        try:
            for job in distributed.as_completed(list(jobs), loop=client.loop):
                name = jobs[job]
                try:
                    finished(name, job.result())
                except FbrecError as e:
                    finished(name, e)
                except Exception as e:  # the cluster's own: a worker lost, a task killed
                    finished(name, FbrecError("%s: %s" % (type(e).__name__, e)))
        except BaseException:
            client.cancel(list(jobs), force=True)
            raise
    finally:
        client.close()

"""The text catalogue's jobs for `fbrec index --text` and `fbrec search`: the recordings under
ROOT (found as `fbrec web` lists them), which of them the catalogue lacks or holds stale, and
their reading, one recording per worker process (the module has one frame store a process)."""

from __future__ import absolute_import, division

import concurrent.futures
import multiprocessing
import os

from fbrec import textcatalogue, textindex
from fbrec.cli.progress import Progress
from fbrec.cli.web.catalogue import Catalogue
from fbrec.errors import FbrecError
from fbrec.ocr import Tesseract
from fbrec.recording import Reader


def recordings(root):
    """{name: directory} of the recordings under root (root itself when it is one)."""
    return Catalogue(root).names()


def stale(found, stored):
    """(kept, wanted): names whose stored reading stands, and {name: stamp} of those to read."""
    kept, wanted = [], {}
    for name, directory in found.items():
        now = textcatalogue.stamp(directory)
        if stored is not None and name in stored.recordings and stored.recordings[name][0] == now:
            kept.append(name)
        else:
            wanted[name] = now
    return kept, wanted


def read_one(directory):
    """(stamp, start_utc, duration, rows, notes) of one recording (in a worker process). The
    stamp is taken before reading: a recording that grows meanwhile is read again next time."""
    notes = []
    before = textcatalogue.stamp(directory)
    rows, _ = textindex.read_text(directory, report=notes.append)
    reader = Reader(directory)
    return before, reader.start_utc, reader.end_seconds, rows, notes


def default_workers():
    return max(1, min(len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity")
                      else (os.cpu_count() or 1), 16))


def _end_workers(pool):
    """Ends the workers of a pool whose readings are no longer wanted (a stop signal): each
    may be seconds into a whole recording, and the pool's own shutdown waits for them. Killed,
    so that no Python code of theirs runs (a Stopped of their own, a traceback); the executor
    has no public way to reach them."""
    processes = list((pool._processes or {}).values())  # shutdown forgets them
    pool.shutdown(wait=False, cancel_futures=True)
    for process in processes:
        process.kill()


def _read_in_pool(workers, directories, finished):
    """Reads {name: directory} in worker processes of this machine; finished(name, result or
    FbrecError) as each ends."""
    # fork: the workers start at once and the parent has decoded nothing.
    context = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(min(workers, len(directories)),
                                                mp_context=context) as pool:
        try:
            jobs = {pool.submit(read_one, directories[name]): name
                    for name in sorted(directories)}
            for job in concurrent.futures.as_completed(jobs):
                try:
                    result = job.result()
                except FbrecError as e:
                    result = e
                finished(jobs[job], result)
        except BaseException:
            _end_workers(pool)
            raise


def own_reading(directory, now, note):
    """(stamp, start_utc, duration, rows) of a recording as its own catalogue holds them
    (record --text writes it beside the recording), when that catalogue is of the recording
    as it stands (stamp now); else None."""
    stored = textcatalogue.open_catalogue(directory, report=note, thorough=True)
    if stored is None:
        return None
    try:
        if len(stored.recordings) != 1:
            return None
        (name, (stamp, start_utc, duration)), = stored.recordings.items()
        return (stamp, start_utc, duration, stored.rows_of(name)) if stamp == now else None
    except textcatalogue.Damaged as e:
        note(str(e))
        return None
    finally:
        stored.close()


def build(root, workers, note, scheduler=None):
    """Brings root's catalogue up to date, reading in `workers` processes or, given the
    address of a Dask scheduler, on its cluster (fbrec.cli.textcluster), or taking a
    recording's own catalogue where it is up to date; returns (path, recordings read (taken
    among them), taken, kept, failed)."""
    found = recordings(root)
    stored = textcatalogue.open_catalogue(root, report=note, thorough=True)
    try:
        kept, wanted = stale(found, stored)
        fresh, failed = {}, []
        for name in sorted(wanted):
            if os.path.realpath(found[name]) != os.path.realpath(root):  # not root's own
                own = own_reading(found[name], wanted[name], note)
                if own is not None:
                    fresh[name] = own
                    del wanted[name]
        taken = len(fresh)
        if wanted:
            Tesseract().check()  # once, not a line for every recording
            progress = Progress("reading text", total=len(wanted), unit="recordings")

            def finished(name, result):
                if isinstance(result, FbrecError):
                    note("%s: not indexed: %s" % (name, result))
                    failed.append(name)
                else:
                    fresh[name] = result[:4]
                    for line in result[4]:
                        note(line)
                progress.step()
            directories = dict((name, found[name]) for name in wanted)
            if scheduler is not None:
                from fbrec.cli import textcluster
                textcluster.read_all(scheduler, directories, finished)
            else:
                _read_in_pool(workers, directories, finished)
            progress.finish()
        if failed and not fresh and not kept and stored is None:
            return None, 0, 0, 0, failed
        path = textcatalogue.write_catalogue(root, stored, kept, fresh, report=note)
        return path, len(fresh), taken, len(kept), failed
    finally:
        if stored is not None:
            stored.close()

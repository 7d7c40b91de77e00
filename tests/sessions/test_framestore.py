"""The module has one frame store per process: two threads reading recordings at once get an
error, never each other's pictures (2.7 and 3)."""

from __future__ import absolute_import, division

import gc
import threading

import pytest

from fbrec.errors import FbrecError
from fbrec.recording import Writer
from fbrec.timeline import Timeline

from sessionkit import CHUNK_SECONDS, text_frames, write_recording

W, H = 160, 96  # room for the window to move: every picture differs from the last
REFUSED = "frame store is in use by thread"


@pytest.fixture(scope="module")
def recordings(tmpdir_factory):
    """Two recordings of different pictures, and the pictures each shows at each file's time,
    read alone."""
    made = []
    for seed in (3, 11):
        directory = str(tmpdir_factory.mktemp("rec%d" % seed).join("rec"))
        reader = write_recording(directory, W, H, text_frames(W, H, 8, seed=seed))
        times = [n * CHUNK_SECONDS for n in range(reader.count)]
        timeline = Timeline(directory, use_index=False)
        made.append((directory, times, [_seen(timeline, t) for t in times]))
        del timeline
    gc.collect()
    return made


def _seen(timeline, seconds):
    picture = timeline.picture(seconds)
    return picture and bytes(picture.rgba)


class Turns(object):
    """Two threads taking turns, so that each read falls between two of the other's; a thread
    that has finished gives up its turns."""

    def __init__(self):
        self.cond = threading.Condition()
        self.turn = 0
        self.done = set()

    def take(self, me):
        with self.cond:
            while self.turn != me and 1 - me not in self.done:
                self.cond.wait(1)

    def give(self, me, finished=False):
        with self.cond:
            self.turn = 1 - me
            if finished:
                self.done.add(me)
            self.cond.notify_all()


def _read_in_turns(me, turns, directory, times, out):
    """Reads the picture at each time as Timeline.picture does, seek then read, each in a turn
    of its own: the other thread's seek may come between, as the scheduler may let it."""
    try:
        timeline = Timeline(directory, use_index=False)
        for seconds in times:
            point = timeline.point_at(seconds)
            jumped = _in_turn(turns, me, lambda: point is not None and timeline.seek(*point))
            out.append(_in_turn(turns, me, lambda: point and bytes(
                timeline.read(point[0], jumped).rgba)))
    except FbrecError as e:
        out.append(e)
    finally:
        turns.give(me, finished=True)


def _in_turn(turns, me, job):
    turns.take(me)
    try:
        return job()
    finally:
        turns.give(me)


def _run(*jobs):
    threads = [threading.Thread(target=job, args=args) for job, args in jobs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads)


def test_two_threads_reading_two_recordings_get_an_error_or_the_right_pictures(recordings):
    turns, outs = Turns(), ([], [])
    _run(*[(_read_in_turns, (me, turns, directory, times, outs[me]))
           for me, (directory, times, _) in enumerate(recordings)])
    refused = 0
    for out, (_, times, want) in zip(outs, recordings):
        if out and isinstance(out[-1], FbrecError):
            error = out.pop()
            assert REFUSED in str(error) and "\n" not in str(error), error
            refused += 1
        else:
            assert len(out) == len(times)
        assert out == want[:len(out)]
    assert refused == 1  # the first to read goes on alone


@pytest.mark.parametrize("holder", ["timeline", "writer"])
def test_the_store_is_held_while_its_holder_lives_and_free_after(recordings, tmpdir, holder):
    directory, times, want = recordings[0]
    held, go_on, outs = threading.Event(), threading.Event(), ([], [])

    def hold():
        if holder == "timeline":
            kept = Timeline(directory, use_index=False)
            kept.picture(times[-1])
        else:
            kept = Writer(str(tmpdir.join("new")), W, H)
        held.set()
        go_on.wait(30)
        if holder == "writer":
            kept.close()
        outs[0].append(kept)

    def read():
        held.wait(30)
        try:
            outs[1].append(_seen(Timeline(directory, use_index=False), times[-1]))
        except FbrecError as e:
            outs[1].append(e)
        go_on.set()

    _run((hold, ()), (read, ()))
    assert REFUSED in str(outs[1][0])
    # The holder's thread has ended: another thread reads.
    del outs[0][:]
    gc.collect()
    _run((read, ()))
    assert outs[1][1:] == [want[-1]]
    go_on.set()

"""Recording, inspecting, serving and watching tile streams for the fbext module.

Library layer (standard library and fbext only; Python 2.7 and 3):

    fbrec.errors     FbrecError, the one exception: one line naming the file or peer
    fbrec.files      files written whole (temporary name, rename) and read back
    fbrec.geometry   tiles of a frame, the side of a tile at a scale, the visible box
    fbrec.stream     the tile-record codec, the Encoder a sender runs, BlockFramer
    fbrec.layout     the recording directory: file names, head file, chunk header, lock
    fbrec.recording  Writer, Reader and Player of recordings
    fbrec.live       the live source's greeting and Receiver (receiving)
    fbrec.fanout     Server: one picture served to many watchers, each at its own pace
    fbrec.synthetic  the synthetic session, a frame source of the standard library alone
    fbrec.tilepack   a frame read out of the module packed back into tile records
    fbrec.keyframes  the keyframe index beside a recording; Seeker, which seeks through it
    fbrec.canvas     the frame kept as RGBA rows, painted run by run as it changes
    fbrec.timeline   the picture of a recording at a time
    fbrec.summary    what a recording holds, and whether its chunks chain up

Command layer (Python 3, its heavy dependencies optional extras): the fbrec.cli subpackage.
"""

__version__ = "0.1.0"

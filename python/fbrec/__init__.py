"""Recording, inspecting, serving and watching tile streams for the fbext module.

Library layer (standard library and fbext only; Python 2.7 and 3):

    fbrec.layout     the recording directory: file names, head file, atomic writes, lock
    fbrec.recording  Writer, Reader and Player of recordings
    fbrec.stream     tile records, the Encoder a sender runs, BlockFramer for receivers
    fbrec.server     the live source's greeting, Server (sending) and connect (receiving)
    fbrec.source     frame sources for the server (synthetic; images, video, X screen as extras)
    fbrec.errors     FbrecError, the one exception: one line naming the file or peer
    fbrec.keyframes  the keyframe index beside a recording; Seeker, which seeks through it
    fbrec.tilepack   a frame read out of the module packed back into tile records
    fbrec.timeline   the frame of a recording at a time, read run by run as it plays on

Command layer (Python 3): fbrec.cli builds the `fbrec` command from the fbrec.cmd_* modules;
their heavy dependencies are imported through fbrec.extras.need. Beside them: fbrec.encoders
(the output formats of export), fbrec.viewer (the window of view), fbrec.options and
fbrec.progress (what those commands share).
"""

__version__ = "0.1.0"

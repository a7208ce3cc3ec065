# Writes the demo disc's cue sheet (CUE): the data track and the audio track
# beside it, through a temporary name.
file(WRITE ${CUE}.tmp
     "FILE \"quillrune-demo.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
     "FILE \"quillrune-demo-audio.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n")
file(RENAME ${CUE}.tmp ${CUE})

#!/usr/bin/env bash
# After the run: the standalone drive still holds its own tape with its data; the library's
# tape went through the library's drive and back to its slot.
echo "--- library"
LD_PRELOAD=$PRELOAD mtx -f /dev/sg0 status
echo "--- the tape in the standalone drive /dev/st1"
LD_PRELOAD=$PRELOAD dd if=/dev/nst1 bs=65536 status=none
echo

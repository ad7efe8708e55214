#!/usr/bin/env bash
# After the run: library B's tape is still in B's drive with its data; library A shows where its
# tests left its tape.
echo "--- library A"
LD_PRELOAD=$PRELOAD mtx -f /dev/sg0 status
echo "--- library B"
LD_PRELOAD=$PRELOAD mtx -f /dev/sg4 status
echo "--- first record of the tape in library B's drive"
LD_PRELOAD=$PRELOAD dd if=/dev/nst0 bs=65536 count=1 status=none
echo

#!/usr/bin/env bash
# After the run: every command of the tool's runs that moved a tape in a library (MOVE MEDIUM,
# EXCHANGE MEDIUM) or loaded or unloaded one in a drive (START STOP UNIT), with its node and
# element addresses, in the order they were sent.
echo "--- tapes moved, loaded and unloaded by the runs"
[[ -f $VTL_LOG ]] || exit 0
while read -r _ node call word cdb; do
  [[ $call == SG_IO && $word == cdb ]] || continue
  read -ra b <<<"$cdb"
  case ${b[0]} in
    a5) echo "$node MOVE MEDIUM from $((16#${b[4]}${b[5]})) to $((16#${b[6]}${b[7]}))" ;;
    a6) echo "$node EXCHANGE MEDIUM from $((16#${b[4]}${b[5]})) to $((16#${b[6]}${b[7]})) and $((16#${b[8]}${b[9]}))" ;;
    1b) if (((16#${b[4]}) & 1)); then echo "$node START STOP UNIT load"; else echo "$node START STOP UNIT unload"; fi ;;
  esac
done <"$VTL_LOG"

# Each case runs the tool under the virtual tape library with answers on standard input and
# compares its console text and log file with devices/<name>.txt (see transcript.sh).
#
# brenvik_transcript(<name> LIBRARY <json> [INPUT <printf text>] [INPUT_FROM <file>]
#                    [CONSOLE_LINES <n>] [RUNS <n>] [BEFORE <command>] [AFTER <command>]
#                    [CHECK <script>] [HOLD <node>] [ARGS <tool arguments...>])
# A LIBRARY without a folder is one of tools/vtl/libraries, else relative to this folder.
# RUNS runs the tool n times on one library; BEFORE and AFTER run a shell command under the
# library before and after the runs (TRANSCRIPT_RUNS, TRANSCRIPT_BEFORE and TRANSCRIPT_AFTER of
# transcript.sh). A CHECK script (relative to this folder) runs last on the library's state;
# its output ends the transcript.
# INPUT_FROM reads standard input from a file in place of INPUT; CONSOLE_LINES closes the
# console after its first n lines (TRANSCRIPT_INPUT_FROM and TRANSCRIPT_CONSOLE_LINES).
# HOLD names a tape node that another program holds open while the tool runs.
function(brenvik_transcript name)
  cmake_parse_arguments(ARG "" "LIBRARY;INPUT;INPUT_FROM;CONSOLE_LINES;RUNS;BEFORE;AFTER;CHECK;HOLD" "ARGS" ${ARGN})
  if(ARG_LIBRARY MATCHES "/")
    set(library ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_LIBRARY})
  else()
    set(library ${PROJECT_SOURCE_DIR}/tools/vtl/libraries/${ARG_LIBRARY})
  endif()
  add_test(NAME e2e.devices.${name}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/transcript.sh $<TARGET_FILE:brenvik_tape_hcl>
            $<TARGET_FILE:vtl_preload> ${library} ${CMAKE_CURRENT_SOURCE_DIR}/devices/${name}.txt
            "${ARG_INPUT}" ${ARG_ARGS})
  set_tests_properties(e2e.devices.${name} PROPERTIES LABELS e2e TIMEOUT 120)
  foreach(option RUNS INPUT_FROM CONSOLE_LINES BEFORE AFTER HOLD)
    if(ARG_${option})
      set_property(TEST e2e.devices.${name} APPEND PROPERTY ENVIRONMENT "TRANSCRIPT_${option}=${ARG_${option}}")
    endif()
  endforeach()
  if(ARG_CHECK)
    set_property(TEST e2e.devices.${name} APPEND PROPERTY ENVIRONMENT
                 "TRANSCRIPT_CHECK=${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CHECK}")
  endif()
endfunction()

if(NOT BRENVIK_SANITIZE)
  # The dialog. "n" at the last question ends the run before any test (status 255).
  brenvik_transcript(dialog_small_empty LIBRARY small.json INPUT "\\n\\n\\n\\n\\n\\n\\nn\\n"
                     ARGS --disable-report)
  brenvik_transcript(dialog_small_changer LIBRARY small.json INPUT "1\\n\\n\\n\\nn\\n" ARGS --disable-report)
  brenvik_transcript(dialog_small_drive LIBRARY small.json INPUT "2\\ny\\nn\\n64M\\nn\\n" ARGS --disable-report)
  brenvik_transcript(dialog_multi_all LIBRARY multi.json
                     INPUT "all\\n\\n\\n\\n\\n\\n\\nn\\nn\\ny\\nn\\n1G\\nn\\n\\n\\n\\n\\nn\\n" ARGS --disable-report)
  # A library with only one of its drives, and a standalone drive.
  brenvik_transcript(dialog_multi_some LIBRARY multi.json INPUT "3, 6\\n\\n\\n\\n\\n\\n\\n\\nn\\n"
                     ARGS --disable-report)
  brenvik_transcript(dialog_multi_check_all LIBRARY multi.json
                     INPUT "\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\nn\\n"
                     ARGS --disable-report --check-all-devices --disable-erase)
  brenvik_transcript(dialog_no_device LIBRARY devices/empty.json ARGS --disable-report --disable-pause)
  brenvik_transcript(dialog_no_match LIBRARY small.json INPUT "7,x\\n" ARGS --disable-report --disable-pause)
  brenvik_transcript(dialog_cancel LIBRARY small.json INPUT "\\n\\nincorrect\\nc\\n" ARGS --disable-report)
  # No answer at the last question is no consent: end of input, or a read error (standard
  # input a folder), ends the run before any test; the tapes in the drives keep their data.
  set(kept_tapes_after
      "mtx -f /dev/sg0 status && dd if=/dev/nst0 bs=64k status=none && echo && dd if=/dev/nst1 bs=64k status=none && echo")
  brenvik_transcript(dialog_end_of_input LIBRARY devices/kept_tapes.json AFTER "${kept_tapes_after}")
  brenvik_transcript(dialog_read_error LIBRARY devices/kept_tapes.json INPUT_FROM / AFTER "${kept_tapes_after}")
  # Answers that end before the last question: the questions they leave take their defaults,
  # the last one is not answered.
  brenvik_transcript(dialog_answers_end_early LIBRARY devices/kept_tapes.json INPUT "3\\ny\\n"
                     AFTER "${kept_tapes_after}")

  # The tests. --silent runs every test of every device without a question; data tests off.
  set(run --disable-report --disable-pause --data-size=0)
  brenvik_transcript(changer_small LIBRARY small.json INPUT "1\\n\\n\\n\\n\\n" ARGS ${run})
  # The answers decide: no inventory and no eject; then only a drive of the library, whose
  # entry opens the changer and prints nothing of its own.
  brenvik_transcript(changer_small_answers LIBRARY small.json INPUT "1\\nn\\n\\nn\\n\\n" ARGS ${run})
  brenvik_transcript(library_drive_only LIBRARY small.json INPUT "3\\n\\n\\n0\\n\\n" ARGS ${run})
  brenvik_transcript(silent_multi LIBRARY multi.json ARGS ${run} --silent --enable-erase)
  # A console that goes away after its first lines (a pipe into `head`): the run goes on to
  # its end, the tape goes back to its slot, and the log file holds every line.
  brenvik_transcript(console_closed LIBRARY small.json INPUT "3\\n\\n\\n64k\\n\\n" CONSOLE_LINES 3
                     AFTER "mtx -f /dev/sg0 status" ARGS --disable-report --disable-pause)
  brenvik_transcript(changer_odd LIBRARY devices/odd_changer.json ARGS ${run} --silent)
  brenvik_transcript(changer_no_drive_slots LIBRARY devices/no_drive_slots.json ARGS ${run} --silent)
  brenvik_transcript(changer_full LIBRARY devices/full_changer.json ARGS ${run} --silent)
  brenvik_transcript(changer_faults LIBRARY devices/changer_faults.json ARGS ${run} --silent)
  brenvik_transcript(drives LIBRARY devices/drives.json ARGS ${run} --silent --enable-erase)
  brenvik_transcript(faults LIBRARY faults.json ARGS ${run} --silent --enable-erase)

  # A library's drive with its tape mounted by the library: a drive holding a tape at the start
  # (and an empty one beside it), a library without a free slot, a library without a tape.
  set(drive_only --disable-report --disable-pause --data-size=0 --silent --disable-inventory
      --disable-move --disable-eject --disable-tape-attributes)
  brenvik_transcript(changer_loaded_drives LIBRARY devices/loaded_drives.json ARGS ${drive_only})
  brenvik_transcript(changer_no_free_slot LIBRARY devices/no_free_slot.json ARGS ${drive_only})
  brenvik_transcript(changer_no_tape LIBRARY devices/no_tape.json ARGS ${drive_only})

  # A library that reports moves as done without moving the tape: the move test's move back,
  # the unmount and the mount fail, judged by where the tape is.
  brenvik_transcript(changer_move_no_effect LIBRARY devices/move_no_effect.json
                     ARGS --disable-report --disable-pause --data-size=0 --silent --disable-inventory
                          --disable-eject --disable-tape-attributes)
  # Moves that stop half-way: the move test's tape stays in the library's transport element and
  # the eject test's, with that element taken, where no element reports it. Nothing moves either
  # again; each is named once with its volume tag and where the library reports it, and the drive
  # is tested with the other tape, which goes back.
  brenvik_transcript(changer_stopped_half_way LIBRARY devices/stopped_half_way.json
                     BEFORE "mtx -f /dev/sg0 status" AFTER "mtx -f /dev/sg0 status" CHECK devices/moves_check.sh
                     ARGS --disable-report --disable-pause --data-size=0 --silent --disable-inventory
                          --disable-tape-attributes)

  # Only a data cartridge (or one of unspecified type) is mounted: a cleaning cartridge in the
  # first full slot is passed over; a library with only cleaning cartridges mounts none.
  brenvik_transcript(changer_cleaning_first LIBRARY devices/cleaning_first.json ARGS ${drive_only})
  brenvik_transcript(changer_cleaning_only LIBRARY devices/cleaning_only.json ARGS ${drive_only})

  # Drives that hold a cleaning and a WORM cartridge at the start: each is set aside in a free
  # slot, the drive is tested with the data cartridge, and each goes back into its drive untouched.
  brenvik_transcript(changer_non_data_in_drives LIBRARY devices/non_data_in_drives.json
                     AFTER "mtx -f /dev/sg0 status && dd if=/dev/nst1 bs=64k status=none"
                     ARGS --disable-report --disable-pause --data-size=64k --silent --disable-inventory
                          --disable-move --disable-eject --disable-tape-attributes)
  # With no free slot the cartridge stays, the library fails as for any full library, and the
  # drive is tested with what it holds.
  brenvik_transcript(changer_non_data_no_free_slot LIBRARY devices/non_data_no_free_slot.json ARGS ${drive_only})

  # Cleaning and WORM cartridges get no erase and no data written: the erase and the data tests
  # warn that they are skipped, the other tests run as for any cartridge. A blank WORM stays blank,
  # a WORM's data stays on it. In a full library the cartridge in a drive cannot be set aside.
  set(spared --disable-report --disable-pause --silent --enable-erase --disable-eject --data-size=64k)
  brenvik_transcript(drive_worm_blank LIBRARY devices/worm_blank.json
                     AFTER "dd if=/dev/nst0 bs=64k status=none | wc -c" ARGS ${spared})
  brenvik_transcript(drive_worm_with_data LIBRARY devices/worm_with_data.json
                     AFTER "dd if=/dev/nst0 bs=64k status=none" ARGS ${spared})
  brenvik_transcript(drive_worm_no_mam LIBRARY devices/worm_no_mam.json
                     AFTER "dd if=/dev/nst0 bs=64k status=none | wc -c" ARGS ${spared})
  brenvik_transcript(drive_cleaning LIBRARY devices/cleaning_in_drive.json ARGS ${spared})
  set(spared_in_library --disable-report --disable-pause --silent --enable-erase --data-size=64k
      --disable-inventory --disable-move --disable-eject)
  brenvik_transcript(changer_non_data_full LIBRARY devices/non_data_full_library.json
                     AFTER "mtx -f /dev/sg0 status && dd if=/dev/nst1 bs=64k status=none"
                     ARGS ${spared_in_library} --disable-tape-attributes)

  # Diagnostic and microcode cartridges get no erase and no data written either. In a full
  # library both stay in their drives and keep their contents; with a free slot the diagnostic
  # cartridge is set aside, the drive is tested with the data tape, and it goes back untouched.
  brenvik_transcript(changer_diagnostic_microcode_full LIBRARY devices/diagnostic_microcode_full.json
                     AFTER "${kept_tapes_after}" ARGS ${spared_in_library})
  brenvik_transcript(changer_diagnostic_set_aside LIBRARY devices/diagnostic_in_drive.json
                     AFTER "mtx -f /dev/sg0 status && dd if=/dev/nst0 bs=64k status=none && echo"
                     ARGS ${spared_in_library} --disable-tape-attributes)
  # The drive slot's status read at pairing is aborted once and asked again: the drive is paired,
  # so the diagnostic cartridge is set aside as above and keeps its contents.
  brenvik_transcript(changer_diagnostic_pairing_aborted LIBRARY devices/diagnostic_pairing_aborted.json
                     AFTER "mtx -f /dev/sg0 status && dd if=/dev/nst0 bs=64k status=none && echo"
                     ARGS ${spared_in_library} --disable-tape-attributes)
  # The element address assignment fails twice, so no drive is paired and each is tested on its
  # own: the drive whose medium memory names the diagnostic cartridge of a drive slot is spared as
  # that kind, the drive whose tape has another barcode is tested, and the drive whose tape gives
  # no barcode cannot be told apart from the one holding the diagnostic cartridge and is spared.
  brenvik_transcript(unpaired_spared LIBRARY devices/unpaired_spared.json
                     AFTER "dd if=/dev/nst0 bs=64k status=none && echo && dd if=/dev/nst2 bs=64k status=none && echo"
                     ARGS --disable-report --disable-pause --silent --enable-erase --data-size=64k
                          --disable-tape-attributes --disable-inventory --disable-move)

  # A drive on its own whose data tape's barcode only starts with the volume tag of the microcode
  # cartridge in a drive slot without a drive of the run: it holds another tape, and is tested.
  brenvik_transcript(unpaired_label_prefix LIBRARY devices/unpaired_label_prefix.json
                     AFTER "dd if=/dev/nst0 bs=64k status=none && echo"
                     ARGS --disable-report --disable-pause --silent --enable-erase --data-size=64k
                          --disable-tape-attributes --disable-inventory --disable-move)

  # A library slot paired with a drive here that holds a tape while the slot is empty: the drive
  # is not the one in that slot. No tape is moved into the slot, and the drive's own tape stays.
  brenvik_transcript(changer_drive_not_in_slot LIBRARY devices/other_host_drive.json
                     AFTER "mtx -f /dev/sg0 status && dd if=/dev/nst0 bs=64k status=none"
                     ARGS ${drive_only})
  # With the erase and the data tests on, that tape is neither erased nor written: the three
  # sections warn, and the drive is not summed up as successful.
  brenvik_transcript(changer_drive_not_in_slot_data LIBRARY devices/other_host_drive.json
                     AFTER "mtx -f /dev/sg0 status && dd if=/dev/nst0 bs=64k status=none && echo"
                     ARGS --disable-report --disable-pause --silent --enable-erase --data-size=64k)
  # The other way round: the slot is full (the other host's drive holds a tape) and the drive here
  # is empty: the tape is not taken out of the other host's drive.
  brenvik_transcript(changer_drive_not_in_full_slot LIBRARY devices/other_host_drive_full.json
                     AFTER "mtx -f /dev/sg0 status" ARGS ${drive_only})
  # A drive here that is not the one in its library slot, in each form: its own tape, loaded or
  # not, reads back unchanged and stays as it was found; no tape is moved into or out of the slot
  # and no drive is loaded or unloaded for a move (the moves, loads and unloads the runs sent are
  # listed last); the drive is not summed up as successful.
  set(not_in_slot --disable-report --disable-pause --silent --enable-erase --data-size=64k)
  # The slot is empty; the drive holds a tape that a program unloaded.
  brenvik_transcript(changer_drive_not_in_slot_unloaded LIBRARY devices/other_host_drive_unloaded.json
                     BEFORE "mtx -f /dev/sg0 status && mt -f /dev/nst0 status"
                     AFTER "mtx -f /dev/sg0 status && mt -f /dev/nst0 status && mt -f /dev/nst0 load && dd if=/dev/nst0 bs=64k status=none && echo"
                     CHECK devices/moves_check.sh ARGS ${not_in_slot})
  # The slot holds a library tape in the other host's drive; the drive here holds another tape.
  brenvik_transcript(changer_drive_not_in_slot_other_tape LIBRARY devices/other_host_drive_other_tape.json
                     BEFORE "mtx -f /dev/sg0 status"
                     AFTER "mtx -f /dev/sg0 status && dd if=/dev/nst0 bs=64k status=none && echo"
                     CHECK devices/moves_check.sh ARGS ${not_in_slot})
  # The library after the run, then what each drive's tape holds.
  set(both_tapes_after
      "mtx -f /dev/sg0 status && dd if=/dev/nst0 bs=64k status=none && echo && dd if=/dev/nst1 bs=64k status=none && echo")
  # The library's two drives were swapped: the second drive listed is chosen alone.
  brenvik_transcript(changer_swapped_drives LIBRARY devices/swapped_drives.json INPUT "3\\n\\n\\n\\n\\n"
                     BEFORE "mtx -f /dev/sg0 status"
                     AFTER "${both_tapes_after}"
                     CHECK devices/moves_check.sh ARGS --disable-report --disable-pause --enable-erase --data-size=64k)
  # Swapped drives whose labels start alike: the drive that holds the diagnostic cartridge DG5 is
  # paired with the slot of the data tape DG5123L6, which is another tape; the cartridge is neither
  # erased, written nor loaded, and neither drive is summed up as successful.
  brenvik_transcript(changer_swapped_alike_labels LIBRARY devices/swapped_alike_labels.json
                     BEFORE "mtx -f /dev/sg0 status"
                     AFTER "${both_tapes_after}"
                     CHECK devices/moves_check.sh ARGS ${not_in_slot})
  # The same, with the read of that slot's volume tag aborted once just before the drive is asked:
  # it is asked again, and the run is as without the fault. (No mtx run before the tool, whose
  # reads of the drive elements would count toward the fault.)
  brenvik_transcript(changer_swapped_alike_labels_tag_aborted LIBRARY devices/swapped_alike_labels_tag_aborted.json
                     AFTER "${both_tapes_after}"
                     CHECK devices/moves_check.sh ARGS ${not_in_slot})
  # An ordinary library whose loaded tape's medium memory holds its label without the media
  # suffix: both drives are tested with data as ever.
  brenvik_transcript(changer_label_without_suffix LIBRARY devices/label_without_suffix.json
                     BEFORE "mtx -f /dev/sg0 status" AFTER "mtx -f /dev/sg0 status"
                     CHECK devices/moves_check.sh ARGS ${not_in_slot})
  # A drive here that the library cannot vouch for: it is found empty only when it answers
  # "medium not present" to TEST UNIT READY and to a load. A load that fails with a hardware
  # error, a drive that answers "incompatible medium", and a diagnostic cartridge reported in the
  # slot of another host's drive while the drive here holds its own unloaded tape (set aside,
  # the drive asked again, put straight back): no tape moves into the other host's drive, the
  # drive's own tape reads back unchanged and a tape loaded only to ask is unloaded again (the
  # drive that answers "incompatible medium" says it holds one and gets no load), and the drive
  # is not successful.
  set(drive_here_after "mtx -f /dev/sg0 status && mt -f /dev/nst0 load && dd if=/dev/nst0 bs=64k status=none && echo")
  foreach(case load_fails incompatible diagnostic)
    if(case STREQUAL "diagnostic")
      set(library devices/other_host_diagnostic.json)
    else()
      set(library devices/other_host_drive_${case}.json)
    endif()
    brenvik_transcript(changer_drive_not_in_slot_${case} LIBRARY ${library}
                       BEFORE "mtx -f /dev/sg0 status" AFTER "${drive_here_after}"
                       CHECK devices/moves_check.sh ARGS ${not_in_slot})
  endforeach()
  # Drives exchanged in pairs, each holding a cartridge unloaded and answering 2/3A/04: a data tape
  # and a microcode cartridge, a data tape and a cleaning cartridge whose medium memory holds no
  # barcode. No LOAD reaches the microcode or cleaning cartridge: the one's barcode names another
  # tape than its drive's slot, the other's medium memory tells cleaning. The library after the
  # run (the drives' remembered source slots aside, as before it), then what each data tape holds.
  brenvik_transcript(changer_crossed_unloaded LIBRARY devices/crossed_unloaded.json
                     BEFORE "mtx -f /dev/sg0 status"
                     AFTER "${drive_here_after} && mt -f /dev/nst2 load && dd if=/dev/nst2 bs=64k status=none && echo"
                     CHECK devices/moves_check.sh ARGS ${not_in_slot})
  # The same with the microcode cartridge's medium memory holding no barcode: nothing tells it to
  # be the tape of the drive slot its drive is paired with, which reports a data tape, so it gets
  # no erase and no data written (it holds no byte after the run); the unmount's move then shows
  # its drive not the slot's. With no_barcode it answers 2/3A/04 and gets no LOAD; with
  # medium_error its first TEST UNIT READY answers MEDIUM ERROR, so its drive gets a LOAD to ask,
  # which loads it: loaded so, it is erased and written only on the same proof, and it is unloaded
  # again. With load_refused its drive answers "medium not present" and refuses the LOAD to ask
  # after it loaded the cartridge: the same.
  foreach(case no_barcode medium_error load_refused)
    brenvik_transcript(changer_crossed_unloaded_${case} LIBRARY devices/crossed_unloaded_${case}.json
                       BEFORE "mtx -f /dev/sg0 status"
                       AFTER "${drive_here_after} && mt -f /dev/nst1 load && dd if=/dev/nst1 bs=64k status=none | wc -c"
                       CHECK devices/moves_check.sh ARGS ${not_in_slot})
  endforeach()
  # An ordinary library whose medium memories hold the labels padded with NUL bytes or in lower
  # case: every drive is tested with data.
  brenvik_transcript(changer_padded_labels LIBRARY devices/padded_labels.json
                     BEFORE "mtx -f /dev/sg0 status" AFTER "mtx -f /dev/sg0 status"
                     CHECK devices/moves_check.sh ARGS ${not_in_slot})
  # A drive whose tape was loaded to ask, and which the drive tests then cannot open (busy): the
  # run ends with the error, and the tape is unloaded as it was found.
  brenvik_transcript(changer_busy_after_ask LIBRARY devices/busy_after_ask.json
                     AFTER "mtx -f /dev/sg0 status && mt -f /dev/nst0 status"
                     CHECK devices/moves_check.sh ARGS ${not_in_slot})
  # Every tape the drive-in-library test moves ends where it started (`mtx status` before and
  # after, the drives' remembered source slots aside), and the drive's answers are read by what
  # they mean. Each case names its arguments: the drive tests alone (in_place), or with the erase
  # and data tests (spared_in_library).
  # - swapped_blank_labels, other_host_look_alike_no_mam: swapped drives, and a drive here that
  #   looks like another host's, whose tapes' medium memories cannot tell them apart: the
  #   unmount's move leaves the drive here holding its tape, so the tape goes straight back and
  #   the drive, tested before, is not successful;
  # - mount_not_seen: a mount the drive here does not see: the tape goes straight back to its
  #   slot in the same section, and the drive's erase and data tests are skipped;
  # - look_alike_mam_accessible: 2/3A/04 is a cartridge in the drive, which gets no load to ask;
  # - odd_first_answers: empty drives whose first answers are odd (not ready for another reason,
  #   an aborted load) are found empty and tested with a tape from storage;
  # - ends_after_mount, ends_after_set_aside: an error that ends the run outside a section puts
  #   back every tape first, the mounted tape and a cleaning cartridge that was set aside;
  # - put_back_at_end: a failed unmount's tape goes back at the test's end.
  set(in_place --disable-report --disable-pause --data-size=0 --silent --disable-inventory --disable-move
      --disable-eject --disable-tape-attributes)
  foreach(case swapped_blank_labels:in_place other_host_look_alike_no_mam:in_place mount_not_seen:spared_in_library
               look_alike_mam_accessible:spared_in_library odd_first_answers:in_place ends_after_mount:in_place
               ends_after_set_aside:in_place put_back_at_end:in_place)
    string(REPLACE ":" ";" parts ${case})
    list(GET parts 0 library)
    list(GET parts 1 arguments)
    brenvik_transcript(changer_${library} LIBRARY devices/${library}.json
                       BEFORE "mtx -f /dev/sg0 status" AFTER "mtx -f /dev/sg0 status"
                       CHECK devices/moves_check.sh ARGS ${${arguments}})
  endforeach()
  # The question's load is a plain one, which a drive that refuses the retension bit takes: its
  # own tape is found, loaded, read and unloaded again, and nothing moves.
  brenvik_transcript(changer_look_alike_rejects_retension LIBRARY devices/look_alike_rejects_retension.json
                     BEFORE "mtx -f /dev/sg0 status" AFTER "${drive_here_after}"
                     CHECK devices/moves_check.sh ARGS ${spared_in_library})
  # A run stopped by SIGINT, SIGTERM or SIGHUP in a drive's data test, after the library mounted a
  # tape from storage: the test stops at the next command, the tape goes back to its slot, the
  # drive's block size is restored, a line names the signal, and the status is 128 + its number.
  foreach(signal sigint sigterm sighup)
    brenvik_transcript(changer_stopped_by_${signal} LIBRARY devices/stopped_by_${signal}.json
                       BEFORE "mtx -f /dev/sg0 status" AFTER "mtx -f /dev/sg0 status && mt -f /dev/nst0 status"
                       CHECK devices/moves_check.sh
                       ARGS --disable-report --disable-pause --data-size=1M --silent --disable-inventory
                            --disable-move --disable-eject --disable-tape-attributes)
  endforeach()
  # The first stop signal shows a line at once, also while a command takes long, and the run
  # stops at the next command: while the drive becomes ready after the library mounted a tape
  # (the tape goes back), on the move test's first MOVE MEDIUM (the moved tape goes back), and
  # on the LOAD that asks the empty drive before any tape moved.
  brenvik_transcript(changer_stopped_while_becoming_ready LIBRARY devices/stopped_becoming_ready.json
                     BEFORE "mtx -f /dev/sg0 status" AFTER "mtx -f /dev/sg0 status"
                     CHECK devices/moves_check.sh
                     ARGS --disable-report --disable-pause --data-size=0 --silent --disable-inventory
                          --disable-move --disable-eject --disable-tape-attributes)
  brenvik_transcript(changer_stopped_in_move LIBRARY devices/stopped_in_move.json
                     BEFORE "mtx -f /dev/sg0 status" AFTER "mtx -f /dev/sg0 status"
                     CHECK devices/moves_check.sh
                     ARGS --disable-report --disable-pause --data-size=0 --silent --disable-inventory
                          --disable-eject --disable-tape-attributes)
  brenvik_transcript(changer_stopped_at_drive_question LIBRARY devices/stopped_at_drive_question.json
                     BEFORE "mtx -f /dev/sg0 status" AFTER "mtx -f /dev/sg0 status"
                     CHECK devices/moves_check.sh
                     ARGS --disable-report --disable-pause --data-size=0 --silent --disable-inventory
                          --disable-move --disable-eject --disable-tape-attributes)
  # A stop signal in the drive test's last section, on the move that mounts the drive's own tape
  # back: that move goes ahead, the tape is back in its drive slot, and no move goes out again.
  brenvik_transcript(changer_stopped_in_last_section LIBRARY devices/stopped_in_last_section.json
                     BEFORE "mtx -f /dev/sg0 status" AFTER "mtx -f /dev/sg0 status"
                     CHECK devices/moves_check.sh
                     ARGS --disable-report --disable-pause --data-size=0 --silent --disable-inventory
                          --disable-move --disable-eject --disable-tape-attributes)
  # A drive holding a tape that a program unloaded: the tape is loaded for the drive tests.
  brenvik_transcript(changer_unloaded_in_drive LIBRARY devices/unloaded_in_drive.json
                     ARGS --disable-report --disable-pause --data-size=64k --silent --disable-inventory
                          --disable-move --disable-eject --disable-tape-attributes)
  # The same with a drive that reads the tape's medium memory unloaded and answers TEST UNIT READY
  # 2/3A/04: the drive's own slot reports the data tape, which is loaded for the drive tests.
  brenvik_transcript(changer_unloaded_mam_accessible LIBRARY devices/unloaded_mam_accessible.json
                     BEFORE "mtx -f /dev/sg0 status" AFTER "mtx -f /dev/sg0 status" CHECK devices/moves_check.sh
                     ARGS --disable-report --disable-pause --data-size=64k --silent --disable-inventory
                          --disable-move --disable-eject --disable-tape-attributes)
  # The same, its LOAD for the drive tests failing with a medium error: an ERROR line before the
  # drive's sections names that LOAD with the drive's answer; the data sections find no tape, and
  # the moves go on as before.
  brenvik_transcript(changer_unloaded_load_fails LIBRARY devices/unloaded_load_fails.json
                     BEFORE "mtx -f /dev/sg0 status" AFTER "mtx -f /dev/sg0 status" CHECK devices/moves_check.sh
                     ARGS --disable-report --disable-pause --data-size=64k --silent --disable-inventory
                          --disable-move --disable-eject --disable-tape-attributes)

  # A cartridge without MAM: the attributes test warns that there are none.
  brenvik_transcript(drive_no_mam LIBRARY devices/no_mam.json
                     ARGS --disable-report --disable-pause --data-size=0 --silent --disable-eject)

  # A configuration file whose library record asks to unload a drive before its tape is moved.
  brenvik_transcript(changer_eject_first LIBRARY devices/loaded_drives.json
                     ARGS ${drive_only} --mtx-configuration=${CMAKE_CURRENT_SOURCE_DIR}/devices/eject_first.xml)

  # The run's ends. A configuration file that does not load: its error, status 255.
  brenvik_transcript(run_bad_configuration LIBRARY small.json
                     ARGS --disable-report --silent
                          --mtx-configuration=${CMAKE_CURRENT_SOURCE_DIR}/devices/bad_configuration.xml)
  # An error outside a test section ends the run at once: no summary, no key wait
  # (the pause is on), status 255.
  brenvik_transcript(run_error_outside_section LIBRARY devices/outside_section.json
                     ARGS --disable-report --data-size=0 --silent)

  # Whole runs with the data tests (1 MiB on the virtual clock). The pause is on for the
  # first: the run ends with the key wait. The standalone drive answers the dialog, with an
  # erase, and its eject test runs last.
  brenvik_transcript(run_small LIBRARY small.json ARGS --disable-report --data-size=1M --silent)
  brenvik_transcript(run_multi LIBRARY multi.json ARGS --disable-report --disable-pause --data-size=1M --silent)
  brenvik_transcript(run_standalone LIBRARY standalone.json INPUT "\\ny\\n\\n1M\\n\\n\\n"
                     ARGS --disable-report --disable-pause)

  # Two runs in a row on one drive: the data tests leave the drive in the block size they
  # found it in (variable-block mode), so both runs print the same passes.
  brenvik_transcript(drive_two_runs LIBRARY standalone.json RUNS 2 AFTER "mt -f /dev/nst0 status"
                     ARGS --disable-report --disable-pause --silent --disable-tape-attributes
                          --disable-eject --data-size=64k)

  # A drive that refuses once to take back the block size it was found in: the section that
  # changed it fails with the drive's error, and the next test does not take the size left
  # behind for the one to keep.
  brenvik_transcript(drive_restore_refused LIBRARY devices/restore_refused.json AFTER "mt -f /dev/nst0 status"
                     ARGS --disable-report --disable-pause --silent --disable-tape-attributes
                          --disable-eject --data-size=64k)

  # A drive that refuses 1 MiB blocks: the pass that asked for them warns with the size the
  # data was written in. A short tape: the bytes written count what reached the tape.
  set(data_only --disable-report --disable-pause --silent --disable-tape-attributes --disable-eject)
  brenvik_transcript(drive_small_blocks LIBRARY devices/small_blocks.json ARGS ${data_only} --data-size=1M)
  brenvik_transcript(drive_short_tape LIBRARY devices/short_tape.json ARGS ${data_only} --data-size=8M)

  # A failed erase is followed by the data tests on the same drive.
  brenvik_transcript(drive_erase_fails LIBRARY devices/erase_fails.json
                     ARGS --disable-report --disable-pause --silent --enable-erase --disable-tape-attributes
                          --disable-eject --data-size=64k)

  # A filemark write that fails with an I/O error in mid-tape is a write error, not the end of
  # the tape: the section that wrote it fails, once the basic test and once the first pass of
  # the read/write test.
  foreach(section basic rw)
    brenvik_transcript(drive_filemark_fails_${section} LIBRARY devices/filemark_fails_${section}.json
                       ARGS --disable-report --disable-pause --silent --enable-erase --data-size=64k)
  endforeach()

  # The inventory listing agrees with Debian's mtx (and the drive serial with sg_inq).
  add_test(NAME e2e.devices.inventory_vs_mtx
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/devices/inventory_vs_mtx.py $<TARGET_FILE:brenvik_tape_hcl>
            $<TARGET_FILE:vtl_preload> ${CMAKE_CURRENT_SOURCE_DIR}/devices/inventory.json)
  set_tests_properties(e2e.devices.inventory_vs_mtx PROPERTIES LABELS e2e TIMEOUT 120)
  # The same for libraries without a barcode reader, in both descriptor layouts.
  foreach(library no_barcode no_barcode_16)
    add_test(NAME e2e.devices.inventory_vs_mtx_${library}
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/devices/inventory_vs_mtx.py $<TARGET_FILE:brenvik_tape_hcl>
              $<TARGET_FILE:vtl_preload> ${PROJECT_SOURCE_DIR}/tools/vtl/libraries/${library}.json)
    set_tests_properties(e2e.devices.inventory_vs_mtx_${library} PROPERTIES LABELS e2e TIMEOUT 120)
  endforeach()
endif()

# Libraries as other sites have them.
if(NOT BRENVIK_SANITIZE)
  # Without a barcode reader, element descriptors of 12 and of 16 bytes: inventory, moves, the
  # drives tested with the tapes the library mounts, eject.
  brenvik_transcript(odd_no_barcode LIBRARY no_barcode.json ARGS ${run} --silent)
  brenvik_transcript(odd_no_barcode_16 LIBRARY no_barcode_16.json ARGS ${run} --silent)
  # A drive at the last element address, paired and tested.
  brenvik_transcript(odd_last_address LIBRARY devices/last_address.json ARGS ${run} --silent)
  # A changer and a drive without a serial number page: listed and tested; the empty serial pairs
  # nothing, so the drive is tested as a standalone drive (without a tape).
  brenvik_transcript(odd_no_serial_page LIBRARY devices/no_serial_page.json INPUT "\\n\\n\\n\\n\\n\\n\\n\\n\\n"
                     ARGS ${run})
  # A library read without device identifiers and a standalone drive without a serial number
  # page: neither empty serial pairs. The second entry is the library's drive, on its own; the
  # standalone drive's tape keeps its data.
  brenvik_transcript(odd_no_identifiers_standalone_no_serial LIBRARY devices/no_identifiers_standalone_no_serial.json
                     INPUT "2\\n\\n\\n\\n\\n\\n" CHECK devices/no_identifiers_standalone_no_serial_check.sh
                     ARGS --disable-report --disable-pause --data-size=64k)
  # A drive that another program holds open (/dev/st1, the library's second drive): named before
  # the device list, or before the first test with --silent; the rest is listed and tested.
  brenvik_transcript(odd_busy_drive LIBRARY devices/busy_drive.json HOLD /dev/st1 INPUT "\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\\nn\\n"
                     ARGS --disable-report)
  brenvik_transcript(odd_busy_drive_silent LIBRARY devices/busy_drive.json HOLD /dev/st1
                     AFTER "mtx -f /dev/sg0 status && dd if=/dev/nst1 bs=64k status=none" ARGS ${run} --silent)
  # Two libraries whose drives share a placeholder serial: neither pairs, the list says why; only
  # library A is tested, and library B's tape stays in B's drive as it was.
  brenvik_transcript(odd_shared_serial LIBRARY devices/shared_serial.json INPUT "1\\n\\n\\n\\n\\n"
                     CHECK devices/shared_serial_check.sh ARGS ${run})
  # Pairing fails (the element address assignment fails, and fails again when asked once more):
  # the error and what follows from it, before the device list.
  brenvik_transcript(odd_pairing_fails LIBRARY devices/pairing_fails.json INPUT "1\\n\\n\\n\\nn\\n"
                     ARGS --disable-report)
  # Devices behind gaps in the numbering of /dev/sgN and /dev/stN.
  brenvik_transcript(odd_numbering_gap LIBRARY devices/numbering_gap.json ARGS ${drive_only})
  # Devices of one model with one placeholder serial, and changers of one model without a serial:
  # each is named with its device node, in the list and in the summary, with its own verdict.
  brenvik_transcript(odd_same_names LIBRARY devices/same_names.json ARGS ${run} --silent)
  brenvik_transcript(odd_same_names_fault LIBRARY devices/same_names_fault.json ARGS ${run} --silent)
  brenvik_transcript(odd_same_names_list LIBRARY devices/same_names.json INPUT "3\\n\\n\\n\\n\\nn\\n"
                     ARGS --disable-report)
endif()

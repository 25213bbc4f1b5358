# Run by the build (cmake -P) for every S-record resource it embeds:
#   -DIN=<resource file> -DOUT=<file to embed> -DKIND=boot|firmware
#   -DSREC_CAT=<srec_cat> -DSREC_TEXT=<zt_srecord_text>
# zt_srecord_text writes the file's bytes with CR LF line ends (the loaders
# cut resource lines at CR LF only; LF-only or CR-only files would load almost
# nothing) and refuses a byte or a line that is not S-record text, naming the
# line; it then loads that copy with the updater's own loader for KIND and
# refuses it, naming the line and the loader's message, when the load would
# stop there (the rest of the image would stay unloaded). srec_cat then checks
# what the loaders never look at: every record must parse as written (its
# count matching its line, which the loaders never compare), the file must
# hold data, and the data must lie in its window (boot programs: S3 records
# inside the boot RAM window 0xFFFFE800-0xFFFFFFFF, which the loader skips
# records below; firmware: below 0x40000, which the loader tests only at a
# record's first address). A failure stops the build with the file's name;
# srec_cat's warnings and a wrong checksum are only shown, since the loaders
# do not check sums.

function(zt_fail reason)
  # Printed as it is (an error message would be rewrapped), then the stop.
  message(NOTICE "S-record resource ${IN}: ${reason}")
  message(FATAL_ERROR "S-record resource ${IN} is not embedded")
endfunction()

# srec_cat on `file` with `args`; ${out} its output, ${err} its complaint
# (naming the resource, not the scratch copy), ${rc} its exit code.
function(zt_srec_cat file)
  execute_process(COMMAND ${SREC_CAT} ${file} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "${file}" "${IN}" err "${err}")
  string(STRIP "${err}" err)
  set(rc ${rc} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

set(scratch "${OUT}.new")
execute_process(COMMAND ${SREC_TEXT} ${IN} ${scratch} ${KIND} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  string(STRIP "${err}" err)
  file(REMOVE "${scratch}")
  zt_fail("${err}")
endif()

zt_srec_cat("${scratch}" -ignore-checksums -o /dev/null)
if(NOT rc EQUAL 0)
  file(REMOVE "${scratch}")
  zt_fail("srec_cat cannot read it: ${err}")
endif()
if(err)
  message(NOTICE "warning: S-record resource ${IN}: ${err}")
endif()
zt_srec_cat("${scratch}" -o /dev/null)
if(NOT rc EQUAL 0)
  # Its other warnings came with the first reading.
  string(REGEX MATCH "[^\n]*checksum[^\n]*" sum "${err}")
  if(sum)
    set(err "${sum}")
  endif()
  message(NOTICE "warning: S-record resource ${IN}: ${err} (loaded all the same: the loaders do not check sums)")
endif()

if(KIND STREQUAL "boot")
  # Only S3 records are the boot program; its other records are not loaded.
  # The copy holds no NUL (zt_srecord_text refuses one), so it reads whole.
  file(READ "${scratch}" text)
  string(REGEX MATCHALL "\nS3[^\r\n]*" s3 "\n${text}")
  string(REPLACE ";" "" s3 "${s3}")
  string(REPLACE "\n" "\r\n" s3 "${s3}")
  set(checked "${OUT}.s3")
  file(WRITE "${checked}" "${s3}\r\n")
  set(low 0xFFFFE800)
  set(high 0x100000000)
  set(window "S3 records inside the boot RAM window 0xFFFFE800-0xFFFFFFFF")
else()
  set(checked "${scratch}")
  set(low 0)
  set(high 0x40000)
  set(window "data below 0x40000")
endif()
zt_srec_cat("${checked}" -ignore-checksums -crop ${low} ${high} -o - -data-only)
set(inside "${out}")
zt_srec_cat("${checked}" -ignore-checksums -exclude ${low} ${high} -o - -data-only)
set(outside "${out}")
if(NOT checked STREQUAL scratch)
  file(REMOVE "${checked}")
endif()
if(NOT inside MATCHES "S[123]")
  file(REMOVE "${scratch}")
  zt_fail("no data record: expected ${window}")
endif()
if(outside MATCHES "S[123]")
  file(REMOVE "${scratch}")
  string(REGEX MATCH "S[123][0-9A-Fa-f]*" first "${outside}")
  zt_fail("data outside its window (expected ${window}), first: ${first}")
endif()
file(RENAME "${scratch}" "${OUT}")

# Placeholder decoder images VARIVUR_Z93 (PCB type 0) and VARIVUR_10_Z93
# (PCB type 1), packed at build time by ZT9300KImagePack with this build's
# image seed. They are not decoder firmware: each segment is numbered text, so
# that a board written from them shows at once which bytes went where.
# Several segments each; some lengths are not a multiple of the 128-byte
# block, and one segment spans two sectors.

set(zt_decoder_out ${CMAKE_BINARY_DIR}/generated-resources)
set(zt_decoder_plain ${CMAKE_BINARY_DIR}/decoder-image-segments)
file(MAKE_DIRECTORY ${zt_decoder_out} ${zt_decoder_plain})

# Writes the plain segment `file`: numbered lines naming image and bank, cut
# to exactly `length` bytes. Rewritten only when its content changes.
function(zt_decoder_segment file image bank length)
  set(text "")
  set(line 0)
  string(LENGTH "${text}" have)
  while(have LESS length)
    string(APPEND text "${image} placeholder bank ${bank} line ${line}\n")
    math(EXPR line "${line} + 1")
    string(LENGTH "${text}" have)
  endwhile()
  string(SUBSTRING "${text}" 0 ${length} text)
  file(WRITE ${file}.new "${text}")
  configure_file(${file}.new ${file} COPYONLY)
endfunction()

set(zt_decoder_images)
foreach(layout
    "VARIVUR_Z93|0:65536|1:1300|3:4296"
    "VARIVUR_10_Z93|0:70000|5:256|8:3000")
  string(REPLACE "|" ";" parts "${layout}")
  list(POP_FRONT parts image)
  set(args)
  set(deps)
  foreach(segment ${parts})
    string(REPLACE ":" ";" bl "${segment}")
    list(GET bl 0 bank)
    list(GET bl 1 length)
    set(plain ${zt_decoder_plain}/${image}.bank${bank}.bin)
    zt_decoder_segment(${plain} ${image} ${bank} ${length})
    list(APPEND args ${bank}:${plain})
    list(APPEND deps ${plain})
  endforeach()
  add_custom_command(
    OUTPUT ${zt_decoder_out}/${image}.Z93
    COMMAND ZT9300KImagePack ${zt_decoder_out}/${image}.Z93 ${args}
    DEPENDS ZT9300KImagePack ${deps}
    COMMENT "Packing the placeholder decoder image ${image}"
    VERBATIM)
  list(APPEND zt_decoder_images ${zt_decoder_out}/${image}.Z93)
endforeach()

add_custom_target(zt_decoder_placeholder_images ALL DEPENDS ${zt_decoder_images})
set_property(GLOBAL APPEND PROPERTY ZT_GENERATED_RESOURCE_TARGETS zt_decoder_placeholder_images)

# brenvik_embed_resources(<target>)
# Puts the resource archive into the executable as the non-loaded ELF section ".zip".
# The section is replaced on every link, and a changed archive forces a relink.
function(brenvik_embed_resources target)
  add_dependencies(${target} brenvik_resources)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${BRENVIK_RESOURCE_ZIP})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --remove-section .zip
            --add-section .zip=${BRENVIK_RESOURCE_ZIP}
            --set-section-flags .zip=noload,readonly
            $<TARGET_FILE:${target}>
    COMMENT "Embedding the resource archive into ${target}"
    VERBATIM)
endfunction()

set(BRENVIK_RESOURCE_DIR ${CMAKE_BINARY_DIR}/resources)
set(BRENVIK_RESOURCE_ZIP ${BRENVIK_RESOURCE_DIR}/resources.zip)
set(BRENVIK_CATALOGUE ${BRENVIK_RESOURCE_DIR}/brenvik_tape_hcl_static.msg)
set(BRENVIK_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

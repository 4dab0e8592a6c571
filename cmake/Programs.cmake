# quillon_embed_plist(<target> <section> <file>)
# Places <file> byte for byte in an ELF section named <section> of <target>, so that
# `objcopy -O binary --only-section=<section>` gives the file back. Bundle reads it at run time
# through the linker's __start_/__stop_ symbols.
function(quillon_embed_plist target section file)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${target}${section}.S)
  file(WRITE ${asm}.tmp
    "    .section ${section},\"a\",@progbits\n"
    "    .incbin \"${file}\"\n"
    "    .section .note.GNU-stack,\"\",@progbits\n")
  configure_file(${asm}.tmp ${asm} COPYONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${file})
  target_sources(${target} PRIVATE ${asm})
endfunction()

# quillon_static_runtime(<target>): links ICU and, outside sanitizer builds, the C++ runtime
# statically into a program, so that it starts without loading them.
function(quillon_static_runtime target)
  set_target_properties(${target} PROPERTIES QUILLON_STATIC_RUNTIME ON)
  if(NOT QUILLON_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# vorna_embed(<out-var> <symbol> <file>): a generated source that holds the file's bytes as
# `const unsigned char vorna::embedded::<symbol>[]` (with one 0 byte after them) and
# `const std::size_t vorna::embedded::<symbol>_size`. Regenerated when the file changes.
function(vorna_embed out_var symbol file)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/generated/embed_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${_out} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${file}"
    VERBATIM)
  set(${out_var} ${_out} PARENT_SCOPE)
endfunction()

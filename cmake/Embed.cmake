# Embeds a file as a C++ string constant so a program can carry text it writes out later.
# vexmoor_embed(TARGET_VAR input.py symbolName) defines `extern const std::string_view symbolName;`.
function(vexmoor_embed out_var input symbol)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    VERBATIM)
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()

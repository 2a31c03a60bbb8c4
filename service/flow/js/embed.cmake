# Writes a C++ source that holds the published texts of the two script libraries as constants.
# Run at build time: cmake -DMOMENT=<moment.js> -DLODASH=<lodash.min.js> -DOUT=<file.cc> -P embed.cmake
# The texts become byte arrays (not string literals) so that no character of them needs escaping.
function(append_text out name path)
  file(READ ${path} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  file(APPEND ${out} "namespace {\nconstexpr unsigned char k${name}[] = {\n${bytes}0x00};\n}  // namespace\n")
  file(APPEND ${out} "const std::string_view ${name}(reinterpret_cast<const char*>(k${name}), sizeof(k${name}) - 1);\n\n")
endfunction()

set(tmp ${OUT}.tmp)
file(WRITE ${tmp} "// Generated at build time from node_modules by service/flow/js/embed.cmake.\n")
file(APPEND ${tmp} "#include \"service/flow/js/js.h\"\n\nnamespace ostrel::flow::js {\n\n")
append_text(${tmp} Moment ${MOMENT})
append_text(${tmp} Lodash ${LODASH})
file(APPEND ${tmp} "}  // namespace ostrel::flow::js\n")
file(RENAME ${tmp} ${OUT})

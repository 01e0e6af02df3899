# Writes OUT, a C++ file that places every file of DIR in the program as
# constant bytes (through the assembler's .incbin, so large pages cost nothing
# to compile) and finds them by file name through vantro::page().
#
# The bytes go to the read-only data section: .rodata on ELF, .rdata on
# PE/COFF. The COFF assembler has no section stack (no .pushsection or
# .previous), so there the block ends by going back to .text, the section the
# compiler opens a unit with. That is right only while the block comes before
# any variable of the unit: the compiler does not know that the block changed
# sections, and would put a variable it emits after it into .text. The unit
# therefore includes nothing that defines variables, and the Windows build
# keeps the precompiled header out of it.
file(GLOB files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(asm "")
set(decl "")
set(table "")
set(i 0)
foreach(f ${files})
  if(IS_DIRECTORY ${DIR}/${f})
    continue()
  endif()
  string(APPEND asm "    \".balign 16\\n vantro_page${i}: .incbin \\\"${DIR}/${f}\\\"\\n vantro_page${i}_end: .byte 0\\n\"\n")
  string(APPEND decl "extern \"C\" VANTRO_PAGE_LOCAL const char vantro_page${i}[], vantro_page${i}_end[];\n")
  string(APPEND table "    {\"${f}\", std::string_view(vantro_page${i}, vantro_page${i}_end - vantro_page${i})},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(body "// Generated at build time from server/web/pages. Do not edit.\n#include <string_view>\n\n// The labels are local to this unit: declared hidden, they are reached\n// PC-relative. Through the GOT, an arm64 linker would give every label of the\n// section one entry, the section's start, and each page would be empty.\n#ifdef _WIN32\n#define VANTRO_PAGE_LOCAL\n#else\n#define VANTRO_PAGE_LOCAL __attribute__((visibility(\"hidden\")))\n#endif\n\n__asm__(\n#ifdef _WIN32\n    \".section .rdata,\\\"dr\\\"\\n\"\n#else\n    \".pushsection .rodata\\n\"\n#endif\n${asm}#ifdef _WIN32\n    \".text\\n\"\n#else\n    \".popsection\\n\"\n#endif\n    );\n\n${decl}\nnamespace vantro {\nstd::string_view page(std::string_view name) noexcept {\n  struct Entry { std::string_view name, bytes; };\n  static const Entry entries[] = {\n${table}  };\n  for (const auto& e : entries)\n    if (e.name == name) return e.bytes;\n  return {};\n}\n}  // namespace vantro\n")
file(WRITE ${OUT}.tmp "${body}")
file(RENAME ${OUT}.tmp ${OUT})

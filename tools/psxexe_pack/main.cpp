// psxexe-pack: turns a linked guest program (32-bit little-endian MIPS ELF) into
// a PS-X EXE: a 2048-byte header followed by the image the loader copies to RAM.
//
//   psxexe-pack [--physical] <program.elf> <program.exe>
//
// With --physical the header's load address and entry are written in their
// physical form (segment bits clear): the loader places the image and enters
// it through KUSEG, the form in which the generated game code keys its rows
// and writes its own return addresses, so the program's own code runs
// compiled from its first instruction. The code itself is unchanged: its
// constants (data and function pointers) keep the address it was linked for.
//
// The image runs from the lowest to the highest address of the allocated
// sections that have contents, gaps zero-filled, padded with zeros to a whole
// number of 2048-byte sectors. The BSS is __bss_start..__bss_end when the
// program defines both symbols, else the span of its NOBITS sections. GP is the
// symbol _gp and the stack word the symbol __stack_top (0 when absent).
#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "core/psxexe.h"

namespace {

constexpr uint64_t kSector = 2048;
constexpr uint64_t kMaxImage = 0x800000;

struct PackError {
  std::string text;
};

std::vector<uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw PackError{"cannot open " + path};
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw PackError{"cannot read " + path};
  return data;
}

template <typename T>
T read_struct(const std::vector<uint8_t>& file, uint64_t offset) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) throw PackError{"truncated ELF file"};
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

void put_word(std::vector<uint8_t>& header, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) header[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::map<std::string, uint32_t> read_symbols(const std::vector<uint8_t>& file, const Elf32_Ehdr& eh) {
  std::map<std::string, uint32_t> symbols;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    const auto sh = read_struct<Elf32_Shdr>(file, eh.e_shoff + uint64_t{i} * eh.e_shentsize);
    if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= eh.e_shnum) continue;
    const auto strtab = read_struct<Elf32_Shdr>(file, eh.e_shoff + uint64_t{sh.sh_link} * eh.e_shentsize);
    if (uint64_t{strtab.sh_offset} + strtab.sh_size > file.size()) throw PackError{"truncated string table"};
    for (uint64_t off = 0; off + sizeof(Elf32_Sym) <= sh.sh_size; off += sizeof(Elf32_Sym)) {
      const auto sym = read_struct<Elf32_Sym>(file, uint64_t{sh.sh_offset} + off);
      if (sym.st_name >= strtab.sh_size || sym.st_shndx == SHN_UNDEF) continue;
      const char* name = reinterpret_cast<const char*>(file.data() + strtab.sh_offset + sym.st_name);
      symbols.emplace(std::string(name, strnlen(name, strtab.sh_size - sym.st_name)), sym.st_value);
    }
  }
  return symbols;
}

std::vector<uint8_t> pack(const std::vector<uint8_t>& file, bool physical) {
  const auto eh = read_struct<Elf32_Ehdr>(file, 0);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) throw PackError{"not an ELF file"};
  if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_MIPS) {
    throw PackError{"not a 32-bit little-endian MIPS ELF file"};
  }
  if (eh.e_type != ET_EXEC) throw PackError{"not a linked executable"};
  if (eh.e_shentsize != sizeof(Elf32_Shdr)) throw PackError{"unexpected section header size"};

  struct Piece {
    uint32_t address, offset, size;
  };
  std::vector<Piece> pieces;
  uint64_t lo = UINT64_MAX, hi = 0, bss_lo = UINT64_MAX, bss_hi = 0;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    const auto sh = read_struct<Elf32_Shdr>(file, eh.e_shoff + uint64_t{i} * eh.e_shentsize);
    if (!(sh.sh_flags & SHF_ALLOC) || sh.sh_size == 0) continue;
    const uint64_t end = uint64_t{sh.sh_addr} + sh.sh_size;
    if (sh.sh_type == SHT_NOBITS) {
      bss_lo = std::min<uint64_t>(bss_lo, sh.sh_addr);
      bss_hi = std::max(bss_hi, end);
      continue;
    }
    if (uint64_t{sh.sh_offset} + sh.sh_size > file.size()) throw PackError{"section data past the end of the file"};
    pieces.push_back({sh.sh_addr, sh.sh_offset, sh.sh_size});
    lo = std::min<uint64_t>(lo, sh.sh_addr);
    hi = std::max(hi, end);
  }
  if (pieces.empty()) throw PackError{"no code or data to pack"};
  if (hi - lo > kMaxImage) throw PackError{"image larger than the 8 MiB of main RAM"};

  const uint64_t padded = (hi - lo + kSector - 1) / kSector * kSector;
  std::vector<uint8_t> out(kPsxExeHeaderSize + padded, 0);
  for (const Piece& p : pieces) {
    std::memcpy(out.data() + kPsxExeHeaderSize + (p.address - lo), file.data() + p.offset, p.size);
  }

  const auto symbols = read_symbols(file, eh);
  auto symbol = [&](const char* name) -> uint64_t {
    const auto it = symbols.find(name);
    return it == symbols.end() ? UINT64_MAX : it->second;
  };
  uint64_t bss_address = 0, bss_size = 0;
  if (symbol("__bss_start") != UINT64_MAX && symbol("__bss_end") != UINT64_MAX) {
    bss_address = symbol("__bss_start");
    bss_size = symbol("__bss_end") - std::min(bss_address, symbol("__bss_end"));
  } else if (bss_hi > 0) {
    bss_address = bss_lo;
    bss_size = bss_hi - bss_lo;
  }
  const uint64_t gp = symbol("_gp");
  const uint64_t stack = symbol("__stack_top");

  static constexpr char kMagic[8] = {'P', 'S', '-', 'X', ' ', 'E', 'X', 'E'};
  std::memcpy(out.data() + kPsxExeMagicOffset, kMagic, sizeof kMagic);
  const uint32_t segment_mask = physical ? 0x1FFFFFFFu : 0xFFFFFFFFu;
  put_word(out, kPsxExeEntryOffset, eh.e_entry & segment_mask);
  put_word(out, kPsxExeGpOffset, gp == UINT64_MAX ? 0 : static_cast<uint32_t>(gp));
  put_word(out, kPsxExeLoadAddressOffset, static_cast<uint32_t>(lo) & segment_mask);
  put_word(out, kPsxExeCodeSizeOffset, static_cast<uint32_t>(padded));
  put_word(out, kPsxExeBssAddressOffset, static_cast<uint32_t>(bss_address));
  put_word(out, kPsxExeBssSizeOffset, static_cast<uint32_t>(bss_size));
  put_word(out, kPsxExeStackOffset, stack == UINT64_MAX ? 0 : static_cast<uint32_t>(stack));
  return out;
}

// Written under a temporary name in the same folder and renamed, so that an
// interrupted run never leaves a half-written program that looks up to date.
void write_atomically(const std::string& path, const std::vector<uint8_t>& data) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      throw PackError{"cannot write " + temp};
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    throw PackError{"cannot rename " + temp + " to " + path};
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool physical = argc == 4 && std::strcmp(argv[1], "--physical") == 0;
  if (argc != 3 && !physical) {
    std::fprintf(stderr, "usage: psxexe-pack [--physical] <program.elf> <program.exe>\n");
    return 2;
  }
  const char* elf = argv[argc - 2];
  try {
    write_atomically(argv[argc - 1], pack(read_all(elf), physical));
  } catch (const PackError& e) {
    std::fprintf(stderr, "psxexe-pack: %s: %s\n", elf, e.text.c_str());
    return 1;
  }
  return 0;
}

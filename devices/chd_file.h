#pragma once
// Reader for CHD v5 containers (the subset disc images use), with the calls and
// error codes a libchdr user expects. Codecs: cdlz, cdzl, cdzs, cdfl and the
// plain zlib, lzma, zstd, huff and flac; hunks are checked against their CRC-16.
// A codec named in the header but used by no hunk is ignored; a hunk in a codec
// that cannot be decoded refuses the file at open.
#include <cstdint>

enum chd_error {
  CHDERR_NONE = 0,
  CHDERR_NO_INTERFACE,
  CHDERR_OUT_OF_MEMORY,
  CHDERR_INVALID_FILE,
  CHDERR_INVALID_PARAMETER,
  CHDERR_INVALID_DATA,
  CHDERR_FILE_NOT_FOUND,
  CHDERR_REQUIRES_PARENT,
  CHDERR_READ_ERROR,
  CHDERR_CODEC_ERROR,
  CHDERR_HUNK_OUT_OF_RANGE,
  CHDERR_DECOMPRESSION_ERROR,
  CHDERR_UNSUPPORTED_FORMAT,
  CHDERR_METADATA_NOT_FOUND,
  CHDERR_UNSUPPORTED_VERSION,
};

constexpr int CHD_OPEN_READ = 1;

constexpr uint32_t chd_tag(char a, char b, char c, char d) {
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) | uint8_t(d);
}
constexpr uint32_t CDROM_TRACK_METADATA2_TAG = chd_tag('C', 'H', 'T', '2');
constexpr uint32_t CDROM_TRACK_METADATA_TAG = chd_tag('C', 'H', 'T', 'R');

struct chd_header {
  uint32_t length;
  uint32_t version;
  uint32_t compression[4];
  uint64_t logicalbytes;
  uint64_t mapoffset;
  uint64_t metaoffset;
  uint32_t hunkbytes;
  uint32_t unitbytes;
  uint32_t hunkcount;
  uint8_t rawsha1[20];
  uint8_t sha1[20];
  uint8_t parentsha1[20];
};

struct chd_file;

chd_error chd_open(const char* filename, int mode, chd_file* parent, chd_file** chd);
void chd_close(chd_file* chd);
const chd_header* chd_get_header(chd_file* chd);
// Copies up to outputlen bytes of the index-th metadata entry with the tag.
chd_error chd_get_metadata(chd_file* chd, uint32_t searchtag, uint32_t searchindex, void* output, uint32_t outputlen,
                           uint32_t* resultlen, uint32_t* resulttag, uint8_t* resultflags);
// Decompresses one whole hunk (hunkbytes) into buffer.
chd_error chd_read(chd_file* chd, uint32_t hunknum, void* buffer);

// The calls a disc image makes, as a table so tests can stand in a scripted container.
struct ChdApi {
  chd_error (*open)(const char* filename, int mode, chd_file* parent, chd_file** chd);
  const chd_header* (*get_header)(chd_file* chd);
  chd_error (*get_metadata)(chd_file* chd, uint32_t searchtag, uint32_t searchindex, void* output, uint32_t outputlen,
                            uint32_t* resultlen, uint32_t* resulttag, uint8_t* resultflags);
  chd_error (*read)(chd_file* chd, uint32_t hunknum, void* buffer);
  void (*close)(chd_file* chd);
};
const ChdApi* chd_api();
// nullptr restores the real reader.
void chd_set_api(const ChdApi* api);

// CRC-16 (polynomial 0x1021, initial 0xFFFF) the container uses for hunks and map.
uint16_t chd_crc16(const void* data, uint64_t size);

// Regenerates the sync pattern and the P/Q ECC of a 2352-byte Mode 1 or Mode 2
// Form 1 sector (for Mode 2 the header counts as zero).
void cd_sector_regenerate_ecc(uint8_t sector[2352]);
// EDC of a CD sector range (CRC-32 with the reflected polynomial 0xD8018001).
uint32_t cd_edc(const uint8_t* data, uint64_t size);

// Counters for diagnostics and tests.
uint64_t chd_stat_ecc_regenerated();
uint64_t chd_stat_hunks_decoded();

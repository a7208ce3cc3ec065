// The layout-B pack's worker: the dump PNG's exact stream, publishing under a
// temporary name without ever replacing a file, the replacement image cache
// and the dump queue with its sticky error.
#include "content/texpack/texture_io.h"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "content/texpack/replacement_pack.h"
#include "texpack_fixture.h"

namespace {

namespace fs = std::filesystem;

// PNG lengths and the Adler checksum are stored big-endian. The top byte is widened before the
// shift, since a value of 0x80 or more moved up by 24 would not fit an int.
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Byte i is 7 * i + 3 modulo 256. As 7 is odd, a value comes back only after 256 bytes, so a
// shifted row or swapped channel shows up when the pixels are compared.
std::shared_ptr<DecodedImage> image_of(int w, int h) {
  auto img = std::make_shared<DecodedImage>();
  img->width = w;
  img->height = h;
  img->pixels.resize(size_t(w) * h * 4);
  for (size_t i = 0; i < img->pixels.size(); ++i) img->pixels[i] = uint8_t(i * 7 + 3);
  return img;
}

// One PNG chunk; its length is the size of data, and its CRC is not kept.
struct Chunk {
  std::string type;
  std::vector<uint8_t> data;
};

// Walks the chunks behind the 8-byte signature. Each takes 12 bytes besides its data: length, type
// and CRC. An IHDR at 8 with 13 bytes of data therefore puts the next chunk at 8 + 12 + 13 = 33.
std::vector<Chunk> chunks_of(const std::vector<uint8_t>& file) {
  std::vector<Chunk> out;
  size_t at = 8;
  while (at + 12 <= file.size()) {
    const uint32_t len = be32(&file[at]);
    Chunk c{std::string(file.begin() + long(at) + 4, file.begin() + long(at) + 8), {}};
    c.data.assign(file.begin() + long(at) + 8, file.begin() + long(at) + 8 + len);
    out.push_back(std::move(c));
    at += 12 + len;
  }
  return out;
}

std::string text_of(const fs::path& p) {
  const std::vector<uint8_t> b = qrtest::read_file(p);
  return std::string(b.begin(), b.end());
}

// Looks at the folder's direct entries only, so a test that writes into a subfolder has to ask for
// that one too.
std::vector<fs::path> partials_in(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".partial-") != std::string::npos) found.push_back(e.path());
  return found;
}

// A replacement that cannot be used (not an image, empty, truncated, in a
// format the loader does not take) says so with its file name and reason
// instead of silently leaving the game's texture.
TEST(ReplacementImage, OneThatDoesNotDecodeIsReportedByName) {
  qrtest::TempDir dir;
  // The explicit length keeps the zero bytes of the chunk length; without it the string would end
  // at the first of them. What is left is a signature and the start of an IHDR with no size in it.
  const std::string png_head = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"random.png", std::string("\x13\x37 not an image at all", 24)},
      {"empty.png", ""},
      {"truncated.png", png_head},
      {"photo.jpg", std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    qrtest::write_file(path, c.bytes.data(), c.bytes.size());
    // The null result carries no reason, so the message on stderr is the part that tells a player
    // which file failed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(texpack_load_image_file(path.string(), 64u << 20), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("quillrune: texture pack: replacement not used: "), std::string::npos) << err;
    EXPECT_NE(err.find(path.string()), std::string::npos) << err;
  }
}

TEST(DumpPng, TheStreamIsStoredBlocksOfAtMost65535BytesWithItsAdler) {
  struct Case {
    int w, h;
    // They add up to h * (1 + 4 * w), a filter byte and w pixels for each row. 5461 x 3 gives 3 *
    // 21845 = 65535, the most a 16-bit block length can hold; 1 x 13108 gives 65540, so 5 bytes go
    // into a second block.
    std::vector<uint32_t> blocks;  // the length of each stored block
  };
  const Case cases[] = {
      {1, 1, {5}},                  // filter byte and one pixel
      {5461, 3, {65535}},           // exactly one full block
      {0, 65536, {65535, 1}},       // one byte more: a second block of 1
      {1, 13108, {65535, 5}},
  };
  qrtest::TempDir dir;
  for (const Case& t : cases) {
    SCOPED_TRACE(std::to_string(t.w) + " x " + std::to_string(t.h));
    const auto img = image_of(t.w, t.h);
    const fs::path target = dir / ("d" + std::to_string(t.w) + "x" + std::to_string(t.h) + ".png");
    std::string error;
    ASSERT_EQ(texpack_publish_dump_png(target.string(), *img, &error), 1) << error;
    const std::vector<uint8_t> file = qrtest::read_file(target);
    ASSERT_GT(file.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 8),
              (std::vector<uint8_t>{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}));
    const std::vector<Chunk> c = chunks_of(file);
    // Three chunks also means that all blocks share a single IDAT.
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].type, "IHDR");
    ASSERT_EQ(c[0].data.size(), 13u);
    EXPECT_EQ(be32(&c[0].data[0]), uint32_t(t.w));
    EXPECT_EQ(be32(&c[0].data[4]), uint32_t(t.h));
    // 8 bits a channel, colour type 6 (RGBA), then zeros for compression, filter method and no
    // interlacing.
    EXPECT_EQ(std::vector<uint8_t>(c[0].data.begin() + 8, c[0].data.end()), (std::vector<uint8_t>{8, 6, 0, 0, 0}));
    EXPECT_EQ(c[2].type, "IEND");
    EXPECT_TRUE(c[2].data.empty());
    ASSERT_EQ(c[1].type, "IDAT");
    const std::vector<uint8_t>& z = c[1].data;
    // The least a zlib stream needs around its blocks: two header bytes and four of Adler-32.
    ASSERT_GE(z.size(), 6u);
    // 0x78 means deflate with a 32K window. zlib wants the two header bytes, read as one
    // big-endian number, to be a multiple of 31: 0x7801 is 30721 = 31 * 991.
    EXPECT_EQ(z[0], 0x78);
    EXPECT_EQ(z[1], 0x01);
    std::vector<uint8_t> raw;
    size_t at = 2;
    for (size_t b = 0; b < t.blocks.size(); ++b) {
      ASSERT_LE(at + 5, z.size());
      // Bit 0 is BFINAL, the next two bits are the block type 00 for stored, and the rest pads to
      // a whole byte, so the byte is exactly 0 or 1.
      EXPECT_EQ(z[at], b + 1 == t.blocks.size() ? 1 : 0) << "BFINAL only on the last block";
      // Unlike the PNG fields around them, the block length and its complement are little-endian:
      // length 5 is 05 00, followed by FA FF.
      const uint32_t len = z[at + 1] | z[at + 2] << 8, nlen = z[at + 3] | z[at + 4] << 8;
      EXPECT_EQ(len, t.blocks[b]);
      EXPECT_EQ(nlen, (~len) & 0xFFFF);
      raw.insert(raw.end(), z.begin() + long(at) + 5, z.begin() + long(at) + 5 + len);
      at += 5 + len;
    }
    // Only the checksum may follow the last block; a stray byte between them would fail here.
    ASSERT_EQ(at + 4, z.size());
    std::vector<uint8_t> want;
    for (int y = 0; y < t.h; ++y) {
      // Filter type 0 leaves the row's bytes as they are, which is why the image's own pixels can
      // be compared directly.
      want.push_back(0);
      want.insert(want.end(), img->pixels.begin() + long(y) * t.w * 4, img->pixels.begin() + long(y + 1) * t.w * 4);
    }
    EXPECT_TRUE(raw == want);
    // Adler-32 worked out apart from the writer: a starts at 1 and sums the bytes, s sums each
    // value of a, both modulo 65521. For the 1 x 1 image the bytes 0, 3, 10, 17, 24 end with a =
    // 55 and s = 105, stored as 00 69 00 37.
    uint32_t a = 1, s = 0;
    for (uint8_t v : raw) {
      a = (a + v) % 65521;
      s = (s + a) % 65521;
    }
    EXPECT_EQ(be32(&z[at]), s << 16 | a);
    // stb_image refuses an image without pixels, so for width 0 the stream checks above are the
    // whole test.
    if (t.w > 0) {
      int w = 0, h = 0, n = 0;
      stbi_uc* px = stbi_load(target.c_str(), &w, &h, &n, 4);
      ASSERT_TRUE(px);
      EXPECT_TRUE(std::equal(img->pixels.begin(), img->pixels.end(), px)) << "decodes to the pixels exactly";
      stbi_image_free(px);
    }
  }
  EXPECT_TRUE(partials_in(dir.path()).empty());
}

TEST(DumpPng, TheOneByOneFileIsExactlyThisByteForByte) {
  qrtest::TempDir dir;
  DecodedImage img;
  img.width = img.height = 1;
  img.pixels = {0x11, 0x22, 0x33, 0x44};
  std::string error;
  ASSERT_EQ(texpack_publish_dump_png((dir / "one.png").string(), img, &error), 1) << error;
  // Chunk 1 is the IDAT, right after the IHDR.
  const std::vector<uint8_t> idat = chunks_of(qrtest::read_file(dir / "one.png"))[1].data;
  uint32_t a = 1, s = 0;
  for (uint8_t v : {0x00, 0x11, 0x22, 0x33, 0x44}) {
    a = (a + v) % 65521;
    s = (s + a) % 65521;
  }
  const uint32_t adler = s << 16 | a;
  // In order: zlib header, final stored block, length 5, its complement, filter byte, the pixel,
  // and the checksum. Here a ends at 171 and s at 345, so the last four bytes are 01 59 00 AB.
  EXPECT_EQ(idat, (std::vector<uint8_t>{0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF, 0x00, 0x11, 0x22, 0x33, 0x44,
                                        uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8),
                                        uint8_t(adler)}));
}

TEST(DumpPng, AnExistingFileIsNeverReplacedAndRacingWritersLeaveOneWholeFile) {
  qrtest::TempDir dir;
  const fs::path kept = dir / "kept.png";
  qrtest::write_text(kept, "the author's edit");
  std::string error;
  // 0 means the name was already taken, which is neither a publish (1) nor a failure (-1).
  EXPECT_EQ(texpack_publish_dump_png(kept.string(), *image_of(4, 4), &error), 0);
  EXPECT_EQ(text_of(kept), "the author's edit");

  // The folder does not exist yet, so the eight writers also race to create it; losing that race
  // must not count as a failure.
  const fs::path raced = dir / "sub" / "raced.png";
  std::vector<std::thread> writers;
  std::atomic<int> published{0}, failed{0};
  // i is captured by value because the loop changes it while the threads run. Each writer's image
  // has a width of its own, 16 to 23, so their files differ in content and length.
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      std::string e;
      const int r = texpack_publish_dump_png(raced.string(), *image_of(16 + i, 16), &e);
      published += r == 1;
      failed += r < 0;
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(published.load(), 1);
  // With one publish and no failure, the other seven calls must have returned 0.
  EXPECT_EQ(failed.load(), 0);
  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load(raced.c_str(), &w, &h, &n, 4);
  ASSERT_TRUE(px) << "the one file is whole";
  stbi_image_free(px);
  EXPECT_TRUE(partials_in(dir.path()).empty());
  EXPECT_TRUE(partials_in(dir / "sub").empty());
}

// A regular file stands where the folder would go. That stops the folder from being made even for
// root, which a test based on permissions would not.
TEST(DumpPng, AFolderThatCannotBeMadeIsReportedAndNothingIsWritten) {
  qrtest::TempDir dir;
  qrtest::write_text(dir / "file", "x");
  std::string error;
  EXPECT_EQ(texpack_publish_dump_png((dir / "file" / "d.png").string(), *image_of(2, 2), &error), -1);
  EXPECT_EQ(error.rfind("cannot create texture dump directory: ", 0), 0u) << error;
}

// Dumps are written only into a real folder of the player's own, as the pack
// folders are made: a dumps link, a pack folder that is a link (with no dumps
// folder yet) and another owner's folder are refused with the reason, and
// nothing lands where they lead; a group-writable folder of the player's is
// theirs, and a missing dumps folder in the player's pack folder is made.
TEST(DumpPng, DumpsGoOnlyIntoThePlayersOwnRealFolders) {
  const bool root = ::geteuid() == 0;  // only root can give a folder to another owner
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> setup;  // makes dir/pack (and its dumps)
    const char* refused;                             // the folder named in the reason, or null: written
  };
  const Case cases[] = {
      {"dumps is a link to another folder",
       [](const fs::path& d) {
         fs::create_directories(d / "pack");
         fs::create_directories(d / "elsewhere");
         fs::create_directory_symlink(d / "elsewhere", d / "pack" / "dumps");
       },
       "pack/dumps"},
      {"the pack folder is a link and has no dumps folder",
       [](const fs::path& d) {
         fs::create_directories(d / "elsewhere");
         fs::create_directory_symlink(d / "elsewhere", d / "pack");
       },
       "pack"},
      {"dumps belongs to another owner",
       [](const fs::path& d) {
         fs::create_directories(d / "pack" / "dumps");
         // A failed ASSERT in here leaves only the lambda, and the test body carries on with the
         // case. The lambda must return void for it to compile.
         ASSERT_EQ(::chown((d / "pack" / "dumps").c_str(), 12345, 12345), 0);
       },
       "pack/dumps"},
      {"the pack folder belongs to another owner and has no dumps folder",
       [](const fs::path& d) {
         fs::create_directories(d / "pack");
         ASSERT_EQ(::chown((d / "pack").c_str(), 12345, 12345), 0);
       },
       "pack"},
      {"dumps is the player's and group-writable",
       [](const fs::path& d) {
         fs::create_directories(d / "pack" / "dumps");
         fs::permissions(d / "pack" / "dumps", fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
       },
       nullptr},
      {"the player's pack folder has no dumps folder yet",
       [](const fs::path& d) { fs::create_directories(d / "pack"); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases are skipped by the words in their name: one that calls chown needs "another owner" in
    // it, or it fails when the tests do not run as root.
    if (!root && std::string(c.name).find("another owner") != std::string::npos) continue;
    qrtest::TempDir dir;
    c.setup(dir.path());
    const fs::path target = dir / "pack" / "dumps" / "t.png";
    std::string error;
    const int r = texpack_publish_dump_png(target.string(), *image_of(4, 4), &error);
    if (!c.refused) {
      EXPECT_EQ(r, 1) << error;
      EXPECT_TRUE(fs::is_regular_file(target));
      continue;
    }
    EXPECT_EQ(r, -1);
    // The reason names the folder that was refused, which is the pack folder itself when there is
    // no dumps folder to look at.
    EXPECT_EQ(error, "cannot create texture dump directory: " + (dir / c.refused).string() +
                         " is a link or not a folder of the player's own; refused");
    std::error_code ec;
    // The error_code overload returns false for a missing path instead of throwing; only the link
    // cases create "elsewhere".
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "t.png", ec));
    EXPECT_FALSE(fs::exists(dir / "elsewhere" / "dumps", ec));
    // symlink_status does not follow a link at the target's own name, so a dangling one left there
    // would be noticed as well.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target, ec)));
  }
}

class TextureIoTest : public ::testing::Test {
 protected:
  // Entry numbers count from 1 in the order of these calls: the first name added is entry 1, and 0
  // is refused.
  void add_entry(const std::string& name) {
    ReplacementEntry e;
    e.path = (dir_ / name).string();
    pack_.entries.push_back(e);
  }
  // Asks again while the answer is 0, which means still loading; 1 is ready and -1 unusable. After
  // about ten seconds of sleeping it gives up and returns 0, so a caller expecting 1 or -1 fails
  // rather than hangs.
  int request_until_settled(uint64_t entry) {
    for (int i = 0; i < 1000; ++i) {
      const int r = texpack_request_image(&pack_, entry);
      if (r != 0) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  // Declared before pack_ so that it is destroyed after it: the pack still writes its queued dumps
  // while it is being destroyed and needs the folder for that.
  qrtest::TempDir dir_;
  ReplacementPack pack_;
};

TEST_F(TextureIoTest, ARequestedImageBecomesReadyAndItsViewOutlivesTheCache) {
  texpacktest::write_png(dir_ / "a.png", 8, 4, 0x102030FF);
  qrtest::write_text(dir_ / "broken.png", "not an image");
  add_entry("a.png");
  add_entry("broken.png");
  // With two entries the numbers 1 and 2 exist, so 0 and 3 are the nearest ones outside on either
  // side.
  EXPECT_EQ(texpack_request_image(&pack_, 0), -1);
  EXPECT_EQ(texpack_request_image(&pack_, 3), -1);
  ASSERT_EQ(request_until_settled(1), 1);
  EXPECT_EQ(request_until_settled(2), -1);
  CachedImageView v;
  ASSERT_EQ(texpack_fetch_image(&pack_, 1, &v), 1);
  EXPECT_EQ(v.width, 8u);
  EXPECT_EQ(v.height, 4u);
  // In bytes: 8 pixels of 4.
  EXPECT_EQ(v.stride, 32);
  EXPECT_EQ(v.pixels[0], 0x10);
  EXPECT_EQ(v.pixels[3], 0xFF);
  // The failed decode is remembered, so a fetch answers -1 and not the 0 of an image that is
  // merely absent.
  EXPECT_EQ(texpack_fetch_image(&pack_, 2, nullptr), -1);
  // Lowering the limit evicts at once. The count is 1 because broken.png never became an image
  // that could be evicted.
  texpack_set_image_cache_limit(&pack_, 0);
  EXPECT_EQ(pack_.io->decode_evictions, 1u);
  EXPECT_EQ(v.pixels[1], 0x20) << "the view holds the evicted image";
  texpack_release_image(&v);
  EXPECT_EQ(v.pixels, nullptr);
  EXPECT_EQ(texpack_request_image(&pack_, 1), -1) << "with a limit of 0 nothing loads";
}

TEST_F(TextureIoTest, AnImageThatFitsTheLimitButNotTheRoomEvictsTheOldest) {
  texpacktest::write_png(dir_ / "a.png", 16, 16, 0xFF0000FF);
  texpacktest::write_png(dir_ / "b.png", 16, 16, 0x00FF00FF);
  add_entry("a.png");
  add_entry("b.png");
  // A decoded image takes 16 * 16 * 4 = 1024 bytes. The limit of 1124 holds either one but not
  // both, which need 2048.
  texpack_set_image_cache_limit(&pack_, 16 * 16 * 4 + 100);
  ASSERT_EQ(request_until_settled(1), 1);
  ASSERT_EQ(request_until_settled(2), 1);
  CachedImageView v;
  EXPECT_EQ(texpack_fetch_image(&pack_, 1, &v), 0) << "evicted";
  EXPECT_EQ(texpack_fetch_image(&pack_, 2, &v), 1);
  EXPECT_EQ(pack_.io->decode_evictions, 1u);
  // This counts decodes, not images held: it stays at 2 although one of them has been evicted.
  EXPECT_EQ(pack_.io->decoded_images, 2u);
}

TEST_F(TextureIoTest, DumpJobsAreWrittenAndAFailedWriteStopsTheQueueUntilCleared) {
  std::string error;
  const fs::path dumps = dir_ / "dumps";
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(texpack_queue_dump(&pack_, (dumps / ("t" + std::to_string(i) + ".png")).string(), image_of(32, 32),
                                   &error))
        << error;
  // The worker writes in the background, so the files can be looked for only once the queue has
  // run empty.
  texpack_io_drain(&pack_);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(fs::exists(dumps / ("t" + std::to_string(i) + ".png"))) << i;
  qrtest::write_text(dir_ / "blocked", "a file where a folder should be");
  // Capturing starts before the job is queued, because the worker may print its message at any
  // moment after that.
  testing::internal::CaptureStderr();
  // Queuing succeeds even though the write cannot: the failure arises later, on the worker, and
  // shows in texpack_io_error.
  EXPECT_TRUE(texpack_queue_dump(&pack_, (dir_ / "blocked" / "x.png").string(), image_of(2, 2), &error));
  texpack_io_drain(&pack_);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(texpack_io_error(&pack_).rfind("cannot create texture dump directory: ", 0), 0u);
  EXPECT_EQ(said, "quillrune: texture pack: dumping stopped: " + texpack_io_error(&pack_) + "\n")
      << "a failed dump is told at once";
  // While the error stands, new jobs are turned away and the caller gets the same text, so no
  // later dump slips through before the error is cleared.
  EXPECT_FALSE(texpack_queue_dump(&pack_, (dumps / "late.png").string(), image_of(2, 2), &error));
  EXPECT_EQ(error, texpack_io_error(&pack_));
  texpack_io_clear_error(&pack_);
  EXPECT_TRUE(texpack_queue_dump(&pack_, (dumps / "late.png").string(), image_of(2, 2), &error));
  texpack_io_drain(&pack_);
  EXPECT_TRUE(fs::exists(dumps / "late.png"));
}

// There is no drain here: leaving the inner scope destroys the pack, and its destructor alone has
// to finish the eight files before the check below.
TEST(TextureIoStop, DestroyingThePackWritesEveryQueuedDumpFirst) {
  qrtest::TempDir dir;
  {
    ReplacementPack pack;
    std::string error;
    for (int i = 0; i < 8; ++i)
      ASSERT_TRUE(texpack_queue_dump(&pack, (dir / ("q" + std::to_string(i) + ".png")).string(), image_of(64, 64),
                                     &error));
  }
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(fs::exists(dir / ("q" + std::to_string(i) + ".png"))) << i;
}

}  // namespace

// The state stream: round trips in both forms, the header check, the section
// rules of the loader, compression, and a load that a device refuses part-way.
#include "state/savestate_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cycles.h"
#include "devices/timers.h"
#include "gpu/gpu.h"
#include "gpu/gpu_state.h"
#include "gpu/vram_display.h"
#include "state/state_fixture.h"
#include "support/test_support.h"

namespace qrtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class StreamTest : public StateTest {};

// The tags whose payloads differ, to name what a failed comparison lost.
std::string differing(const Bytes& a, const Bytes& b) {
  // An empty result means equal. Payloads are compared and the compressed flags are not. The walk
  // follows a's sections, so one found only in b shows up as "header", because header word 7
  // counts the sections.
  EditableStream x = EditableStream::split(a.data(), a.size()), y = EditableStream::split(b.data(), b.size());
  std::string out;
  if (x.header != y.header) out += "header ";
  for (auto& sx : x.sections) {
    EditableSection* sy = y.find(sx.tag);
    if (!sy || sy->payload != sx.payload) out += std::to_string(sx.tag) + " ";
  }
  return out;
}

TEST_F(StreamTest, WrittenStateLoadsBackExactlyInBothForms) {
  for (const bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "compressed");
    scramble(11);
    // The reference is in the fast form for both passes, so a compressed save is judged by what it
    // restores and not by its packed bytes.
    const Bytes before = fast_image();
    const Bytes saved = fast ? fast_image() : compressed_image();
    scramble(99);
    // Makes sure the second scramble changed something; otherwise a load that did nothing would
    // pass.
    ASSERT_NE(fast_image(), before);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(load(saved));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("savestate: load_timing read=0.0 inflate="),
              std::string::npos);
    EXPECT_EQ(differing(fast_image(), before), "") << "every section comes back as it was written";
  }
}

TEST_F(StreamTest, CompressedFormPacksLargeSectionsAndStaysSmall) {
  scramble(3);
  // One long run of equal bytes in the largest memory gives the packer something to shrink, which
  // the size check below depends on.
  std::memset(g_ram_base, 0, bus_ram_size());
  const Bytes packed = compressed_image();
  const Bytes fast = fast_image();
  EXPECT_LT(packed.size(), fast.size() / 2);
  EditableStream s = EditableStream::split(packed.data(), packed.size());
  EXPECT_EQ(s.find(2)->compressed, 1u);
  EXPECT_EQ(s.find(4)->compressed, 0u) << "12 bytes stay raw";
  // A compressed payload begins with four bytes holding its unpacked length, here the size of main
  // memory.
  uint32_t raw;
  std::memcpy(&raw, s.find(2)->payload.data(), 4);
  EXPECT_EQ(raw, bus_ram_size());
  for (const auto& sec : EditableStream::split(fast.data(), fast.size()).sections)
    EXPECT_EQ(sec.compressed, 0u) << "tag " << sec.tag;
}

TEST_F(StreamTest, HeaderAndSectionOrderAreTheWritersOwn) {
  const Bytes blob = fast_image();
  EditableStream s = EditableStream::split(blob.data(), blob.size());
  // In order: magic, version, BIOS, entry, codegen hash, ABI tag, codegen version, section count
  // and memory layout. Changing the writer's output breaks this test on purpose of the comparison,
  // since the loader checks these words for an exact match or a range.
  const uint32_t want[] = {STATE_MAGIC, 9, kBios, kEntry, 0x0BEA7895u, 0x0002001Eu, 18, 19, 0xA4579985u};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(s.header_word(i), want[i]) << "word " << i;
  std::vector<uint32_t> tags;
  for (const auto& sec : s.sections) tags.push_back(sec.tag);
  // The tags are not sorted: 14 follows 16, and 21 comes before 20. Refusal messages name sections
  // by position, so other tests depend on this order; tag 20, for instance, is section 19.
  EXPECT_EQ(tags, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 14, 18, 21, 20}));
  EXPECT_EQ(s.find(1)->payload.size(), 524u);
  // VRAM is 1024 x 512 pixels of two bytes: 1048576.
  EXPECT_EQ(s.find(8)->payload.size(), 1048576u);
}

// Sections of 256 bytes or more are packed in the compressed form, so 255 and 256 sit on either
// side of the limit. The fast form leaves even 4096 bytes raw.
TEST_F(StreamTest, SectionThresholdForCompression) {
  struct Case {
    uint32_t fast;
    uint64_t length;
    uint32_t compressed;
  } cases[] = {{0, 255, 0}, {0, 256, 1}, {1, 256, 0}, {1, 4096, 0}};
  for (const Case& c : cases) {
    std::vector<uint8_t> data(c.length, 0x5A);
    // The writer starts without a buffer and savestate_put_section allocates it. The caller owns
    // the result and releases it with std::free.
    StateWriter w{nullptr, nullptr, 0, 0, c.fast};
    ASSERT_EQ(savestate_put_section(&w, 30, data.data(), c.length), 1);
    // The section header comes first in the buffer and is copied out, which avoids reading it
    // through a pointer that may not be aligned.
    StateSection h;
    std::memcpy(&h, w.buffer, sizeof h);
    EXPECT_EQ(h.compressed, c.compressed) << c.length << " fast=" << c.fast;
    std::free(w.buffer);
  }
  StateWriter w{nullptr, nullptr, 0, 0, 0};
  EXPECT_EQ(savestate_put_section(&w, 30, nullptr, 4), 0) << "null data with a length fails";
  std::free(w.buffer);
}

// The expected value counts the leading bits equal to the sign bit: 0x00FF0000 starts with eight
// zeros and gives 8, and 0xFFFFFFFF is all ones and gives 32.
TEST_F(StreamTest, LzcrIsWrittenFromLzcs) {
  const uint32_t cases[][2] = {{1, 31}, {0, 32}, {0xFFFFFFFFu, 32}, {0x80000000u, 1}, {0x00FF0000u, 8}};
  for (const auto& c : cases) {
    ctx.gte_data[30] = c[0];
    // A stale value in register 31. The saved section must hold the count worked out from register
    // 30 instead.
    ctx.gte_data[31] = 0xDEAD;
    const Bytes blob = fast_image();
    EditableStream s = EditableStream::split(blob.data(), blob.size());
    uint32_t lzcr;
    // The GTE data registers start at byte 268 of section 1 with four bytes each, so register 31
    // lies at 268 + 124 = 392.
    std::memcpy(&lzcr, s.find(1)->payload.data() + 268 + 31 * 4, 4);
    EXPECT_EQ(lzcr, c[1]) << std::hex << c[0];
  }
}

TEST_F(StreamTest, HeaderCheckReasons) {
  const Bytes good = fast_image();
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    const char* reason;
  };
  // Changes a single header word in a copy of the good stream. join(false) leaves the header's
  // section count as it stands.
  auto with = [&](int word, uint32_t value) {
    EditableStream s = EditableStream::split(good.data(), good.size());
    s.set_header_word(word, value);
    return s.join(false);
  };
  // The header is nine words, 36 bytes, so 35 is one short. For word 8 one particular difference
  // is recognised and reported as an 8 MiB stream, while others get the general layout reason.
  const Case cases[] = {
      {"35 bytes", [&] { return Bytes(good.begin(), good.begin() + 35); }, "missing_or_truncated"},
      {"64 MiB + 1",
       [&] {
         // Grown by zero bytes behind a good header, so the size is the one thing wrong with it.
         Bytes b = good;
         b.resize((64u << 20) + 1);
         return b;
       },
       "too_large"},
      {"magic and version",
       [&] {
         EditableStream s = EditableStream::split(good.data(), good.size());
         s.set_header_word(0, 0x11111111u);
         s.set_header_word(1, 6);
         return s.join(false);
       },
       "magic=11111111(want 50535842),version=6(want 7..9)"},
      {"8 MiB stream", [&] { return with(8, 0xA4579985u ^ 0x384D4252u); }, "main_ram=8MiB(want 2MiB)"},
      {"other layout", [&] { return with(8, 0x1u); }, "enhancement_memory_layout_or_execution_profile"},
      {"bios", [&] { return with(2, 0x1u); }, "bios=00000001(want 12345678)"},
      {"entry, hash, abi, codegen",
       [&] {
         // Four mismatches at once must be listed together, separated by commas. The ABI tag is
         // printed in decimal: 0x0002001E is 131102.
         EditableStream s = EditableStream::split(good.data(), good.size());
         s.set_header_word(3, 2);
         s.set_header_word(4, 3);
         s.set_header_word(5, 4);
         s.set_header_word(6, 5);
         return s.join(false);
       },
       "entry=00000002(want 80010000),codegen_hash=00000003(want 0BEA7895),abi_tag=4(want 131102),"
       "codegen_ver=5(want 18)"},
  };
  for (const Case& c : cases) {
    const Bytes b = c.make();
    char reason[256];
    EXPECT_EQ(savestate_check_header(b.data(), b.size(), kBios, kEntry, reason, sizeof reason), 0) << c.name;
    EXPECT_STREQ(reason, c.reason) << c.name;
  }
  char reason[256];
  // A match returns 1 and also empties the reason, which still held the text of the last refused
  // case.
  EXPECT_EQ(savestate_check_header(good.data(), good.size(), kBios, kEntry, reason, sizeof reason), 1);
  EXPECT_STREQ(reason, "");
  // Callers that do not want the reason may pass a null buffer of size 0.
  EXPECT_EQ(savestate_check_header(nullptr, 0, kBios, kEntry, nullptr, 0), 0);
  char tiny[12];
  const Bytes two = with(3, 2);
  // The BIOS reason alone would take 28 characters, far more than the 12 bytes offered.
  savestate_check_header(two.data(), two.size(), 1, kEntry, tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "") << "a reason that does not fit is dropped, the buffer stays terminated";
}

TEST_F(StreamTest, MainRamMismatchOnAnEightMegabyteMachine) {
  const Bytes small = fast_image();
  // The set call records the wish and the apply call makes it take effect, so both are needed here
  // and again when going back.
  bus_ram_8mb_set(1);
  bus_ram_size_apply();
  char reason[256];
  EXPECT_EQ(savestate_check_header(small.data(), small.size(), kBios, kEntry, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "main_ram=2MiB(want 8MiB)");
  // Memory size is process-wide. It is put back because the other tests expect 2 MiB streams to
  // match.
  bus_ram_8mb_clear();
  bus_ram_size_apply();
}

// Each edit of a valid stream, whether the loader takes it, and what it must
// leave behind.
TEST_F(StreamTest, SectionRulesOfTheLoader) {
  scramble(5);
  const Bytes original = fast_image();
  struct Case {
    const char* name;
    std::function<void(EditableStream&)> edit;
    bool loads;
  };
  const Case cases[] = {
      {"tag 22 is not one of this build",
       [](EditableStream& s) {
         // Placed among known sections, with the count corrected by join(), so the tag itself is
         // the reason for refusal.
         s.sections.insert(s.sections.begin() + 3, {22, 0, Bytes(40, 1)});
       },
       false},
      {"two sections 3", [](EditableStream& s) { s.sections.push_back(*s.find(3)); }, false},
      {"two sections 18", [](EditableStream& s) { s.sections.push_back(*s.find(18)); }, false},
      {"version 9 without 18", [](EditableStream& s) { s.erase(18); }, false},
      {"version 8 without 18",
       [](EditableStream& s) {
         // Version 8 streams may lack section 18; version 9 streams may not, as the case before
         // shows.
         s.erase(18);
         s.set_header_word(1, 8);
       },
       true},
      {"section 18 with a second byte", [](EditableStream& s) { s.find(18)->payload[1] = 1; }, false},
      {"compressed field 2", [](EditableStream& s) { s.find(3)->compressed = 2; }, false},
      {"inflated length differs",
       [](EditableStream& s) {
         // Packs the scratchpad's 1024 bytes plus one, then lowers the stored length to 1024. That
         // claim is right for the tag, so the mismatch comes to light when the data is inflated.
         EditableSection* sec = s.find(3);
         StateWriter w{nullptr, nullptr, 0, 0, 0};
         Bytes pad(sec->payload);
         pad.push_back(0);
         savestate_put_section(&w, 3, pad.data(), pad.size());  // 1025 bytes, compressed
         StateSection h;
         std::memcpy(&h, w.buffer, sizeof h);
         EditableSection packed{3, h.compressed, Bytes(w.buffer + sizeof h, w.buffer + sizeof h + h.length)};
         std::free(w.buffer);
         uint32_t claim = 1024;  // the scratchpad's size, one byte short of what inflates
         std::memcpy(packed.payload.data(), &claim, 4);
         *sec = packed;
       },
       false},
      {"wrong RAM size", [](EditableStream& s) { s.find(2)->payload.resize(4096); }, false},
      {"missing section 12", [](EditableStream& s) { s.erase(12); }, false},
      {"missing section 16 keeps the cache tags", [](EditableStream& s) { s.erase(16); }, true},
      {"CD-audio ring count beyond its length",
       [](EditableStream& s) {
         // The first word of section 21 is the ring's entry count. Raising it to 3 without adding
         // data makes it disagree with the payload length.
         const uint32_t count = 3;
         std::memcpy(s.find(21)->payload.data(), &count, 4);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditableStream s = EditableStream::split(original.data(), original.size());
    c.edit(s);
    // join() recounts the sections, so an added or erased one is not refused merely for a wrong
    // count.
    const Bytes edited = s.join();
    // Gives the machine other contents than the stream, so both outcomes can be told apart
    // afterwards.
    scramble(77);
    const Bytes before = fast_image();
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(edited), c.loads);
    testing::internal::GetCapturedStderr();
    if (!c.loads) {
      EXPECT_EQ(differing(fast_image(), before), "") << "a refused stream applies nothing";
    } else {
      // For a stream that loads, one RAM word at byte 64 shows that the stream's memory replaced
      // the scrambled one. A full comparison would not fit, as a section left out keeps the live
      // value.
      uint32_t word;
      std::memcpy(&word, g_ram_base + 64, 4);
      uint32_t want;
      std::memcpy(&want, EditableStream::split(original.data(), original.size()).find(2)->payload.data() + 64, 4);
      EXPECT_EQ(word, want);
    }
  }
}

// The pipeline section's three index bytes address the 33 load-delay slots:
// a value past 32 would make generated code and the interpreter write outside
// the CPU context. Such a state is refused with its reason, and the context
// and the machine stay as they were.
TEST_F(StreamTest, PipelineIndexesPastTheDelaySlotsAreRefusedWithTheirReason) {
  scramble(31);
  const Bytes good = fast_image();
  struct Case {
    int offset;
    uint8_t value;
    const char* reason;
    bool loads;
  };
  // Bytes 41, 42 and 43 of section 20 are the three indexes. 32 is the last slot and must load; 33
  // is the first value refused.
  const Case cases[] = {
      {41, 64, "boot_state: reject — section 19 (tag 20): delay_cursor=64(want 0..32)\n", false},
      {42, 33, "boot_state: reject — section 19 (tag 20): last_load_reg=33(want 0..32)\n", false},
      {43, 255, "boot_state: reject — section 19 (tag 20): pending_load_reg=255(want 0..32)\n", false},
      {43, 32, "", true},
      {41, 31, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "=" + std::to_string(c.value));
    EditableStream s = EditableStream::split(good.data(), good.size());
    // The messages say "section 19" because positions are counted from 1; that is index 18 here.
    ASSERT_EQ(s.sections[18].tag, 20u) << "the fixture relies on the writer's section order";
    s.find(20)->payload[c.offset] = c.value;
    const Bytes edited = s.join();
    scramble(32);
    const Bytes before = fast_image();
    // The context is also compared byte for byte, which catches a change in a field that the image
    // might not show.
    const CpuContext ctx_before = ctx;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(edited), c.loads);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.loads) {
      // The cases that load use bytes 41 and 43, so choosing between these two fields is enough.
      EXPECT_EQ(c.value, c.offset == 41 ? ctx.delay_cursor : ctx.pending_load_reg);
      continue;
    }
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(differing(fast_image(), before), "");
    EXPECT_EQ(std::memcmp(&ctx, &ctx_before, sizeof ctx), 0);
  }
}

// One byte changed in the small timing and controller sections: each value
// that the running machine cannot hold is refused with its reason and applies
// nothing, so a corrupt byte cannot charge billions of cycles on the first
// MULT or flood the interrupt lines. The same offsets with a value the machine
// can hold still load.
TEST_F(StreamTest, SmallSectionFieldsOutsideWhatTheMachineHoldsAreRefused) {
  scramble(41);
  const Bytes good = fast_image();
  struct Case {
    uint32_t tag;
    size_t offset;
    uint8_t value;
    const char* reason;  // null: loads
  };
  // Offsets address single bytes of little-endian words. In section 4 the mask starts at byte 4:
  // 0x08 in byte 5 sets bit 11 and is refused, while 0xFF in byte 4 sets bits 0 to 7 and loads. In
  // section 20 the delay slots start at byte 8, so byte 13 is slot 5.
  const Case cases[] = {
      {4, 1, 0xF8, "(tag 4): i_stat=0x"},
      {4, 3, 0x80, "(tag 4): i_stat=0x"},
      {4, 5, 0x08, "(tag 4): i_mask=0x"},
      {4, 4, 0xFF, nullptr},
      {4, 8, 0xFF, nullptr},  // the VBlank counter is any count
      {5, 7, 0x20, "(tag 5): timer 0 mode=0x"},
      {5, 28, 2, "(tag 5): timer 1 toggle=2(want 0..1)"},
      {5, 36, 5, "(tag 5): timer 0 fraction=5(want 0..4)"},
      {5, 44, 8, "(tag 5): timer 2 fraction=8(want 0..7)"},
      {5, 41, 0x09, "(tag 5): timer 1 fraction="},
      {5, 0, 0xFF, nullptr},   // a count is any 16-bit value
      {5, 44, 7, nullptr},
      {6, 7, 0x01, "(tag 6): cycles="},
      {6, 7, 0xFF, "(tag 6): cycles="},
      {12, 92, 2, "section with tag 12 refused by its device"},   // an MDEC channel's active flag
      {12, 148, 2, "section with tag 12 refused by its device"},  // the list walk's accept flag
      {12, 161, 1, "section with tag 12 refused by its device"},  // the walk's next node past 24 bits
      {12, 190, 2, "section with tag 12 refused by its device"},  // a completion's active flag
      {12, 194, 1, "section with tag 12 refused by its device"},  // a completion of 16M words
      {20, 3, 0xFF, "(tag 20): gte_ready_cycle="},
      {20, 7, 0xFF, "(tag 20): hilo_ready_cycle="},
      {20, 4, 0xFF, "(tag 20): hilo_ready_cycle=255(want 0..64)"},
      {20, 47, 0x01, "(tag 20): pending_load_latency="},
      {20, 13, 200, "(tag 20): delay slot 5=200(want 0..64)"},
      {20, 4, 37, nullptr},
      {18, 0, 2, "(tag 18): game-entry flag is not 0 or 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("tag " + std::to_string(c.tag) + " byte " + std::to_string(c.offset) + "=" +
                 std::to_string(c.value));
    EditableStream s = EditableStream::split(good.data(), good.size());
    ASSERT_NE(s.find(c.tag), nullptr);
    // Keeps the write below inside the payload should a section's size change.
    ASSERT_LT(c.offset, s.find(c.tag)->payload.size());
    // One byte changes while lengths and count stay, so the stream passes the structural checks
    // and the value itself is judged.
    s.find(c.tag)->payload[c.offset] = c.value;
    const Bytes edited = s.join();
    scramble(42);
    const Bytes before = fast_image();
    const CpuContext ctx_before = ctx;
    testing::internal::CaptureStderr();
    const bool loaded = load(edited);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded, c.reason == nullptr) << err;
    if (!c.reason) continue;
    // The prefix and the reason are looked for separately, because the message has the section's
    // position between them.
    EXPECT_NE(err.find("boot_state: reject — "), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(differing(fast_image(), before), "") << "a refused stream applies nothing";
    EXPECT_EQ(std::memcmp(&ctx, &ctx_before, sizeof ctx), 0);
  }
}

// A file of a few compressed sections each claiming the most a section may
// inflate to, under tags the build does not have or has already seen: every
// one is refused before anything is inflated, with its reason.
TEST_F(StreamTest, SectionsAreBoundedByWhatTheirTagHoldsBeforeInflating) {
  const Bytes good = fast_image();
  const Bytes zeros(1024, 0);
  // Builds a small packed section whose length field claims far more than its 1024 zeros. The
  // claim overwrites the first four payload bytes, and the packed data behind it stays as it was.
  auto packed = [&](uint32_t tag, uint32_t claim) {
    StateWriter w{nullptr, nullptr, 0, 0, 0};
    savestate_put_section(&w, tag, zeros.data(), zeros.size());
    StateSection h;
    std::memcpy(&h, w.buffer, sizeof h);
    EditableSection sec{tag, h.compressed, Bytes(w.buffer + sizeof h, w.buffer + sizeof h + h.length)};
    std::free(w.buffer);
    std::memcpy(sec.payload.data(), &claim, 4);
    return sec;
  };
  struct Case {
    const char* name;
    std::function<void(EditableStream&)> edit;
    const char* reason;
    bool fix_count = true;  // the header counts the sections as edited
  };
  const uint32_t most = uint32_t(STATE_MAX_SIZE);
  // Numbers in the messages are positions counted from 1, so an insertion at index 2 is reported
  // as section 3. "section 12 missing" names the tag instead, as a missing section has no
  // position.
  const Case cases[] = {
      {"scratchpad claiming 64 MiB", [&](EditableStream& s) { *s.find(3) = packed(3, most); },
       "section 3 (tag 3): inflates to 67108864 bytes(want 1..1024)"},
      {"unknown tag claiming 64 MiB",
       [&](EditableStream& s) { s.sections.insert(s.sections.begin(), packed(40, most)); },
       "section 1 (tag 40): unknown tag"},
      {"a repeated tag claiming 64 MiB",
       [&](EditableStream& s) { s.sections.insert(s.sections.begin() + 2, packed(1, most)); },
       "section 3 (tag 1): tag repeated"},
      {"a missing section", [&](EditableStream& s) { s.erase(12); }, "section 12 missing"},
      {"a count beyond the stream", [&](EditableStream& s) { s.set_header_word(7, 25); }, "stream ends at byte ",
       false},
      {"no sections", [&](EditableStream& s) { s.set_header_word(7, 0); }, "section_count=0(want 1..256)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditableStream s = EditableStream::split(good.data(), good.size());
    c.edit(s);
    testing::internal::CaptureStderr();
    // fix_count is false for the two cases that set a wrong count, since recounting would undo the
    // edit.
    EXPECT_FALSE(load(s.join(c.fix_count)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("boot_state: reject — ") + c.reason), std::string::npos) << err;
    // The timing line reports the time spent inflating. Its absence shows that the load stopped
    // before that report.
    EXPECT_EQ(err.find("load_timing"), std::string::npos) << err;
  }
}

TEST_F(StreamTest, ShortInterruptSectionClearsTheVblankCounter) {
  vblank_counter_set(1234);
  const Bytes good = fast_image();
  EditableStream s = EditableStream::split(good.data(), good.size());
  // Eight bytes hold the status and mask words and leave out the VBlank counter behind them.
  s.find(4)->payload.resize(8);
  // A third value besides the saved 1234 and the expected 0, so the check can tell a cleared
  // counter from one that was left alone.
  vblank_counter_set(99);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(load(s.join()));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(vblank_counter_get(), 0u);
}

TEST_F(StreamTest, StreamShorterThanItsCountIsRefused) {
  const Bytes good = fast_image();
  // The cuts are taken from the end: 16 bytes, 2000 bytes, and all but one byte, which leaves less
  // than a header.
  for (const size_t cut : {size_t(16), size_t(2000), good.size() - 1}) {
    Bytes b(good.begin(), good.end() - cut);
    EXPECT_FALSE(load(b)) << cut;
  }
  EditableStream s = EditableStream::split(good.data(), good.size());
  // One more than the 19 sections present, so the loader runs out of bytes while looking for the
  // last one.
  s.set_header_word(7, 20);
  EXPECT_FALSE(load(s.join(false))) << "a count beyond the stream";
  s.set_header_word(7, 0);
  EXPECT_FALSE(load(s.join(false)));
}

// A stream with a valid header and lengths whose GPU section the GPU refuses,
// after CPU, RAM and interrupt sections were already taken: the machine is put
// back as it was.
TEST_F(StreamTest, DeviceRefusingItsSectionLeavesTheMachineAsItWas) {
  scramble(21);
  const Bytes good = fast_image();
  EditableStream s = EditableStream::split(good.data(), good.size());
  std::fill(s.find(7)->payload.begin(), s.find(7)->payload.end(), 0xFF);
  // Asks the GPU directly first. If it took this payload, the load below would not test a refusal
  // by a device.
  ASSERT_EQ(gpu_state_load(s.find(7)->payload.data(), s.find(7)->payload.size()), 0)
      << "the fixture relies on the GPU refusing this blob";
  const Bytes bad = s.join();
  // Scrambled again after the direct GPU call, so the reference image is taken from a settled
  // state that differs from the stream.
  scramble(22);
  const Bytes before = fast_image();
  const CpuContext ctx_before = ctx;
  // The refusal comes after earlier sections were applied, so equality below needs them rolled
  // back and not merely skipped.
  EXPECT_FALSE(load(bad));
  EXPECT_EQ(differing(fast_image(), before), "");
  EXPECT_EQ(std::memcmp(&ctx, &ctx_before, sizeof ctx), 0);
}

TEST_F(StreamTest, FileWriteAndBootState) {
  TempDir dir;
  const std::string path = (dir / "a.pst").string();
  scramble(8);
  const Bytes before = fast_image();
  ASSERT_EQ(savestate_write_file(&ctx, kBios, kEntry, path.c_str()), 1);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  scramble(9);
  testing::internal::CaptureStderr();
  EXPECT_EQ(boot_state(path.c_str(), kBios, kEntry, &ctx), 1);
  EXPECT_EQ(boot_state((dir / "none.pst").c_str(), kBios, kEntry, &ctx), 0);
  write_text(dir / "short.pst", "BXSP");
  EXPECT_EQ(boot_state((dir / "short.pst").c_str(), kBios, kEntry, &ctx), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  // Compared after the two refused files, so it shows both that the first boot restored the state
  // and that the later ones did not disturb it.
  EXPECT_EQ(differing(fast_image(), before), "");
  EXPECT_NE(err.find("boot_state: reject — missing " + (dir / "none.pst").string()), std::string::npos);
  EXPECT_NE(err.find("boot_state: reject — bad size 4 for " + (dir / "short.pst").string()), std::string::npos);
}

TEST_F(StreamTest, BootCaptureIsOneShot) {
  TempDir dir;
  const std::string path = (dir / "boot.pst").string();
  savestate_boot_capture(&ctx);  // not armed: nothing
  EXPECT_FALSE(std::filesystem::exists(path));
  savestate_arm_boot_capture(path.c_str(), kBios, kEntry);
  savestate_boot_capture(&ctx);
  ASSERT_TRUE(std::filesystem::exists(path));
  // The file is removed so that a second capture would be visible as a new one.
  std::filesystem::remove(path);
  savestate_boot_capture(&ctx);
  EXPECT_FALSE(std::filesystem::exists(path)) << "disarmed after the first capture";
}

}  // namespace
}  // namespace qrtest

namespace qrtest {
namespace {

// The fast form copies only the rows marked dirty since the last snapshot;
// the verification switch finds a row changed without a mark and repairs the
// mirror.
TEST_F(StreamTest, FastFormTakesDirtyRowsFromTheMirror) {
  // Turns on the tracking of dirty rows that the incremental copy depends on; it is turned off
  // again near the end of the test.
  vram_dirty_arm(1);
  uint16_t* vram = gpu_vram_pointer();
  // Each call takes a full snapshot and so also brings the mirror up to date and uses up the dirty
  // marks. The order of the calls below matters for that reason.
  auto vram_section = [&] {
    const Bytes blob = fast_image();
    return EditableStream::split(blob.data(), blob.size()).find(8)->payload;
  };
  auto live = [&] {
    const auto* p = reinterpret_cast<const uint8_t*>(vram);
    return Bytes(p, p + STATE_VRAM_SIZE);
  };
  vram_section();  // the first snapshot fills the mirror
  // With no earlier mirror to build on, the first snapshot copies everything and does not count as
  // incremental.
  EXPECT_EQ(savestate_vram_incremental(), 0);

  // A row is 1024 pixels, so this is row 10, column 5; the mark on the next line must name the
  // same row.
  vram[10 * 1024 + 5] ^= 0x7FFF;
  vram_dirty_mark_row(10);
  EXPECT_EQ(vram_section(), live());
  EXPECT_EQ(savestate_vram_dirty_rows(), 1u);
  EXPECT_EQ(savestate_vram_incremental(), 1);

  vram[20 * 1024] ^= 0x1234;  // changed without a mark: the mirror keeps the old row
  EXPECT_NE(vram_section(), live());

  setenv("PSX_NET_VRAM_DIRTY_VERIFY", "1", 1);
  // The switch is remembered after it is read, so changing the environment takes effect only after
  // this reset. The same pair follows once the snapshot is taken.
  vram_dirty_verify_switch_reset();
  testing::internal::CaptureStderr();
  const Bytes repaired = vram_section();
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("PSX_NET_VRAM_DIRTY_VERIFY");
  vram_dirty_verify_switch_reset();
  vram_dirty_arm(0);
  EXPECT_EQ(repaired, live());
  // The mark on row 10 was used up by an earlier snapshot and row 20 never had one, which is why
  // the message reports dirty_rows=0 in an incremental copy.
  EXPECT_EQ(err, "quillrune: VRAM dirty VERIFY FAIL dirty_rows=0 incr=1 — forcing full mirror\n");
  // The repair copies the whole of VRAM, so all 512 rows are counted and the snapshot no longer
  // counts as incremental.
  EXPECT_EQ(savestate_vram_dirty_rows(), 512u);
  EXPECT_EQ(savestate_vram_incremental(), 0);
}

}  // namespace
}  // namespace qrtest

/*
 * Stands in for the devices at the far end of the DMA controller. SetUp puts a table of these
 * functions into dma_links(), so words the controller sends are stored in g_ep, words it asks for
 * come from queues or counters there, and notifications become strings in one ordered list. A test
 * presets g_ep, starts a channel and then compares what was recorded. SetUp clears g_ep, guest RAM
 * and the interrupt registers each time, and TearDown puts the default links back.
 */
#include "dma_fixture.h"

#include <cstring>

#include "core/bus.h"
#include "core/exec_links.h"
#include "devices/timers.h"
#include "psx_runtime.h"

namespace dmatest {

Endpoints g_ep;

namespace {

int ep_mdec_in_ready() {
  return g_ep.mdec_in_ready;
}
int ep_mdec_output_pending() {
  return !g_ep.mdec_out.empty();
}
uint32_t ep_mdec_read_output_word() {
  if (g_ep.mdec_out.empty()) return 0;
  const uint32_t w = g_ep.mdec_out.front();
  g_ep.mdec_out.pop_front();
  return w;
}
uint32_t ep_mdec_dma_write(const uint32_t* words, uint32_t count) {
  // Accepting fewer words than offered lets a test make the device stop partway: with a limit of
  // 8, an offer of 32 stores 8 and returns 8.
  const uint32_t take = count < g_ep.mdec_take_limit ? count : g_ep.mdec_take_limit;
  g_ep.mdec_in.insert(g_ep.mdec_in.end(), words, words + take);
  return take;
}
void ep_mdec_dma_write_word(uint32_t w) {
  g_ep.mdec_in.push_back(w);
}
void ep_mdec_in_start(uint32_t a) {
  g_ep.events.push_back("mdec in start " + std::to_string(a));
}
void ep_mdec_out_start(uint32_t a) {
  g_ep.events.push_back("mdec out start " + std::to_string(a));
}
void ep_mdec_in_finished(uint32_t a, uint32_t n) {
  g_ep.events.push_back("mdec in done " + std::to_string(a) + " " + std::to_string(n));
}
void ep_mdec_out_finished(uint32_t a, uint32_t n) {
  g_ep.events.push_back("mdec out done " + std::to_string(a) + " " + std::to_string(n));
}
int ep_mdec_busy() {
  return g_ep.mdec_busy;
}
// Holds the last announced address until a GP0 write pairs it with its word, which is how a test
// sees where in RAM each word came from.
uint32_t g_next_source = 0;
void ep_set_next_source(uint32_t a) {
  g_next_source = a;
}
void ep_gp0_write(uint32_t w) {
  g_ep.gp0.push_back({g_next_source, w});
}
uint32_t ep_gpu_read_data() {
  // Successive reads give 0x1000, 0x1001 and so on, so a word lost or out of order shows in RAM.
  return g_ep.gpu_read_next++;
}
int ep_cd_ready() {
  // An empty queue counts as not ready, whatever the flag says.
  return g_ep.cd_ready && !g_ep.cd_words.empty();
}
uint32_t ep_cd_read_word() {
  if (g_ep.cd_words.empty()) return 0;
  const uint32_t w = g_ep.cd_words.front();
  g_ep.cd_words.pop_front();
  return w;
}
uint32_t ep_cd_words() {
  return g_ep.cd_words_per_sector;
}
int32_t ep_cd_lba() {
  return g_ep.cd_lba;
}
uint32_t ep_spu_dma_write(uint32_t w) {
  g_ep.spu_in.push_back(w);
  return 0;
}
uint32_t ep_spu_dma_read() {
  return g_ep.spu_read_next++;
}
void ep_audio_event(uint32_t kind, uint32_t a, uint32_t b) {
  g_ep.events.push_back("audio " + std::to_string(kind) + " " + std::to_string(a) + " " + std::to_string(b));
}
void ep_fatal(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  // _Exit runs no exit handlers and need not flush streams, so the message is flushed by hand
  // first.
  std::fflush(stderr);
  std::_Exit(3);
}

}  // namespace

uint32_t ram_read(uint32_t address) {
  uint32_t v;
  std::memcpy(&v, g_ram_base + (address & g_ram_mask), 4);
  return v;
}

void ram_write(uint32_t address, uint32_t value) {
  std::memcpy(g_ram_base + (address & g_ram_mask), &value, 4);
}

void DmaTest::SetUp() {
  g_ep = Endpoints{};
  // The entries are matched to the fields of DmaLinks by position, so their order must follow its
  // declaration.
  dma_links() = DmaLinks{ep_mdec_in_ready,
                         ep_mdec_output_pending,
                         ep_mdec_read_output_word,
                         ep_mdec_dma_write,
                         ep_mdec_dma_write_word,
                         ep_mdec_in_start,
                         ep_mdec_out_start,
                         ep_mdec_in_finished,
                         ep_mdec_out_finished,
                         ep_mdec_busy,
                         ep_set_next_source,
                         ep_gp0_write,
                         ep_gpu_read_data,
                         ep_cd_ready,
                         ep_cd_read_word,
                         ep_cd_words,
                         ep_cd_lba,
                         ep_spu_dma_write,
                         ep_spu_dma_read,
                         ep_audio_event,
                         ep_fatal};
  std::memset(g_ram_base, 0, g_ram_size);
  g_i_stat = 0;
  g_i_mask = 0;
  g_timing_sandbox_active = 0;
  dma_reset();
}

void DmaTest::TearDown() {
  // The reset comes first, while the recording endpoints are still linked.
  dma_reset();
  dma_links() = dma_links_default();
}

void DmaTest::start(int n, uint32_t madr_value, uint32_t bcr_value, uint32_t chcr_value) {
  dma_write32(madr(n), madr_value);
  dma_write32(bcr(n), bcr_value);
  dma_write32(chcr(n), chcr_value);
}

}  // namespace dmatest

// The record codec: encoding and decoding each channel's record, beside
// libcbor's own streaming decoder walking the same bytes (no tree, no
// allocation: the least a decoder can do) and a memcpy of the record.
#include <cbor.h>

#include <cstring>
#include <string>
#include <vector>

#include <kivconfig.h>

#include "bench/channels.h"
#include "bench/figures.h"
#include "bench/inproc.h"

namespace bench {
namespace {

const config_struct_desc *desc_of(const Channel &c) {
  return &OZSYNC_STATES_struct[c.type];
}

// The record and the bytes of one channel, made once per benchmark run.
struct Sample {
  explicit Sample(const Channel &c)
      : desc(desc_of(c)), bytes(published_bytes(c)) {
    record = config_buf2struct(bytes.data(), bytes.size(),
                               OZSYNC_STATES_struct, desc);
  }
  ~Sample() { config_freestruct(desc, &record); }
  Sample(const Sample &) = delete;
  Sample &operator=(const Sample &) = delete;

  const config_struct_desc *desc;
  std::vector<unsigned char> bytes;
  void *record = nullptr;
};

// Encoding, decoding and the two references, taken in turn within every
// iteration so that all four see the same moment of a shared machine; the
// ratio of each iteration's encode + decode to its streaming walk is a
// figure of its own.
void codec(benchmark::State &state, const std::string &name, const Channel &c) {
  Sample s(c);
  if (!s.record || s.bytes.empty()) {
    state.SkipWithError("the published bytes do not decode");
    return;
  }
  unsigned char buf[8192];
  std::vector<unsigned char> copy(c.record_size);
  auto encode = [&] {
    int n = config_struct2buf(s.record, buf, sizeof buf, OZSYNC_STATES_struct,
                              s.desc);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  };
  // The delivery path's decode: a new record, freed again.
  auto decode = [&] {
    void *r = config_buf2struct(s.bytes.data(), s.bytes.size(),
                                OZSYNC_STATES_struct, s.desc);
    benchmark::DoNotOptimize(r);
    config_freestruct(s.desc, &r);
  };
  auto stream = [&] {
    size_t at = 0;
    while (at < s.bytes.size()) {
      cbor_decoder_result r =
          cbor_stream_decode(s.bytes.data() + at, s.bytes.size() - at,
                             &cbor_empty_callbacks, nullptr);
      if (r.status != CBOR_DECODER_FINISHED || r.read == 0) break;
      at += r.read;
    }
    benchmark::DoNotOptimize(at);
  };
  auto copy_record = [&] {
    benchmark::DoNotOptimize(s.record);
    std::memcpy(copy.data(), s.record, c.record_size);
    benchmark::ClobberMemory();
  };
  constexpr int kBatch = 64;
  for (int i = 0; i < 4; ++i) {
    time_batch(kBatch, encode);
    time_batch(kBatch, decode);
    time_batch(kBatch, stream);
  }
  unsigned turn = 0;
  for (auto _ : state) {
    double t[4] = {};
    // A different one goes first each time, so that none always follows
    // the same other.
    for (unsigned k = 0; k < 4; ++k) {
      const unsigned which = (turn + k) % 4;
      if (which == 0) t[0] = time_batch(kBatch, encode);
      if (which == 1) t[1] = time_batch(kBatch, decode);
      if (which == 2) t[2] = time_batch(kBatch, stream);
      if (which == 3) t[3] = time_batch(kBatch, copy_record);
    }
    ++turn;
    add_sample(name + "/encode", t[0]);
    add_sample(name + "/decode", t[1]);
    add_sample(name + "/ref_cbor_stream", t[2]);
    add_sample(name + "/ref_memcpy", t[3]);
    add_sample(name + "/ratio", (t[0] + t[1]) / t[2]);
  }
  set_value(name, "bytes", double(s.bytes.size()));
}

}  // namespace

void register_codec() {
  for (const Channel &c : kChannels) {
    const std::string name = std::string("codec/") + c.name;
    benchmark::RegisterBenchmark(name.c_str(), [&c, name](benchmark::State &s) {
      codec(s, name, c);
    })->Iterations(count(2000));
  }
}

}  // namespace bench

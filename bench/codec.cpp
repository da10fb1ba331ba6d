// The record codec: encoding and decoding each channel's record, beside
// libcbor's own streaming decoder walking the same bytes (no tree, no
// allocation: the least a decoder can do) and a memcpy of the record.
#include <cbor.h>

#include <cstring>
#include <string>
#include <vector>

#include <kivconfig.h>
#include <kivtest.h>

#include "bench/channels.h"
#include "bench/figures.h"
#include "bench/inproc.h"

namespace bench {
namespace {

const config_struct_desc *desc_of(const Channel &c) {
  return &OZSYNC_STATES_struct[c.type];
}

int capture(kivipc_handle, const char *, const void *bytes, size_t len,
            void *user) {
  auto *out = static_cast<std::vector<unsigned char> *>(user);
  const auto *b = static_cast<const unsigned char *>(bytes);
  out->assign(b, b + len);
  return 0;
}

// The bytes the channel's notify publishes, as a listener receives them.
std::vector<unsigned char> published_bytes(const Channel &c) {
  std::vector<unsigned char> bytes;
  kivipc_handle sub = local_endpoint("bench_capture");
  kivipc_handle pub = local_endpoint("bench_publisher");
  kivipc_state_register_notifier(sub, c.state, capture, &bytes);
  c.notify(pub, 123456, 654321);
  kivipc_flush();
  kivipc_state_unregister_notifier(sub, c.state);
  kivipc_destroy(pub);
  kivipc_destroy(sub);
  return bytes;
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

enum class Op { kEncode, kDecode, kCborStream, kMemcpy };

void codec(benchmark::State &state, const std::string &name, const Channel &c,
           Op op) {
  Sample s(c);
  if (!s.record || s.bytes.empty()) {
    state.SkipWithError("the published bytes do not decode");
    return;
  }
  unsigned char buf[8192];
  std::vector<unsigned char> copy(c.record_size);
  switch (op) {
    case Op::kEncode:
      time_batches(state, name, 64, [&] {
        int n = config_struct2buf(s.record, buf, sizeof buf,
                                  OZSYNC_STATES_struct, s.desc);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
      });
      break;
    case Op::kDecode:
      // The delivery path's decode: a new record, freed again.
      time_batches(state, name, 64, [&] {
        void *r = config_buf2struct(s.bytes.data(), s.bytes.size(),
                                    OZSYNC_STATES_struct, s.desc);
        benchmark::DoNotOptimize(r);
        config_freestruct(s.desc, &r);
      });
      break;
    case Op::kCborStream:
      time_batches(state, name, 64, [&] {
        size_t at = 0;
        while (at < s.bytes.size()) {
          cbor_decoder_result r =
              cbor_stream_decode(s.bytes.data() + at, s.bytes.size() - at,
                                 &cbor_empty_callbacks, nullptr);
          if (r.status != CBOR_DECODER_FINISHED || r.read == 0) break;
          at += r.read;
        }
        benchmark::DoNotOptimize(at);
      });
      break;
    case Op::kMemcpy:
      time_batches(state, name, 64, [&] {
        benchmark::DoNotOptimize(s.record);
        std::memcpy(copy.data(), s.record, c.record_size);
        benchmark::ClobberMemory();
      });
      break;
  }
  set_value(std::string("codec/") + c.name, "bytes", double(s.bytes.size()));
}

}  // namespace

void register_codec() {
  static constexpr struct {
    const char *suffix;
    Op op;
  } kOps[] = {{"encode", Op::kEncode},
              {"decode", Op::kDecode},
              {"ref_cbor_stream", Op::kCborStream},
              {"ref_memcpy", Op::kMemcpy}};
  for (const Channel &c : kChannels) {
    for (const auto &o : kOps) {
      const std::string name =
          std::string("codec/") + c.name + "/" + o.suffix;
      const Op op = o.op;
      benchmark::RegisterBenchmark(name.c_str(),
                                   [&c, name, op](benchmark::State &s) {
                                     codec(s, name, c, op);
                                   })
          ->Iterations(count(2000));
    }
  }
}

}  // namespace bench

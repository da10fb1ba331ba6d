// Replays every input kept under fuzz/corpus (the seeds and every input that
// once made a fuzzer fail) through the fuzz targets' own check, without
// libFuzzer, so the plain and the sanitizer builds of the suite keep them
// found. Also shows that the check's second reader of the wire format
// notices a record that is not what its bytes say.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <fuzz/record_check.h>

#include "support.h"

namespace ozsync_fuzz {
void PrintTo(const Target &t, std::ostream *os) { *os << t.name; }
}  // namespace ozsync_fuzz

namespace {

namespace fs = std::filesystem;
using ozsync_fuzz::Target;

const fs::path kCorpus = fs::path(OZSYNC_SOURCE_DIR) / "fuzz" / "corpus";

std::vector<uint8_t> read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Corpus : public test::LibraryTest,
               public testing::WithParamInterface<Target> {};

TEST_P(Corpus, EveryKeptInputPassesTheFuzzCheck) {
  const Target &t = GetParam();
  fs::path dir = kCorpus / t.name;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  size_t inputs = 0;
  for (const auto &entry : fs::directory_iterator(dir)) {
    std::vector<uint8_t> bytes = read_file(entry.path());
    EXPECT_EQ(t.check(bytes.data(), bytes.size()), "") << entry.path();
    ++inputs;
  }
  EXPECT_GT(inputs, 0u) << "no seeds in " << dir;
}

INSTANTIATE_TEST_SUITE_P(
    Fuzz, Corpus, testing::ValuesIn(ozsync_fuzz::kTargets),
    [](const testing::TestParamInfo<Target> &info) {
      return std::string(info.param.name);
    });

// A directory that names no target would never be replayed.
TEST(FuzzCorpus, EveryDirectoryBelongsToATarget) {
  for (const auto &entry : fs::directory_iterator(kCorpus)) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
    EXPECT_NE(ozsync_fuzz::find_target(entry.path().filename().string()),
              nullptr)
        << entry.path();
  }
}

// The edge seeds hold unsigned longs of this machine's width, beyond a
// 32-bit target's range; there the small seeds serve.
const char *const kDecodableSeed =
    sizeof(unsigned long) == 8 ? "edges" : "small";

// Each member of a decoded seed, changed in turn (recursing into the nested
// common part), must be named by the check.
void expect_every_change_named(const config_struct_desc *top,
                               const config_struct_desc *d, void *part,
                               const std::string &path, void *record,
                               const std::vector<uint8_t> &bytes) {
  for (const config_member_desc *m = d->members; m->name; ++m) {
    std::string name = path + m->name;
    void *field = static_cast<unsigned char *>(part) + m->offset;
    if (m->type == CONFIG_TYPE_STRUCT) {
      expect_every_change_named(top, test::find_struct(m->struct_name), field,
                                name + ".", record, bytes);
      continue;
    }
    unsigned char saved[sizeof(unsigned long)];
    std::memcpy(saved, field, m->size);
    char other[] = "changed";
    char *other_p = other;
    if (m->type == CONFIG_TYPE_STRING)
      std::memcpy(field, &other_p, sizeof other_p);
    else
      static_cast<unsigned char *>(field)[0] ^= 1;
    std::string fault =
        ozsync_fuzz::explain_accepted(top, record, bytes.data(), bytes.size());
    EXPECT_EQ(fault.rfind(name + ":", 0), 0u) << "got: " << fault;
    std::memcpy(field, saved, m->size);
  }
}

TEST(FuzzCheck, NamesEveryMemberThatIsNotWhatTheBytesSay) {
  for (const Target &t : ozsync_fuzz::kTargets) {
    SCOPED_TRACE(t.name);
    const config_struct_desc *d = test::find_struct(t.name);
    std::vector<uint8_t> bytes = read_file(kCorpus / t.name / kDecodableSeed);
    ozsync_fuzz::Record record = ozsync_fuzz::decode(d, bytes.data(), bytes.size());
    ASSERT_TRUE(record);
    ASSERT_EQ(ozsync_fuzz::explain_accepted(d, record.get(), bytes.data(),
                                            bytes.size()),
              "");
    expect_every_change_named(d, d, record.get(), "", record.get(), bytes);
  }
}

// Bytes around a record that the codec must not have accepted.
TEST(FuzzCheck, RefusesBytesThatAreNotOneRecord) {
  const config_struct_desc *d = OZSYNC_STATES_meshwan_sync_struct;
  std::vector<uint8_t> seed = read_file(kCorpus / "meshwan_sync" / kDecodableSeed);
  ozsync_fuzz::Record record = ozsync_fuzz::decode(d, seed.data(), seed.size());
  ASSERT_TRUE(record);
  ASSERT_EQ(seed[0], 0xa1);  // a map of one pair, "common"

  std::vector<uint8_t> twice(seed);
  twice[0] = 0xa2;
  twice.insert(twice.end(), seed.begin() + 1, seed.end());
  std::vector<uint8_t> indefinite(seed);
  indefinite[0] = 0xbf;
  indefinite.push_back(0xff);
  std::vector<uint8_t> trailing(seed);
  trailing.push_back(0x00);
  std::vector<uint8_t> not_text_key{0xa1, 0x01, 0x02};

  const struct {
    const char *what;
    std::vector<uint8_t> bytes;
    std::string fault;
  } kCases[] = {
      {"a key twice", twice, "common: twice"},
      {"an indefinite map", indefinite,
       "the bytes are not one well-formed definite item"},
      {"a byte after the map", trailing, "bytes follow the record"},
      {"a key that is not text", not_text_key, "a key that is not text"},
      {"a truncated map", {seed.begin(), seed.end() - 1},
       "the bytes are not one well-formed definite item"},
  };
  for (const auto &c : kCases)
    EXPECT_EQ(ozsync_fuzz::explain_accepted(d, record.get(), c.bytes.data(),
                                            c.bytes.size()),
              c.fault)
        << c.what;
}

}  // namespace

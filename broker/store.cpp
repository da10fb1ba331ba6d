#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "guard.h"

namespace guard {

namespace {

// The store is the guard's own, but it is read back after crashes, so
// every length is checked against what is left.
constexpr char kLogMagic[] = "kivipc-guard-log-1\n";
constexpr size_t kLogMagicSize = sizeof kLogMagic - 1;
constexpr char kLogName[] = "log";
constexpr char kLogNew[] = "log.new";
// The largest record: an entry with the largest payload and names, well
// within this; a longer length is a torn or foreign record.
constexpr uint32_t kRecordMax = 16384;
constexpr size_t kFrame = 8;  // length and checksum, before the body
// What the log may grow by beyond twice what it held when last rewritten.
constexpr uint64_t kLogSlack = 1 << 20;
// A log beyond this is not the guard's: what lies past it is not read.
constexpr uint64_t kLogMax = uint64_t{1} << 30;

enum Kind : unsigned char {
  kSlotRecord = 1,
  kUpdateRecord = 2,
  kHeldRecord = 3,
  kAliveRecord = 4,
  kEndedRecord = 5,
  kDroppedRecord = 6,
};

// The former layout's files.
constexpr char kEntryMagic[] = "kivipc-guard-entry-2\n";
// Written before updates were told from changes: no time in state nor
// count of updates, so each such entry begins its state.
constexpr char kEntryMagicOld[] = "kivipc-guard-entry-1\n";
constexpr char kHeldMagic[] = "kivipc-guard-held-1\n";
constexpr char kWordsMagic[] = "kivipc-guard-words-1\n";
constexpr size_t kFileMax = 1 << 20;

// CRC-32C (Castagnoli), by table: a torn or altered record fails it.
constexpr std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x82f63b78u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}();

uint32_t crc32c(uint32_t crc, const char *p, size_t n) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i)
    crc = kCrcTable[(crc ^ static_cast<unsigned char>(p[i])) & 0xff] ^ (crc >> 8);
  return ~crc;
}

void put_u32(std::string &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64(std::string &out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_bytes(std::string &out, const std::string &s) {
  put_u64(out, s.size());
  out += s;
}

uint32_t get_u32(const char *p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

struct Reader {
  std::string_view in;
  size_t at = 0;
  bool ok = true;

  bool at_magic(const char *m) const {
    const size_t n = strlen(m);
    return ok && in.size() - at >= n && in.compare(at, n, m) == 0;
  }
  bool magic(const char *m) {
    const size_t n = strlen(m);
    if (!ok || in.size() - at < n || in.compare(at, n, m) != 0) return ok = false;
    at += n;
    return true;
  }
  unsigned char u8() {
    if (!ok || in.size() - at < 1) {
      ok = false;
      return 0;
    }
    return static_cast<unsigned char>(in[at++]);
  }
  uint64_t u64() {
    if (!ok || in.size() - at < 8) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
      v |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    at += 8;
    return v;
  }
  std::string bytes(size_t max) {
    const uint64_t n = u64();
    if (!ok || n > max || in.size() - at < n) {
      ok = false;
      return {};
    }
    std::string s(in.substr(at, n));
    at += n;
    return s;
  }
  bool done() const { return ok && at == in.size(); }
};

void put_entry_fields(std::string &out, const Entry &e) {
  put_u64(out, e.seq);
  put_bytes(out, e.boot);
  put_u64(out, static_cast<uint64_t>(e.published_ns));
  put_bytes(out, e.publisher);
  put_bytes(out, e.session);
  put_bytes(out, e.payload);
  put_u64(out, static_cast<uint64_t>(e.since_ns));
  put_u64(out, e.updates);
}

// `old`: the first layout's entry, without time in state or updates.
std::optional<Entry> get_entry_fields(Reader &r, bool old) {
  Entry e;
  e.seq = r.u64();
  e.boot = r.bytes(kBootChars);
  e.published_ns = static_cast<int64_t>(r.u64());
  e.publisher = r.bytes(kPublisherMax);
  e.session = r.bytes(kWordChars);
  e.payload = r.bytes(kPayloadMax);
  e.since_ns = old ? e.published_ns : static_cast<int64_t>(r.u64());
  e.updates = old ? 0 : r.u64();
  if (!r.ok || e.published_ns < 0 || e.seq == 0 || e.since_ns < 0 ||
      e.since_ns > e.published_ns)
    return std::nullopt;
  return e;
}

// ---- records ---------------------------------------------------------------

std::string slot_body(Kind kind, const std::string &state, const Entry &e) {
  std::string out(1, static_cast<char>(kind));
  put_bytes(out, state);
  put_entry_fields(out, e);
  return out;
}

std::string held_body(const std::string &state, const Held &h) {
  std::string out(1, static_cast<char>(kHeldRecord));
  put_bytes(out, state);
  put_u64(out, h.count);
  out.push_back(h.value ? 1 : 0);
  if (h.value) put_entry_fields(out, *h.value);
  return out;
}

std::string word_body(Kind kind, const std::string &word, const std::string &what) {
  std::string out(1, static_cast<char>(kind));
  put_bytes(out, word);
  if (kind == kEndedRecord) put_bytes(out, what);
  return out;
}

// A record's body, read and checked whole.
struct Record {
  Kind kind{};
  std::string state;
  Entry entry;  // a slot's or an update's
  Held held;
  Word word;

  // What a newer record of the same thing replaces.
  std::string key() const {
    switch (kind) {
      case kSlotRecord:
        return "s" + std::to_string(entry.seq % kHistoryKept) + "/" + state;
      case kUpdateRecord:
        return "u/" + state;
      case kHeldRecord:
        return "h/" + state;
      default:
        return "w/" + word.word;
    }
  }
};

std::optional<Record> parse(std::string_view body) {
  Reader r{body};
  Record rec;
  rec.kind = static_cast<Kind>(r.u8());
  switch (rec.kind) {
    case kSlotRecord:
    case kUpdateRecord: {
      rec.state = r.bytes(kStateNameMax);
      auto e = get_entry_fields(r, false);
      if (!e) return std::nullopt;
      rec.entry = std::move(*e);
      break;
    }
    case kHeldRecord: {
      rec.state = r.bytes(kStateNameMax);
      rec.held.count = r.u64();
      const unsigned char has = r.u8();
      if (has > 1) return std::nullopt;
      if (has) {
        rec.held.value = get_entry_fields(r, false);
        if (!rec.held.value) return std::nullopt;
      }
      break;
    }
    case kAliveRecord:
    case kDroppedRecord:
      rec.word.word = r.bytes(kWordChars);
      rec.word.what = "alive";
      break;
    case kEndedRecord:
      rec.word.word = r.bytes(kWordChars);
      rec.word.what = r.bytes(8);
      if (rec.word.what != "exited" && rec.word.what != "gone") return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  if (!r.done()) return std::nullopt;
  if (rec.kind <= kHeldRecord ? !valid_state(rec.state) : !valid_word(rec.word.word))
    return std::nullopt;
  return rec;
}

std::string frame(const std::string &body) {
  std::string out;
  out.reserve(kFrame + body.size());
  put_u32(out, static_cast<uint32_t>(body.size()));
  put_u32(out, 0);
  out += body;
  const uint32_t crc = crc32c(0, out.data(), 4);
  const uint32_t sum = crc32c(crc, body.data(), body.size());
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>(sum >> (8 * i));
  return out;
}

// The newest record of each thing, in the order they were last written:
// where each is in the log (offset and size, its frame included).
struct Newest {
  std::map<std::string, std::pair<uint64_t, uint64_t>> at;

  void put(const Record &rec, uint64_t offset, uint64_t size) {
    // A word no longer kept leaves nothing behind.
    if (rec.kind == kDroppedRecord) at.erase(rec.key());
    else at[rec.key()] = {offset, size};
  }
  std::vector<std::pair<uint64_t, uint64_t>> ranges() const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto &[key, r] : at) out.push_back(r);
    std::sort(out.begin(), out.end());
    return out;
  }
};


// Calls f(offset, body) for each whole record of the log in `fd`, up to
// `size` bytes; returns where the whole ones end (0: not a log). A record
// that fails its length or checksum ends it. It reads a chunk at a time,
// so that a rewrite holds no copy of the log.
template <class F>
uint64_t scan(int fd, uint64_t size, F &&f) {
  constexpr size_t kChunk = 256 * 1024;
  std::string buf;
  uint64_t base = 0;
  // Makes buf hold [from, from + n) of the file.
  auto fill = [&](uint64_t from, size_t n) {
    if (from >= base && from + n <= base + buf.size()) return true;
    if (from + n > size) return false;
    buf.resize(static_cast<size_t>(std::min<uint64_t>(std::max(n, kChunk), size - from)));
    size_t got = 0;
    while (got < buf.size()) {
      const ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got,
                                static_cast<off_t>(from + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        buf.clear();
        return false;
      }
      got += static_cast<size_t>(r);
    }
    base = from;
    return true;
  };
  if (!fill(0, kLogMagicSize) || buf.compare(0, kLogMagicSize, kLogMagic) != 0) return 0;
  uint64_t at = kLogMagicSize;
  while (fill(at, kFrame)) {
    const uint32_t n = get_u32(buf.data() + (at - base));
    if (n == 0 || n > kRecordMax || !fill(at, kFrame + n)) break;
    const char *p = buf.data() + (at - base);
    if (crc32c(crc32c(0, p, 4), p + kFrame, n) != get_u32(p + 4)) break;
    f(at, std::string_view(p + kFrame, n));
    at += kFrame + n;
  }
  return at;
}

bool write_all(int fd, const char *p, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// ---- the former layout -------------------------------------------------------

bool read_file(const std::string &path, std::string *out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || out->size() + static_cast<size_t>(n) > kFileMax) {
      ::close(fd);
      return n == 0;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

// A file, or when it is missing the new one that a crash left before it
// took the old one's name.
bool read_kept(const std::string &path, std::string *out) {
  return read_file(path, out) ||
         (errno == ENOENT && read_file(path + ".new", out));
}

std::optional<Entry> get_entry(Reader &r) {
  const bool old = r.at_magic(kEntryMagicOld);
  r.magic(old ? kEntryMagicOld : kEntryMagic);
  return get_entry_fields(r, old);
}

// A directory, not a link, that no other account may change: the broker's
// own (or, while the broker still runs as root before it drops to its
// account, that account's directory).
bool own_dir(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         (st.st_uid == geteuid() || geteuid() == 0) && (st.st_mode & 022) == 0;
}

const char *const kFormerFiles[] = {"held", "update"};

// Every state of the former layout, as records' bodies in `out`, and then
// its words.
void read_former(const std::string &dir, std::vector<std::string> *out) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent *de = readdir(d)) names.emplace_back(de->d_name);
  closedir(d);
  auto add = [out](std::string body) {
    if (parse(body)) out->push_back(std::move(body));
  };
  for (const auto &name : names) {
    if (name.rfind("s.", 0) != 0) continue;
    const std::string state = name.substr(2);
    if (!valid_state(state)) continue;
    const std::string sd = dir + "/" + name;
    if (!own_dir(sd)) continue;
    std::string bytes;
    // The held file was written only when a state was cleared; an
    // unreadable one is as none.
    if (read_kept(sd + "/held", &bytes)) {
      Reader r{bytes};
      r.magic(kHeldMagic);
      Held h;
      h.count = r.u64();
      const unsigned char has = r.u8();
      if (has) h.value = get_entry(r);
      if (r.ok && (!has || h.value)) add(held_body(state, h));
    }
    for (unsigned slot = 0; slot < kHistoryKept; ++slot) {
      if (!read_kept(sd + "/" + std::to_string(slot), &bytes)) continue;
      Reader sr{bytes};
      auto e = get_entry(sr);
      if (e && e->seq % kHistoryKept == slot) add(slot_body(kSlotRecord, state, *e));
    }
    if (read_kept(sd + "/update", &bytes)) {
      Reader ur{bytes};
      if (auto e = get_entry(ur)) add(slot_body(kUpdateRecord, state, *e));
    }
  }
  std::string bytes;
  if (!read_kept(dir + "/words", &bytes)) return;
  Reader r{bytes};
  r.magic(kWordsMagic);
  const uint64_t n = r.u64();
  for (uint64_t i = 0; r.ok && i < n; ++i) {
    std::string what = r.bytes(8);
    std::string w = r.bytes(kWordChars);
    if (r.ok && what == "alive") add(word_body(kAliveRecord, w, ""));
    else if (r.ok) add(word_body(kEndedRecord, w, what));
  }
}

// The former layout's files, once the log holds what they held.
void remove_former(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent *de = readdir(d)) names.emplace_back(de->d_name);
  closedir(d);
  for (const auto &name : names) {
    if (name.rfind("s.", 0) != 0 || !valid_state(name.substr(2))) continue;
    const std::string sd = dir + "/" + name;
    if (!own_dir(sd)) continue;
    std::vector<std::string> files(std::begin(kFormerFiles), std::end(kFormerFiles));
    for (unsigned slot = 0; slot < kHistoryKept; ++slot) files.push_back(std::to_string(slot));
    for (const auto &f : files) {
      unlink((sd + "/" + f).c_str());
      unlink((sd + "/" + f + ".new").c_str());
    }
    rmdir(sd.c_str());
  }
  unlink((dir + "/words").c_str());
  unlink((dir + "/words.new").c_str());
}

}  // namespace

Store::~Store() {
  if (fd_ >= 0) ::close(fd_);
}

bool Store::open(const std::string &dir) {
  if (dir.empty() || dir[0] != '/') return false;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (!own_dir(dir)) return false;
  dir_ = dir;
  // A rewrite that a crash cut short is not the log.
  unlink((dir_ + "/" + kLogNew).c_str());
  const std::string path = dir_ + "/" + kLogName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    fd_ = fd;
    // Only a file of the broker's account is its own; another is as none.
    size_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    (st.st_uid == geteuid() || geteuid() == 0)
                ? std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kLogMax)
                : 0;
  } else if (errno == ENOENT) {
    std::vector<std::string> former;
    read_former(dir_, &former);
    if (!write_log([&](int out) {
          std::string bytes;
          for (const auto &body : former) bytes += frame(body);
          return write_all(out, bytes.data(), bytes.size());
        }))
      return false;
  } else {
    return false;
  }
  // Rewritten at once: a torn tail goes before anything follows it. A log
  // that cannot be rewritten now is still read; each change tries again,
  // and is said not to be saved until it can be.
  if (compact()) remove_former(dir_);
  else torn_ = true;

  std::map<std::string, Loaded> states;
  scan(fd_, size_, [&](uint64_t, std::string_view body) {
    auto rec = parse(body);
    if (!rec) return;
    switch (rec->kind) {
      case kSlotRecord:
        states[rec->state].slots.emplace_back(
            static_cast<unsigned>(rec->entry.seq % kHistoryKept), std::move(rec->entry));
        break;
      case kUpdateRecord:
        states[rec->state].update = std::move(rec->entry);
        break;
      case kHeldRecord:
        states[rec->state].held = std::move(rec->held);
        break;
      case kAliveRecord:
      case kEndedRecord:
        words_.push_back(std::move(rec->word));
        break;
      default:
        break;
    }
  });
  for (auto &[name, l] : states) {
    if (!l.held.count && l.slots.empty()) continue;
    l.state = name;
    states_.push_back(std::move(l));
  }
  return true;
}

std::vector<Store::Loaded> Store::take_states() { return std::move(states_); }
std::vector<Word> Store::take_words() { return std::move(words_); }

bool Store::write_log(const std::function<bool(int)> &records) {
  const std::string tmp = dir_ + "/" + kLogNew;
  const std::string path = dir_ + "/" + kLogName;
  unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(),
                        O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, kLogMagic, kLogMagicSize) && records(fd);
  // Rare (at start, and when the log has doubled), so it may wait for the
  // disk: the rename must not put an empty file in the log's place.
  ok = ok && fdatasync(fd) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
  struct stat st;
  if (!ok || fstat(fd, &st) != 0) {
    ::close(fd);
    unlink(tmp.c_str());
    return false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  limit_ = 2 * size_ + kLogSlack;
  torn_ = false;
  return true;
}

bool Store::compact() {
  if (fd_ < 0) return false;
  Newest newest;
  scan(fd_, size_, [&](uint64_t offset, std::string_view body) {
    if (auto rec = parse(body)) newest.put(*rec, offset, kFrame + body.size());
  });
  const auto ranges = newest.ranges();
  const int from = fd_;
  // The newest record of each thing copied as it is, its frame included,
  // through a buffer of its own: memory stays that of the keys.
  return write_log([&](int out) {
    std::string buf;
    for (const auto &[offset, n] : ranges) {
      const size_t at = buf.size();
      buf.resize(at + n);
      size_t got = 0;
      while (got < n) {
        const ssize_t r = ::pread(from, buf.data() + at + got, n - got,
                                  static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
      }
      if (buf.size() >= 65536) {
        if (!write_all(out, buf.data(), buf.size())) return false;
        buf.clear();
      }
    }
    return write_all(out, buf.data(), buf.size());
  });
}

bool Store::append(const std::string &body) {
  if (fd_ < 0) return false;
  const std::string rec = frame(body);
  // A log that someone removed is written again in its place, from the
  // descriptor that still holds it.
  struct stat st;
  const bool gone = fstat(fd_, &st) == 0 && st.st_nlink == 0;
  if ((torn_ || gone || size_ + rec.size() > limit_) && !compact()) {
    if (torn_ || gone) return false;
    // Tried again after another margin, not at every change.
    limit_ = size_ + kLogSlack;
  }
  if (write_all(fd_, rec.data(), rec.size())) {
    size_ += rec.size();
    return true;
  }
  // Part of it may be there: taken back, or the log is rewritten first
  // next time, so that no record follows a torn one.
  torn_ = ftruncate(fd_, static_cast<off_t>(size_)) != 0;
  return false;
}

bool Store::save_held(const std::string &state, const Held &h) {
  return valid_state(state) && append(held_body(state, h));
}

bool Store::save_slot(const std::string &state, const Entry &e) {
  return valid_state(state) && append(slot_body(kSlotRecord, state, e));
}

bool Store::save_update(const std::string &state, const Entry &e) {
  return valid_state(state) && append(slot_body(kUpdateRecord, state, e));
}

bool Store::word_alive(const std::string &word) {
  return append(word_body(kAliveRecord, word, ""));
}

bool Store::word_ended(const std::string &word, const std::string &what) {
  return append(word_body(kEndedRecord, word, what));
}

bool Store::word_dropped(const std::string &word) {
  return append(word_body(kDroppedRecord, word, ""));
}

}  // namespace guard

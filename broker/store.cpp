#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "guard.h"

namespace guard {

namespace {

// Files are the guard's own, but a store is read back after crashes, so
// every length is checked against what is left.
constexpr char kEntryMagic[] = "kivipc-guard-entry-2\n";
// Written before updates were told from changes: no time in state nor
// count of updates, so each such entry begins its state.
constexpr char kEntryMagicOld[] = "kivipc-guard-entry-1\n";
constexpr char kHeldMagic[] = "kivipc-guard-held-1\n";
constexpr char kWordsMagic[] = "kivipc-guard-words-1\n";
// Nothing the guard writes comes near this; a larger file is not its own.
constexpr size_t kFileMax = 1 << 20;

void put_u64(std::string &out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_bytes(std::string &out, const std::string &s) {
  put_u64(out, s.size());
  out += s;
}

struct Reader {
  const std::string &in;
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
    std::string s = in.substr(at, n);
    at += n;
    return s;
  }
};

void put_entry(std::string &out, const Entry &e) {
  out += kEntryMagic;
  put_u64(out, e.seq);
  put_bytes(out, e.boot);
  put_u64(out, static_cast<uint64_t>(e.published_ns));
  put_bytes(out, e.publisher);
  put_bytes(out, e.session);
  put_bytes(out, e.payload);
  put_u64(out, static_cast<uint64_t>(e.since_ns));
  put_u64(out, e.updates);
}

std::optional<Entry> get_entry(Reader &r) {
  Entry e;
  const bool old = r.at_magic(kEntryMagicOld);
  r.magic(old ? kEntryMagicOld : kEntryMagic);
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

// A directory, not a link, that no other account may change: the broker's
// own (or, while the broker still runs as root before it drops to its
// account, that account's directory).
bool own_dir(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         (st.st_uid == geteuid() || geteuid() == 0) && (st.st_mode & 022) == 0;
}

}  // namespace

bool Store::open(const std::string &dir) {
  if (dir.empty() || dir[0] != '/') return false;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (!own_dir(dir)) return false;
  dir_ = dir;
  return true;
}

// State names hold no '/' (the guard refuses such topics), and the prefix
// keeps "." and ".." from naming anything but a state.
std::string Store::state_dir(const std::string &state) const {
  return valid_state(state) ? dir_ + "/s." + state : std::string();
}

bool Store::write_file(const std::string &path, const std::string &bytes) {
  const std::string tmp = path + ".new";
  unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = ::close(fd) == 0 && done == bytes.size();
  // The old file goes first: a rename over it would make ext4 write the new
  // one out to disk at once (auto_da_alloc), a wait of a millisecond at
  // every change; a crash in between leaves the new file under its
  // temporary name, which a load takes.
  if (ok) unlink(path.c_str());
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool Store::save_held(const std::string &state, const Held &h) {
  const std::string d = state_dir(state);
  if (d.empty() || (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST))
    return false;
  if (!own_dir(d)) return false;
  std::string out = kHeldMagic;
  put_u64(out, h.count);
  out.push_back(h.value ? 1 : 0);
  if (h.value) put_entry(out, *h.value);
  return write_file(d + "/held", out);
}

bool Store::save_entry(const std::string &state, const std::string &file,
                       const Entry &e) {
  const std::string d = state_dir(state);
  if (d.empty() || (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST))
    return false;
  if (!own_dir(d)) return false;
  std::string out;
  put_entry(out, e);
  return write_file(d + "/" + file, out);
}

bool Store::save_slot(const std::string &state, unsigned slot, const Entry &e) {
  return save_entry(state, std::to_string(slot), e);
}

bool Store::save_update(const std::string &state, const Entry &e) {
  return save_entry(state, kUpdateSlot, e);
}

bool Store::save_words(const std::vector<Word> &words) {
  std::string out = kWordsMagic;
  put_u64(out, words.size());
  for (const auto &w : words) {
    put_bytes(out, w.what);
    put_bytes(out, w.word);
  }
  return write_file(dir_ + "/words", out);
}

std::vector<Store::Loaded> Store::load_states() const {
  std::vector<Loaded> all;
  DIR *d = opendir(dir_.c_str());
  if (!d) return all;
  while (dirent *de = readdir(d)) {
    const std::string name = de->d_name;
    if (name.rfind("s.", 0) != 0) continue;
    const std::string state = name.substr(2);
    if (!valid_state(state)) continue;
    const std::string sd = dir_ + "/" + name;
    if (!own_dir(sd)) continue;
    std::string bytes;
    Loaded l;
    l.state = state;
    // The held file is written only when a state is cleared; an unreadable
    // one is as none.
    if (read_kept(sd + "/held", &bytes)) {
      Reader r{bytes};
      r.magic(kHeldMagic);
      const uint64_t count = r.u64();
      if (r.ok && r.at < bytes.size()) {
        const bool has = bytes[r.at++] != 0;
        std::optional<Entry> value;
        if (has) value = get_entry(r);
        if (!has || value) {
          l.held.count = count;
          l.held.value = std::move(value);
        }
      }
    }
    for (unsigned slot = 0; slot < kHistoryKept; ++slot) {
      if (!read_kept(sd + "/" + std::to_string(slot), &bytes)) continue;
      Reader sr{bytes};
      auto e = get_entry(sr);
      if (e) l.slots.emplace_back(slot, std::move(*e));
    }
    if (read_kept(sd + "/update", &bytes)) {
      Reader ur{bytes};
      l.update = get_entry(ur);
    }
    if (l.held.count || !l.slots.empty()) all.push_back(std::move(l));
  }
  closedir(d);
  return all;
}

std::vector<Word> Store::load_words() const {
  std::vector<Word> words;
  std::string bytes;
  if (!read_kept(dir_ + "/words", &bytes)) return words;
  Reader r{bytes};
  r.magic(kWordsMagic);
  const uint64_t n = r.u64();
  for (uint64_t i = 0; r.ok && i < n; ++i) {
    std::string what = r.bytes(8);
    std::string w = r.bytes(kWordChars);
    if (r.ok && valid_word(w) &&
        (what == "alive" || what == "exited" || what == "gone"))
      words.push_back({std::move(w), std::move(what)});
  }
  return words;
}

}  // namespace guard

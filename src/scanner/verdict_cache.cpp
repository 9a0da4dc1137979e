// The verdict cache in memory: verdicts by key and check identity, loaded, merged and evicted.
#include "scanner/verdict_cache.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <unordered_map>

namespace vexatron {

namespace {

using Record = VerdictCache::Record;
using Table = VerdictCache::Table;

// The layout, in this machine's byte order (the file never leaves it):
//   magic[8] u32 version, u32 checks, u32 names, u32 zero, u64 records
//   checks:  u32 length, u32 last use, the id's bytes       (each)
//   names:   u32 length, the name's bytes                   (each)
//   zero bytes up to a multiple of 8, then the records      (64 bytes each)
//   u64 checksum of everything before it
constexpr char magic[8] = {'V', 'X', 'V', 'E', 'R', 'D', 'C', '1'};
constexpr std::uint32_t format_version = 1;
constexpr std::size_t header_bytes = 32;
// Reader::text() refuses anything longer, so the constructor and merged() cut their texts to this
// length before they can be written.
constexpr std::size_t max_text_bytes = 4096;  // a check id or a signature name

// These bits are stored in Record::flags on disk, so giving one a new meaning needs a new
// format_version.
constexpr std::uint32_t flag_program_head = 1;
constexpr std::uint32_t flag_archive = 2;

// Records are copied to and from the file as raw bytes, so their size and field layout are part of
// the format.
static_assert(sizeof(Record) == 64 && std::is_trivially_copyable_v<Record>);

// The check comes last, so the entries of one file under different checks lie side by side.
auto slot_of(const Record& r) {
  return std::make_tuple(r.fsid, r.device, r.inode, r.check);
}

// The order of the records everywhere: the binary searches and the merge depend on it. It ignores
// the day, which may therefore be changed in place.
bool before(const Record& a, const Record& b) {
  return slot_of(a) < slot_of(b);
}

template <typename T>
void put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Reads fields in sequence from bytes that may be cut short. Each read checks what is left before
// it moves `at_`, so `at_` never passes the end and the subtractions cannot wrap.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  template <typename T>
  bool get(T& value) {
    if (bytes_.size() - at_ < sizeof value) return false;
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  bool text(std::uint32_t length, std::string& value) {
    if (length > max_text_bytes || bytes_.size() - at_ < length) return false;
    value.assign(bytes_.data() + at_, length);
    at_ += length;
    return true;
  }
  // Moves to the next multiple of 8, so 29 becomes 32 and 32 stays. The count starts after the
  // magic, but as that is 8 bytes long the result agrees with the padding counted from the start
  // of the file.
  bool align() {
    const std::size_t padded = (at_ + 7) / 8 * 8;
    if (padded > bytes_.size()) return false;
    for (; at_ < padded; ++at_)
      if (bytes_[at_] != 0) return false;
    return true;
  }
  std::size_t at() const { return at_; }
  std::size_t left() const { return bytes_.size() - at_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// A file as merged() writes it within `limits`, or nothing. Every count is bounded by the limits
// and by the bytes left before anything is made for it, so a file that claims more than it
// holds, or more than any cache holds, costs no more than its own bytes to refuse.
std::optional<Table> decode(std::string_view bytes, const CacheLimits& limits) {
  if (bytes.size() < header_bytes + 8) return std::nullopt;
  const std::string_view body = bytes.substr(0, bytes.size() - 8);
  std::uint64_t stored_sum = 0;
  std::memcpy(&stored_sum, bytes.data() + body.size(), 8);
  if (std::memcmp(body.data(), magic, sizeof magic) != 0 || cache_checksum(body) != stored_sum)
    return std::nullopt;

  Reader in(body.substr(sizeof magic));
  std::uint32_t version = 0, checks = 0, names = 0, zero = 0;
  std::uint64_t records = 0;
  if (!in.get(version) || !in.get(checks) || !in.get(names) || !in.get(zero) || !in.get(records) ||
      version != format_version || zero != 0)
    return std::nullopt;
  if (checks > limits.max_checks || names > limits.max_names || records > limits.max_entries)
    return std::nullopt;
  // Each check takes at least 8 bytes, each name 4 and each record 64.
  if (checks > in.left() / 8 || names > in.left() / 4) return std::nullopt;
  Table table;
  table.checks.resize(checks);
  for (auto& check : table.checks) {
    std::uint32_t length = 0;
    if (!in.get(length) || !in.get(check.used) || !in.text(length, check.id)) return std::nullopt;
  }
  table.names.resize(names);
  std::size_t name_bytes = 0;
  for (auto& name : table.names) {
    std::uint32_t length = 0;
    if (!in.get(length) || length > limits.max_name_bytes - name_bytes || !in.text(length, name))
      return std::nullopt;
    name_bytes += length;
  }
  if (!in.align() || records > in.left() / sizeof(Record) || in.left() != records * sizeof(Record))
    return std::nullopt;
  table.records.resize(records);
  if (records != 0)
    std::memcpy(table.records.data(), body.data() + sizeof magic + in.at(), in.left());
  for (std::size_t i = 0; i < table.records.size(); ++i) {
    const Record& r = table.records[i];
    if (r.check >= checks || r.signature > names) return std::nullopt;
    if (i > 0 && !before(table.records[i - 1], r)) return std::nullopt;
  }
  return table;
}

std::string encode(const Table& table) {
  std::string out;
  std::size_t texts = 0;
  for (const auto& c : table.checks) texts += 8 + c.id.size();
  for (const auto& n : table.names) texts += 4 + n.size();
  out.reserve(header_bytes + texts + 8 + table.records.size() * sizeof(Record) + 8);
  out.append(magic, sizeof magic);
  put(out, format_version);
  put(out, static_cast<std::uint32_t>(table.checks.size()));
  put(out, static_cast<std::uint32_t>(table.names.size()));
  put(out, std::uint32_t{0});
  put(out, static_cast<std::uint64_t>(table.records.size()));
  for (const auto& c : table.checks) {
    put(out, static_cast<std::uint32_t>(c.id.size()));
    put(out, c.used);
    out += c.id;
  }
  for (const auto& n : table.names) {
    put(out, static_cast<std::uint32_t>(n.size()));
    out += n;
  }
  out.append((8 - out.size() % 8) % 8, '\0');
  out.append(reinterpret_cast<const char*>(table.records.data()),
             table.records.size() * sizeof(Record));
  put(out, cache_checksum(out));
  return out;
}

// Callers have already matched the file's slot; this tells whether the file has changed since the
// entry was made.
bool same_content(const Record& r, const FileKey& key) {
  return r.size == key.size && r.mtime_ns == key.mtime_ns && r.ctime_ns == key.ctime_ns;
}

// Makes checks[current] the check used last. A file that kept days in place of the count orders
// the same way, this check's new count being above them all.
void mark_latest(std::vector<VerdictCache::Check>& checks, std::uint32_t current) {
  std::uint32_t latest_other = 0;
  for (std::uint32_t i = 0; i < checks.size(); ++i)
    if (i != current) latest_other = std::max(latest_other, checks[i].used);
  if (checks[current].used > latest_other) return;
  if (latest_other == UINT32_MAX) {
    // The count would wrap: number the checks afresh by their order of use, which is all it says.
    std::vector<std::uint32_t> order(checks.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return checks[a].used < checks[b].used;
    });
    for (std::uint32_t rank = 0; rank < order.size(); ++rank) checks[order[rank]].used = rank;
    latest_other = static_cast<std::uint32_t>(checks.size());
  }
  checks[current].used = latest_other + 1;
}

// Keeps the `keep` checks used last (the one at `current` always among them) and the entries
// of those; returns the new index of `current`.
std::uint32_t drop_old_checks(Table& table, std::uint32_t current, std::size_t keep) {
  if (table.checks.size() <= keep) return current;
  std::vector<std::uint32_t> order(table.checks.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if ((a == current) != (b == current)) return a == current;
    return table.checks[a].used > table.checks[b].used;
  });
  constexpr std::uint32_t gone = UINT32_MAX;
  std::vector<std::uint32_t> renumber(table.checks.size(), gone);
  std::vector<VerdictCache::Check> kept;
  for (std::size_t i = 0; i < keep; ++i) {
    renumber[order[i]] = static_cast<std::uint32_t>(kept.size());
    kept.push_back(std::move(table.checks[order[i]]));
  }
  table.checks = std::move(kept);
  std::erase_if(table.records, [&](const Record& r) { return renumber[r.check] == gone; });
  // Renumbering changes the order within one file's entries: sort again.
  for (Record& r : table.records) r.check = renumber[r.check];
  std::sort(table.records.begin(), table.records.end(), before);
  return renumber[current];
}

// Keeps the `keep` entries used last.
void drop_old_entries(Table& table, std::size_t keep) {
  if (table.records.size() <= keep) return;
  std::vector<std::uint32_t> days;
  days.reserve(table.records.size());
  for (const Record& r : table.records) days.push_back(r.day);
  const std::size_t drop = table.records.size() - keep;
  // Finds the day of the last entry to drop without a full sort. With days 3, 5, 5, 7 and `keep`
  // 2, `drop` is 2 and that day is 5: the 3 goes, and `of_that_day` is 1, so one of the two 5s
  // goes too.
  std::nth_element(days.begin(), days.begin() + static_cast<std::ptrdiff_t>(drop - 1), days.end());
  const std::uint32_t last_dropped_day = days[drop - 1];
  // Everything older than that day goes, then of that day as many as are still too many.
  std::size_t of_that_day = drop - static_cast<std::size_t>(std::count_if(
                                       table.records.begin(), table.records.end(),
                                       [&](const Record& r) { return r.day < last_dropped_day; }));
  // The count is captured by reference, so it holds even if the algorithm copies the predicate.
  // The entries that stay keep their order, and no new sort is needed.
  std::erase_if(table.records, [&](const Record& r) {
    if (r.day < last_dropped_day) return true;
    if (r.day == last_dropped_day && of_that_day > 0) {
      --of_that_day;
      return true;
    }
    return false;
  });
}

// Keeps only the names some entry refers to.
void drop_unused_names(Table& table) {
  // Serves first as a mark, then as the new number. With three names of which 1 and 3 are in use
  // it goes from 0, 1, 0, 1 to 0, 1, 0, 2. Position 0 stays 0, so entries without a finding are
  // unaffected.
  std::vector<std::uint32_t> renumber(table.names.size() + 1, 0);
  for (const Record& r : table.records)
    if (r.signature != 0) renumber[r.signature] = 1;
  std::vector<std::string> kept;
  for (std::size_t i = 1; i < renumber.size(); ++i) {
    if (renumber[i] == 0) continue;
    kept.push_back(std::move(table.names[i - 1]));
    renumber[i] = static_cast<std::uint32_t>(kept.size());
  }
  table.names = std::move(kept);
  for (Record& r : table.records) r.signature = renumber[r.signature];
}

}  // namespace

std::uint64_t cache_checksum(std::string_view bytes) {
  // Each step is a bijection of the state for a fixed word, and a change of the word always
  // changes the state, so any one changed word is caught for certain; the length is mixed in
  // first.
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    h ^= word;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  for (; i < bytes.size(); ++i) {
    h ^= static_cast<unsigned char>(bytes[i]);
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
  }
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 33);
}

std::uint64_t max_file_bytes(const CacheLimits& limits) {
  return header_bytes + limits.max_checks * (8 + max_text_bytes) + limits.max_names * 4 +
         limits.max_name_bytes + 7 + limits.max_entries * sizeof(Record) + 8;
}

// The two keys are taken around the scan, and a difference means the file changed meanwhile. The
// last condition refuses a file changed too shortly before the check began, or since: if settle_ns
// were 2 and the start 100, a ctime of 98 would pass and 99 would not.
bool may_remember(bool examined_to_end, const FileKey& before, const FileKey& after,
                  std::int64_t check_start_ns) {
  return examined_to_end && before == after && after.ctime_ns <= check_start_ns - settle_ns;
}

VerdictCache::VerdictCache(CheckId check, std::uint32_t today, CacheLimits limits)
    : check_(std::move(check)), today_(today), limits_(limits) {
  // The id is cut here, once, so that load() and merged() compare it in the form in which it is
  // stored.
  if (check_.size() > max_text_bytes) check_.resize(max_text_bytes);
}

bool VerdictCache::load(std::string_view bytes) {
  auto table = decode(bytes, limits_);
  std::lock_guard lock(mutex_);
  table_ = table ? std::move(*table) : Table{};
  has_current_ = false;
  for (std::uint32_t i = 0; i < table_.checks.size(); ++i) {
    if (table_.checks[i].id == check_) {
      current_ = i;
      has_current_ = true;
    }
  }
  current_behind_ =
      has_current_ && std::any_of(table_.checks.begin(), table_.checks.end(), [&](const Check& c) {
        return c.id != check_ && c.used >= table_.checks[current_].used;
      });
  used_today_.clear();
  return table.has_value();
}

std::optional<CachedVerdict> VerdictCache::find(const FileKey& key) const {
  const Slot slot{key.fsid, key.device, key.inode};
  std::lock_guard lock(mutex_);
  // A verdict from this run hides the loaded one. If the file has changed since, the answer is a
  // miss, without a look at the older entry.
  if (const auto it = added_.find(slot); it != added_.end()) {
    if (it->second.first == key) return it->second.second;
    return std::nullopt;
  }
  if (!has_current_) return std::nullopt;
  Record probe;
  probe.fsid = key.fsid;
  probe.device = key.device;
  probe.inode = key.inode;
  probe.check = current_;
  // Only the four slot fields of the probe matter, as before() reads no others.
  const auto it = std::lower_bound(table_.records.begin(), table_.records.end(), probe, before);
  if (it == table_.records.end() || slot_of(*it) != slot_of(probe) || !same_content(*it, key))
    return std::nullopt;
  // Notes the use so that merged() can renew the entry's day, which keeps it from being dropped as
  // old. An entry already dated today needs no note.
  if (it->day != today_) used_today_.emplace(slot, key);
  CachedVerdict verdict;
  verdict.infected = it->signature != 0;
  if (verdict.infected) verdict.signature = table_.names[it->signature - 1];
  verdict.program_head = (it->flags & flag_program_head) != 0;
  verdict.archive = (it->flags & flag_archive) != 0;
  return verdict;
}

// The last verdict for a file wins. It reaches the stored form only through merged().
void VerdictCache::remember(const FileKey& key, const CachedVerdict& verdict) {
  std::lock_guard lock(mutex_);
  added_.insert_or_assign(Slot{key.fsid, key.device, key.inode}, std::pair{key, verdict});
}

bool VerdictCache::changed() const {
  std::lock_guard lock(mutex_);
  return !added_.empty() || !used_today_.empty() || current_behind_;
}

std::string VerdictCache::merged(std::string_view on_disk) const {
  Table table = decode(on_disk, limits_).value_or(Table{});
  std::lock_guard lock(mutex_);

  std::uint32_t current = 0;
  while (current < table.checks.size() && table.checks[current].id != check_) ++current;
  if (current == table.checks.size()) table.checks.push_back(Check{check_, 0});
  mark_latest(table.checks, current);

  auto locate = [&](const Slot& slot) {
    Record probe;
    std::tie(probe.fsid, probe.device, probe.inode) = slot;
    probe.check = current;
    const auto it = std::lower_bound(table.records.begin(), table.records.end(), probe, before);
    return it != table.records.end() && slot_of(*it) == slot_of(probe) ? it : table.records.end();
  };
  // Entries used today, where another check has not replaced them meanwhile.
  for (const auto& [slot, key] : used_today_) {
    if (added_.contains(slot)) continue;
    const auto it = locate(slot);
    if (it != table.records.end() && same_content(*it, key)) it->day = today_;
  }

  // This check's new verdicts replace what the file holds for the same file and check. The names
  // of the file's entries are counted against the limits even where those entries go below:
  // a finding not kept now is only scanned again.
  std::unordered_map<std::string, std::uint32_t> name_numbers;
  std::size_t name_bytes = 0;
  for (std::uint32_t i = 0; i < table.names.size(); ++i) {
    name_numbers.emplace(table.names[i], i + 1);
    name_bytes += table.names[i].size();
  }
  std::vector<Record> fresh;
  fresh.reserve(added_.size());
  for (const auto& [slot, entry] : added_) {
    const auto& [key, verdict] = entry;
    Record r;
    r.fsid = key.fsid;
    r.device = key.device;
    r.inode = key.inode;
    r.check = current;
    r.size = key.size;
    r.mtime_ns = key.mtime_ns;
    r.ctime_ns = key.ctime_ns;
    r.day = today_;
    r.flags = (verdict.program_head ? flag_program_head : 0) | (verdict.archive ? flag_archive : 0);
    if (verdict.infected) {
      std::string name = verdict.signature.substr(0, max_text_bytes);
      auto it = name_numbers.find(name);
      if (it == name_numbers.end()) {
        if (table.names.size() >= limits_.max_names ||
            name.size() > limits_.max_name_bytes - name_bytes)
          continue;
        name_bytes += name.size();
        it = name_numbers.emplace(name, table.names.size() + 1).first;
        table.names.push_back(std::move(name));
      }
      r.signature = it->second;
    }
    fresh.push_back(r);
  }
  std::sort(fresh.begin(), fresh.end(), before);  // the map's order, but with `check` in it
  std::vector<Record> all;
  all.reserve(table.records.size() + fresh.size());
  auto old = table.records.begin();
  for (const Record& r : fresh) {
    while (old != table.records.end() && before(*old, r)) all.push_back(*old++);
    if (old != table.records.end() && slot_of(*old) == slot_of(r)) ++old;
    all.push_back(r);
  }
  all.insert(all.end(), old, table.records.end());
  table.records = std::move(all);

  drop_old_checks(table, current, limits_.max_checks);
  drop_old_entries(table, limits_.max_entries);
  drop_unused_names(table);
  return encode(table);
}

}  // namespace vexatron

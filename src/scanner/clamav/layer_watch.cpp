// What libclamav examined of one file, from the order of its callbacks (layer_watch.hpp).
#include "scanner/clamav/layer_watch.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace vexatron {

namespace {

// A zip header's size field when the real size is kept in a ZIP64 extra field.
constexpr std::uint64_t zip64_size = 0xffffffffu;
// libclamav looks at no layer of 5 bytes or fewer, so a member that small leaves none behind.
constexpr std::uint64_t smallest_scanned = 6;
// A member may say it unpacks to nothing and still pack into many bytes under a method the
// engine cannot decode; an empty or tiny member packs into fewer than this under any method.
constexpr std::uint64_t tiny_packed = 64;

struct Format {
  std::string_view type_prefix;
  std::string_view name;
};
// libclamav's type names of the containers that list members, as the report names them. An
// office document of the OOXML kind is a zip.
constexpr std::array<Format, 6> formats = {{
    {"CL_TYPE_ZIP", "zip"},
    {"CL_TYPE_OOXML", "zip"},
    {"CL_TYPE_7Z", "7z"},
    {"CL_TYPE_MSCAB", "cab"},
    {"CL_TYPE_CABSFX", "cab"},
    {"CL_TYPE_RAR", "RAR"},
}};

std::string format_name(std::string_view type) {
  for (const Format& f : formats)
    if (type.starts_with(f.type_prefix)) return std::string(f.name);
  if (type.starts_with("CL_TYPE_")) type.remove_prefix(8);
  std::string name(type);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

bool is_rar(std::string_view type) {
  return type == "CL_TYPE_RAR";
}

// libclamav names a layer it unpacked by the member's last path component (zip, 7z, cab) or by
// its whole name (tar).
std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void LayerWatch::inspected(std::uint32_t level, std::string_view type, std::uint64_t size,
                           const char* name) {
  close_settled();
  while (!open_.empty() && open_.back().level >= level) close_top();
  const std::string_view base = name != nullptr ? std::string_view(name) : std::string_view();
  if (!open_.empty()) {
    Layer& parent = open_.back();
    std::vector<Member>& members = parent.members;
    // A layer without a name is taken for the first member still waiting for its layer.
    const auto waits = [&](const Member& m) {
      return !m.unpacked && (base.empty() || m.name == base || base_name(m.name) == base);
    };
    const auto from = members.begin() + static_cast<std::ptrdiff_t>(parent.next);
    auto waiting = std::find_if(from, members.end(), waits);
    if (waiting != members.end()) {
      parent.next = static_cast<std::size_t>(waiting - members.begin()) + 1;
    } else if (waiting = std::find_if(members.begin(), from, waits); waiting == from) {
      waiting = members.end();  // a layer of no member listed (a part libclamav found itself)
    }
    if (waiting != members.end()) waiting->unpacked = true;
    // libclamav cuts a zip's or a cab's member at the file limit and scans what it kept, saying
    // nothing: a layer of that size came out of an archive that was cut short.
    if (file_limit_ > 0 && size >= file_limit_) {
      Verdict v = Verdict::unchecked(Unchecked::too_large);
      v.limit_bytes = file_limit_;
      v.thorough_raises = thorough_raises_;
      note(std::move(v));
    }
  }
  open_.push_back(Layer{level, std::string(type), std::string(base), false, {}});
}

void LayerWatch::scanning() {
  if (!open_.empty()) open_.back().scanning = true;
}

void LayerWatch::listed(std::string_view container_type, std::uint64_t packed, std::uint64_t size,
                        const char* name, bool encrypted, unsigned position) {
  close_settled();
  if (open_.empty()) return;
  const std::string_view member_name = name != nullptr ? std::string_view(name) : "";
  std::vector<Member>& members = open_.back().members;
  // A zip lists each member twice in a row, from its central directory and from its local
  // header.
  if (members.empty() || members.back().position != position ||
      members.back().name != member_name || members.back().type != container_type)
    members.push_back(Member{std::string(member_name), std::string(container_type), position});
  Member* const same = &members.back();
  for (auto [field, value] : {std::pair{&same->size, size}, std::pair{&same->packed, packed}}) {
    if (value == zip64_size)
      same->zip64 = true;
    else
      *field = std::max(*field, value);
  }
  same->encrypted = same->encrypted || encrypted;
  // libclamav says nothing of a zip's or a cab's member over the file limit: it scans the part
  // up to the limit, or none.
  if (!same->encrypted && file_limit_ > 0 && same->size > file_limit_) {
    Verdict v = Verdict::unchecked(Unchecked::too_large);
    v.limit_bytes = file_limit_;
    v.thorough_raises = thorough_raises_;
    note(std::move(v));
  }
}

void LayerWatch::scanned() {
  close_settled();
  if (!open_.empty()) close_top();
}

std::optional<Verdict> LayerWatch::finish() {
  while (!open_.empty()) close_top();
  return std::move(found_);
}

// A layer inspected but never scanned was settled without a look (libclamav's own cache, or a
// stop): it lists nothing and is done.
void LayerWatch::close_settled() {
  while (!open_.empty() && !open_.back().scanning) close_top();
}

void LayerWatch::close_top() {
  const Layer layer = std::move(open_.back());
  open_.pop_back();
  // Where the layer sits inside the file: the names of the members that led to it (a layer
  // unpacked from a gzip or the like has none).
  std::string path;
  const auto add = [&path](const std::string& name) {
    if (name.empty()) return;
    if (!path.empty()) path += '/';
    path += name;
  };
  for (const Layer& outer : open_)
    if (outer.level > 0) add(outer.name);
  if (layer.level > 0) add(layer.name);
  for (const Member& m : layer.members) {
    if (m.encrypted || m.unpacked) continue;  // libclamav reports an encrypted member itself
    if (!m.zip64 && m.size < smallest_scanned && m.packed < tiny_packed) continue;
    std::string reason =
        format_name(m.type) + " member " + (path.empty() ? std::string() : path + "/") + m.name;
    if (m.zip64) reason += " (ZIP64 sizes)";
    note(Verdict::unchecked(Unchecked::cannot_unpack, std::move(reason)));
  }
  // Without its unrar module libclamav recognises a RAR archive and lists nothing of it.
  if (is_rar(layer.type) && layer.members.empty())
    note(Verdict::unchecked(Unchecked::cannot_unpack,
                            "RAR archive" + (path.empty() ? std::string() : " " + path)));
}

void LayerWatch::note(Verdict verdict) {
  if (!found_) found_ = std::move(verdict);
}

}  // namespace vexatron

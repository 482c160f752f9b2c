/*
 * Builds ZIP archives with libzip in two ways. One walks files and folders, reads each file into
 * memory as it meets it, assembles the archive in a memory source and then copies the finished
 * bytes to disk. The other gives libzip a flat list of paths, whose contents are read only while
 * the archive is closed. In both, a source belongs to the archive once it is added, and entries
 * are compressed at the close.
 */
#include "common/utils/zip.h"

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/fs.h"

namespace utils {

namespace {

namespace fs = std::filesystem;

// Releases the handle first, which drops its own reference to the source, then the reference held
// in src. A handle that zip_close has freed must be set to null before this runs.
struct Archive {
  zip_source_t* src = nullptr;
  zip_t* za = nullptr;
  ~Archive() {
    if (za) zip_discard(za);
    if (src) zip_source_free(src);
  }
};

bool AddEntry(zip_t* za, const fs::path& path, const std::string& name) {
  auto st = platform::StatFile(path.string());
  if (!st) return false;
  zip_int64_t idx;
  if (st->directory) {
    zip_source_t* s = zip_source_buffer(za, nullptr, 0, 0);
    if (!s) return false;
    idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    // The archive owns a source only after a successful add, so a failed one is freed here.
    if (idx < 0) {
      zip_source_free(s);
      return false;
    }
  } else {
    // Read now, so the archive holds the content as it was during the walk.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // malloc(0) may return null and look like a failure, so an empty file asks for 1 byte while
    // its length stays 0. The last argument of zip_source_buffer makes libzip free the buffer,
    // hence malloc.
    void* buf = std::malloc(std::max<std::size_t>(data.size(), 1));
    if (!buf) return false;
    std::memcpy(buf, data.data(), data.size());
    zip_source_t* s = zip_source_buffer(za, buf, data.size(), 1);
    if (!s) {
      std::free(buf);
      return false;
    }
    // A name already present is replaced: sources a/log and b/log both become log, and the later
    // one remains.
    idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      zip_source_free(s);
      return false;
    }
  }
  zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx),
                     std::chrono::duration_cast<std::chrono::seconds>(st->modTime.time_since_epoch()).count(), 0);
  // The Unix mode sits in the upper 16 bits: 0644 is 0x1A4, stored as 0x01A40000.
  zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                   static_cast<zip_uint32_t>(st->mode) << 16);
  return true;
}

// Depth-first walk in name order; returns false when an entry failed, which
// ends the walk of this source.
bool Walk(zip_t* za, const fs::path& path, const std::string& name) {
  if (!AddEntry(za, path, name)) return false;
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return true;
  std::vector<std::string> children;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    children.push_back(it->path().filename().string());
  }
  // An error also ends the loop, so without this check a partly listed folder would pass as
  // complete.
  if (ec) return false;
  std::sort(children.begin(), children.end());
  for (const auto& c : children) {
    if (!Walk(za, path / c, name + "/" + c)) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> Zip(const std::string& destination, const std::vector<std::string>& sources) {
  Archive a;
  zip_error_t err;
  zip_error_init(&err);
  a.src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!a.src) return base::Failf("zip: {}", zip_error_strerror(&err));
  a.za = zip_open_from_source(a.src, ZIP_TRUNCATE, &err);
  if (!a.za) return base::Failf("zip: {}", zip_error_strerror(&err));
  // The archive took over our reference when it opened; this extra one keeps the source readable
  // after the close.
  zip_source_keep(a.src);

  for (const auto& source : sources) {
    if (source.empty()) continue;
    std::string s = source;
    std::replace(s.begin(), s.end(), '\\', '/');
    fs::path p(s);
    while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();  // "dir/" → "dir"
    // Entries added before a failure stay, and the next source is still walked.
    Walk(a.za, p, p.filename().string());
  }

  if (zip_close(a.za) != 0) {
    std::string msg = zip_strerror(a.za);
    return base::Failf("zip: {}", msg);
  }
  // The successful close freed the handle; left set, ~Archive would discard it again.
  a.za = nullptr;

  std::string bytes;
  zip_stat_t zst;
  if (zip_source_stat(a.src, &zst) == 0 && zip_source_open(a.src) == 0) {
    bytes.resize(zst.size);
    zip_int64_t n = zip_source_read(a.src, bytes.data(), zst.size);
    zip_source_close(a.src);
    if (n < 0 || static_cast<zip_uint64_t>(n) != zst.size) return base::Failf("zip: reading the archive failed");
  } else {
    return base::Failf("zip: reading the archive failed");
  }

  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  if (!out) return base::Failf("open {}: {}", destination, std::strerror(errno));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes buffered bytes, so the next check also sees a late write failure.
  out.close();
  if (!out) return base::Failf("write {}: {}", destination, std::strerror(errno));
  std::error_code ec;
  fs::permissions(destination, fs::perms(0644), ec);
  return destination;
}

base::Status ZipFiles(const std::string& destination, const std::vector<ZipEntry>& entries) {
  int zerr = 0;
  zip_t* za = zip_open(destination.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, zerr);
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    return base::Failf("zip {}: {}", destination, msg);
  }
  // The text is copied before the discard because zip_strerror points into the archive.
  auto fail = [&](const std::string& what) -> base::Status {
    std::string msg = what + ": " + zip_strerror(za);
    zip_discard(za);
    return base::Failf("zip {}: {}", destination, msg);
  };
  for (const auto& e : entries) {
    auto st = platform::StatFile(e.path);
    if (!st || st->directory) return fail(e.path + " is not a readable file");
    // The length is fixed now: bytes appended later are not taken.
    zip_source_t* s = zip_source_file(za, e.path.c_str(), 0, static_cast<zip_int64_t>(st->size));
    if (!s) return fail(e.path);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      zip_source_free(s);
      return fail(e.path);
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
    zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx),
                       std::chrono::duration_cast<std::chrono::seconds>(st->modTime.time_since_epoch()).count(), 0);
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(st->mode) << 16);
  }
  // The listed files are read here, so they must still exist. A failed close leaves the handle
  // valid for fail to discard.
  if (zip_close(za) != 0) return fail("writing");
  // An archive without entries is no file at all for libzip: make the empty one.
  std::error_code ec;
  if (entries.empty() && !fs::exists(destination, ec)) {
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    // Elements without an initialiser are zero, so 18 zero bytes follow the four given.
    static const char kEmpty[22] = {'P', 'K', 5, 6};
    out.write(kEmpty, sizeof kEmpty);
    if (!out) return base::Failf("write {}: {}", destination, std::strerror(errno));
  }
  return {};
}

}  // namespace utils

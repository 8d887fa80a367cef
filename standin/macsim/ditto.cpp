#include "macsim/ditto.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "macsim/tool.h"

namespace movaro::macsim {
namespace {

namespace fs = std::filesystem;

// Linux keeps user-defined attributes only in the "user." namespace, hence the prefix.
const char* const kQuarantine = "user.com.apple.quarantine";

int usage(const Invocation& inv) {
  inv.err << "Usage: ditto [ <options> ] src [ ... src ] dst\n"
             "    -x -k            extract a zip archive\n"
             "    -c -k [--sequesterRsrc] [--keepParent]  create a zip archive\n";
  return 1;
}

std::optional<std::string> quarantineOf(const std::string& file) {
  // The first call asks for the size and the second fetches the value. No attribute, or a size
  // change between the two calls, yields nullopt.
  const auto size = ::getxattr(file.c_str(), kQuarantine, nullptr, 0);
  if (size < 0) return std::nullopt;
  std::string v(static_cast<size_t>(size), '\0');
  if (::getxattr(file.c_str(), kQuarantine, v.data(), v.size()) < 0) return std::nullopt;
  return v;
}

int fail(const Invocation& inv, const std::string& what) {
  inv.err << "ditto: " << what << "\n";
  return 1;
}

int extract(const Invocation& inv, const std::string& zip, const std::string& dest) {
  // Zip only; the archive is read in 64 KiB blocks.
  std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(in.get());
  if (archive_read_open_filename(in.get(), zip.c_str(), 1 << 16) != ARCHIVE_OK)
    return fail(inv, zip + ": " + archive_error_string(in.get()));
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(inv, dest + ": " + ec.message());
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_disk_new(), archive_write_free);
  // Nothing lands outside the destination: no "..", no absolute names, no writing through links.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  const auto quarantine = quarantineOf(zip);
  // chdir changes the whole process's working directory and leaves it changed.
  const auto base = fs::absolute(dest, ec);
  // Names stay relative to the destination, so that libarchive's own checks apply to them.
  if (ec || ::chdir(base.c_str()) != 0) return fail(inv, dest + ": " + std::strerror(errno));
  std::vector<std::string> written;
  archive_entry* entry = nullptr;
  int r;
  while ((r = archive_read_next_header(in.get(), &entry)) == ARCHIVE_OK) {
    const std::string name = archive_entry_pathname(entry);
    // Refuses empty names, absolute names and names that normalize upward: "a/../../x" becomes
    // "../x" and is refused. A refusal stops the extraction and keeps the entries already written.
    if (name.empty() || name[0] == '/' || fs::path(name).lexically_normal().string().rfind("..", 0) == 0)
      return fail(inv, zip + ": unsafe entry " + name);
    // The absolute path is kept for the quarantine pass.
    const auto full = (base / name).string();
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return fail(inv, name + ": " + archive_error_string(out.get()));
    const void* buf;
    size_t size;
    la_int64_t offset;
    int d;
    // Copied block by block with offsets, so holes in sparse entries stay holes.
    while ((d = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK)
        return fail(inv, name + ": " + archive_error_string(out.get()));
    }
    // Anything but a clean end of the entry's data is a read error.
    if (d != ARCHIVE_EOF) return fail(inv, zip + ": " + archive_error_string(in.get()));
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return fail(inv, name + ": " + archive_error_string(out.get()));
    written.push_back(full);
  }
  // The loop stops on EOF or on an error; only EOF means the whole archive was read.
  if (r != ARCHIVE_EOF) return fail(inv, zip + ": " + archive_error_string(in.get()));
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(inv, archive_error_string(out.get()));
  if (quarantine) {
    // Linux keeps no user attributes on links; macOS marks the files and folders.
    for (const auto& f : written) {
      // Links are skipped, and failures to set the attribute are ignored.
      if (fs::is_symlink(fs::symlink_status(f, ec))) continue;
      ::setxattr(f.c_str(), kQuarantine, quarantine->data(), quarantine->size(), 0);
    }
  }
  return 0;
}

int create(const Invocation& inv, const std::string& src, const std::string& zip, bool keepParent) {
  // Trailing separators are removed so the root has a name: "build/Foo.app/" becomes
  // "build/Foo.app".
  auto root = fs::path(src);
  while (root.has_filename() == false && root.has_parent_path() && root != root.root_path()) root = root.parent_path();
  std::error_code ec;
  // symlink_status, so a dangling link still counts as existing and is archived as a link.
  if (!fs::exists(fs::symlink_status(root, ec))) return fail(inv, src + ": No such file or directory");
  std::unique_ptr<archive, decltype(&archive_write_free)> out(archive_write_new(), archive_write_free);
  archive_write_set_format_zip(out.get());
  if (archive_write_open_filename(out.get(), zip.c_str()) != ARCHIVE_OK)
    return fail(inv, zip + ": " + archive_error_string(out.get()));
  // The root comes first, then everything below it when it is a real directory; links to
  // directories are not followed.
  std::vector<fs::path> paths{root};
  if (fs::is_directory(fs::symlink_status(root, ec)))
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      paths.push_back(it->path());
  if (ec) return fail(inv, src + ": " + ec.message());
  for (const auto& p : paths) {
    // With root build/Foo.app and entry build/Foo.app/Contents/Info.plist, the name is
    // "Foo.app/Contents/Info.plist" with keepParent and "Contents/Info.plist" without. The root
    // itself becomes "." and is skipped without keepParent.
    std::string name = keepParent ? (root.filename() / p.lexically_relative(root)).lexically_normal().string()
                                  : p.lexically_relative(root).lexically_normal().string();
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (name == "." || name.empty()) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return fail(inv, p.string() + ": " + std::strerror(errno));
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    // A trailing '/' marks a directory entry in the zip.
    if (S_ISDIR(st.st_mode)) name += '/';
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_copy_stat(e.get(), &st);
    std::string content;
    if (S_ISLNK(st.st_mode)) {
      archive_entry_set_symlink(e.get(), fs::read_symlink(p, ec).c_str());
      archive_entry_set_size(e.get(), 0);
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream f(p, std::ios::binary);
      // The whole file is held in memory; its size has to be set before the header is written.
      content.assign(std::istreambuf_iterator<char>(f), {});
      archive_entry_set_size(e.get(), la_int64_t(content.size()));
    } else {
      archive_entry_set_size(e.get(), 0);
    }
    if (archive_write_header(out.get(), e.get()) != ARCHIVE_OK)
      return fail(inv, name + ": " + archive_error_string(out.get()));
    // Empty files and non-regular entries have no data to write.
    if (!content.empty() && archive_write_data(out.get(), content.data(), content.size()) < 0)
      return fail(inv, name + ": " + archive_error_string(out.get()));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return fail(inv, archive_error_string(out.get()));
  return 0;
}

}  // namespace

int dittoMain(const Invocation& inv) {
  bool x = false, c = false, k = false, keepParent = false;
  std::vector<std::string> operands;
  // --sequesterRsrc and --rsrc are accepted and have no effect; any other option is a usage error.
  for (const auto& a : inv.args) {
    if (a == "-x") x = true;
    else if (a == "-c") c = true;
    else if (a == "-k") k = true;
    else if (a == "--keepParent") keepParent = true;
    else if (a == "--sequesterRsrc" || a == "--rsrc") continue;
    else if (!a.empty() && a[0] == '-') return usage(inv);
    else operands.push_back(a);
  }
  // Requires -k, exactly one of -x and -c, and exactly two operands: source and destination.
  if (!k || x == c || operands.size() != 2) return usage(inv);
  return x ? extract(inv, operands[0], operands[1]) : create(inv, operands[0], operands[1], keepParent);
}

}  // namespace movaro::macsim

#include "common/src/own_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/src/file_descriptor.h"
#include "common/src/os_error.h"
#include "common/src/sqlite.h"

namespace zarnu_common::own_files {

namespace {

// As this version and earlier ones make them.
constexpr const char* kOwnState[] = {"data", "data-journal", "data-wal", "data-shm", "repo"};
constexpr mode_t kOthers = S_IRWXG | S_IRWXO;
// Where "data" is copied before it takes the old one's place.
constexpr const char* kDataCopy = "data.zarnu-copy";

// A path of the working directory, as the user would find it.
std::string shown(const std::string& name) {
  std::error_code failed;
  const auto here = std::filesystem::current_path(failed);
  if (failed) return name;
  return name == "." ? here.string() : (here / name).string();
}

// The buffer the reentrant account lookups fill; big enough for any
// usual entry, grown for the rest.
std::vector<char> lookup_buffer() { return std::vector<char>(16 * 1024); }

// An entry of the account or group database (`lookup` is getpwuid_r or
// getgrgid_r), its strings in `buffer`.
template <typename Entry, typename Id>
std::optional<Entry> looked_up(int (*lookup)(Id, Entry*, char*, std::size_t, Entry**), Id id,
                               std::vector<char>& buffer) {
  Entry entry{};
  Entry* found = nullptr;
  while (lookup(id, &entry, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
  if (found == nullptr) return std::nullopt;
  return entry;
}

std::optional<passwd> account_of(uid_t uid, std::vector<char>& buffer) { return looked_up(::getpwuid_r, uid, buffer); }

std::optional<struct group> group_of(gid_t gid, std::vector<char>& buffer) {
  return looked_up(::getgrgid_r, gid, buffer);
}

// "uid 1000 (alice)" or "gid 100 (users)", or "uid 1000" for an id that
// names no entry.
template <typename Entry, typename Id>
std::string id_named(const char* kind, Id id, std::optional<Entry> (*of)(Id, std::vector<char>&), char* Entry::*name) {
  auto buffer = lookup_buffer();
  const auto found = of(id, buffer);
  if (!found) return fmt::format("{} {}", kind, id);
  return fmt::format("{} {} ({})", kind, id, (*found).*name);
}

std::string account(uid_t uid) { return id_named("uid", uid, account_of, &passwd::pw_name); }

std::string group_named(gid_t gid) { return id_named("gid", gid, group_of, &group::gr_name); }

// "/home/alice/zarnu/data is owned by uid 1001 (bob) with mode 0666".
std::string owned(const std::string& path, const struct stat& found) {
  return fmt::format("{} is owned by {} with mode {:04o}", path, account(found.st_uid), found.st_mode & 07777);
}

// Whether `gid` is the private group of the account `uid`: its primary
// group, with no other account in it, as a member or as its own primary
// group. Its members may then write where the group may: there is only
// the one.
bool private_group(gid_t gid, uid_t uid) {
  auto buffer = lookup_buffer();
  const auto owner = account_of(uid, buffer);
  if (!owner || owner->pw_gid != gid) return false;
  const std::string name = owner->pw_name;

  auto group_buffer = lookup_buffer();
  const auto members = group_of(gid, group_buffer);
  if (!members) return false;
  for (char** member = members->gr_mem; *member != nullptr; ++member) {
    if (name != *member) return false;
  }

  // The account list is walked through one cursor of the process.
  static std::mutex walking;
  std::lock_guard guard(walking);
  ::setpwent();
  bool alone = true;
  passwd other{};
  passwd* next = nullptr;
  while (true) {
    const int failure = ::getpwent_r(&other, buffer.data(), buffer.size(), &next);
    if (failure == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (failure != 0 || next == nullptr) break;
    if (other.pw_gid == gid && other.pw_uid != uid) {
      alone = false;
      break;
    }
  }
  ::endpwent();
  return alone;
}

// The refusal for one of the daemon's own files or folders found as
// `found`, or nothing when it is the user's and no link.
std::optional<std::string> refused_entry(const std::string& name, const struct stat& found, uid_t us) {
  if (S_ISLNK(found.st_mode)) {
    return fmt::format(
        "{}: it is a symbolic link, and what the daemon keeps there would go where it points: move it away",
        owned(shown(name), found));
  }
  if (found.st_uid != us) {
    return fmt::format("{}, not by the daemon's user {}: move it away or chown it", owned(shown(name), found),
                       account(us));
  }
  return std::nullopt;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Closes everything below the open folder `folder` (shown as `path`):
// folders 0700, files at most 0600. Links and other kinds are left as
// they are, and nothing is reached through a link.
Status<std::string> close_tree(int folder, const std::string& path) {
  const int listed = ::dup(folder);
  if (listed < 0) return Err(fmt::format("{}: {}", path, os_error_text(errno)));
  std::unique_ptr<DIR, DirCloser> entries(::fdopendir(listed));
  if (!entries) {
    const int failure = errno;
    ::close(listed);
    return Err(fmt::format("{}: {}", path, os_error_text(failure)));
  }
  while (const dirent* entry = ::readdir(entries.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string inner = path + "/" + name;
    struct stat found {};
    if (::fstatat(folder, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
      return Err(fmt::format("{}: {}", inner, os_error_text(errno)));
    }
    const auto not_closed = [&](int failure) {
      return Err(fmt::format("{}: it is open to other accounts and could not be closed ({}): move it away or chown it",
                             owned(inner, found), os_error_text(failure)));
    };
    if (S_ISDIR(found.st_mode)) {
      FileDescriptor below(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!below) return not_closed(errno);
      if ((found.st_mode & 07777) != S_IRWXU && ::fchmod(below.get(), S_IRWXU) != 0) return not_closed(errno);
      if (auto closed = close_tree(below.get(), inner); !closed) return closed;
    } else if (S_ISREG(found.st_mode)) {
      const mode_t now = found.st_mode & (S_IRUSR | S_IWUSR);
      if ((found.st_mode & 07777) != now && ::fchmodat(folder, name.c_str(), now, 0) != 0) return not_closed(errno);
    }
  }
  return Unit{};
}

// "data" copied into a new file that only the user can open, which then
// takes its place: a handle on the old file, which another account may
// hold from when it was open, sees nothing written from now on. SQLite
// makes the copy (a hot journal rolled back first) as it makes every file
// of ours; it does not sync it, so that is done here before the rename.
// `found`: "data" as it was found, open.
Status<std::string> copy_data_afresh(const struct stat& found) {
  const auto failed = [&](const std::string& why) {
    ::unlink(kDataCopy);
    return Err(
        fmt::format("{}: it was open to other accounts and could not be copied into a new file ({}): move it "
                    "away",
                    owned(shown("data"), found), why));
  };
  if (::unlink(kDataCopy) != 0 && errno != ENOENT) return failed(os_error_text(errno));
  {
    auto db = sqlite::Connection::open("data");
    if (!db) return failed(db.error().text());
    if (auto copied = db->execute("VACUUM INTO ?", {kDataCopy}); !copied) return failed(copied.error().text());
  }
  {
    FileDescriptor copy(::open(kDataCopy, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!copy || ::fsync(copy.get()) != 0) return failed(os_error_text(errno));
  }
  if (::rename(kDataCopy, "data") != 0) return failed(os_error_text(errno));
  FileDescriptor folder(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return Unit{};
}

}  // namespace

Status<std::string> check_working_directory() {
  const uid_t us = ::geteuid();
  struct stat here {};
  if (::stat(".", &here) != 0) return Err(fmt::format("the working directory: {}", os_error_text(errno)));
  // Named only when refused: the account lookups are for the line alone.
  const auto folder = [&] { return "the working directory " + owned(shown("."), here); };
  if (here.st_uid != us && here.st_uid != 0) {
    return Err(
        fmt::format("{}, not by the daemon's user {} or root: chown it, or run the daemon in a folder of "
                    "its own",
                    folder(), account(us)));
  }
  if ((here.st_mode & S_IWOTH) != 0) {
    return Err(
        fmt::format("{}: every account may write to it and replace what the daemon keeps there: chmod go-w "
                    "the folder, or run the daemon in a folder of its own",
                    folder()));
  }
  if ((here.st_mode & S_IWGRP) != 0 && !private_group(here.st_gid, here.st_uid)) {
    return Err(
        fmt::format("{}: the accounts of group {} may write to it and replace what the daemon keeps there: "
                    "chmod go-w the folder, or run the daemon in a folder of its own",
                    folder(), group_named(here.st_gid)));
  }
  for (const char* name : kOwnState) {
    struct stat found {};
    if (::lstat(name, &found) != 0) {
      if (errno == ENOENT) continue;
      return Err(fmt::format("{}: {}", shown(name), os_error_text(errno)));
    }
    if (auto refused = refused_entry(name, found, us)) return Err(std::move(*refused));
  }
  return Unit{};
}

Status<std::string> check_repo() {
  struct stat found {};
  if (::lstat("repo", &found) != 0) return Err(fmt::format("{}: {}", shown("repo"), os_error_text(errno)));
  if (auto refused = refused_entry("repo", found, ::geteuid())) return Err(std::move(*refused));
  if (!S_ISDIR(found.st_mode)) {
    return Err(fmt::format("{}: it is not a folder: move it away", owned(shown("repo"), found)));
  }
  return Unit{};
}

Result<std::string, std::string> close_earlier_state() {
  std::vector<std::string> closed;
  std::optional<struct stat> open_data;
  for (const char* name : kOwnState) {
    struct stat found {};
    if (::lstat(name, &found) != 0 || (found.st_mode & kOthers) == 0) continue;
    const std::string path = shown(name);
    const auto not_closed = [&](int failure) {
      return Err(fmt::format("{}: it is open to other accounts and could not be closed ({}): move it away or chown it",
                             owned(path, found), os_error_text(failure)));
    };
    const mode_t was = found.st_mode & 07777;
    const mode_t now = was & ~kOthers;
    const std::string name_text = name;
    if (name_text == "repo" && S_ISDIR(found.st_mode)) {
      FileDescriptor repo(::open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!repo || ::fchmod(repo.get(), S_IRWXU) != 0) return not_closed(errno);
      if (auto inside = close_tree(repo.get(), path); !inside) return Err(std::move(inside.error()));
      closed.push_back(fmt::format("repo (was {:04o}, now {:04o}, with everything in it)", was, S_IRWXU));
      continue;
    }
    // Not of the kind SQLite and ipfs_init make (a file, a folder): it
    // holds nothing of ours, and they refuse it themselves.
    if (name_text == "repo" || !S_ISREG(found.st_mode)) continue;
    if (::fchmodat(AT_FDCWD, name, now, 0) != 0) return not_closed(errno);
    if (name_text == "data") open_data = found;
    closed.push_back(fmt::format("{} (was {:04o}, now {:04o}{})", name, was, now,
                                 name_text == "data" ? ", copied into a new file" : ""));
  }
  if (open_data) {
    if (auto copied = copy_data_afresh(*open_data); !copied) return Err(std::move(copied.error()));
  }
  if (closed.empty()) return std::string();
  return fmt::format("Closed to other users what an earlier version left open to them: {}", fmt::join(closed, ", "));
}

}  // namespace zarnu_common::own_files

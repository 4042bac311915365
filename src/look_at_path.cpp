#include "look_at_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "attempts.h"

namespace {

// Where a chain of links leads: the directory and the name of the entry it ends at.
struct Target {
  Directory directory;
  std::string name;
};

// Splits a link's text into the directory it names and the last name in it, which must be one
// that can be created: EISDIR otherwise.
Call<std::pair<std::string, std::string>> SplitLink(std::string_view text) {
  const size_t slash = text.rfind('/');
  std::string head = slash == std::string_view::npos ? "."
                     : slash == 0                    ? "/"
                                                     : std::string(text.substr(0, slash));
  std::string tail(text.substr(slash == std::string_view::npos ? 0 : slash + 1));
  if (tail.empty() || tail == "." || tail == "..") {
    return {{}, EISDIR};  // a name to create must not be a directory's
  }
  return {{std::move(head), std::move(tail)}, 0};
}

// Opens the directory that the link's `text` names, from `directory`, and returns it with the
// last name in the text; fails as SplitLink and OpenDirectoryAt do.
Call<Target> ThroughLink(int directory, std::string_view text) {
  auto [parts, split] = SplitLink(text);
  if (split != 0) {
    return {{}, split};
  }
  const Call<Directory> opened = OpenDirectoryAt(directory, parts.first.c_str());
  if (opened.error != 0) {
    return {{}, opened.error};
  }
  return {{opened.value, std::move(parts.second)}, 0};
}

// Follows the links from `name` in `start` to the entry they end at, as opening the path to
// create it would, each from its own directory after the system has followed the rest of the
// chain from there, so that every link is held to its rules. With `dangling`, that entry must
// not exist: EEXIST when it does. A loop gives ELOOP. A directory it opened and does not return
// is closed.
Call<Target> FollowLinks(const Directory& start, std::string name, bool dangling) {
  constexpr int kMostLinks = 40;  // as the system follows them
  Target at{start, std::move(name)};
  const auto fail = [&](int error) {
    if (at.directory.fd != start.fd) {
      close(at.directory.fd);  // only looked into: nothing to lose
    }
    return Call<Target>{{}, error};
  };
  for (int link = 0; link < kMostLinks; ++link) {
    // The system follows the rest of the chain first, so that each link is held to its rules
    // (fs.protected_symlinks among them), as it would be in a plain create.
    struct stat followed {};
    const int follows = StatAt(at.directory.fd, at.name.c_str(), followed, 0).error;
    if (follows != 0 && follows != ENOENT) {
      return fail(follows);
    }
    char text[4096];
    const Call<size_t> length = ReadLinkAt(at.directory.fd, at.name.c_str(), text, sizeof text);
    if (length.error == ENOENT || length.error == EINVAL) {
      // The end of the links: nothing there, or something that is not a link.
      return dangling && (follows == 0 || length.error == EINVAL) ? fail(EEXIST)
                                                                  : Call<Target>{at, 0};
    }
    if (length.error != 0 || length.value == sizeof text) {
      return fail(length.error != 0 ? length.error : ENAMETOOLONG);
    }
    Call<Target> next = ThroughLink(at.directory.fd, std::string_view(text, length.value));
    if (next.error != 0) {
      return fail(next.error);
    }
    if (at.directory.fd != start.fd) {
      close(at.directory.fd);  // only looked into: nothing to lose
    }
    at = std::move(next.value);
  }
  return fail(ELOOP);
}

// Looks at the answer path once: EEXIST when a dangling link there changed while it was
// followed, so that it is looked at again.
Call<AnswerPath> LookOnce(const Directory& working) {
  struct stat entry {};
  struct stat followed {};
  const int looked = StatAt(working.fd, kAnswerName, entry, AT_SYMLINK_NOFOLLOW).error;
  const int followError = looked == 0 && S_ISLNK(entry.st_mode)
                              ? StatAt(working.fd, kAnswerName, followed, 0).error
                              : 0;
  if (looked != 0 && looked != ENOENT) {
    return {{}, looked};
  }
  if (followError != 0 && followError != ENOENT) {
    return {{}, followError};
  }
  if (followError == 0) {
    return {{looked == 0, {}}, 0};
  }
  const Call<Target> target = FollowLinks(working, kAnswerName, true);
  if (target.error != 0) {
    return {{}, target.error};
  }
  struct stat targetDirectory {};
  if (StatOf(target.value.directory.fd, targetDirectory).error != 0) {
    if (target.value.directory.fd != working.fd) {
      close(target.value.directory.fd);  // only looked into: nothing to lose
    }
    return {{}, EIO};
  }
  LinkTarget leads{target.value.directory, target.value.name, IdentityOf(entry),
                   IdentityOf(targetDirectory), entry.st_ctim};
  return {{false, std::move(leads)}, 0};
}

}  // namespace

Call<AnswerPath> LookAtAnswerPath(const Directory& working) {
  // The first look, and one again for each attempt should the link change meanwhile.
  Call<AnswerPath> looked = Attempted([&] { return LookOnce(working); }, kAttempts + 1);
  if (looked.error == EEXIST) {
    return {{true, {}}, 0};  // replaced at the end, like any other entry
  }
  return looked;
}

bool StillLeadsThere(const Directory& working, const LinkTarget& target) {
  struct stat entry {};
  if (StatAt(working.fd, kAnswerName, entry, AT_SYMLINK_NOFOLLOW).error != 0 ||
      !S_ISLNK(entry.st_mode) || IdentityOf(entry) != target.link ||
      entry.st_ctim.tv_sec != target.linkChanged.tv_sec ||
      entry.st_ctim.tv_nsec != target.linkChanged.tv_nsec) {
    return false;
  }
  const Call<Target> now = FollowLinks(working, kAnswerName, false);
  if (now.error != 0) {
    return false;
  }
  struct stat targetDirectory {};
  const bool same = now.value.name == target.name &&
                    StatOf(now.value.directory.fd, targetDirectory).error == 0 &&
                    IdentityOf(targetDirectory) == target.directoryIdentity;
  if (now.value.directory.fd != working.fd && now.value.directory.fd != target.directory.fd) {
    close(now.value.directory.fd);  // only looked into: nothing to lose
  }
  return same;
}

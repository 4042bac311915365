#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "io.h"
#include "working_directory.h"

// What stands at the answer path before the run makes its new answer, and, at the end, whether
// a dangling link there still leads where it did.

// The answer's name in the working directory.
inline constexpr char kAnswerName[] = "answer.txt";

// The entry a dangling link at the answer path ends at, which the new answer takes only while
// nothing stands there, and the link as the run followed it.
struct LinkTarget {
  Directory directory;  // the target's directory, open
  std::string name;     // the target's name in `directory`
  // The link, and the target's directory: the end looks again whether the link still leads there.
  Identity link;
  Identity directoryIdentity;
  timespec linkChanged{};  // the link's change time: a new link may take a freed inode's number
};

// What the run found at the answer path.
struct AnswerPath {
  bool entryStands = false;          // an entry that the plain form would have removed
  std::optional<LinkTarget> target;  // where a dangling link there leads
};

// Looks at the answer path in `working`. A dangling link there is followed to the entry it ends
// at, as creating the path would; one that changes while it is followed is looked at again, and
// at last replaced like any other entry. Fails with the errno that keeps the new answer from
// being made: that of a loop of links, or of one that cannot be followed, as opening the path
// would.
Call<AnswerPath> LookAtAnswerPath(const Directory& working);

// Whether the dangling link that led to `target` is still at the answer path in `working` and
// leads there, as the system would follow it now, whether or not something has appeared at the
// target.
bool StillLeadsThere(const Directory& working, const LinkTarget& target);

#pragma once

#include <string>

#include "failure.h"
#include "new_answer.h"

// Waits until the new answer's data is on the disk, then puts it at the answer path in one
// step, whatever stands there now: where nothing stands it takes the name only while nothing
// does, and anything else, an empty directory included, is exchanged with it and then removed.
// A dangling link's target is taken only while nothing stands there, and only while the link
// still leads there; a link that changed is replaced like any other entry. The new answer is
// closed and the directory synced once it has its place, before what stood there is let go of,
// so that a power cut at any moment leaves one answer or the other, and the new one once this
// returns. Fails, leaving the path as it was and nothing new in the directory, with "write
// PATH: REASON" when a sync or the close fails, "remove PATH: REASON" ("directory not empty",
// say) or "open PATH: REASON".
Failure PlaceAnswer(NewAnswer& answer, const std::string& path);

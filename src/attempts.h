#pragma once

// Each step of the answer's making that another program may undo meanwhile (an entry appearing
// at a name, or going, or a name no one could guess taken all the same) is tried this many
// times before the run gives up.
inline constexpr int kAttempts = 8;

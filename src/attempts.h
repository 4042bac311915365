#pragma once

#include <cerrno>

// Each step of the answer's making that another program may undo meanwhile (an entry appearing
// at a name, or going, or a name no one could guess taken all the same) is tried this many
// times before the run gives up.
inline constexpr int kAttempts = 8;

// Makes `attempt` again while `again` says of what it returned that something beside the run
// came or went meanwhile, `attempts` times in all at most; returns what the last one returned.
template <typename Attempt, typename Again>
auto Attempted(Attempt attempt, Again again, int attempts = kAttempts) {
  auto outcome = attempt();
  for (int made = 1; made < attempts && again(outcome); ++made) {
    outcome = attempt();
  }
  return outcome;
}

// As above, for an attempt whose Call fails with EEXIST when an entry stood where it went.
template <typename Attempt>
auto Attempted(Attempt attempt, int attempts = kAttempts) {
  return Attempted(
      attempt, [](const auto& outcome) { return outcome.error == EEXIST; }, attempts);
}

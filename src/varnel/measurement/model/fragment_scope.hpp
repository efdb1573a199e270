#pragma once
// What a result fragment belongs to: a line task (Task alone) or one phase
// of a test (Test and Phase). Copied into every chunk header.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "varnel/protocol/identifiers.hpp"

namespace varnel {

struct FragmentScope {
  std::optional<TaskId> Task;
  std::optional<TestId> Test;
  std::optional<std::int32_t> Phase;

  static FragmentScope ForTask(TaskId task) { return FragmentScope{std::move(task), std::nullopt, std::nullopt}; }
  static FragmentScope ForPhase(TestId test, std::int32_t phase) {
    return FragmentScope{std::nullopt, std::move(test), phase};
  }

  // "FragmentScope { Task = t1, Test = , Phase =  }": an absent member shows
  // no value.
  std::string ToString() const;

  friend bool operator==(const FragmentScope&, const FragmentScope&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const FragmentScope& s) { return out << s.ToString(); }

}  // namespace varnel

/*
 * Renders a scope as one line of record text, turning each absent optional into an empty string
 * before it is added.
 */
#include "varnel/measurement/model/fragment_scope.hpp"

#include "varnel/protocol/record_text.hpp"

namespace varnel {

std::string FragmentScope::ToString() const {
  return RecordText("FragmentScope")
      .Add("Task", Task ? Task->ToString() : std::string())
      .Add("Test", Test ? Test->ToString() : std::string())
      .Add("Phase", Phase ? std::to_string(*Phase) : std::string())
      .Finish();
}

}  // namespace varnel

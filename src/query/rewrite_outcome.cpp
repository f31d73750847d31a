#include "query/rewrite_outcome.h"

#include "state/state.h"

namespace vr {

void RewriteOutcome::chose(const std::string& chosen, ChoiceSource from) {
  address = chosen;
  source = from;
  const auto known = IPS.find(chosen);
  ms = known == IPS.end() ? 0 : known->second.ms;
}

}  // namespace vr

#include "admission.h"

#include "platform/flight_budgets.h"
#include "platform/local_networks.h"

namespace vr {

std::optional<Budget::Slot> admitQuery(const asio::ip::address& client) {
  if (!isLocalClient(client)) return std::nullopt;
  return queryBudget().tryTake();
}

}  // namespace vr
